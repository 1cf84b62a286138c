import { describe, expect, it } from 'vitest';
import {
  checkEdited,
  cleanCommand,
  commandSummary,
  countedText,
  kindCounts,
  newAchievement,
  numberText,
  ownEmoji,
  partsSummary,
  previewURL,
  profileOfLine,
  profilePercent,
  putAchievement,
  readConfig,
  readCooldown,
  recountLine,
  rowStatus,
  serverOrigin,
  showSummary,
  siteState,
  SITE_SUMMARY,
  validColor,
  viewersKnownLine,
  visibleRows,
  type Achievement,
  type ListItem,
  type Look,
  type Metric,
} from './achievements';

const METRICS: Metric[] = [
  { id: 'messages', for: 'viewer', label: 'Сообщения в чате', unit: 'сообщ.', hint: '' },
  { id: 'watch', for: 'viewer', label: 'Часы на стримах', unit: 'ч', hint: 'Пока идёт стрим' },
  { id: 's_streams', for: 'streamer', label: 'Стримы', unit: '', hint: '' },
];

const ach = (over: Partial<Achievement>): Achievement => ({
  id: 'a',
  name: 'Имя',
  description: '',
  icon: '🏆',
  metric: 'messages',
  threshold: 10,
  tier: '',
  secret: false,
  enabled: true,
  builtin: false,
  reward: { spins: 0, collection: '' },
  ...over,
});

describe('recount sentence', () => {
  // The plural rule over the counts whose forms differ: 1, 2–4, 5–20, 11, 21.
  it.each([
    [1, 'Выдано 1 достижение без всплывашек. Прочитано: 1 сообщение, 1 событие, 1 крутка, 1 стрим; зрителей: 1.'],
    [2, 'Выдано 2 достижения без всплывашек. Прочитано: 2 сообщения, 2 события, 2 крутки, 2 стрима; зрителей: 2.'],
    [5, 'Выдано 5 достижений без всплывашек. Прочитано: 5 сообщений, 5 событий, 5 круток, 5 стримов; зрителей: 5.'],
    [11, 'Выдано 11 достижений без всплывашек. Прочитано: 11 сообщений, 11 событий, 11 круток, 11 стримов; зрителей: 11.'],
    [21, 'Выдано 21 достижение без всплывашек. Прочитано: 21 сообщение, 21 событие, 21 крутка, 21 стрим; зрителей: 21.'],
  ])('%i of everything', (n, text) => {
    expect(recountLine({ granted: n, viewers: n, messages: n, events: n, spins: n, streams: n })).toBe(text);
  });

  it('writes read counts in the number style and the rest as integers', () => {
    expect(recountLine({ granted: 0, viewers: 1234, messages: 12345, events: 102, spins: 1.25, streams: 14 })).toBe(
      'Выдано 0 достижений без всплывашек. Прочитано: 12345 сообщений, 102 события, 1,3 крутки, 14 стримов; зрителей: 1234.',
    );
  });
});

describe('numbers', () => {
  it.each([
    [0, '0'],
    [3, '3'],
    [2.05, '2,1'],
    [2.04, '2'],
    [0.25, '0,3'],
    [42.86, '42,9'],
    [-1.25, '-1,3'],
    [1e6, '1000000'],
    [NaN, '0'],
  ])('%d → %s', (n, text) => expect(numberText(n)).toBe(text));

  it('gives a fraction the form for 2–4', () => {
    expect(countedText(1.5, ['крутка', 'крутки', 'круток'])).toBe('1,5 крутки');
    // 1.04 rounds to 1: the form follows what is shown.
    expect(countedText(1.04, ['крутка', 'крутки', 'круток'])).toBe('1 крутка');
  });

  it('counts viewers in the accusative forms of the hint', () => {
    expect(viewersKnownLine(1)).toBe('Всего QELM знает 1 зрителя.');
    expect(viewersKnownLine(3)).toBe('Всего QELM знает 3 зрителей.');
  });
});

