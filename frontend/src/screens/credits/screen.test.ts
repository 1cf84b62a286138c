import { describe, expect, it } from 'vitest';
import { fakeBridge, type Handler } from '../../test/fake-bridge';
import { useScreen } from '../../test/screen';
import CreditsScreen from './CreditsScreen.svelte';
import type { CreditsConfig } from './credits';

const KINDS = [
  { kind: 'donors', title: 'Донатеры', minLabel: 'Донаты от суммы, ₽' },
  { kind: 'chatters', title: 'Самые активные в чате', minLabel: 'От числа сообщений' },
  { kind: 'custom', title: 'Особая благодарность', minLabel: '' },
];

const section = (id: string, kind: string) => ({ id, kind, enabled: true, title: '', min: 0, limit: 0, showCount: false, lines: [] });

const config = (over: Partial<CreditsConfig> = {}): CreditsConfig => ({
  sections: [section('chatters', 'chatters'), section('custom', 'custom')],
  look: {
    style: 'scroll', textColor: '#FFFFFF', titleColor: '#FFC24B', accentColor: '#91AFFF', fontFamily: '', fontSize: 42,
    background: '', backgroundKind: 'image', dim: 45, music: '', volume: 60, durationSec: 0, speed: 90, pageSec: 6,
    columns: 2, startTitle: 'Спасибо за стрим!', endTitle: '', endText: '', loop: false,
  },
  trigger: { onVisible: false, command: '', role: 'broadcaster', scene: '' },
  excluded: [],
  ...over,
});

const preview = (hidden: string[]) => ({
  streamId: 7, streamDate: '01.03.2026', live: false, startTitle: '', endTitle: '', endText: '',
  sections: [
    { id: 'chatters', kind: 'chatters', title: 'Чат', more: 0,
      items: ['Аня', 'Вася'].map((n) => ({ name: n, key: n.toLowerCase(), ...(hidden.includes(n.toLowerCase()) ? { hidden: true } : {}) })) },
    { id: 'custom', kind: 'custom', title: 'Спасибо', more: 0, items: [{ name: 'Друг', key: 'друг', ...(hidden.includes('друг') ? { hidden: true } : {}) }] },
  ],
});

