import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { fakeBridge } from '../../test/fake-bridge';
import LookFields from './LookFields.svelte';
import MediaField from './MediaField.svelte';

const field = (over: Record<string, unknown>) => ({
  Name: 'x', Label: 'X', Desc: '', Kind: 'string', Options: null, Group: 'Текст', Unit: '', Min: null, Max: null,
  OptionLabels: null, DependsOn: '', DependsValue: null, Help: '', ...over,
});

describe('look field editors', () => {
  let target: HTMLElement;
  let view: ReturnType<typeof mount> | null = null;
  beforeEach(() => {
    vi.useFakeTimers();
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    if (view) unmount(view);
    view = null;
    target.remove();
    vi.useRealTimers();
  });
  const settle = async (ms = 0) => {
    await vi.advanceTimersByTimeAsync(ms);
    flushSync();
  };
  const button = (root: Element, name: string) =>
    [...root.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') ?? b.textContent!.trim()) === name) as HTMLButtonElement;
  const type = (input: HTMLInputElement, text: string) => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };

  async function mountLook(fields: unknown[], values: Record<string, unknown>) {
    const b = fakeBridge({ GetGoalLook: () => ({ fields, groups: ['Текст'], values }), SetGoalLookField: () => null });
    view = mount(LookFields, { target, props: { design: 'bar-h', onerror: () => {} } });
    await settle();
    return b;
  }

  it('edits a gradient row by row: one colour doubled, moved, an emptied colour kept without a write', async () => {
    const b = await mountLook([field({ Name: 'fillGradient', Label: 'Заливка', Kind: 'gradient' })], { fillGradient: '#112233' });
    const g = target.querySelector('[data-gradient="fillGradient"]')!;
    expect(g.textContent).toContain('Однотонная заливка');
    expect((g.querySelector('.swatch') as HTMLElement).style.background).toContain('linear-gradient');

    button(g, 'Добавить цвет').click();
    await settle(300);
    expect(b.named('SetGoalLookField').at(-1)).toEqual(['bar-h', 'fillGradient', '#112233 #112233']);
    expect(g.textContent).toContain('Цветов в градиенте: 2.');

    const hex = () => [...g.querySelectorAll('input[aria-label="HEX"]')] as HTMLInputElement[];
    type(hex()[1], '#ff000080');
    await settle(300);
    expect(b.named('SetGoalLookField').at(-1)![2]).toBe('#112233 #ff000080');
    button(g, 'Цвет 2 выше').click();
    await settle(300);
    expect(b.named('SetGoalLookField').at(-1)![2]).toBe('#ff000080 #112233');
    expect(button(g, 'Цвет 1 выше').disabled).toBe(true);
    expect(button(g, 'Цвет 2 ниже').disabled).toBe(true);

    // An emptied colour keeps its row, marked, and nothing is sent for it.
    const sent = b.named('SetGoalLookField').length;
    type(hex()[0], '');
    await settle(300);
    expect(hex()).toHaveLength(2);
    expect(hex()[0].getAttribute('aria-invalid')).toBe('true');
    expect((g.querySelector('.swatch') as HTMLElement).style.background).not.toContain('linear-gradient');
    expect(b.named('SetGoalLookField')).toHaveLength(sent);
    type(hex()[0], '#abc');
    await settle(300);
    expect(b.named('SetGoalLookField').at(-1)![2]).toBe('#abc #112233');

    button(g, 'Убрать цвет 1').click();
    await settle(300);
    expect(b.named('SetGoalLookField').at(-1)![2]).toBe('#112233');
    expect(button(g, 'Убрать цвет 1').disabled).toBe(true);
  });

  it('starts an empty gradient from the design colours and writes the darkened palette for the second wave', async () => {
    const b = await mountLook([field({ Name: 'secondWaveGradient', Label: 'Вторая волна', Kind: 'gradient' })], {
      secondWaveGradient: '',
      fillcolor1: '#1e73ba',
      fillcolor2: '#c0ebfc',
    });
    const g = target.querySelector('[data-gradient="secondWaveGradient"]')!;
    expect(g.querySelectorAll('.color-row')).toHaveLength(5);
    const select = g.querySelector('select') as HTMLSelectElement;
    select.value = 'Синий';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle(300);
    expect(b.named('SetGoalLookField').at(-1)![2]).toBe('#144b79 #1d6c8b #4787a5 #6594a6 #7d99a4');
    expect(select.value).toBe('');
    // "Исходные цвета" writes the fallback.
    button(g, 'Добавить цвет').click();
    button(g, 'Исходные цвета').click();
    await settle(300);
    expect(b.named('SetGoalLookField').at(-1)![2]).toBe('#144b79 #1d6c8b #4787a5 #6594a6 #7d99a4');
  });

  it('offers a help button only for a field with help, named after its label', async () => {
    await mountLook(
      [
        field({ Name: 'barHeight', Label: 'Высота', Kind: 'number', Unit: 'px', Help: 'Высота полосы без рамки' }),
        field({ Name: 'caption', Label: 'Подпись' }),
      ],
      { barHeight: 24, caption: '' },
    );
    const helps = [...target.querySelectorAll('.hint-button')];
    expect(helps.map((h) => h.getAttribute('aria-label'))).toEqual(['Подсказка: Высота (px)']);
    // The label still names the input, not the help button.
    expect((target.querySelector('label[for="look-barHeight"]') as HTMLLabelElement).control?.getAttribute('name')).toBe('barHeight');
  });
});

