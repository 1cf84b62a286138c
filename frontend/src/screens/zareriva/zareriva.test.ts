import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { pagination } from '../../lib/frame';
import type { ChannelConfig, PlaybackJob, Quote, RewardBinding } from './ops';
import {
  NO_REWARD,
  REWARD_TAKEN,
  actionLabel,
  badgeClass,
  bindingJob,
  bindingLine,
  bindingProblem,
  dateOf,
  defaultLook,
  filterQuotes,
  isVideo,
  mediaAddress,
  mediaSummary,
  newBinding,
  overlayOrigin,
  previewChoices,
  previewMessage,
  quoteJob,
  quotesLine,
  readConfig,
  showSummary,
  sourceLabel,
  splitQueue,
  statusBadge,
  statusLabel,
  timeOf,
  uuid,
  viewerQuotesSummary,
  withBinding,
} from './zareriva';

const quote = (over: Partial<Quote>): Quote => ({
  id: 'q',
  text: '',
  author: '',
  submittedBy: '',
  userId: '',
  source: 'panel',
  status: 'approved',
  createdAt: '',
  look: {},
  ...over,
});

const job = (id: string, status: string): PlaybackJob => ({
  id,
  text: '',
  author: '',
  user: '',
  quoteId: '',
  look: defaultLook(),
  status,
  error: '',
  createdAt: '',
  redemptionId: '',
  attempt: '',
});

const config = (rewards: RewardBinding[] = []): ChannelConfig => ({
  channel: 'chan',
  autoApprove: false,
  commandEnabled: true,
  command: 'цитата',
  look: defaultLook(),
  rewards,
});

describe('labels', () => {
  it.each([
    ['approved', 'Одобрено', 'running'],
    ['pending', 'На проверке', 'warning'],
    ['rejected', 'Отклонено', 'error'],
    ['queued', 'В очереди', 'warning'],
    ['playing', 'Воспроизводится', 'information'],
    ['played', 'Показано', 'running'],
    ['error', 'Ошибка', 'error'],
    ['skipped', 'Пропущено', 'stopped'],
    ['odd', 'odd', ''],
  ])('status %s reads %s with the %s badge', (status, label, badge) => {
    expect(statusLabel(status)).toBe(label);
    expect(statusBadge(status)).toBe(badge);
  });

  it('gives each badge colour its class on the page', () => {
    expect(['approved', 'pending', 'error', 'playing', 'skipped', 'odd'].map(badgeClass)).toEqual(['ok', 'warn', 'err', 'info', '', '']);
  });

  it('names sources and actions, and shows an unknown one as it is', () => {
    expect(['panel', 'chat', 'reward', 'x'].map(sourceLabel)).toEqual(['Добавлено в приложении', 'Команда чата', 'Награда Twitch', 'x']);
    expect(['media', 'addQuote', 'randomQuote', 'y'].map(actionLabel)).toEqual(['Медиа и текст', 'Добавление цитаты', 'Случайная цитата', 'y']);
  });
});

describe('media addresses', () => {
  const origin = 'http://127.0.0.1:8080';
  it.each([
    ['https://cdn.example/a.png', origin, 'https://cdn.example/a.png'],
    ['HTTP://cdn.example/a.png', origin, 'HTTP://cdn.example/a.png'],
    ['/media/zareriva/abc.png', origin, 'http://127.0.0.1:8080/media/zareriva/abc.png'],
    ['/media/zareriva/abc.png', '', ''],
    ['ftp://cdn.example/a.png', origin, ''],
    ['media/zareriva/abc.png', origin, ''],
    ['', origin, ''],
  ])('%s on %s is %s', (ref, o, want) => expect(mediaAddress(ref, o)).toBe(want));

  it('takes the server origin from the media address, else the chat one, else the first page', () => {
    const page = { url: 'http://127.0.0.1:9/overlay/zareriva' } as never;
    expect(overlayOrigin({ media: 'http://127.0.0.1:7/media', chat: 'http://127.0.0.1:8/overlay/chat', pages: [page] })).toBe('http://127.0.0.1:7');
    expect(overlayOrigin({ media: '', chat: 'http://127.0.0.1:8/overlay/chat', pages: [page] })).toBe('http://127.0.0.1:8');
    expect(overlayOrigin({ media: 'not an address', chat: '', pages: [page] })).toBe('http://127.0.0.1:9');
    expect(overlayOrigin({ media: '', chat: '', pages: [] })).toBe('');
    expect(overlayOrigin(null)).toBe('');
  });

  it.each([
    ['/media/zareriva/a.MP4?x=1', true],
    ['https://x/clip.webm#t=2', true],
    ['https://x/clip.MOV', true],
    ['/a.m4v', true],
    ['/a.png', false],
    ['/a.mp4.png', false],
    ['/a.png?f=.mp4', false],
  ])('%s shows as a video: %s', (ref, want) => expect(isVideo(ref)).toBe(want));
});

