import { describe, expect, it } from 'vitest';
import { emit } from '../../lib/bridge';
import { fakeBridge, type Handler } from '../../test/fake-bridge';
import { useScreen } from '../../test/screen';
import CountersScreen from './CountersScreen.svelte';
import { newRule } from './counters';
import type { Counter, CountersConfig, LogEntry } from './ops';

const DESIGNS = [
  { id: 'plate', name: 'Плашка', width: 480, height: 140 },
  { id: 'custom', name: 'Своё: картинка и шрифт', width: 600, height: 300 },
];
const COMMANDS = { enabled: true, role: 'mod', showValue: true, cooldownSec: 10, reply: true, template: '{name}: {value}' };
const LOOK = {
  design: 'plate', label: '', showLabel: true, icon: '💀', textColor: '#FFFFFF', accentColor: '#FF5C7A', fontSize: 72, fontFamily: '',
  fontFile: '', background: '', width: 600, height: 300, numberX: 50, numberY: 50, strokeColor: '#000000', strokeWidth: 4, animate: true,
};
const counter = (over: Partial<Counter> = {}): Counter => ({
  id: 'deaths', name: 'Смерти', kind: 'number', command: 'смерти', step: 1, allowNegative: false, useMin: false, min: 0, useMax: false, max: 0,
  rules: [],
  timer: { mode: 'countdown', startSec: 600, format: 'ms', onZero: { sound: false, soundFile: '', chat: '', scene: '', text: '' }, followStream: false },
  look: { ...LOOK },
  ...over,
});
const timerCounter = (over: Partial<Counter> = {}) => counter({ id: 'clock', name: 'Таймер', kind: 'timer', command: 'таймер', ...over });