describe('profile', () => {
  it.each([
    [3, 7, 43, 'из 7 достижений · 43%'],
    [1, 1, 100, 'из 1 достижения · 100%'],
    [0, 0, 0, 'из 0 достижений · 0%'],
    [1, 2, 50, 'из 2 достижений · 50%'],
    [2, 21, 10, 'из 21 достижения · 10%'],
  ])('%i of %i', (granted, total, percent, line) => {
    expect(profilePercent(granted, total)).toBe(percent);
    expect(profileOfLine(granted, total)).toBe(line);
  });
});

describe('list', () => {
  const list = [
    ach({ id: 'v1', name: 'Болтун', description: 'Писать в чат' }),
    ach({ id: 'v2', name: 'Ёжик', metric: 'watch' }),
    ach({ id: 's1', name: 'Первый стрим', metric: 's_streams' }),
    ach({ id: 'x', name: 'Неизвестная метрика', metric: 'gone' }),
  ];

  it('counts anything not on a streamer metric as a viewer achievement', () => {
    expect(kindCounts(list, METRICS)).toEqual({ viewer: 3, streamer: 1 });
  });

  it.each([
    ['viewer', '', ['v1', 'v2', 'x']],
    ['viewer', '  ЧАТ ', ['v1']],
    ['viewer', 'ёж', ['v2']],
    ['streamer', '', ['s1']],
    ['streamer', 'болтун', []],
  ] as const)('%s side, search %j', (kind, search, ids) => {
    expect(visibleRows(list, METRICS, kind, search).map((a) => a.id)).toEqual(ids);
  });

  const item = (holders: number, rarity: number) => ({ holders, rarity }) as ListItem;
  it.each([
    ['viewer', item(0, 0), 'Пока ни у кого'],
    ['viewer', undefined, 'Пока ни у кого'],
    ['viewer', item(1, 0.04), 'Есть у 1 зрителя · 0%'],
    ['viewer', item(3, 42.86), 'Есть у 3 зрителей · 42,9%'],
    ['viewer', item(21, 5), 'Есть у 21 зрителя · 5%'],
    ['streamer', item(1, 100), 'Получено'],
    ['streamer', item(0, 0), 'Ещё не получено'],
  ] as const)('%s status %#', (kind, it, text) => expect(rowStatus(kind, it)).toBe(text));

  it('starts a new achievement with an id from the time in base 36 and the kind’s first metric', () => {
    const now = 1_700_000_000_123;
    expect(newAchievement(METRICS, 'streamer', now)).toEqual(
      ach({ id: 'c-' + now.toString(36), name: '', metric: 's_streams', threshold: 10, icon: '🏆' }),
    );
    expect(newAchievement([], 'viewer', now).metric).toBe('messages');
  });

  it('replaces an edited achievement in place and appends a new one', () => {
    const base = [ach({ id: 'a' }), ach({ id: 'b' })];
    expect(putAchievement(base, ach({ id: 'a', name: 'Новое' })).map((a) => [a.id, a.name])).toEqual([
      ['a', 'Новое'],
      ['b', 'Имя'],
    ]);
    expect(putAchievement(base, ach({ id: 'c' })).map((a) => a.id)).toEqual(['a', 'b', 'c']);
  });
});

describe('editor checks', () => {
  it.each([
    [{ name: '   ' }, 'Напишите название достижения.'],
    [{ name: 'Имя', metric: 'gone' }, 'Выберите, что считать.'],
    [{ threshold: 0 }, 'Порог должен быть больше нуля.'],
    [{ threshold: -3 }, 'Порог должен быть больше нуля.'],
    [{ threshold: NaN }, 'Порог должен быть больше нуля.'],
  ])('refuses %j', (over, error) => {
    expect(checkEdited(ach(over), METRICS)).toEqual({ error });
  });

  it.each([
    ['a streamer metric', { metric: 's_streams', reward: { spins: 3, collection: 'pack' } }, { spins: 0, collection: '' }],
    ['no collection', { reward: { spins: 3, collection: '' } }, { spins: 0, collection: '' }],
    ['no spins', { reward: { spins: 0, collection: 'pack' } }, { spins: 0, collection: '' }],
    ['a viewer metric with both', { reward: { spins: 3, collection: 'pack' } }, { spins: 3, collection: 'pack' }],
  ])('keeps a reward only where it can be given: %s', (_, over, reward) => {
    const r = checkEdited(ach(over), METRICS);
    expect('value' in r && r.value.reward).toEqual(reward);
  });

  it('trims the name', () => {
    const r = checkEdited(ach({ name: '  Кофеман ' }), METRICS);
    expect('value' in r && r.value.name).toBe('Кофеман');
  });

  it.each([
    ['  🦖  ', '🦖'],
    ['123456789', '12345678'],
    ['👍🏽👍🏽👍🏽👍🏽👍🏽', '👍🏽👍🏽👍🏽👍🏽'],
    ['   ', ''],
  ])('own emoji %j → %j', (typed, icon) => expect(ownEmoji(typed)).toBe(icon));
});

