// The alert page's built-in signal, played in the window so the streamer
// hears the default sound before choosing another one: three sine tones
// 0.12 s apart, each rising in 20 ms and fading out by 0.6 s.
let context: AudioContext | null = null;

export const CHIME_TONES = [880, 1318.5, 1760];

/** Plays the signal at a volume from 0 to 100; a window without sound stays silent. */
export function playChime(volume: number): void {
  try {
    context ??= new AudioContext();
    const ctx = context;
    if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
    const level = 0.35 * Math.min(1, Math.max(0, volume / 100));
    const t0 = ctx.currentTime;
    CHIME_TONES.forEach((freq, i) => {
      const start = t0 + i * 0.12;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0, start);
      gain.gain.linearRampToValueAtTime(level, start + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.001, start + 0.6);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(start);
      osc.stop(start + 0.65);
    });
  } catch {
    // no audio output: nothing to play
  }
}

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
