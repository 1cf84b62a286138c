// The alert page's built-in signal: three sine tones 0.12 s apart, each
// fading out by 0.6 s.
import { playSignal, type Signal } from '../../lib/tones';

export const CHIME_SIGNAL: Signal = { tones: [880, 1318.5, 1760], step: 0.12, peak: 0.35, fade: 0.6 };

/** Plays the signal at a volume from 0 to 100. */
export const playChime = (volume: number): void => playSignal(CHIME_SIGNAL, volume);

let player: HTMLAudioElement | null = null;

/** Plays an alert's own sound file at a volume from 0 to 100, or the signal when there is none. */
export function playAlertSound(address: string, volume: number): void {
  if (!address) {
    playChime(volume);
    return;
  }
  player?.pause();
  player = new Audio(address);
  player.volume = Math.min(1, Math.max(0, volume / 100));
  player.play().catch(() => playChime(volume));
}