describe('chat', () => {
  it.each([
    ['!ачивки', 'ачивки'],
    ['!!Мои Ачивки ', 'моиачивки'],
    ['a\tb\nc', 'abc'],
    ['', ''],
  ])('command %j → %j', (typed, command) => expect(cleanCommand(typed)).toBe(command));

  it.each([
    ['', 30],
    ['  ', 30],
    ['12.4', 12],
    ['12.5', 13],
    ['-5', 0],
    ['99999', 3600],
    ['abc', 30],
  ])('pause %j → %i', (typed, sec) => expect(readCooldown(typed)).toBe(sec));

  it('names the command in the summary, the default one when empty', () => {
    const chat = readConfig({ chat: { commandEnabled: true, command: '' } }).chat;
    expect(commandSummary(chat)).toBe('!ачивки');
    expect(commandSummary({ ...chat, command: 'ач' })).toBe('!ач');
    expect(commandSummary({ ...chat, commandEnabled: false })).toBe('выключена');
  });
});

describe('look', () => {
  it.each([
    ['#fff', true],
    ['#FFFA', true],
    ['#12abEF', true],
    ['#12abEF80', true],
    ['12abEF', false],
    ['#12345', false],
    ['#ggg', false],
    ['#12abEF8', false],
    [' #fff', false],
  ])('colour %j valid: %s', (text, ok) => expect(validColor(text)).toBe(ok));

  const look = readConfig({ look: { position: 'bottom-right', durationSec: 6, volume: 40 } }).look as Look;
  it('summarises what the card shows and its sound', () => {
    expect(showSummary(look)).toBe('Снизу справа · 6 сек');
    expect(partsSummary(look)).toBe('без звука');
    expect(partsSummary({ ...look, showDescription: true, showRarity: true, sound: true })).toBe('описание · редкость · звук 40%');
  });
});

describe('addresses and the site', () => {
  it('takes the server origin from the chat overlay, else from the page', () => {
    expect(serverOrigin('http://127.0.0.1:8080/overlay/chat', 'http://localhost:9/x')).toBe('http://127.0.0.1:8080');
    expect(serverOrigin('', 'http://localhost:9/x')).toBe('http://localhost:9');
    expect(serverOrigin('not a url', '')).toBe('');
  });

  it('loads the preview with the sample and a reload counter', () => {
    expect(previewURL('http://h/overlay/achievements', 2, 30)).toBe('http://h/overlay/achievements?demo=1&r=2&qelmVolume=30');
    expect(previewURL('http://h/p?a=1', 0, 5)).toBe('http://h/p?a=1&demo=1&r=0&qelmVolume=5');
    expect(previewURL('', 1, 30)).toBe('');
  });

  it.each([
    [true, true, 'показываются'],
    [true, false, 'скрыты, пока плагин выключен'],
    [false, true, 'скрыты'],
    [false, false, 'скрыты'],
  ])('visible %s, running %s: %s', (visible, running, text) => expect(SITE_SUMMARY[siteState(visible, running)]).toBe(text));
});

describe('reading the settings', () => {
  it('gives every achievement a reward and a missing list an empty one', () => {
    const c = readConfig({ achievements: [{ id: 'a', name: 'A' }], look: {} });
    expect(c.achievements[0].reward).toEqual({ spins: 0, collection: '' });
    expect(readConfig({}).achievements).toEqual([]);
    expect(readConfig(null).achievements).toEqual([]);
  });
});
