import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { emit } from './bridge';
import { cleanTypedFamily, fontEntries, fontList, placeList } from './fonts.svelte';
import { UploadedFont } from './models';
import FontPicker from './widgets/FontPicker.svelte';
import { fakeBridge } from '../test/fake-bridge';
import { reactive } from '../test/reactive.svelte';

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

describe('font list helpers', () => {
  it('cleans typed family names', () => {
    const cases: [string, string][] = [
      ['Open Sans', 'Open Sans'],
      ['  Roboto!!  Slab', 'Roboto Slab'],
      ['Мой   шрифт', 'Мой шрифт'],
      ['a_b.c-d', 'a_b.c-d'],
      ['ж'.repeat(70), 'ж'.repeat(60)],
    ];
    for (const [typed, want] of cases) expect(cleanTypedFamily(typed)).toBe(want);
  });

  it('lists the normal font, uploads, then installed families not uploaded, at most 300', () => {
    fontList.uploaded = [new UploadedFont({ file: 'inter-1.ttf', family: 'Inter' })];
    fontList.installed = ['inter', 'Arial', ...Array.from({ length: 310 }, (_, i) => `Noto ${i}`)];
    const all = fontEntries('');
    expect(all.entries.slice(0, 3).map((e) => `${e.kind}:${e.family}`)).toEqual(['normal:', 'uploaded:Inter', 'installed:Arial']);
    expect(all.entries.length).toBe(2 + 300);
    expect(all.more).toBe(11);
    const noto = fontEntries('NOTO 30');
    expect(noto.entries.map((e) => e.family)).toEqual(['Noto 30', 'Noto 300', 'Noto 301', 'Noto 302', 'Noto 303', 'Noto 304', 'Noto 305', 'Noto 306', 'Noto 307', 'Noto 308', 'Noto 309']);
    expect(noto.more).toBe(0);
  });

  it('opens the list above only when below is short and above is larger', () => {
    expect(placeList({ top: 100, bottom: 130 }, 900)).toEqual({ up: false, height: 320 });
    expect(placeList({ top: 700, bottom: 730 }, 900)).toEqual({ up: true, height: 320 });
    expect(placeList({ top: 100, bottom: 130 }, 300)).toEqual({ up: false, height: 162 });
    expect(placeList({ top: 60, bottom: 90 }, 150)).toEqual({ up: false, height: 120 });
  });
});

describe('font picker', () => {
  let target: HTMLElement;
  let picker: Record<string, any> | null = null;
  beforeEach(() => {
    target = document.createElement('div');
    document.body.appendChild(target);
    fontList.loaded = false;
    fontList.installed = [];
    fontList.uploaded = [];
  });
  afterEach(() => {
    if (picker) unmount(picker);
    picker = null;
    target.remove();
    document.getElementById('qelm-uploaded-fonts')?.remove();
  });

  it('loads the list with the style sheet, uploads, deletes and reloads on overlay:fonts', async () => {
    let uploaded = [{ file: 'open-sans-1.ttf', family: 'Open Sans' }];
    const bridge = fakeBridge({
      ListFonts: () => ({ installed: ['Arial', 'DejaVu Sans'], uploaded }),
      GetOverlayURLs: () => ({ chat: 'http://127.0.0.1:8080/overlay/chat', pages: [] }),
      ImportFont: () => {
        uploaded = [...uploaded, { file: 'dejavu-sans-2.ttf', family: 'DejaVu Sans' }];
        return { file: 'dejavu-sans-2.ttf', family: 'DejaVu Sans' };
      },
      DeleteFont: (file: string) => {
        uploaded = uploaded.filter((u) => u.file !== file);
      },
    });
    const seen: string[] = [];
    const props = reactive({ value: '', onchange: (f: string) => seen.push(f) });
    picker = mount(FontPicker, { target, props });
    await settle();
    const link = document.getElementById('qelm-uploaded-fonts') as HTMLLinkElement;
    expect(link.href).toMatch(/^http:\/\/127\.0\.0\.1:8080\/overlay\/fonts\/fonts\.css\?_t=\d+$/);

    const input = target.querySelector('input')!;
    input.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    const texts = () => [...target.querySelectorAll('.list .group, .list .pick')].map((e) => e.textContent?.trim());
    expect(texts()).toEqual(['Обычный', 'Загруженные шрифты', 'Open Sans', 'Шрифты на компьютере', 'Arial', 'DejaVu Sans']);

    // Arrows move through the entries and wrap around; Enter takes the highlighted one.
    const key = (k: string) => {
      input.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
      flushSync();
    };
    key('ArrowUp');
    expect(target.querySelector('.entry.active')?.textContent).toContain('DejaVu Sans');
    key('ArrowDown');
    key('ArrowDown');
    expect(target.querySelector('.entry.active')?.textContent).toContain('Open Sans');
    key('Enter');
    expect(seen.at(-1)).toBe('Open Sans');
    expect(target.querySelector('.list')).toBeNull();

    // Typing cleans the text and tells so; Enter keeps an unknown family as typed.
    input.value = 'My!Font';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(target.textContent).toContain('В названии шрифта только буквы, цифры, пробел и знаки _ . -');
    expect(target.textContent).toContain('Enter — оставить «My Font» как есть');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect(seen.at(-1)).toBe('My Font');

    [...target.querySelectorAll('button')].find((b) => b.textContent === 'Загрузить шрифт…')!.click();
    await settle();
    expect(seen.at(-1)).toBe('DejaVu Sans');
    expect(fontList.uploaded.map((u) => u.family)).toEqual(['Open Sans', 'DejaVu Sans']);

    input.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    const del = [...target.querySelectorAll<HTMLButtonElement>('.delete')];
    expect(del.length).toBe(2);
    del[1].click();
    flushSync();
    expect(document.body.textContent).toContain('«DejaVu Sans» пропадёт из QELM. Оверлеи с ним перейдут на обычный шрифт.');
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Удалить шрифт')!.click();
    await settle();
    expect(bridge.named('DeleteFont')).toEqual([['dejavu-sans-2.ttf']]);
    expect(seen.at(-1)).toBe('');

    const before = bridge.named('ListFonts').length;
    emit('overlay:fonts', { changed: true });
    await settle();
    expect(bridge.named('ListFonts').length).toBe(before + 1);
  });

  it('shows why the list did not load and why an upload failed', async () => {
    fakeBridge({
      ListFonts: () => {
        throw new Error('app is not initialized');
      },
      GetOverlayURLs: () => ({ pages: [] }),
      ImportFont: () => {
        throw new Error('файл шрифта больше 30 МБ');
      },
    });
    picker = mount(FontPicker, { target, props: { value: '' } });
    await settle();
    target.querySelector('input')!.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    expect(target.textContent).toContain('Список шрифтов не загрузился: app is not initialized');
    [...target.querySelectorAll('button')].find((b) => b.textContent === 'Загрузить шрифт…')!.click();
    await settle();
    expect(target.textContent).toContain('файл шрифта больше 30 МБ');
  });
});
