// The timer page's built-in zero signal: four sine tones 0.18 s apart, each
// fading out by 0.5 s.
import { playSignal, type Signal } from '../../lib/tones';

export const ZERO_SIGNAL: Signal = { tones: [1318.5, 1046.5, 784, 1046.5], step: 0.18, peak: 0.3, fade: 0.5 };

/** Plays the signal at a volume from 0 to 100. */
export const playZeroSignal = (volume: number): void => playSignal(ZERO_SIGNAL, volume);
