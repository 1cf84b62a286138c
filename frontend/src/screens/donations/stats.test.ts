import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { emit } from '../../lib/bridge';
import { resetUnsavedForTests } from '../../lib/autosave';
import { fakeBridge, type Handler } from '../../test/fake-bridge';
import DonateStatsTab from './DonateStatsTab.svelte';
import DonateTopsTab from './DonateTopsTab.svelte';
import {
  PERIOD_KEY,
  changeType,
  copyWidget,
  defaultTexts,
  newID,
  newThreshold,
  newWidget,
  orderedPeriods,
  refusal,
  splitWords,
  storedPeriod,
  toSave,
  type StatsConfig,
} from './stats';

// A random source that gives the listed values in turn.
const draws = (...v: number[]) => {
  let i = 0;
  return () => v[i++ % v.length];
};

function config(over: Partial<StatsConfig> = {}): StatsConfig {
  return {
    dayStartHour: 6,
    anonymous: 'exclude',
    anonymousName: 'Аноним',
    nameMaxLen: 24,
    bannedWords: [],
    hidden: [],
    aliases: {},
    stream: { beforeMin: 15, afterMin: 30, mergeGapMin: 30 },
    widgets: [{ ...newWidget([], draws(0)), id: 'top-stream' }],
    thresholds: [],
    notices: {
      record: { enabled: true, periods: ['stream', 'all'], text: 'Новый рекорд {period}: {user} — {amount}!', chat: false, alert: true, sound: true },
      leader: { enabled: false, periods: ['stream'], text: '{user} выходит на первое место {period}!', chat: false, alert: true, sound: false },
    },
    summary: { template: 'Спасибо за поддержку на стриме: {donors}! ❤️', showAmounts: false, separator: 'comma' },
    ...over,
  };
}