describe('counters screen', () => {
  const ui = useScreen({ now: new Date(2026, 2, 5, 12, 0, 0) });
  const { settle, button } = ui;
  const type = async (el: HTMLInputElement, v: string) => {
    ui.type(el, v);
    await settle();
  };
  const choose = async (el: HTMLSelectElement, v: string) => {
    el.value = v;
    el.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
  };
  const input = (name: string) => ui.target.querySelector(`[name="${name}"]`) as HTMLInputElement;

  function bridge(cfg: CountersConfig, over: Record<string, Handler> = {}) {
    let pages: { id: string; url: string; width: number; height: number }[] = [];
    return fakeBridge({
      GetCountersConfig: () => structuredClone(cfg),
      GetCounterDesigns: () => DESIGNS,
      GetCounterValues: () => ({ deaths: 3 }),
      GetOverlayURLs: () => ({ chat: 'http://127.0.0.1:8080/overlay/chat', pages }),
      SaveCountersConfig: (c: CountersConfig) => {
        cfg = c;
        pages = c.counters.map((k) => ({ id: 'counter-' + k.id, url: 'http://127.0.0.1:8080/overlay/counter/' + k.id, width: 480, height: 140 }));
        return null;
      },
      GetCounterLog: () => [],
      GetTwitchRewards: () => [],
      GetTwitchRewardUses: () => [],
      ListFonts: () => ({ families: [], files: [] }),
      CheckMedia: () => ({ level: 'ok' }),
      ...over,
    });
  }
  const saved = (b: ReturnType<typeof fakeBridge>) => b.named('SaveCountersConfig').map((a) => a[0] as CountersConfig);

  it('adds the first counter, saves at once, reloads the pages and stores a typed command cleaned', async () => {
    const b = bridge({ counters: [], commands: COMMANDS });
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    expect(ui.target.textContent).toContain('Счётчиков пока нет. Добавьте первый: например, смерти в игре или таймер сабатона.');
    const pagesBefore = b.named('GetOverlayURLs').length;
    button('+ Добавить счётчик').click();
    await settle();
    const first = saved(b);
    expect(first).toHaveLength(1);
    const c = first[0].counters[0];
    expect(c.name).toBe('Новый счётчик');
    expect(c.id).toBe('c' + Date.now().toString(36));
    expect(b.named('GetOverlayURLs').length).toBeGreaterThan(pagesBefore);
    await settle();
    expect(ui.target.querySelector('.obs-link')!.textContent).toContain('http://127.0.0.1:8080/overlay/counter/' + c.id);
    expect(ui.target.querySelector('.preview iframe')!.getAttribute('src')).toMatch(
      new RegExp(`^http://127\\.0\\.0\\.1:8080/overlay/counter/${c.id}\\?preview=1`),
    );

    await type(input('counterCommand'), '!Смерти ');
    expect(input('counterCommand').value).toBe('смерти');
    expect(saved(b)).toHaveLength(1);
    await settle(600);
    expect(saved(b)).toHaveLength(2);
    expect(saved(b)[1].counters[0].command).toBe('смерти');
    const examples = [...ui.target.querySelectorAll('[data-tour="counter-settings"] .examples code')].map((e) => e.textContent);
    expect(examples).toEqual(['!смерти', '!смерти+', '!смерти-', '!смерти +5', '!смерти =10', '!смерти сброс']);
  });

  it('deletes the chosen counter after asking, chooses the first left, and follows values from events', async () => {
    const b = bridge({ counters: [counter(), counter({ id: 'wins', name: 'Победы', command: 'победы' }), timerCounter()], commands: COMMANDS });
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    const rows = () => [...ui.target.querySelectorAll('.row-button')].map((r) => r.textContent!.replace(/\s+/g, ' ').trim());
    expect(rows()).toEqual(['Смерти 3 · !смерти', 'Победы 0 · !победы', 'Таймер таймер · !таймер']);
    emit('counter:update', { id: 'wins', value: 7, delta: 7 });
    emit('counter:update', { id: 'deaths' });
    await settle();
    expect(rows()).toEqual(['Смерти 0 · !смерти', 'Победы 7 · !победы', 'Таймер таймер · !таймер']);
    (ui.target.querySelector('[data-counter="wins"]') as HTMLButtonElement).click();
    await settle();
    button('Удалить счётчик').click();
    await settle();
    const dialog = ui.target.querySelector('dialog[open]')!;
    expect(dialog.textContent).toContain('Удалить счётчик «Победы»? Его ссылка в OBS перестанет работать.');
    button('Удалить', dialog).click();
    await settle();
    expect(saved(b).at(-1)!.counters.map((c) => c.id)).toEqual(['deaths', 'clock']);
    expect(ui.target.querySelector('.row-button.chosen')!.getAttribute('data-counter')).toBe('deaths');
  });

  it('saves pending typing before a value operation and shows a refused entry', async () => {
    const order: string[] = [];
    const b = bridge(
      { counters: [counter()], commands: COMMANDS },
      {
        SaveCountersConfig: () => void order.push('save'),
        AddCounter: (_id: string, n: number) => (order.push('add'), 3 + n),
        SetCounter: (_id: string, n: number) => n,
      },
    );
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    await type(input('counterName'), 'Смерти в игре');
    button('+ 1').click();
    await settle();
    expect(order).toEqual(['save', 'add']);
    expect(ui.target.querySelector('[data-value]')!.textContent).toBe('4');
    await type(input('setValue'), '1.5');
    button('Задать').click();
    await settle();
    expect(ui.target.querySelector('.value-box .error')!.textContent).toBe('Введите целое число.');
    expect(b.named('SetCounter')).toEqual([]);
    await type(input('setValue'), '-7');
    button('Задать').click();
    await settle();
    expect(b.named('SetCounter')).toEqual([['deaths', -7]]);
    expect(input('setValue').value).toBe('');
  });

  it('shows a save the program refuses with its words and saves again on the next edit', async () => {
    let refuse = true;
    const b = bridge(
      { counters: [counter(), counter({ id: 'wins', name: 'Победы', command: 'победы' })], commands: COMMANDS },
      {
        SaveCountersConfig: () => {
          if (refuse) throw new Error('команда !смерти уже занята счётчиком «Смерти»');
        },
      },
    );
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    (ui.target.querySelector('[data-counter="wins"]') as HTMLButtonElement).click();
    await settle();
    await type(input('counterCommand'), 'смерти');
    await settle(600);
    expect(ui.target.querySelector('.save-indicator.error')!.textContent).toContain(
      'Не удалось сохранить: команда !смерти уже занята счётчиком «Смерти»',
    );
    refuse = false;
    await type(input('counterCommand'), 'победы');
    await settle(600);
    expect(ui.target.querySelector('.save-indicator.error')).toBeNull();
    expect(b.named('SaveCountersConfig')).toHaveLength(2);
  });

  it('runs the timer box from its view, shows "Время вышло." after the zero event until a start, and reads typed times', async () => {
    const view = { mode: 'countdown', running: true, ms: 120_000, at: Date.now() + 400, format: 'ms' };
    const b = bridge(
      { counters: [timerCounter(), counter({ id: 'other', kind: 'timer', name: 'Другой', command: '' })], commands: COMMANDS },
      {
        GetCounterTimer: () => view,
        ControlCounterTimer: (_id: string, action: string) => ({ ...view, running: action === 'start', at: Date.now() }),
        SetCounter: (_id: string, s: number) => s,
        ListOBSScenes: () => [],
      },
    );
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    const time = () => ui.target.querySelector('[data-time]')!.textContent;
    expect(time()).toBe('00:00');
    await settle(400);
    expect(b.named('GetCounterTimer')).toEqual([['clock']]);
    expect(time()).toBe('02:00');
    await settle(1000);
    expect(time()).toBe('01:59');

    const zero = () => ui.target.querySelector('.timer-box .zero')?.textContent ?? '';
    emit('counter:zero', { id: 'other', sound: true });
    await settle();
    expect(zero()).toBe('');
    emit('counter:zero', { id: 'clock', sound: true });
    await settle();
    expect(zero()).toBe('Время вышло.');
    button('Пауза').click();
    await settle();
    expect(zero()).toBe('Время вышло.');
    button('Старт').click();
    await settle();
    expect(zero()).toBe('');
    expect(b.named('ControlCounterTimer')).toEqual([['clock', 'pause'], ['clock', 'start']]);

    for (const entry of ['10:00', '15', '1ч 30м', '1,5ч']) {
      await type(input('setTime'), entry);
      button('Поставить').click();
      await settle();
    }
    expect(b.named('SetCounter')).toEqual([['clock', 600], ['clock', 900], ['clock', 5400]]);
    expect(ui.target.querySelector('.timer-box .error')!.textContent).toBe('Не понял время. Примеры: 10:00, 1:30:00, 1ч 30м, 45с.');
    expect(input('setTime').value).toBe('1,5ч');

    // An update of the shown counter carries its view; another counter's does not touch it.
    emit('counter:update', { id: 'other', value: 5, timer: { ...view, running: false, ms: 5000 } });
    emit('counter:update', { id: 'clock', value: 42, timer: { ...view, running: false, ms: 42_000 } });
    await settle();
    expect(time()).toBe('00:42');
  });

  it('pages the history, starts again at 30 for another counter and takes only its own counter\u2019s new entries', async () => {
    const log = (id: string, n: number): LogEntry[] =>
      Array.from({ length: n }, (_, i) => ({ at: new Date(2026, 2, 5, 11, 0, i).toISOString(), id, name: id, delta: 1, value: n - i }));
    const stored: Record<string, number> = { deaths: 95, wins: 1000 };
    const b = bridge(
      { counters: [counter(), counter({ id: 'wins', name: 'Победы', command: 'победы' })], commands: COMMANDS },
      { GetCounterLog: (id: string, limit: number) => log(id, Math.min(limit, stored[id])) },
    );
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    const items = () => ui.target.querySelectorAll('.history li').length;
    expect(items()).toBe(30);
    button('Показать ещё').click();
    await settle();
    expect(items()).toBe(90);
    button('Показать ещё').click();
    await settle();
    expect(b.named('GetCounterLog')).toEqual([['deaths', 30], ['deaths', 90], ['deaths', 150]]);
    expect(items()).toBe(95);
    // Fewer came back than were asked for: there is no more.
    expect(button('Показать ещё')).toBeUndefined();

    emit('counter:log', { at: new Date().toISOString(), id: 'wins', name: 'Победы', delta: 1, value: 1 });
    await settle();
    expect(items()).toBe(95);
    emit('counter:log', { at: new Date().toISOString(), id: 'deaths', name: 'Смерти', delta: -2, value: 93, by: 'Модер' });
    await settle();
    expect(items()).toBe(96);
    const top = ui.target.querySelector('.history li')!;
    expect(top.textContent!.replace(/\s+/g, ' ').trim()).toBe('12:00:00 −2 → 93 Модер · команда в чате');
    expect(top.classList.contains('down')).toBe(true);

    // Another counter starts at 30 again; at 300 asked there is nothing more to ask for.
    (ui.target.querySelector('[data-counter="wins"]') as HTMLButtonElement).click();
    await settle();
    expect(b.named('GetCounterLog').at(-1)).toEqual(['wins', 30]);
    for (let i = 0; i < 5; i++) {
      button('Показать ещё').click();
      await settle();
    }
    expect(b.named('GetCounterLog').slice(-5).map((a) => a[1])).toEqual([90, 150, 210, 270, 300]);
    expect(items()).toBe(300);
    expect(button('Показать ещё')).toBeUndefined();
    emit('counter:log', { at: new Date().toISOString(), id: 'wins', name: 'Победы', delta: 1, value: 1001 });
    await settle();
    expect(items()).toBe(300);
  });

  it('edits rules: a new source resets its fields, a timer\u2019s unit keeps the amount', async () => {
    const donation = { ...newRule('r1', false), keyword: 'смерть', tests: true, minAmount: 100 };
    const b = bridge({ counters: [counter({ rules: [donation] }), timerCounter({ rules: [{ ...newRule('r2', true), delta: 3600 }, { ...newRule('r3', true), delta: 90 }] })], commands: COMMANDS });
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    const rules = () => ui.target.querySelector('[data-tour="counter-rules"]')!;
    expect(rules().querySelector('[data-summary]')!.textContent).toBe('Донат от 100 ₽ со словом «смерть» → +1');
    await choose(rules().querySelector('[name="ruleSource"]') as HTMLSelectElement, 'raid');
    expect(saved(b).at(-1)!.counters[0].rules[0]).toMatchObject({ source: 'raid', per: 10, keyword: '', tests: false, minAmount: 0 });
    expect(rules().querySelector('[name="ruleKeyword"]')).toBeNull();

    (ui.target.querySelector('[data-counter="clock"]') as HTMLButtonElement).click();
    await settle();
    const block = (id: string) => rules().querySelector(`[data-rule="${id}"]`)!;
    const amount = (id: string) => block(id).querySelector('[name="ruleAmount"]') as HTMLInputElement;
    const unit = (id: string) => block(id).querySelector('[name="ruleUnit"]') as HTMLSelectElement;
    expect([amount('r2').value, unit('r2').selectedOptions[0].textContent]).toEqual(['1', 'часов']);
    expect([amount('r3').value, unit('r3').selectedOptions[0].textContent]).toEqual(['90', 'секунд']);
    // Another unit keeps the amount.
    await choose(unit('r3'), '60');
    expect(saved(b).at(-1)!.counters[1].rules[1].delta).toBe(5400);
    await choose(unit('r2'), '60');
    expect(saved(b).at(-1)!.counters[1].rules[0].delta).toBe(60);
    // The unit last chosen stays, although 60 minutes would read as an hour.
    expect([amount('r2').value, unit('r2').selectedOptions[0].textContent]).toEqual(['1', 'минут']);
    await type(amount('r2'), '2');
    await settle(600);
    expect(saved(b).at(-1)!.counters[1].rules[0].delta).toBe(120);
    await choose(block('r2').querySelector('[name="ruleSign"]') as HTMLSelectElement, '-1');
    expect(saved(b).at(-1)!.counters[1].rules[0].delta).toBe(-120);
    expect(block('r2').querySelector('[data-summary]')!.textContent).toBe('Донат → −2 мин');

    // "от" above "до" warns and still saves: the program refuses it.
    (ui.target.querySelector('[data-counter="deaths"]') as HTMLButtonElement).click();
    await settle();
    await type(rules().querySelector('[name="ruleMin"]') as HTMLInputElement, '50');
    await type(rules().querySelector('[name="ruleMax"]') as HTMLInputElement, '20,5');
    expect(rules().querySelector('.error')!.textContent).toBe('«От» больше, чем «до»: привязка не сохранится.');
    await settle(600);
    expect(saved(b).at(-1)!.counters[0].rules[0]).toMatchObject({ minAmount: 50, maxAmount: 20.5 });
  });

  it('stops adding rules at 20 and has none for a stream timer', async () => {
    const many = Array.from({ length: 19 }, (_, i) => ({ ...newRule('r' + i, false) }));
    bridge({ counters: [counter({ rules: many }), timerCounter({ timer: { ...timerCounter().timer, mode: 'stream' } })], commands: COMMANDS });
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    const add = () => button('Добавить привязку');
    expect(add().disabled).toBe(false);
    add().click();
    await settle();
    expect(add().disabled).toBe(true);
    expect(ui.target.textContent).toContain('Не больше 20 привязок на счётчик.');
    expect(ui.target.querySelector('[data-tour="counter-rules"] .group-summary')!.textContent).toBe('20 привязок');

    (ui.target.querySelector('[data-counter="clock"]') as HTMLButtonElement).click();
    await settle();
    expect(ui.target.querySelector('[data-tour="counter-rules"] .group-summary')!.textContent).toBe('недоступны для времени стрима');
    expect(add()).toBeUndefined();
    const timerCard = ui.target.querySelector('[data-tour="counter-timer"]')!;
    expect(timerCard.querySelector('[name="startHours"]')).toBeNull();
    expect(timerCard.textContent).not.toContain('Запускать, когда начинается стрим');
    expect(timerCard.textContent).not.toContain('Когда дойдёт до нуля');
    await settle(400);
    expect(ui.target.querySelector('.timer-box')!.textContent).toContain('Стрим не идёт');
    expect(button('Старт')).toBeUndefined();
  });

  it('lists OBS scenes with a stored one OBS lost first, and falls back to a text field', async () => {
    let fail = false;
    const clock = timerCounter();
    clock.timer.onZero.scene = 'Старая сцена';
    const b = bridge(
      { counters: [clock], commands: COMMANDS },
      {
        ListOBSScenes: () => {
          if (fail) throw new Error('dial tcp 127.0.0.1:4455: connection refused');
          return ['Игра', 'Перерыв'];
        },
      },
    );
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    const scene = () => ui.target.querySelector('[name="zeroScene"]') as HTMLSelectElement | HTMLInputElement;
    expect(scene().tagName).toBe('SELECT');
    expect([...(scene() as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(['Не переключать', 'Старая сцена', 'Игра', 'Перерыв']);
    expect(scene().value).toBe('Старая сцена');
    await choose(scene() as HTMLSelectElement, 'Перерыв');
    expect(saved(b).at(-1)!.counters[0].timer.onZero.scene).toBe('Перерыв');

    fail = true;
    button('Обновить список сцен').click();
    await settle();
    expect(scene().tagName).toBe('INPUT');
    expect(scene().value).toBe('Перерыв');
    expect(ui.target.textContent).toContain('OBS не подключён, поэтому список сцен недоступен.');
    expect(b.named('ListOBSScenes')).toHaveLength(2);
    await type(scene() as HTMLInputElement, 'Конец');
    await settle(600);
    expect(saved(b).at(-1)!.counters[0].timer.onZero.scene).toBe('Конец');
  });

  it('takes the start time from three fields and clamps it to 30 days', async () => {
    const b = bridge({ counters: [timerCounter()], commands: COMMANDS }, { ListOBSScenes: () => [] });
    ui.mount(CountersScreen, { name: 'counters' });
    await settle();
    await type(input('startHours'), '1');
    await type(input('startMinutes'), '2');
    await type(input('startSeconds'), '3');
    await settle(600);
    expect(saved(b).at(-1)!.counters[0].timer.startSec).toBe(3723);
    await type(input('startHours'), '800');
    await settle(600);
    expect(saved(b).at(-1)!.counters[0].timer.startSec).toBe(2_592_000);
  });
});
