import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import {
  afterProbe,
  checkMedia,
  checkWithRetries,
  displayName,
  fileRef,
  forgetChecks,
  formatSize,
  infoLine,
  isLink,
  previewVolume,
} from './media.svelte';
import { MediaCheckResult } from './models';
import MediaPicker from './widgets/MediaPicker.svelte';
import { fakeBridge } from '../test/fake-bridge';

const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

describe('media names and sizes', () => {
  it('reads stored names back', () => {
    const cases: [string, string][] = [
      ['/media/card-0a1b2c3d--privet-mir.png', 'privet-mir.png'],
      ['http://127.0.0.1:8080/media/alert-1700000000000--zvuk.MP3?v=2', 'zvuk.mp3'],
      ['/media/alert-1700000000000.webm', 'Файл в QELM'],
      ['/media/0a1b2c3d.png', 'Файл в QELM'],
      ['/media/alert-1234.png', 'alert-1234.png'],
      ['/media/my photo.png', 'my photo.png'],
      ['https://cdn.example/a/%D0%BA%D0%BE%D1%82.gif', 'кот.gif'],
      ['https://cdn.example/', 'cdn.example'],
    ];
    for (const [ref, want] of cases) expect(displayName(ref, !ref.startsWith('https:')), ref).toBe(want);
    expect(fileRef('http://127.0.0.1:8080/media/a.png?t=1')).toBe('/media/a.png');
    expect(isLink('HTTPS://x/y')).toBe(true);
    expect(isLink('ftp://x/y')).toBe(false);
  });

  it('writes sizes in KB below 1 MiB and MB above', () => {
    const cases: [number, string][] = [
      [0, ''],
      [100, '1 КБ'],
      [512 * 1024, '512 КБ'],
      [2.5 * 1024 * 1024, '2,5 МБ'],
      [10 * 1024 * 1024 + 5, '10 МБ'],
      [30 * 1024 * 1024, '30 МБ'],
    ];
    for (const [bytes, want] of cases) expect(formatSize(bytes)).toBe(want);
    const video = new MediaCheckResult({ type: 'video', size: 30 * 1024 * 1024 });
    expect(infoLine(video, { ok: true, width: 1920, height: 1080, duration: 75 })).toBe('видео · 1920×1080 · 1:15 · 30 МБ');
    expect(infoLine(new MediaCheckResult({ type: 'image', contentType: 'image/gif' }), null)).toBe('GIF');
  });

  it('keeps the preview volume between 0 and 100, 30 by default', () => {
    localStorage.removeItem('qelm.previewVolume');
    expect(previewVolume()).toBe(30);
    localStorage.setItem('qelm.previewVolume', '150');
    expect(previewVolume()).toBe(100);
    localStorage.setItem('qelm.previewVolume', '0');
    expect(previewVolume()).toBe(0);
  });
});

describe('media checks', () => {
  beforeEach(() => forgetChecks());

  it('keeps only ok results, counts a failed call as ok and retries a bad file', async () => {
    let answers = ['bad', 'bad', 'ok'];
    const b = fakeBridge({
      CheckMedia: (ref: string) => {
        if (ref === '/broken') throw new Error('app is not initialized');
        return { level: ref.startsWith('http') ? 'warn' : answers.shift() };
      },
    });
    const waited: number[] = [];
    const r = await checkWithRetries('/media/new.png', 'image', async (ms) => void waited.push(ms));
    expect(r.level).toBe('ok');
    expect(waited).toEqual([600, 1200]);
    await checkMedia('/media/new.png', 'image');
    expect(b.named('CheckMedia').length).toBe(3);

    expect((await checkWithRetries('https://x/a.png', 'image', async () => {})).level).toBe('warn');
    await checkMedia('https://x/a.png', 'image');
    expect(b.named('CheckMedia').length).toBe(5);
    expect((await checkMedia('/broken', 'image')).level).toBe('ok');

    const video = new MediaCheckResult({ level: 'ok', type: 'video' });
    expect(afterProbe(video, { ok: false }).problem).toContain('H.265 (HEVC)');
    expect(afterProbe(new MediaCheckResult({ level: 'ok', type: 'image' }), { ok: false }).problem).toContain('Возможно, он повреждён');
    expect(afterProbe(video, { ok: true })).toBe(video);
  });
});

describe('media picker', () => {
  let target: HTMLElement;
  let picker: Record<string, any> | null = null;
  beforeEach(() => {
    forgetChecks();
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    if (picker) unmount(picker);
    target.remove();
  });

  it('shows the verdict of a stored file and refuses text that is no link', async () => {
    fakeBridge({
      CheckMedia: () => ({ level: 'bad', problem: 'Файла нет в папке QELM. Его удалили или перенесли: выберите файл заново.' }),
      GetOverlayURLs: () => ({ chat: 'http://127.0.0.1:8080/overlay/chat' }),
    });
    picker = mount(MediaPicker, {
      target,
      props: { kind: 'image', value: '/media/card-0a1b2c3d--kot.png', sources: ['file', 'url'] },
    });
    // Three more checks of a bad file follow; the test does not wait for them all.
    await new Promise((r) => setTimeout(r, 700));
    await settle();
    expect(target.textContent).toContain('Файл в QELM');
    expect(target.textContent).toContain('kot.png');
    expect(target.textContent).toContain('Заменить…');
    [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Ссылка')!.click();
    flushSync();
    const input = target.querySelector('input')!;
    input.value = 'example.com/a.png';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(target.textContent).toContain('Нужна прямая ссылка на файл, она начинается с https:// или http://.');
  });
});
