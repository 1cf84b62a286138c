import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { fakeBridge } from '../../test/fake-bridge';
import PiperPanel from './PiperPanel.svelte';
import { POLL_MS, progressText, speech } from './speech.svelte';

const options = (installing: string, progress: number, installed = false, error = '', pinned = true) => ({
  piper: {
    supported: true,
    engineInstalled: installed,
    enginePinned: pinned,
    voices: [{ id: 'denis', name: 'Денис', sizeMb: 64, installed, license: 'CC0' }],
    installing,
    progress,
    error,
  },
  vosk: { supported: true, installed: false, loaded: false, sizeMb: 750, speakers: [], installing: false, progress: 0, error: '' },
  yandex: [],
});

afterEach(() => {
  vi.useRealTimers();
  speech.options = null;
  speech.installError.piper = '';
});

describe('speech panels', () => {
  it('offers no Piper download in a build without the engine digest, and says why', async () => {
    fakeBridge({ GetSpeechOptions: () => options('', 0, false, '', false) });
    const el = document.createElement('div');
    document.body.append(el);
    const panel = mount(PiperPanel, { target: el, props: { voice: 'denis', onchange: () => {} } });
    await vi.waitFor(() => expect(el.querySelector('.piper-unpinned')).not.toBeNull());
    expect(el.textContent).toContain('В этой сборке QELM не записан хеш архива программы Piper');
    expect([...el.querySelectorAll('button')].map((b) => b.textContent)).not.toContain('Скачать голос');
    unmount(panel);
    el.remove();
  });

  it('polls every 500 ms while an install runs, then stops and shows the outcome', async () => {
    vi.useFakeTimers();
    // The install call returns only when the test lets it.
    let finish: (fail?: string) => void = () => {};
    const states = [options('', 0), options('denis', 0.25), options('denis', 1), options('', 1, true)];
    let n = 0;
    const bridge = fakeBridge({
      GetSpeechOptions: () => states[Math.min(n++, states.length - 1)],
      InstallPiperVoice: () => new Promise<void>((res, rej) => (finish = (f) => (f ? rej(new Error(f)) : res()))),
    });
    const el = document.createElement('div');
    document.body.append(el);
    const panel = mount(PiperPanel, { target: el, props: { voice: 'denis', chatPage: true, onchange: () => {} } });
    const step = async (ms: number) => {
      await vi.advanceTimersByTimeAsync(ms);
      flushSync();
    };
    await step(0);
    expect(el.textContent).toContain('Денис — не скачан, 64 МБ');
    (el.querySelector('button') as HTMLButtonElement).click();
    await step(0);
    expect(bridge.named('InstallPiperVoice')).toEqual([['denis']]);
    await step(POLL_MS);
    expect(el.textContent).toContain('Скачивается… 25%');
    await step(POLL_MS);
    expect(el.textContent).toContain('Распаковывается…');
    const polls = bridge.named('GetSpeechOptions').length;
    finish();
    await step(POLL_MS * 4);
    expect(el.textContent).toContain('Голос скачан и готов. Голоса общие с озвучкой донатов.');
    expect(el.textContent).toContain('Лицензия голоса: CC0.');
    const after = bridge.named('GetSpeechOptions').length;
    await step(POLL_MS * 4);
    expect(bridge.named('GetSpeechOptions').length).toBe(after);
    expect(after).toBeGreaterThan(polls);
    unmount(panel);
    el.remove();
  });

  it('shows a failed install by its text', async () => {
    fakeBridge({
      GetSpeechOptions: () => options('', 0, false, 'нет сети'),
      InstallPiperVoice: () => {
        throw new Error('нет сети');
      },
    });
    const el = document.createElement('div');
    const panel = mount(PiperPanel, { target: el, props: { voice: 'denis', onchange: () => {} } });
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
    (el.querySelector('button') as HTMLButtonElement).click();
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    flushSync();
    expect(el.querySelector('[role="alert"]')?.textContent).toBe('нет сети');
    unmount(panel);
    expect(progressText(0.424)).toBe('Скачивается… 42%');
  });
});
