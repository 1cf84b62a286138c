import { describe, expect, it } from 'vitest';
import {
  backgroundKind,
  backgroundSummary,
  cleanCommand,
  commandHint,
  limitHint,
  musicSummary,
  peopleWord,
  sectionsWord,
  styleSummary,
  textSummary,
  titlesSummary,
  triggerSummary,
  newSection,
  nextSectionId,
  readKept,
  readLimit,
  readMin,
  readOr,
  reviewLine,
  sectionHeading,
  sectionSummary,
  streamLabel,
  validColour,
  withExcluded,
  withLists,
  type CreditsLook,
  type CreditsSection,
  type SectionKind,
} from './credits';

const KINDS: SectionKind[] = [
  { kind: 'donors', title: 'Донатеры', minLabel: 'Донаты от суммы, ₽' },
  { kind: 'follows', title: 'Новые фолловеры', minLabel: '' },
  { kind: 'custom', title: 'Особая благодарность', minLabel: '' },
];

const section = (over: Partial<CreditsSection> = {}): CreditsSection => ({
  id: 'donors', kind: 'donors', enabled: true, title: '', min: 0, limit: 0, showCount: true, lines: [], ...over,
});

describe('the chat command as typed', () => {
  it.each([
    ['!Титры', 'титры'],
    ['!!ti tr+y', 'titry'],
    ['  !End-Credits=Now! ', 'endcreditsnow'],
    ['a\tb\nc', 'abc'],
    ['x'.repeat(40), 'x'.repeat(30)],
    ['', ''],
  ])('%j → %j', (typed, want) => expect(cleanCommand(typed)).toBe(want));

  it('says how to start the credits with it, or that there is none', () => {
    expect(commandHint('титры')).toBe('Напишите в чат !титры, чтобы запустить титры. Команда работает, пока плагин включён.');
    expect(commandHint('')).toBe('Без команды титры запускаются только из QELM и из OBS.');
  });
});

describe('new sections', () => {
  it.each([
    [[], 'donors'],
    [['donors'], 'donors-2'],
    [['donors', 'donors-3'], 'donors-2'],
    [['donors', 'donors-2', 'donors-3'], 'donors-4'],
    [['donors-2'], 'donors'],
  ])('with ids %j the next is %s', (ids, want) => expect(nextSectionId('donors', ids.map((id) => ({ id })))).toBe(want));

  it('is enabled, titled by its kind, counting only where the kind has a count label', () => {
    expect(newSection('donors', KINDS, [])).toEqual(section({ title: 'Донатеры' }));
    expect(newSection('follows', KINDS, []).showCount).toBe(false);
    expect(newSection('custom', KINDS, [{ id: 'custom' }])).toMatchObject({ id: 'custom-2', showCount: false, lines: [] });
  });

  it('is headed by its title, else the kind, and summarised', () => {
    expect(sectionHeading(section(), KINDS)).toBe('Донатеры');
    expect(sectionHeading(section({ kind: 'gone' }), KINDS)).toBe('Без названия');
    expect(sectionSummary(section({ title: 'Спасибо' }), KINDS)).toBe('Донатеры');
    expect(sectionSummary(section({ title: 'Донатеры' }), KINDS)).toBe('');
    expect(sectionSummary(section({ title: 'Спасибо', enabled: false }), KINDS)).toBe('Донатеры · скрыт');
    expect(sectionSummary(section({ enabled: false }), KINDS)).toBe('скрыт');
  });

  it.each([
    [0, 0, 'Сейчас показываются все.'],
    [5, 0, 'Остальные попадут в строку «и ещё N».'],
    [5, 100, 'Остальные попадут в строку «и ещё N». Меньше порога — не попадут в титры.'],
    [0, 0.5, 'Сейчас показываются все. Меньше порога — не попадут в титры.'],
  ])('limit %d, min %d: %s', (limit, min, want) => expect(limitHint(section({ limit, min }), KINDS[0])).toBe(want));

  it('has no threshold note for a kind without a threshold', () => {
    expect(limitHint(section({ kind: 'follows', min: 5 }), KINDS[1])).toBe('Сейчас показываются все.');
  });
});

describe('number fields', () => {
  it.each([
    ['12.6', 13], ['-3', 0], ['900', 500], ['', 0], ['abc', 0],
  ])('limit %j → %d', (t, want) => expect(readLimit(t)).toBe(want));
  it.each([
    ['2.75', 2.75], ['-1', 0], ['', 0], ['x', 0],
  ])('threshold %j → %d', (t, want) => expect(readMin(t)).toBe(want));
  it('keeps the old value for a non-number where the field says so', () => {
    expect(readKept('', 90, 1, 1800)).toBe(90);
    expect(readKept('2000', 90, 1, 1800)).toBe(1800);
    expect(readKept('0.2', 90, 1, 1800)).toBe(1);
    expect(readKept('47.5', 40, 12, 160)).toBe(48);
    expect(readOr('', 6)).toBe(6);
    expect(readOr('15', 6)).toBe(15);
  });
  it.each([
    ['#fff', true], ['#FFFA', true], ['#a1B2c3', true], ['#a1b2c3d4', true],
    ['#ff', false], ['fff', false], ['#fffff', false], ['#gggggg', false], ['', false],
  ])('colour %j valid: %s', (c, want) => expect(validColour(c)).toBe(want));
});

