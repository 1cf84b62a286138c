import { afterEach, describe, expect, it, vi } from 'vitest';
import { CHIME_SIGNAL } from '../screens/donations/chime';
import { ZERO_SIGNAL } from '../screens/counters/chime';

type Call = [string, number, number?];

// Records what a signal asks of the sound card, tone by tone.
function fakeAudio() {
  const tones: { freq: number; type: string; start: number; stop: number; gain: Call[] }[] = [];
  class Ctx {
    state = 'running';
    currentTime = 10;
    destination = {};
    createOscillator() {
      const t = { freq: 0, type: '', start: 0, stop: 0, gain: [] as Call[] };
      tones.push(t);
      return {
        set type(v: string) { t.type = v; },
        frequency: { set value(v: number) { t.freq = v; } },
        connect() {},
        start: (s: number) => (t.start = s),
        stop: (s: number) => (t.stop = s),
      };
    }
    createGain() {
      const t = tones.at(-1)!;
      return {
        gain: {
          setValueAtTime: (v: number, at: number) => t.gain.push(['set', v, at]),
          linearRampToValueAtTime: (v: number, at: number) => t.gain.push(['rise', v, at]),
          exponentialRampToValueAtTime: (v: number, at: number) => t.gain.push(['fade', v, at]),
        },
        connect() {},
      };
    }
  }
  vi.stubGlobal('AudioContext', Ctx);
  return tones;
}

describe('built-in signals', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each([
    ['the timer zero signal', ZERO_SIGNAL, [1318.5, 1046.5, 784, 1046.5], 0.18, 0.15, 0.5],
    ['the alert chime', CHIME_SIGNAL, [880, 1318.5, 1760], 0.12, 0.175, 0.6],
  ])('%s: tones a step apart, each rising to the volume and fading out', async (_, signal, freqs, step, peakAt50, fade) => {
    const tones = fakeAudio();
    const { playSignal } = await import('./tones');
    playSignal(signal, 50);
    expect(tones.map((t) => [t.type, t.freq])).toEqual(freqs.map((f) => ['sine', f]));
    tones.forEach((t, i) => {
      const start = 10 + i * step;
      expect(t.start).toBeCloseTo(start);
      expect(t.stop).toBeCloseTo(start + fade + 0.05);
      expect(t.gain.map(([k]) => k)).toEqual(['set', 'rise', 'fade']);
      expect(t.gain[1][1]).toBeCloseTo(peakAt50);
      expect(t.gain[1][2]).toBeCloseTo(start + 0.02);
      expect(t.gain[2][2]).toBeCloseTo(start + fade);
    });
  });

  it('fades downwards even at the lowest volumes, and plays past 100 at the peak', async () => {
    const tones = fakeAudio();
    const { playSignal } = await import('./tones');
    for (const volume of [0, 0.1]) playSignal(CHIME_SIGNAL, volume);
    for (const t of tones) expect(t.gain[1][1]).toBeGreaterThan(t.gain[2][1]);
    tones.length = 0;
    playSignal(CHIME_SIGNAL, 250);
    expect(tones.map((t) => t.gain[1][1])).toEqual([0.35, 0.35, 0.35]);
  });

  it('stays silent where the window has no sound', async () => {
    vi.stubGlobal('AudioContext', class { constructor() { throw new Error('no audio device'); } });
    const { playSignal } = await import('./tones');
    expect(() => playSignal(ZERO_SIGNAL, 80)).not.toThrow();
  });
});
