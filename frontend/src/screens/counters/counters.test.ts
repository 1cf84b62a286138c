import { describe, expect, it } from 'vitest';
import {
  canShowMore,
  cleanCommand,
  commandExamples,
  counterSummary,
  formatSeconds,
  inUnit,
  logChange,
  logReason,
  logTime,
  newCounter,
  newRule,
  newRuleId,
  nextLimit,
  previewSize,
  readTime,
  ruleSummary,
  rulesSummary,
  shownMs,
  startSecFrom,
  timeWords,
  unitOf,
  wholeEntry,
  withEntry,
  withMode,
  withSource,
} from './counters';
import type { Counter, LogEntry, Rule } from './ops';

const counter = (over: Partial<Counter> = {}): Counter => ({
  id: 'deaths',
  name: 'Смерти',
  kind: 'number',
  command: 'смерти',
  step: 1,
  allowNegative: false,
  useMin: false,
  min: 0,
  useMax: false,
  max: 0,
  rules: [],
  timer: { mode: 'countdown', startSec: 0, format: 'hms', onZero: { sound: false, soundFile: '', chat: '', scene: '', text: '' }, followStream: false },
  look: { design: 'plate' },
  ...over,
});
const rule = (over: Partial<Rule> = {}): Rule => ({ ...newRule('r1', false), ...over });

describe('times', () => {
  it.each([
    [3723, 'hms', '01:02:03'],
    [3723, 'ms', '62:03'],
    [3723, 'words', '1 ч 2 мин'],
    [45, 'hms', '00:00:45'],
    [45, 'ms', '00:45'],
    [45, 'words', '45 с'],
    [3600, 'words', '1 ч 0 мин'],
    [150, 'words', '2 мин 30 с'],
    [-5, 'hms', '00:00:00'],
    [100000, 'hms', '27:46:40'],
    [100000, 'odd', '27:46:40'],
  ])('formatSeconds(%d, %s) is %s', (s, f, want) => expect(formatSeconds(s, f)).toBe(want));

  it.each([
    [60, '1 мин'],
    [3600, '1 ч'],
    [3661, '1 ч 1 мин 1 с'],
    [5400, '1 ч 30 мин'],
    [0, '0 с'],
    [-90, '1 мин 30 с'],
  ])('an amount of %d s reads %s', (s, want) => expect(timeWords(s)).toBe(want));

  it('moves a running countdown down from its view, a stopwatch up, and never below 0', () => {
    const at = 1_000_000;
    const down = { mode: 'countdown', running: true, ms: 120_000, at, format: 'ms' };
    expect(formatSeconds(Math.floor(shownMs(down, at) / 1000), 'ms')).toBe('02:00');
    expect(formatSeconds(Math.floor(shownMs(down, at + 1000) / 1000), 'ms')).toBe('01:59');
    expect(shownMs(down, at + 500_000)).toBe(0);
    expect(shownMs({ ...down, mode: 'subathon' }, at + 1000)).toBe(119_000);
    expect(shownMs({ ...down, mode: 'stopwatch' }, at + 1000)).toBe(121_000);
    expect(shownMs({ ...down, mode: 'stream' }, at + 1000)).toBe(121_000);
    // A stopped one stands; a clock behind the view does not add time.
    expect(shownMs({ ...down, running: false }, at + 9000)).toBe(120_000);
    expect(shownMs(down, at - 5000)).toBe(120_000);
    expect(shownMs(null, at)).toBe(0);
  });

  it.each([
    ['10:00', 600],
    ['1:30:00', 5400],
    ['15', 900],
    ['1ч 30м', 5400],
    ['45сек', 45],
    ['45с', 45],
    ['2m30s', 150],
    [' 1Ч30М ', 5400],
    ['5 мин', 300],
    ['1h 2h', 10800],
    ['0', 0],
    ['1,5ч', null],
    ['полчаса', null],
    ['', null],
    ['   ', null],
    ['1ч30', null],
    ['5 минут', null],
    ['10:', null],
    ['10:000', null],
    ['-5м', null],
  ])('the timer box reads %j as %s', (entry, want) => expect(readTime(entry)).toBe(want));

  it.each([
    [[1, 2, 3], 3723],
    [[800, 0, 0], 2_592_000],
    [[0, 0, 0], 0],
    [[-1, 1.6, '2,4'], 122],
    [['', 'x', 5], 5],
  ] as const)('start time fields %j give %d', (f, want) => expect(startSecFrom(f[0], f[1], f[2])).toBe(want));

  it.each([
    ['5', 5],
    ['-12', -12],
    ['+3', 3],
    ['1.5', null],
    ['1e3', null],
    ['abc', null],
    ['', null],
  ])('"Задать значение" takes %j as %s', (t, want) => expect(wholeEntry(t)).toBe(want));
});