describe('credits screen', () => {
  const ui = useScreen();
  const { settle, tab, button, type } = ui;

  function open(over: Record<string, Handler> = {}, cfg = config()) {
    let hidden: string[] = [...cfg.excluded];
    const b = fakeBridge({
      GetCreditsConfig: () => cfg,
      GetCreditsSectionKinds: () => KINDS,
      GetOverlayURLs: () => ({ chat: 'http://127.0.0.1:8080/overlay/chat', pages: [{ id: 'credits', url: 'http://127.0.0.1:8080/overlay/credits', width: 1920, height: 1080 }] }),
      SaveCreditsConfig: () => null,
      ListOBSScenes: () => ['Титры'],
      ListStreams: () => [],
      GetCreditsPreview: () => preview(hidden),
      SetCreditsExcluded: (name: string, on: boolean) => {
        hidden = on ? [...hidden, name.toLowerCase()] : hidden.filter((k) => k !== name.toLowerCase());
      },
      CheckMedia: () => ({ level: 'ok', type: 'video', problem: '' }),
      SaveImageFile: () => '/tmp/x.png',
      ...over,
    });
    ui.mount(CreditsScreen, { name: 'credits' });
    return b;
  }
  const saved = (b: ReturnType<typeof fakeBridge>) => b.named('SaveCreditsConfig').map((a) => a[0] as CreditsConfig);

  it('cleans the command as it is typed and saves it 600 ms after the last key', async () => {
    const b = open();
    await settle();
    const input = ui.target.querySelector('input[name="creditsCommand"]') as HTMLInputElement;
    type(input, '!End Credits+1');
    await settle();
    expect(input.value).toBe('endcredits1');
    expect(ui.target.querySelector('[data-command-hint]')!.textContent).toBe(
      'Напишите в чат !endcredits1, чтобы запустить титры. Команда работает, пока плагин включён.',
    );
    await settle(500);
    expect(saved(b)).toEqual([]);
    const frame = () => ui.target.querySelector('iframe')!.getAttribute('src');
    expect(frame()).toBe('http://127.0.0.1:8080/overlay/credits?autoplay=1&r=0');
    await settle(200);
    expect(saved(b).map((c) => c.trigger.command)).toEqual(['endcredits1']);
    // The preview plays the saved credits 800 ms after the save (made at 600 ms).
    await settle(600);
    expect(frame()).toBe('http://127.0.0.1:8080/overlay/credits?autoplay=1&r=0');
    await settle(200);
    expect(frame()).toBe('http://127.0.0.1:8080/overlay/credits?autoplay=1&r=1');
  });

  it.each([
    [() => [], 'В OBS нет сцен.'],
    [() => { throw new Error('obs: not connected'); }, 'OBS не подключён — название сцены можно вписать вручную.'],
  ])('says why there are no scenes to suggest (%#)', async (scenes, note) => {
    open({ ListOBSScenes: scenes });
    await settle();
    expect(ui.target.querySelector('[data-scenes-note]')?.textContent).toBe(note);
  });

  it('adds a section under the first free id and stops at 30', async () => {
    const b = open({}, config({ sections: [section('donors', 'donors'), section('donors-3', 'donors')] }));
    await settle();
    tab('Разделы').click();
    await settle();
    const select = ui.target.querySelector('select[name="newSectionKind"]') as HTMLSelectElement;
    expect(select.value).toBe('custom');
    select.value = 'donors';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    button('Добавить раздел').click();
    await settle();
    expect(saved(b).at(-1)!.sections.map((s) => s.id)).toEqual(['donors', 'donors-3', 'donors-2']);
    expect(saved(b).at(-1)!.sections[2]).toEqual({ ...section('donors-2', 'donors'), title: 'Донатеры', showCount: true });

    const full = Array.from({ length: 30 }, (_, i) => section(`custom-${i + 1}`, 'custom'));
    ui.unmount();
    open({}, config({ sections: full }));
    await settle();
    tab('Разделы').click();
    await settle();
    expect(button('Добавить раздел').disabled).toBe(true);
    expect(ui.target.textContent).toContain('Разделов не больше 30.');
  });

  it('keeps an excluded name excluded when a title is edited afterwards', async () => {
    const b = open();
    await settle();
    tab('Проверка и картинка').click();
    await settle();
    const vasya = ui.target.querySelector('[data-name="Вася"] [role="switch"]') as HTMLButtonElement;
    expect(vasya.title).toBe('Убрать из титров: Вася');
    // A custom section's names have no switch.
    expect(ui.target.querySelector('[data-block="custom"] [role="switch"]')).toBeNull();
    vasya.click();
    await settle();
    expect(b.named('SetCreditsExcluded')).toEqual([['Вася', true]]);
    expect(ui.target.querySelector('[data-name="Вася"] .badge')?.textContent).toBe('Скрыт');
    expect(ui.target.querySelector('[data-review-line]')!.textContent).toBe('Стрим 01.03.2026. В титрах: 2, скрыто: 1.');

    tab('Оформление').click();
    await settle();
    type(ui.target.querySelector('input[name="startTitle"]') as HTMLInputElement, 'Спасибо всем!');
    await settle(700);
    const last = saved(b).at(-1)!;
    expect(last.look.startTitle).toBe('Спасибо всем!');
    expect(last.excluded).toEqual(['вася']);
  });

  it('sets the background kind from a pasted link and back to image when cleared', async () => {
    const b = open();
    await settle();
    tab('Оформление').click();
    await settle();
    const bg = ui.target.querySelector('[data-tour="credits-background"]')!;
    ([...bg.querySelectorAll('button[role="radio"]')].find((x) => x.textContent!.trim() === 'Ссылка') as HTMLButtonElement).click();
    await settle();
    const link = bg.querySelector('input[type="url"]') as HTMLInputElement;
    type(link, 'https://cdn.example/loop.webm?x=1');
    link.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(saved(b).at(-1)!.look).toMatchObject({ background: 'https://cdn.example/loop.webm?x=1', backgroundKind: 'video' });
    expect(bg.textContent).toContain('Видео крутится по кругу без звука.');
    ([...bg.querySelectorAll('button[role="radio"]')].find((x) => x.textContent!.trim() === 'Без фона') as HTMLButtonElement).click();
    await settle();
    expect(saved(b).at(-1)!.look).toMatchObject({ background: '', backgroundKind: 'image' });
  });

  it('shows a hand-edited file with a repeated section id and a repeated name', async () => {
    const twice = { ...section('custom', 'custom'), lines: ['Аня', 'Аня'] };
    const list = { ...preview([]), sections: [{ id: 'custom', kind: 'custom', title: 'Спасибо', more: 0, items: [{ name: 'Аня', key: 'аня' }, { name: 'Аня', key: 'аня' }] }] };
    open({ GetCreditsPreview: () => list }, config({ sections: [twice, { ...twice }] }));
    await settle();
    tab('Разделы').click();
    await settle();
    expect(ui.target.querySelectorAll('[data-section="custom"]').length).toBe(2);
    tab('Проверка и картинка').click();
    await settle();
    expect(ui.target.querySelectorAll('[data-name="Аня"]').length).toBe(2);
  });

  it('draws no picture and opens no dialog for a stream with only hidden names', async () => {
    const b = open({}, config({ excluded: ['аня', 'вася', 'друг'] }));
    await settle();
    tab('Проверка и картинка').click();
    await settle();
    button('Пост 4:5 · 1080×1350').click();
    await settle();
    expect(ui.target.querySelector('[data-export-error]')?.textContent).toBe('На этом стриме пока некого благодарить — картинка будет пустой.');
    expect(b.named('SaveImageFile')).toEqual([]);
  });

  it('waits for a pending save before it plays, and does not before it stops', async () => {
    let release: () => void = () => {};
    const order: string[] = [];
    const b = open({
      SaveCreditsConfig: () => new Promise<void>((r) => (release = () => (order.push('saved'), r()))),
      PlayCredits: () => void order.push('play'),
      StopCredits: () => void order.push('stop'),
    });
    await settle();
    tab('Проверка и картинка').click();
    await settle();
    tab('Оформление').click();
    await settle();
    type(ui.target.querySelector('input[name="endTitle"]') as HTMLInputElement, 'Пока!');
    tab('Проверка и картинка').click();
    await settle();
    button('Запустить титры').click();
    button('Остановить').click();
    await settle();
    expect(order).toEqual(['stop']);
    release();
    await settle();
    expect(order).toEqual(['stop', 'saved', 'play']);
    expect(ui.target.querySelector('[data-run-note]')?.textContent).toBe('Титры запущены.');
    expect(b.named('PlayCredits')).toEqual([[0]]);
  });
});