describe('alert media field', () => {
  let target: HTMLElement;
  let view: ReturnType<typeof mount> | null = null;
  beforeEach(() => {
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    if (view) unmount(view);
    view = null;
    target.remove();
  });
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
    flushSync();
  };
  const choice = (name: string) => [...target.querySelectorAll('[role="radio"]')].find((b) => b.textContent!.trim() === name) as HTMLButtonElement;

  it('shows the default with its note and play button, imports a file and never carries a link over to a file', async () => {
    const b = fakeBridge({
      ImportDonateMedia: () => '/media/donate/sound-0123456789abcdef--dzin.mp3',
      CheckMedia: () => ({ level: 'ok', type: 'audio', contentType: 'audio/mpeg', size: 2048 }),
      GetOverlayURLs: () => ({ pages: [{ id: 'donate-alerts', url: 'http://127.0.0.1:8080/overlay/donate/alerts' }] }),
    });
    const saved: string[] = [];
    let played = 0;
    view = mount(MediaField, {
      target,
      props: {
        kind: 'sound', label: 'Звук', defaultLabel: 'Встроенный сигнал', defaultNote: 'Короткий сигнал, который QELM играет сам',
        ondefaultplay: () => played++, value: 'https://cdn.example/a.mp3', onchange: (v: string) => saved.push(v),
      },
    });
    await settle();
    expect(choice('Ссылка').getAttribute('aria-checked')).toBe('true');
    expect((target.querySelector('input[type="url"]') as HTMLInputElement).value).toBe('https://cdn.example/a.mp3');

    choice('Файл').click();
    await settle();
    expect(saved.at(-1)).toBe('');
    [...target.querySelectorAll('button')].find((x) => x.textContent!.trim() === 'Выбрать файл…')!.click();
    await settle();
    expect(b.named('ImportDonateMedia')).toEqual([['sound']]);
    expect(saved.at(-1)).toBe('/media/donate/sound-0123456789abcdef--dzin.mp3');
    expect(target.textContent).toContain('dzin.mp3');

    choice('Встроенный сигнал').click();
    await settle();
    expect(saved.at(-1)).toBe('');
    expect(target.textContent).toContain('Короткий сигнал, который QELM играет сам');
    [...target.querySelectorAll('button')].find((x) => x.textContent!.includes('Прослушать'))!.click();
    expect(played).toBe(1);
  });
});