describe('a counter', () => {
  it.each([
    ['!Смерти ', 'смерти'],
    ['  !!x', '!x'],
    ['ТАЙМЕР', 'таймер'],
    ['', ''],
  ])('the command typed %j is stored as %j', (typed, want) => expect(cleanCommand(typed)).toBe(want));

  it('gives the chat examples of a number, a timer and the stream timer', () => {
    expect(commandExamples(counter())).toEqual(['!смерти', '!смерти+', '!смерти-', '!смерти +5', '!смерти =10', '!смерти сброс']);
    const timer = counter({ kind: 'timer', command: 'таймер' });
    expect(commandExamples(timer)).toEqual(['!таймер', '!таймер старт', '!таймер пауза', '!таймер +5м', '!таймер =10м', '!таймер сброс']);
    expect(commandExamples({ ...timer, timer: { ...timer.timer, mode: 'stream' } })).toEqual(['!таймер']);
    expect(commandExamples(counter({ command: '' }))).toEqual([]);
  });

  it('sums up the counter card', () => {
    expect(counterSummary(counter({ step: 2 }))).toBe('число · !смерти · шаг 2');
    expect(counterSummary(counter({ kind: 'timer', command: '' }))).toBe('таймер · без команды');
  });

  it('makes a new counter from the first one\u2019s look, with its own id even within one millisecond', () => {
    const first = counter({ look: { design: 'neon', textColor: '#111111', icon: '💀', fontFile: 'font-1.ttf', background: 'background-1.png', fontSize: 90 } });
    const cfg = { counters: [first], commands: {} as never };
    const c = newCounter(cfg, 1_700_000_000_000);
    expect(c.id).toBe('c' + (1_700_000_000_000).toString(36));
    expect(c).toMatchObject({ name: 'Новый счётчик', kind: 'number', command: '', step: 1, useMin: false, min: 0, useMax: false, max: 100, rules: [] });
    expect(c.timer).toEqual({ mode: 'countdown', startSec: 600, format: 'hms', onZero: { sound: true, soundFile: '', chat: '', scene: '', text: '' }, followStream: false });
    expect(c.look).toEqual({ design: 'plate', textColor: '#111111', icon: '', fontFile: '', background: '', label: '', fontSize: 90 });
    cfg.counters.push(c);
    expect(newCounter(cfg, 1_700_000_000_000).id).not.toBe(c.id);
    // No counter yet: only the look fields it sets.
    expect(newCounter({ counters: [], commands: {} as never }, 5).look).toEqual({ design: 'plate', label: '', icon: '', fontFile: '', background: '' });
  });

  it('sizes the preview by the pages list, then the design, then the look of "custom"', () => {
    const designs = [
      { id: 'plate', name: 'Плашка', width: 480, height: 140 },
      { id: 'big', name: 'Крупная цифра', width: 360, height: 240 },
      { id: 'custom', name: 'Своё: картинка и шрифт', width: 600, height: 300 },
    ];
    const pages = [{ id: 'counter-deaths', width: 800, height: 200 }];
    expect(previewSize(counter(), pages, designs)).toEqual({ width: 800, height: 200 });
    expect(previewSize(counter({ look: { design: 'big' } }), [], designs)).toEqual({ width: 360, height: 240 });
    expect(previewSize(counter({ look: { design: 'custom', width: 640, height: 240 } }), [], designs)).toEqual({ width: 640, height: 240 });
    expect(previewSize(counter({ look: { design: 'gone' } }), [], designs)).toEqual({ width: 480, height: 140 });
  });
});

