// The timer page's built-in zero signal, played in the window so the
// streamer hears it before choosing a file: four sine tones 0.18 s apart,
// each rising in 20 ms and fading out by 0.5 s.
let context: AudioContext | null = null;

export const ZERO_TONES = [1318.5, 1046.5, 784, 1046.5];

/** Plays the signal at a volume from 0 to 100; a window without sound stays silent. */
export function playZeroSignal(volume: number): void {
  try {
    context ??= new AudioContext();
    const ctx = context;
    if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
    const level = 0.3 * Math.min(1, Math.max(0, volume / 100));
    const t0 = ctx.currentTime;
    ZERO_TONES.forEach((freq, i) => {
      const start = t0 + i * 0.18;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0, start);
      gain.gain.linearRampToValueAtTime(Math.max(level, 0.0011), start + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.001, start + 0.5);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(start);
      osc.stop(start + 0.55);
    });
  } catch {
    // no audio output: nothing to play
  }
}