describe('statistics tab rules', () => {
  it('draws new ids again while taken', () => {
    // Six draws of 0 give "aaaaaa", which is taken; six of 1/36 give "bbbbbb".
    const b = 1 / 36;
    expect(newID('w-', ['w-aaaaaa'], draws(0, 0, 0, 0, 0, 0, b, b, b, b, b, b))).toBe('w-bbbbbb');
    expect(newWidget([]).id).toMatch(/^w-[a-z0-9]{6}$/);
    expect(newThreshold([]).id).toMatch(/^t-[a-z0-9]{6}$/);
  });

  it('makes new widgets, copies and thresholds as a streamer expects', () => {
    const first = newWidget([]);
    expect(first).toMatchObject({ name: 'Топ стрима', type: 'top', period: 'stream', count: 5, design: 'list', slides: [], slideSec: 8 });
    expect(first.texts).toEqual({ title: 'Топ донатеров {period}', row: '{place}. {user} — {amount}', empty: 'Пока никого — будь первым!' });
    const second = newWidget([first, { ...first, id: 'x', name: 'Топ стрима 2' }]);
    expect(second.name).toBe('Топ стрима 3');
    const long = { ...first, name: 'Я'.repeat(60) };
    const copy = copyWidget(long, [long]);
    expect(copy.name).toBe('Я'.repeat(50) + ' (копия)');
    expect(copy.id).not.toBe(long.id);
    expect(newThreshold([])).toMatchObject({ enabled: true, mode: 'every', amount: 1000, period: 'stream', text: 'За {period} собрано уже {amount}!', alert: true, sound: true, chat: false });
  });

  it('changes a widget type: texts follow only while untouched, a carousel gets three slides', () => {
    const w = newWidget([]);
    expect(changeType(w, 'total').texts).toEqual(defaultTexts('total'));
    const edited = { ...w, texts: { ...w.texts, title: 'Мой топ' } };
    expect(changeType(edited, 'total').texts.title).toBe('Мой топ');
    const c = changeType({ ...w, period: 'week' }, 'carousel');
    expect(c.texts).toEqual({ title: '', row: '{place}. {user} — {amount}', empty: 'Пока никого — будь первым!' });
    expect(c.slides).toEqual([
      { type: 'top', period: 'week' },
      { type: 'biggest', period: 'month' },
      { type: 'total', period: 'stream' },
    ]);
    // Back from an untouched carousel: the new type's own texts.
    expect(changeType(c, 'last').texts).toEqual(defaultTexts('last'));
  });

  it.each([
    ['a blank widget name', (c: StatsConfig) => (c.widgets[0].name = '  '), 'У каждого виджета должно быть название.'],
    ['a carousel without slides', (c: StatsConfig) => Object.assign(c.widgets[0], { type: 'carousel', slides: [], name: 'Лента' }), 'в карусели «Лента» нет ни одного блока.'],
    ['a font with a brace', (c: StatsConfig) => (c.widgets[0].look.fontFamily = 'Inter{x}'), 'В названии шрифта виджета «Топ стрима» только буквы, цифры, пробел, точка, дефис.'],
    ['a threshold of 0', (c: StatsConfig) => c.thresholds.push({ ...newThreshold([]), amount: 0 }), 'Сумма каждого порога должна быть больше нуля.'],
    ['31 widgets', (c: StatsConfig) => (c.widgets = Array.from({ length: 31 }, (_, i) => ({ ...c.widgets[0], id: `w${i}` }))), 'Не больше 30 виджетов.'],
    ['nothing', () => {}, ''],
  ])('refuses %s', (_n, change, text) => {
    const c = config();
    change(c);
    expect(refusal(c)).toBe(text);
  });

  it('orders notice periods, splits banned words and keeps the stored donor rules', () => {
    expect(orderedPeriods(['all', 'day', 'stream', 'nope'])).toEqual(['stream', 'day', 'all']);
    expect(splitWords(' казино, ставки\nспам ,,\n ')).toEqual(['казино', 'ставки', 'спам']);
    const edited = config({ hidden: ['old'], aliases: { a: 'B' } });
    const saved = toSave(edited, { hidden: ['fox'], aliases: { owl: 'Сова' }, stream: { beforeMin: 5, afterMin: 5, mergeGapMin: 5 } });
    expect(saved.hidden).toEqual(['fox']);
    expect(saved.aliases).toEqual({ owl: 'Сова' });
    expect(saved.stream).toEqual({ beforeMin: 5, afterMin: 5, mergeGapMin: 5 });
    expect(toSave(edited, {}).stream).toEqual(edited.stream);
  });

  it('remembers a known period only', () => {
    localStorage.setItem(PERIOD_KEY, 'week');
    expect(storedPeriod()).toBe('week');
    localStorage.setItem(PERIOD_KEY, 'century');
    expect(storedPeriod()).toBe('stream');
    localStorage.clear();
    expect(storedPeriod()).toBe('stream');
  });
});