describe('looks and their summaries', () => {
  const media = [{ url: '/media/zareriva/aa.png', name: 'кот.png', kind: 'image' }];
  const general = { ...defaultLook(), visual: '/media/zareriva/aa.png', audio: 'https://x/ding.mp3', layout: 'background' };

  it('a quote overriding only the text size keeps the general media and layout', () => {
    const j = quoteJob(quote({ id: 'q1', text: 'Т', author: 'А', look: { fontSize: 60 } }), general);
    expect(j.look).toEqual({ ...general, fontSize: 60 });
    expect(j).toMatchObject({ id: 'q1', quoteId: 'q1', text: 'Т', author: 'А', attempt: '' });
    expect(showSummary(general, {})).toBe('как в общем');
    expect(showSummary(general, { fontSize: 60 })).toBe('медиа фоном · 8 с · текст 60 px');
    expect(mediaSummary({ fontSize: 60 }, media, true)).toBe('как в общем · как в общем');
  });

  it('a new quote is previewed as a draft over the default look when no general look is known', () => {
    expect(quoteJob(quote({ id: '' }), null)).toMatchObject({ id: 'draft', quoteId: '', look: defaultLook() });
  });

  it.each([
    [{ visual: '', audio: '' }, false, 'без картинки · без звука'],
    [{ visual: '/media/zareriva/aa.png', audio: 'https://x/ding.mp3' }, false, 'кот.png · ding.mp3'],
    [{ visual: '' }, true, 'без картинки · как в общем'],
    [{ visual: '/media/zareriva/0123456789abcdef--moi-klip.webm' }, true, 'moi-klip.webm · как в общем'],
  ])('media %o (override %s) reads %s', (look, override, want) => expect(mediaSummary(look, media, override)).toBe(want));

  it.each([
    ['top', 'над текстом'],
    ['bottom', 'под текстом'],
    ['background', 'фоном'],
  ])('the layout %s reads "медиа %s"', (layout, words) => {
    expect(showSummary({ ...defaultLook(), layout, durationSec: 12, fontSize: 40 }, null)).toBe(`медиа ${words} · 12 с · текст 40 px`);
  });
});

describe('quotes list', () => {
  const many = Array.from({ length: 70 }, (_, i) =>
    quote({ id: `q${i}`, text: i < 60 ? `Цитата ${i}` : `Другое ${i}`, status: i % 10 === 0 ? 'pending' : 'approved' }),
  );

  it('searches text, author and submitter together, lowered, newest first', () => {
    const list = [
      quote({ id: '1', text: 'Первая', author: 'Стример' }),
      quote({ id: '2', text: 'Вторая', submittedBy: 'ВИКТОР' }),
      quote({ id: '3', text: 'Третья', status: 'rejected' }),
    ];
    expect(filterQuotes(list, '', '').map((q) => q.id)).toEqual(['3', '2', '1']);
    expect(filterQuotes(list, 'стрим', '').map((q) => q.id)).toEqual(['1']);
    expect(filterQuotes(list, 'виктор', '').map((q) => q.id)).toEqual(['2']);
    expect(filterQuotes(list, '', 'rejected').map((q) => q.id)).toEqual(['3']);
    expect(filterQuotes(list, 'первая', 'rejected')).toEqual([]);
  });

  it('60 matching quotes make three pages of 25', () => {
    const matching = filterQuotes(many, 'цитата', '');
    expect(matching).toHaveLength(60);
    expect(pagination(0, 25, matching.length)).toEqual({ count: 3, page: 0, shown: true });
    expect(pagination(0, 25, 25).shown).toBe(false);
  });

  it('counts the waiting quotes only when there are some', () => {
    expect(quotesLine(many)).toBe('7 на проверке · 70 всего. Случайная цитата выбирает только одобренные.');
    expect(quotesLine([quote({})])).toBe('1 всего. Случайная цитата выбирает только одобренные.');
  });

  it.each([
    [{ commandEnabled: true, command: 'цитата', autoApprove: true }, '!цитата · без проверки'],
    [{ commandEnabled: true, command: 'q', autoApprove: false }, '!q · с проверкой'],
    [{ commandEnabled: false, command: 'q', autoApprove: true }, 'команда выключена'],
  ])('the viewer quotes of %o read %s', (cfg, want) => expect(viewerQuotesSummary(cfg)).toBe(want));
});

describe('queue', () => {
  it('keeps the active shows in order and the finished ones newest first, at most 50', () => {
    const jobs = [job('a', 'played'), job('b', 'queued'), job('c', 'playing'), ...Array.from({ length: 55 }, (_, i) => job(`h${i}`, 'error'))];
    const { active, history } = splitQueue(jobs);
    expect(active.map((j) => j.id)).toEqual(['b', 'c']);
    expect(history).toHaveLength(50);
    expect(history[0].id).toBe('h54');
    expect(history.some((j) => j.id === 'a')).toBe(false);
  });
});

