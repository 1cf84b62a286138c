// A built-in signal played in the window, so the streamer hears a page's
// default sound before choosing a file of their own: sine tones a fixed
// step apart, each rising in 20 ms to its peak and fading out.
let context: AudioContext | null = null;

export interface Signal {
  /** The tones' frequencies in Hz, in the order they sound. */
  tones: readonly number[];
  /** Seconds from one tone's start to the next one's. */
  step: number;
  /** The gain at volume 100. */
  peak: number;
  /** Seconds from a tone's start until it has faded out. */
  fade: number;
}

// The rise ends above the fade's floor, so that the fade falls even at the
// lowest volumes (below it, the exponential "fade" would swell instead).
const FLOOR = 0.001;
const RISE_TO_AT_LEAST = 0.0011;

/** Plays the signal at a volume from 0 to 100; a window without sound stays silent. */
export function playSignal(signal: Signal, volume: number): void {
  try {
    context ??= new AudioContext();
    const ctx = context;
    if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
    const level = signal.peak * Math.min(1, Math.max(0, volume / 100));
    const t0 = ctx.currentTime;
    signal.tones.forEach((freq, i) => {
      const start = t0 + i * signal.step;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0, start);
      gain.gain.linearRampToValueAtTime(Math.max(level, RISE_TO_AT_LEAST), start + 0.02);
      gain.gain.exponentialRampToValueAtTime(FLOOR, start + signal.fade);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(start);
      osc.stop(start + signal.fade + 0.05);
    });
  } catch {
    // no audio output: nothing to play
  }
}