describe('background and music', () => {
  it.each([
    ['https://cdn.example/loop.webm?x=1', false, 'video'],
    ['HTTP://cdn.example/Intro.MP4#t=3', false, 'video'],
    ['https://cdn.example/video.mp4.png', false, 'image'],
    ['https://cdn.example/page?f=a.webm', false, 'image'],
    ['background-1767200000000--sunset.mp4', true, 'video'],
    ['background-1767200000000--sunset.png', false, 'image'],
    ['', true, 'image'],
  ])('%j (import said video: %s) → %s', (v, video, want) => expect(backgroundKind(v, video)).toBe(want));

  const look = (over: Partial<CreditsLook>) => ({ background: '', backgroundKind: 'image', music: '', volume: 60, ...over }) as CreditsLook;
  it.each([
    [look({}), 'без фона', 'без музыки'],
    [look({ background: 'background-1.png', music: 'music-1.mp3', volume: 35 }), 'картинка', 'своя, 35%'],
    [look({ background: 'https://x/a.webm', backgroundKind: 'video', music: 'https://x/a.mp3' }), 'видео по ссылке', 'по ссылке, 60%'],
  ])('summaries %#', (l, bg, music) => {
    expect(backgroundSummary(l)).toBe(bg);
    expect(musicSummary(l)).toBe(music);
  });
});

describe('the review tab', () => {
  it.each([
    [{ id: 1, startedAt: '2026-03-01T18:05:00', endedAt: '2026-03-01T21:00:00Z', title: '  Вечерний стрим ' }, '01.03.2026 18:05 · Вечерний стрим'],
    [{ id: 2, startedAt: '2026-03-02T09:00:00', endedAt: '0001-01-01T00:00:00Z', title: '' }, '02.03.2026 09:00 · идёт сейчас'],
    [{ id: 3, startedAt: '2026-03-02T09:00:00', endedAt: 'not a time', title: 'я'.repeat(60) }, `02.03.2026 09:00 · идёт сейчас · ${'я'.repeat(50)}…`],
  ])('stream %#', (row, want) => expect(streamLabel(row)).toBe(want));

  const item = (name: string, hidden = false) => ({ name, key: name.toLowerCase(), ...(hidden ? { hidden } : {}) });
  it('counts the names shown, the names over the limit and the hidden ones', () => {
    const credits = {
      streamId: 1, streamDate: '01.03.2026', live: true, startTitle: '', endTitle: '', endText: '',
      sections: [
        { id: 'chatters', kind: 'chatters', title: 'Чат', items: [item('Аня'), item('Вася', true)], more: 3 },
        { id: 'custom', kind: 'custom', title: 'Спасибо', items: [item('Друг')], more: 0 },
      ],
    };
    expect(reviewLine(credits)).toBe('Стрим 01.03.2026 (идёт сейчас). В титрах: 5, скрыто: 1.');
    expect(reviewLine({ ...credits, streamDate: '', live: false, sections: [credits.sections[1]] })).toBe('В титрах: 1.');
  });

  it('keeps the excluded keys the page holds in step with a switch', () => {
    expect(withExcluded(['петя'], 'вася', true)).toEqual(['петя', 'вася']);
    expect(withExcluded(['вася', 'петя'], 'вася', true)).toEqual(['петя', 'вася']);
    expect(withExcluded(['вася', 'петя'], 'вася', false)).toEqual(['петя']);
  });
});

describe('the settings as they arrive', () => {
  it('gets empty lists where the program sent none, and survives no record at all', () => {
    const c = withLists({ sections: [{ id: 'custom', kind: 'custom' }], look: { style: 'pages' }, trigger: null });
    expect(c.sections[0].lines).toEqual([]);
    expect(c.excluded).toEqual([]);
    expect(c.look.style).toBe('pages');
    expect(c.trigger).toEqual({});
    expect(withLists(null)).toEqual({ look: {}, trigger: {}, sections: [], excluded: [] });
  });
});

describe('words and summaries', () => {
  it.each([
    [1, 'человек', 'раздел'], [2, 'человека', 'раздела'], [4, 'человека', 'раздела'], [5, 'человек', 'разделов'],
    [11, 'человек', 'разделов'], [14, 'человек', 'разделов'], [21, 'человек', 'раздел'], [22, 'человека', 'раздела'], [0, 'человек', 'разделов'],
  ])('%d: %s, %s', (n, people, sections) => {
    expect(peopleWord(n)).toBe(people);
    expect(sectionsWord(n)).toBe(sections);
  });

  const look = (over: Partial<CreditsLook>) => ({ style: 'scroll', startTitle: '', endTitle: '', fontFamily: '', fontSize: 42, ...over }) as CreditsLook;
  it.each([
    [look({}), 'плывут снизу вверх', '', 'Segoe UI, 42 px'],
    [look({ style: 'pages', startTitle: 'Спасибо!', fontFamily: 'Lobster', fontSize: 60 }), 'сменяются страницами', 'Спасибо!', 'Lobster, 60 px'],
    [look({ startTitle: 'Спасибо!', endTitle: 'Пока!' }), 'плывут снизу вверх', 'Спасибо! → Пока!', 'Segoe UI, 42 px'],
    [look({ endTitle: 'Пока!' }), 'плывут снизу вверх', 'Пока!', 'Segoe UI, 42 px'],
  ])('look %#', (l, style, titles, text) => {
    expect(styleSummary(l)).toBe(style);
    expect(titlesSummary(l)).toBe(titles);
    expect(textSummary(l)).toBe(text);
  });

  it('says when the credits start', () => {
    expect(triggerSummary({ onVisible: true, command: '', role: 'mod', scene: '' })).toBe('сами, когда источник появляется в эфире');
    expect(triggerSummary({ onVisible: false, command: 'титры', role: 'mod', scene: '' })).toBe('вручную');
  });
});
