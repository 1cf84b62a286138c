// The speech engines' state for the speech panels of every page: loaded when
// a page opens, polled every 500 ms while an install runs.
import { errorText } from '../bridge';
import { ops } from '../ops';

export interface PiperVoice {
  id: string;
  name: string;
  sizeMb: number;
  installed: boolean;
  license: string;
}
export interface SpeechOptions {
  piper: { supported: boolean; engineInstalled: boolean; enginePinned: boolean; voices: PiperVoice[]; installing: string; progress: number; error: string };
  vosk: {
    supported: boolean;
    installed: boolean;
    loaded: boolean;
    sizeMb: number;
    speakers: { id: string; name: string }[];
    installing: unknown;
    progress: number;
    error: string;
  };
  yandex: { id: string; name: string }[];
}

export const speech = $state({
  options: null as SpeechOptions | null,
  loadError: '',
  /** The failed install's text, by engine. */
  installError: { piper: '', vosk: '' },
  /** Set from the click until the install call returns. */
  started: { piper: false, vosk: false },
});

export const POLL_MS = 500;

export async function loadSpeech(): Promise<void> {
  try {
    speech.options = (await ops.GetSpeechOptions()) as SpeechOptions;
    speech.loadError = '';
  } catch (err) {
    speech.loadError = errorText(err);
  }
}

export function installing(o: SpeechOptions | null): boolean {
  return !!o && (!!o.piper?.installing || !!o.vosk?.installing);
}

let poller: ReturnType<typeof setTimeout> | null = null;

function poll(): void {
  if (poller !== null) return;
  const tick = async () => {
    await loadSpeech();
    if (installing(speech.options) || speech.started.piper || speech.started.vosk) poller = setTimeout(tick, POLL_MS);
    else poller = null;
  };
  poller = setTimeout(tick, POLL_MS);
}

/** Runs one install, polling the progress meanwhile; its failure stays shown. */
export async function install(engine: 'piper' | 'vosk', voiceID = ''): Promise<void> {
  speech.installError[engine] = '';
  speech.started[engine] = true;
  poll();
  try {
    if (engine === 'piper') await ops.InstallPiperVoice(voiceID);
    else await ops.InstallVoskTTS();
  } catch (err) {
    speech.installError[engine] = errorText(err);
  } finally {
    speech.started[engine] = false;
    await loadSpeech();
  }
}

/** "Скачивается… 42%" below 1, "Распаковывается…" at 1. */
export function progressText(progress: number): string {
  if (progress < 1) return `Скачивается… ${Math.round(Math.max(0, progress) * 100)}%`;
  return 'Распаковывается…';
}