describe('the statistics tabs with a fake bridge', () => {
  let target: HTMLElement;
  let tab: Record<string, any> | null = null;

  beforeEach(() => {
    vi.useFakeTimers();
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    if (tab) unmount(tab);
    tab = null;
    target.remove();
    localStorage.clear();
    resetUnsavedForTests();
    vi.useRealTimers();
  });

  const settle = async (ms = 0) => {
    await vi.advanceTimersByTimeAsync(ms);
    flushSync();
  };
  const input = (el: HTMLInputElement, value: string) => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  };
  const button = (t: string) => [...target.querySelectorAll('button')].find((b) => b.textContent!.trim() === t) as HTMLButtonElement;

  function topsBridge(stored: () => StatsConfig, over: Record<string, Handler> = {}) {
    return fakeBridge({
      GetDonateStatsConfig: () => stored(),
      SaveDonateStatsConfig: () => null,
      GetOverlayURLs: () => ({ viewers: 'http://127.0.0.1:8080/overlay/viewers', pages: [] }),
      GetStreamSummary: () => ({ count: 0, text: '' }),
      ...over,
    });
  }

  it('saves three quick edits once, with the stored hidden donors, aliases and stream window', async () => {
    let stored = config();
    const bridge = topsBridge(() => stored);
    tab = mount(DonateTopsTab, { target });
    await settle();
    // Meanwhile the donor rules changed through their own operations.
    stored = config({ hidden: ['fox'], aliases: { owl: 'Сова' }, stream: { beforeMin: 1, afterMin: 2, mergeGapMin: 3 } });
    const name = target.querySelector('input[name=widgetName]') as HTMLInputElement;
    input(name, 'Т');
    await settle(200);
    input(name, 'То');
    await settle(200);
    input(name, 'Топ');
    await settle(599);
    expect(bridge.named('SaveDonateStatsConfig')).toHaveLength(0);
    await settle(1);
    await settle();
    const saves = bridge.named('SaveDonateStatsConfig');
    expect(saves).toHaveLength(1);
    const sent = saves[0][0] as StatsConfig;
    expect(sent.widgets[0].name).toBe('Топ');
    expect(sent.hidden).toEqual(['fox']);
    expect(sent.aliases).toEqual({ owl: 'Сова' });
    expect(sent.stream).toEqual({ beforeMin: 1, afterMin: 2, mergeGapMin: 3 });
  });

  it('refuses a carousel without slides in its own words and saves nothing', async () => {
    const stored = config();
    stored.widgets[0] = { ...stored.widgets[0], type: 'carousel', name: 'Лента', slides: [] };
    const bridge = topsBridge(() => stored);
    tab = mount(DonateTopsTab, { target });
    await settle();
    input(target.querySelector('input[name=widgetName]') as HTMLInputElement, 'Лента 2');
    await settle(1000);
    expect(target.querySelector('.refusal')!.textContent).toBe('в карусели «Лента 2» нет ни одного блока.');
    expect(bridge.named('SaveDonateStatsConfig')).toHaveLength(0);
  });

  it('adds a widget with a "w-" id at once and stops at 30', async () => {
    let stored = config();
    const bridge = topsBridge(() => stored);
    tab = mount(DonateTopsTab, { target });
    await settle();
    button('Добавить виджет').click();
    await settle();
    await settle();
    const saves = bridge.named('SaveDonateStatsConfig');
    expect(saves).toHaveLength(1);
    const widgets = (saves[0][0] as StatsConfig).widgets;
    expect(widgets.map((w) => w.name)).toEqual(['Топ стрима', 'Топ стрима 2']);
    expect(widgets[1].id).toMatch(/^w-[a-z0-9]{6}$/);
    expect((target.querySelector('input[name=widgetName]') as HTMLInputElement).value).toBe('Топ стрима 2');

    unmount(tab);
    stored = config({ widgets: Array.from({ length: 30 }, (_, i) => ({ ...config().widgets[0], id: `w${i}`, name: `W${i}` })) });
    tab = mount(DonateTopsTab, { target });
    await settle();
    expect(button('Добавить виджет').disabled).toBe(true);
    expect(target.textContent).toContain('Не больше 30 виджетов.');
  });

  it('adds a threshold at once; one of 0 is refused and the mended sum saved', async () => {
    const bridge = topsBridge(() => config());
    tab = mount(DonateTopsTab, { target });
    await settle();
    button('Пороги').click();
    await settle();
    button('Добавить порог').click();
    await settle();
    await settle();
    let saves = bridge.named('SaveDonateStatsConfig');
    expect(saves).toHaveLength(1);
    const t = (saves[0][0] as StatsConfig).thresholds;
    expect(t).toHaveLength(1);
    expect(t[0].id).toMatch(/^t-[a-z0-9]{6}$/);
    const amount = target.querySelector('input[aria-label="Сумма порога, ₽"]') as HTMLInputElement;
    input(amount, '0');
    await settle(1000);
    expect(target.querySelector('.refusal')!.textContent).toBe('Сумма каждого порога должна быть больше нуля.');
    expect(bridge.named('SaveDonateStatsConfig')).toHaveLength(1);
    input(amount, '2500');
    await settle(600);
    await settle();
    saves = bridge.named('SaveDonateStatsConfig');
    expect(saves).toHaveLength(2);
    expect((saves[1][0] as StatsConfig).thresholds[0].amount).toBe(2500);
    expect(target.querySelector('.refusal')).toBeNull();
  });

  function statsBridge(over: Record<string, Handler> = {}) {
    return fakeBridge({
      GetDonateStatsOverview: (period: string) => ({ stats: { period, total: 1500, count: 2, donors: [], biggest: null }, days: [], providers: [], stored: 2 }),
      GetDonateStatsConfig: () => config(),
      QueryStoredDonations: (q: any) => ({ items: [], total: 80, q }),
      ListStreams: () => [],
      GetStreamSummary: () => ({ count: 0, text: '' }),
      GetDonationHistoryStatus: () => ({ providers: [], labels: [], importing: false }),
      ...over,
    });
  }

  it('reloads once, 250 ms after a burst of ten "donate:stats"', async () => {
    const bridge = statsBridge();
    tab = mount(DonateStatsTab, { target });
    await settle();
    const before = bridge.named('GetDonateStatsOverview').length;
    for (let i = 0; i < 10; i++) {
      emit('donate:stats', { changed: true });
      await settle(100);
    }
    expect(bridge.named('GetDonateStatsOverview').length).toBe(before);
    await settle(150);
    await settle();
    expect(bridge.named('GetDonateStatsOverview').length).toBe(before + 1);
    await settle(1000);
    expect(bridge.named('GetDonateStatsOverview').length).toBe(before + 1);
  });

  it('keeps the chosen period, pages by 25 and shows where the export went', async () => {
    const bridge = statsBridge({ ExportDonationsCSV: () => '/home/me/donations-2025-03-12.csv' });
    tab = mount(DonateStatsTab, { target });
    await settle();
    expect(bridge.named('GetDonateStatsOverview')[0]).toEqual(['stream']);
    button('Неделя').click();
    await settle();
    expect(localStorage.getItem(PERIOD_KEY)).toBe('week');
    expect(bridge.named('GetDonateStatsOverview').at(-1)).toEqual(['week']);
    button('Далее').click();
    await settle();
    expect(bridge.named('QueryStoredDonations').at(-1)).toEqual([{ period: 'week', search: '', offset: 25, limit: 25 }]);
    button('Скачать CSV').click();
    await settle();
    expect(bridge.named('ExportDonationsCSV')).toEqual([['week']]);
    expect(target.querySelector('.message')!.textContent).toBe('Сохранено: /home/me/donations-2025-03-12.csv');
  });

  it('imports the history with 90 days chosen and follows its progress', async () => {
    let importing = false;
    const bridge = statsBridge({
      GetDonationHistoryStatus: () => ({ providers: ['donationalerts', 'donatex'], labels: ['DonationAlerts', 'DonateX'], importing }),
      ImportDonationHistory: () => {
        importing = true;
      },
    });
    tab = mount(DonateStatsTab, { target });
    await settle();
    expect((target.querySelector('input[name=importDays]:checked') as HTMLInputElement).value).toBe('90');
    button('Загрузить историю').click();
    await settle();
    expect(bridge.named('ImportDonationHistory')).toEqual([[90]]);
    expect(button('Загружается…').disabled).toBe(true);
    emit('donstats:import', { provider: 'donationalerts', label: 'DonationAlerts', loaded: 50, added: 40, done: false, finished: false });
    emit('donstats:import', { provider: 'donatex', label: 'DonateX', loaded: 0, added: 0, done: true, finished: false, error: 'DonateX: HTTP 500' });
    flushSync();
    const lines = [...target.querySelectorAll('.progress li')].map((l) => l.textContent!.replace(/\s+/g, ' ').trim());
    expect(lines).toEqual(['DonationAlerts: получено 50, новых 40…', 'DonateX: получено 0, новых 0 — DonateX: HTTP 500']);
    importing = false;
    const asked = bridge.named('GetDonationHistoryStatus').length;
    emit('donstats:import', { provider: '', label: '', loaded: 0, added: 0, done: false, finished: true });
    await settle();
    expect(bridge.named('GetDonationHistoryStatus').length).toBe(asked + 1);
    expect(button('Загрузить историю').disabled).toBe(false);
  });
});
