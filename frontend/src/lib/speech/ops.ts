// The speech engines' operations, for the speech panels.
import type { Op } from '../ops';
import type { SpeechOptions } from './speech.svelte';

declare module '../ops' {
  interface OpTypes {
    GetSpeechOptions: Op<[], SpeechOptions>;
    InstallPiperVoice: Op<[voiceID: string]>;
    InstallVoskTTS: Op;
  }
}
