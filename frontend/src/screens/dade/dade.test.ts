import { describe, expect, it } from 'vitest';
import {
  addWords,
  featureSummary,
  groupLabel,
  keysSummary,
  label,
  meter,
  money,
  normalizeCommand,
  pictureWord,
  PROVIDER_LABELS,
  readNumber,
  referencesSummary,
  requestTime,
  splitWords,
  statusLabel,
} from './dade';

const nb = (s: string) => s.replace(/\u00a0|\u202f/g, ' ');

describe('counted words', () => {
  it.each([
    [1, 'картинка'], [21, 'картинка'], [31, 'картинка'], [11, 'картинок'], [12, 'картинок'], [14, 'картинок'],
    [2, 'картинки'], [23, 'картинки'], [104, 'картинки'], [112, 'картинок'], [0, 'картинок'], [25, 'картинок'],
  ])('%i pictures: %s', (n, word) => expect(pictureWord(n)).toBe(word));

  it.each([
    [0, 'нет'], [1, '1 референс'], [3, '3 референса'], [5, '5 референсов'], [12, '12 референсов'],
  ])('%i references: %s', (n, text) => expect(referencesSummary(n)).toBe(text));
});

describe('money and meters', () => {
  it.each([
    [15, '15 ₽'], [0, '0 ₽'], [1.5, '1,50 ₽'], [1234.25, '1 234,25 ₽'], [0.001, '0 ₽'],
  ])('%d is written %s', (n, text) => expect(nb(money(n))).toBe(text));

  it('a budget of 300 with 285 spent is 95 %, hot, with 15 left', () => {
    expect(meter(285, 300)).toEqual({ limited: true, percent: 95, hot: true, left: 15 });
  });
  it.each([
    [269, 300, 90, true, 31], [268, 300, 89, false, 32], [400, 300, 100, true, 0], [0, 300, 0, false, 300],
  ])('%d of %d: %d %%', (spent, budget, percent, hot, left) =>
    expect(meter(spent, budget)).toEqual({ limited: true, percent, hot, left }));
  it('no budget is no meter', () => expect(meter(50, 0).limited).toBe(false));
});

describe('number fields', () => {
  const usd = { min: 1, max: 1000, fallback: 100, round: false };
  it.each([
    ['abc', 100], ['', 100], ['  ', 100], ['0', 1], ['-5', 1], ['95,5', 95.5], ['5000', 1000], ['72', 72],
  ])('"%s" in the dollar rate stores %d', (typed, stored) => expect(readNumber(typed, usd)).toBe(stored));
  it('a rounded field rounds before clamping', () => {
    expect(readNumber('14,6', { min: 1, max: 180, fallback: 15, round: true })).toBe(15);
    expect(readNumber('180,4', { min: 1, max: 180, fallback: 15, round: true })).toBe(180);
  });
});

describe('typed words', () => {
  it.each([
    ['! Нарисуй Кота', 'нарисуйкота'], ['!!draw', 'draw'], ['Ask\tMe', 'askme'], ['', ''],
  ])('command "%s" becomes "%s"', (typed, word) => expect(normalizeCommand(typed)).toBe(word));

  it('banned words: «Кот, кот , ПЁС» beside «кот» adds only «пёс», keeping the order', () => {
    expect(addWords(['кот'], 'Кот, кот , ПЁС')).toEqual(['кот', 'пёс']);
    expect(addWords(['б', 'а'], ' , ,в,а')).toEqual(['б', 'а', 'в']);
  });
  it('reference words drop blanks', () => expect(splitWords(' Стример,, Ник ,')).toEqual(['стример', 'ник']));
});

describe('labels', () => {
  it('a key without a label stays as it is', () => {
    expect(label(PROVIDER_LABELS, 'custom')).toBe('Свой сервер (совместимый с OpenAI)');
    expect(label(PROVIDER_LABELS, 'other')).toBe('other');
    expect(statusLabel('denied')).toEqual({ label: 'Не принято', tone: 'bad' });
    expect(statusLabel('odd').label).toBe('odd');
  });
  it('requests are dated day.month, hours:minutes', () => {
    expect(requestTime(new Date(2026, 2, 5, 7, 9).toISOString())).toBe('05.03, 07:09');
    expect(requestTime('')).toBe('');
  });
  it('keys count the five providers', () => {
    expect(keysSummary({})).toBe('сохранено 0 из 5');
    expect(keysSummary({ openai: true, sd: true })).toBe('сохранено 1 из 5');
  });
});

describe('summaries', () => {
  const f = { enabled: true, command: 'нарисуй', rewardEnabled: true, donationEnabled: true, donationMin: 100, noApproval: true };
  it.each([
    ['draw', f, '!нарисуй · за награду · за донат от 100 ₽ · без одобрения'],
    ['fact', f, '!нарисуй · за награду · без одобрения'],
    ['ask', { ...f, rewardEnabled: false, donationEnabled: false, noApproval: false }, '!нарисуй'],
    ['draw', { ...f, enabled: false }, 'выключено'],
  ])('%s: %s', (feature, value, text) => expect(featureSummary(feature, value)).toBe(text));

  it('stream groups end live, at a real end time, or not at all', () => {
    const start = new Date(2026, 0, 3, 20, 5).toISOString();
    const end = new Date(2026, 0, 3, 23, 40).toISOString();
    expect(groupLabel({ key: 's4', startedAt: start, endedAt: end, live: true })).toBe('Стрим 3 января 2026, 20:05 – идёт сейчас');
    expect(groupLabel({ key: 's4', startedAt: start, endedAt: end, live: false })).toBe('Стрим 3 января 2026, 20:05 – 23:40');
    expect(groupLabel({ key: 's4', startedAt: start, endedAt: '0001-01-01T00:00:00Z', live: false })).toBe('Стрим 3 января 2026, 20:05');
    expect(groupLabel({ key: 'd2026-01-03', startedAt: start, endedAt: '0001-01-01T00:00:00Z', live: false })).toBe('Вне стрима · 3 января 2026');
  });
});