describe('rules', () => {
  it.each([
    ['a timer\u2019s donation per 100', rule({ mode: 'per', per: 100, delta: 60 }), true, 'За каждые 100 ₽ доната → +1 мин'],
    ['a number\u2019s donation with a keyword', rule({ keyword: 'смерть' }), false, 'Донат со словом «смерть» → +1'],
    ['with a minimum', rule({ keyword: 'смерть', minAmount: 100 }), false, 'Донат от 100 ₽ со словом «смерть» → +1'],
    ['delta 0', rule({ keyword: 'смерть', delta: 0 }), false, 'Донат со словом «смерть» → ничего не меняет'],
    ['a range and words', rule({ minAmount: 50.5, maxAmount: 500, keyword: ' смерть, ,death ', delta: -2 }), false,
      'Донат от 50.5 до 500 ₽ со словами «смерть», «death» → −2'],
    ['only a maximum', rule({ maxAmount: 99.999 }), false, 'Донат до 100 ₽ → +1'],
    ['per with parts', rule({ mode: 'per', per: 10, source: 'raid', minAmount: 5, delta: 90 }), true, 'За каждые 10 зрителей рейда (рейд от 5 зрителей) → +1 мин 30 с'],
    ['per 0', rule({ mode: 'per', per: 0, source: 'cheer' }), false, 'За каждые N битов → +1'],
    ['a reward', rule({ source: 'redemption', reward: 'смерт', keyword: 'ignored' }), false, 'Награда за баллы «смерт» → +1'],
    ['no keyword field', rule({ source: 'subscribe', keyword: 'x', minAmount: 3 }), false, 'Подписка → +1'],
    ['hours', rule({ source: 'follow', delta: -3600 }), true, 'Фоллоу → −1 ч'],
  ])('%s', (_what, r, timer, want) => expect(ruleSummary(r, timer)).toBe(want));

  it.each([
    [0, 'нет'],
    [1, '1 привязка'],
    [3, '3 привязки'],
    [5, '5 привязок'],
    [11, '11 привязок'],
    [20, '20 привязок'],
  ])('%d rules read %j', (n, want) => expect(rulesSummary(n)).toBe(want));

  it('switches a donation rule with a keyword to a raid: its N, no keyword, no range, tests off', () => {
    const r = rule({ keyword: 'смерть', tests: true, minAmount: 100, maxAmount: 500, reward: 'x', per: 250 });
    expect(withSource(r, 'raid')).toMatchObject({ source: 'raid', per: 10, keyword: '', minAmount: 0, maxAmount: 0, tests: false, reward: '' });
    // A source with a keyword field keeps the words; only a redemption keeps the reward.
    expect(withSource(r, 'cheer')).toMatchObject({ per: 100, keyword: 'смерть', tests: false });
    expect(withSource(rule({ reward: 'смерт' }), 'redemption').reward).toBe('смерт');
    expect(withSource(r, 'donation').tests).toBe(true);
  });

  it('keeps a positive N when the mode changes, else takes the source\u2019s', () => {
    expect(withMode(rule({ per: 250 }), 'per').per).toBe(250);
    expect(withMode(rule({ per: 0, source: 'raid' }), 'per').per).toBe(10);
  });

  it('shows a timer rule in its best unit and keeps the amount when the unit changes', () => {
    expect(unitOf(3600)).toBe(3600);
    expect(unitOf(60)).toBe(60);
    expect(unitOf(90)).toBe(1);
    expect(unitOf(-7200)).toBe(3600);
    expect(inUnit(3600, 3600, 60)).toBe(60);
    expect(inUnit(90, 1, 60)).toBe(5400);
    expect(inUnit(-120, 60, 3600)).toBe(-7200);
    expect(inUnit(90, 60, 1)).toBe(2);
  });

  it('draws rule ids again while they clash', () => {
    const draws = [0, 0, 0, 0, 0, 0, 0, 0, 0.5, 0.5, 0.5, 0.5];
    const random = () => draws.shift()!;
    const taken = ['r' + (42).toString(36) + '0000'];
    expect(newRuleId(42, taken, random)).toBe('r' + (42).toString(36) + 'iiii');
    expect(newRuleId(1_700_000_000_000, [], () => 0.999)).toMatch(/^rloyw3v28zzzz$/);
  });
});

describe('the history', () => {
  const entry = (over: Partial<LogEntry> = {}): LogEntry => ({ at: '2026-03-05T10:00:00Z', id: 'deaths', name: 'Смерти', delta: 1, value: 5, ...over });

  it('pages 30, then 60 more up to 300, offering more only after a full page', () => {
    const asked: number[] = [30];
    while (canShowMore(asked[asked.length - 1], asked[asked.length - 1])) asked.push(nextLimit(asked[asked.length - 1]));
    expect(asked).toEqual([30, 90, 150, 210, 270, 300]);
    expect(canShowMore(29, 30)).toBe(false);
    expect(canShowMore(300, 300)).toBe(false);
  });

  it('puts a new change on top and keeps what was asked for', () => {
    const list = Array.from({ length: 30 }, (_, i) => entry({ value: i }));
    const next = withEntry(list, entry({ value: 99 }), 30);
    expect(next).toHaveLength(30);
    expect(next[0].value).toBe(99);
    expect(next[29].value).toBe(28);
    expect(withEntry([], entry(), 0)).toHaveLength(1);
  });

  it.each([
    [entry({ delta: 0 }), false, '·'],
    [entry({ delta: 3 }), false, '+3'],
    [entry({ delta: -2 }), false, '−2'],
    [entry({ delta: 5400 }), true, '+1 ч 30 мин'],
    [entry({ delta: -45 }), true, '−45 с'],
  ])('a change reads %#', (e, timer, want) => expect(logChange(e, timer)).toBe(want));

  it.each([
    [entry({ reason: 'панель' }), 'панель'],
    [entry({ by: 'Модер' }), 'Модер · команда в чате'],
    [entry({ by: 'Вася', reason: 'донат' }), 'Вася · донат'],
    [entry(), 'вручную'],
  ])('a reason reads %#', (e, want) => expect(logReason(e)).toBe(want));

  it('writes the time of day for today and the day and month before', () => {
    const at = new Date(2026, 2, 5, 9, 4, 7);
    expect(logTime(at.toISOString(), new Date(2026, 2, 5, 23, 0, 0))).toBe('09:04:07');
    expect(logTime(at.toISOString(), new Date(2026, 2, 6, 0, 1, 0))).toBe('5 мар, 09:04:07');
    expect(logTime('not a time', new Date())).toBe('');
  });
});