describe('time readers', () => {
  let tz: string | undefined;
  beforeAll(() => {
    tz = process.env.TZ;
    process.env.TZ = 'Europe/Moscow';
  });
  afterAll(() => {
    process.env.TZ = tz;
  });
  it.each([
    ['2026-03-05T07:04:09.123456789Z', '10:04', '05.03.2026'],
    ['2026-12-31T22:30:00Z', '01:30', '01.01.2027'],
    ['', '', ''],
    ['вчера', '', ''],
  ])('%s is %s on %s in Moscow', (at, time, date) => {
    expect(timeOf(at)).toBe(time);
    expect(dateOf(at)).toBe(date);
  });
});

describe('bindings', () => {
  const bound = { ...newBinding(() => 'b1'), rewardId: 'rw-1', title: 'Кот' };

  it.each([
    [{ ...bound, action: 'media', textMode: 'viewer' }, 'Текст пишет зритель'],
    [{ ...bound, action: 'media', textMode: 'fixed', text: 'Привет' }, 'Текст: «Привет»'],
    [{ ...bound, action: 'media', textMode: 'fixed', text: '' }, 'Без текста'],
    [{ ...bound, action: 'addQuote' }, 'Цитата уходит на проверку в цитатник'],
    [{ ...bound, action: 'randomQuote' }, 'Только одобренные цитаты'],
  ])('%o reads %s', (b, want) => expect(bindingLine(b)).toBe(want));

  it('needs a reward, and one no other binding holds', () => {
    const cfg = config([bound]);
    expect(bindingProblem({ ...newBinding(() => 'b2') }, cfg)).toBe(NO_REWARD);
    expect(bindingProblem({ ...newBinding(() => 'b2'), rewardId: '  ' }, cfg)).toBe(NO_REWARD);
    expect(bindingProblem({ ...newBinding(() => 'b2'), rewardId: 'rw-1' }, cfg)).toBe(REWARD_TAKEN);
    expect(bindingProblem({ ...bound, text: 'изменено' }, cfg)).toBe('');
    expect(bindingProblem({ ...newBinding(() => 'b2'), rewardId: 'rw-2' }, cfg)).toBe('');
  });

  it('replaces the binding with its id or appends it, in a copy', () => {
    const cfg = config([bound]);
    const edited = withBinding(cfg, { ...bound, title: 'Пёс' });
    expect(edited.rewards.map((r) => r.title)).toEqual(['Пёс']);
    const added = withBinding(cfg, { ...newBinding(() => 'b2'), rewardId: 'rw-2' });
    expect(added.rewards.map((r) => r.id)).toEqual(['b1', 'b2']);
    expect(cfg.rewards).toEqual([bound]);
  });

  it('a media binding previews the viewer text or its own', () => {
    expect(bindingJob({ ...bound, textMode: 'viewer', text: 'своё' }, 'зритель').text).toBe('зритель');
    expect(bindingJob({ ...bound, textMode: 'fixed', text: 'своё' }, 'зритель')).toMatchObject({ id: 'b1', text: 'своё', author: '' });
  });

  it('a new binding has a fresh v4 id and the default look', () => {
    const a = newBinding();
    expect(a.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newBinding().id).not.toBe(a.id);
    expect(a).toMatchObject({ rewardId: '', title: '', action: 'media', textMode: 'fixed', text: '', look: defaultLook() });
  });
});

describe('preview', () => {
  it('sends a deep copy under a fresh id with no attempt, or null', () => {
    const j = { ...job('real', 'queued'), attempt: 'a1' };
    const m = previewMessage(j, () => 'fresh');
    expect(m).toEqual({ type: 'zareriva-preview', job: { ...j, id: 'fresh', attempt: '' } });
    m.job!.look.fontSize = 99;
    expect(j.look.fontSize).toBe(36);
    expect(previewMessage(null)).toEqual({ type: 'zareriva-preview', job: null });
    expect(uuid()).not.toBe(uuid());
  });

  it('offers the general look, the random quote, each media binding and the chosen show', () => {
    const cfg = config([
      { ...newBinding(() => 'm1'), rewardId: 'r1', title: 'Кот' },
      { ...newBinding(() => 'm2'), rewardId: 'r2', title: '' },
      { ...newBinding(() => 'a1'), rewardId: 'r3', action: 'addQuote' },
    ]);
    expect(previewChoices(cfg, 'job').map((c) => c.label)).toEqual([
      'Общее оформление цитат',
      'Случайная цитата',
      'Кот',
      'Медианаграда',
      'Выбранный показ',
    ]);
    expect(previewChoices(cfg, 'quote').at(-1)).toEqual({ value: 'quote', label: 'Выбранная цитата' });
    expect(previewChoices(null, '').map((c) => c.value)).toEqual(['look', 'random']);
  });
});

describe('reading the settings', () => {
  it('fills what the program left out', () => {
    const cfg = readConfig({ channel: 'chan', rewards: null, look: { layout: 'bottom' } });
    expect(cfg.rewards).toEqual([]);
    expect(cfg.look).toEqual({ ...defaultLook(), layout: 'bottom' });
    expect(readConfig({ rewards: [{ id: 'x', look: null }] }).rewards[0].look).toEqual(defaultLook());
  });
});
