import { describe, expect, it } from 'vitest';
import type { SocialLink } from './ops';
import {
  boundMap, cancelDates, chooseDesign, designHasFields, designSummary, isColour, pickerColour, pictureThumb, previewScale, cancelLabel, durationFromHours, forSave, freshLink, messageSummary, messageTitle, minutesAtLeast,
  newMessage, newSlot, newTarget, orderMessages, picturesFor, publishSummary, pushLog, removeSlot, setWeekly, slotSummary,
  slotTitle, syncTime, targetSummary, toggleCancel, toggleRecipient, toggleWeekday, twitchSummary, vkAuthURL, vkToken, zoneLine,
  type AnnounceView, type Message, type Plan, type Slot, type Target,
} from './schedule';

const day = (y: number, m: number, d: number) => new Date(y, m - 1, d, 12, 0);
const slot = (over: Partial<Slot> = {}): Slot => ({ ...newSlot(true, day(2026, 3, 2), 's1'), ...over });
const msg = (kind: string, afterMin = 0, over: Partial<Message> = {}): Message => ({ ...newMessage(kind, [], kind + afterMin), afterMin, ...over });
const target = (kind: string, over: Partial<Target> = {}): Target => ({ ...newTarget(kind, kind), ...over });

describe('plan slots', () => {
  it('a weekly slot added on a Sunday repeats on Sunday at 19:00 for three hours; a one-off goes on tomorrow', () => {
    const sun = newSlot(true, day(2026, 3, 8), 'a');
    expect([sun.weekdays, sun.date, sun.start, sun.durationMin, sun.enabled]).toEqual([[7], '', '19:00', 180, true]);
    const once = newSlot(false, day(2026, 3, 31), 'b');
    expect([once.weekdays, once.date]).toEqual([[], '2026-04-01']);
  });

  it.each([
    ['1,5', 90], ['1.5', 90], ['2', 120], ['0,25', 15], ['', 180], ['   ', 180], ['abc', 180], ['0', 180], ['-2', 180], ['1.33', 80],
  ])('"Длится, часов" %j stores %i minutes', (text, min) => expect(durationFromHours(text)).toBe(min));

  it.each([
    [{}, 'Пн · 19:00'],
    [{ weekdays: [5, 1] }, 'Пт, Пн · 19:00'],
    [{ weekdays: [] }, 'не выбраны дни'],
    [{ date: '2026-03-07', weekdays: [] }, '7 марта, 19:00'],
    [{ enabled: false }, 'выключен'],
  ])('summary of %j is %j', (over, text) => expect(slotSummary(slot(over as Partial<Slot>))).toBe(text));

  it('titles fall back from the title to the game to a stock name', () => {
    expect([slotTitle(slot({ title: ' Вечер ' })), slotTitle(slot({ game: 'Tetris' })), slotTitle(slot())]).toEqual(['Вечер', 'Tetris', 'Стрим без названия']);
  });

  it('switching kinds: weekly clears the date and gives Monday when empty, one-off takes today', () => {
    const s = slot({ weekdays: [], date: '2026-03-07' });
    setWeekly(s, true, day(2026, 3, 4));
    expect([s.date, s.weekdays]).toEqual(['', [1]]);
    setWeekly(s, false, day(2026, 3, 4));
    expect(s.date).toBe('2026-03-04');
    const kept = slot({ weekdays: [3, 6] });
    setWeekly(kept, true, day(2026, 3, 4));
    expect(kept.weekdays).toEqual([3, 6]);
  });

  it('weekday toggles keep the list sorted and once each', () => {
    const s = slot({ weekdays: [4] });
    toggleWeekday(s, 1);
    toggleWeekday(s, 7);
    toggleWeekday(s, 4);
    expect(s.weekdays).toEqual([1, 7]);
  });
});

describe('cancelled days', () => {
  it('Monday and Friday offer their next eight dates within 28 days, labelled in Russian', () => {
    const dates = cancelDates(slot({ weekdays: [1, 5] }), day(2026, 3, 4)); // a Wednesday
    expect(dates).toEqual(['2026-03-06', '2026-03-09', '2026-03-13', '2026-03-16', '2026-03-20', '2026-03-23', '2026-03-27', '2026-03-30']);
    expect(cancelLabel('2026-03-06', false)).toBe('Пт 6 марта');
    expect(cancelLabel('2026-03-06', true)).toBe('Пт 6 марта · отменён');
  });

  it('one day a week stops at 28 days, not at eight', () => {
    expect(cancelDates(slot({ weekdays: [3] }), day(2026, 3, 4))).toEqual(['2026-03-04', '2026-03-11', '2026-03-18', '2026-03-25']);
    expect(cancelDates(slot({ date: '2026-03-07', weekdays: [] }), day(2026, 3, 4))).toEqual([]);
  });

  it('pressing a date twice leaves no cancel; removing a slot takes its cancels along', () => {
    const plan: Plan = { timeZone: 'Europe/Moscow', slots: [slot(), slot({ id: 's2' })], cancels: [] };
    toggleCancel(plan, 's1', '2026-03-09');
    toggleCancel(plan, 's2', '2026-03-09');
    expect(plan.cancels).toHaveLength(2);
    toggleCancel(plan, 's1', '2026-03-09');
    expect(plan.cancels).toEqual([{ slotId: 's2', date: '2026-03-09' }]);
    removeSlot(plan, 's2');
    expect([plan.slots.map((s) => s.id), plan.cancels]).toEqual([['s1'], []]);
  });
});

describe('texts of the plan and picture tabs', () => {
  it.each([
    ['', '', 'Время ниже — по времени компьютера.'],
    ['Europe/Moscow', 'GMT+3', 'Время ниже — по Москве (МСК).'],
    ['Asia/Tokyo', 'GMT+9', 'Время ниже — по поясу Asia/Tokyo, GMT+9.'],
    ['Asia/Tokyo', '', 'Время ниже — по поясу Asia/Tokyo.'],
  ])('zone %j (%j) reads %j', (zone, off, text) => expect(zoneLine(zone, off)).toBe(text));

  it.each([
    [false, { lastError: 'x', notice: 'y' }, 'выключено'],
    [true, { lastError: 'Twitch: Not allowed', notice: 'y' }, 'ошибка'],
    [true, { lastError: '', notice: 'Разовые…' }, 'без разовых стримов'],
    [true, null, 'обновляется само'],
  ])('Twitch card with sync %j and %j says %j', (on, st, text) => expect(twitchSummary(on, st)).toBe(text));

  it('the last sync time shows only from the year 2000 on', () => {
    expect(syncTime(new Date(2026, 2, 7, 9, 5).toISOString())).toBe('7 марта, 09:05');
    expect(syncTime('0001-01-01T00:00:00Z')).toBe('');
    expect(syncTime('garbage')).toBe('');
  });

  it.each([
    [1, 'каждый понедельник в 10:00'], [3, 'каждую среду в 10:00'], [5, 'каждую пятницу в 10:00'], [7, 'каждое воскресенье в 10:00'],
  ])('weekly post on day %i reads %j', (weekday, text) => {
    const p = { enabled: true, weekday, time: '10:00', week: 'next', text: '', dadeFresh: false, targets: [] };
    expect(publishSummary(p)).toBe(text);
    expect(publishSummary({ ...p, enabled: false })).toBe('выключено');
  });
});

describe('recipients', () => {
  const all = ['a', 'b', 'c'];
  it.each([
    [[], 'b', false, ['a', 'c']],
    [['a', 'c'], 'b', true, []],
    [['a'], 'a', false, []],
    [['a'], 'c', true, ['a', 'c']],
  ])('list %j, box %j set to %j gives %j', (list, id, on, out) => expect(toggleRecipient(list, all, id, on)).toEqual(out));
});

describe('messages', () => {
  it.each([
    [msg('start'), 'Начало стрима'],
    [msg('end'), 'Конец стрима'],
    [msg('before', 120), 'За 2 ч до стрима по расписанию'],
    [msg('before', 90), 'За 90 мин до стрима по расписанию'],
    [msg('reminder', 60), 'Напоминание через 1 ч'],
    [msg('reminder', 45, { repeatMin: 30 }), 'Напоминание через 45 мин, потом каждые 30 мин'],
  ])('title of %j', (m, text) => expect(messageTitle(m)).toBe(text));

  it('cards go before (largest lead first), start, reminders (earliest first), end', () => {
    const list = [msg('end'), msg('reminder', 120), msg('before', 30), msg('start'), msg('reminder', 60), msg('before', 60)];
    expect(orderMessages(list).map((m) => m.id)).toEqual(['before60', 'before30', 'start0', 'reminder60', 'reminder120', 'end0']);
  });

  it('a reminder added after ones at 60 and 120 minutes comes at 180; the first at 60', () => {
    expect(newMessage('reminder', [msg('reminder', 60), msg('reminder', 120)], 'r').afterMin).toBe(180);
    expect(newMessage('reminder', [msg('before', 300)], 'r').afterMin).toBe(60);
    const start = newMessage('start', [], 's');
    expect([start.picture, start.preview, start.enabled, start.targets]).toEqual(['twitch', true, true, []]);
  });

  it('the Twitch frame is not offered before or after the stream', () => {
    const ids = (k: string) => picturesFor(k).map((p) => p.id);
    expect(ids('start')).toContain('twitch');
    expect(ids('reminder')).toContain('twitch');
    expect(ids('end')).not.toContain('twitch');
    expect(ids('before')).not.toContain('twitch');
  });

  it.each([
    [{ enabled: false }, [target('vk')], 'Выключено'],
    [{}, [], 'Сначала добавьте, куда писать'],
    [{}, [target('vk')], 'Куда: все каналы'],
    [{ targets: ['vk', 'gone'] }, [target('vk', { name: 'Стена' }), target('telegram')], 'Куда: Стена'],
    [{ targets: ['gone'] }, [target('vk')], 'Никуда не отправляется'],
  ])('summary of %j with %j targets', (over, targets, text) => expect(messageSummary(msg('start', 0, over), targets)).toBe(text));

  it.each([
    ['12.4', 5, 12], ['2', 5, 5], ['x', 5, 5], ['', 0, 0], ['-3', 0, 0], ['44,6', 1, 45], ['0', 1, 1],
  ])('minutes %j with floor %i give %i', (text, min, out) => expect(minutesAtLeast(text, min)).toBe(out));
});

describe('targets', () => {
  it.each([
    ['https://oauth.vk.com/blank.html#access_token=vk1.a.XYZ&expires_in=0&user_id=5', 'vk1.a.XYZ'],
    ['#access_token=abc expires_in=86400', 'abc'],
    ['  plain-token  ', 'plain-token'],
  ])('VK field %j keeps %j', (text, token) => expect(vkToken(text)).toBe(token));

  it('the VK sign-in page asks for an implicit token with wall, groups and offline', () => {
    const u = new URL(vkAuthURL('51234567'));
    expect(Object.fromEntries(u.searchParams)).toEqual({
      client_id: '51234567', display: 'page', redirect_uri: 'https://oauth.vk.com/blank.html', scope: 'wall,groups,offline', response_type: 'token', v: '5.199',
    });
  });

  it.each([
    [target('telegram', { enabled: false }), 'Telegram · выключено'],
    [target('telegram'), 'Telegram · не настроено'],
    [target('telegram', { linkId: 3 }), 'Telegram · подключено'],
    [target('discord', { linkId: 3 }), 'Discord · не настроено'],
    [target('discord', { linkId: 3, channelId: '9' }), 'Discord · подключено'],
    [target('telegram', { via: '', hasToken: true, chatId: '@c' }), 'Telegram · подключено'],
    [target('telegram', { via: '', hasToken: true }), 'Telegram · не настроено'],
    [target('vk', { token: 'typed', chatId: 'club1' }), 'ВКонтакте · подключено'],
    [target('webhook', { hasUrl: true }), 'Свой вебхук · подключено'],
    [target('discord', { via: '', url: '' }), 'Discord · не настроено'],
  ])('%j reads %j', (t, text) => expect(targetSummary(t)).toBe(text));

  it('saving drops the flags and sends a secret only when one was typed', () => {
    const v = {
      targets: [target('telegram', { hasToken: true, token: '' }), target('webhook', { id: 'w', hasUrl: false, url: ' https://h/x ' })],
    } as unknown as AnnounceView;
    const out = forSave(v).targets;
    expect(out[0]).not.toHaveProperty('hasToken');
    expect(out[1]).not.toHaveProperty('hasUrl');
    expect([out[0].token, out[0].url, out[1].url]).toEqual(['', '', 'https://h/x']);
    expect(v.targets[0].hasToken).toBe(true);
  });
});

describe('link waiting and the log', () => {
  const link = (id: number, kind: string, boundAt: string): SocialLink => ({ id, kind, chatId: 'c' + id, title: '', boundAt });
  it('picks the first link of its kind that is new or bound again', () => {
    const before = [link(1, 'telegram', 't1'), link(2, 'discord', 'd1')];
    const known = boundMap(before, 'telegram');
    expect(freshLink(known, before, 'telegram')).toBeNull();
    expect(freshLink(known, [...before, link(3, 'discord', 'd2')], 'telegram')).toBeNull();
    expect(freshLink(known, [...before, link(4, 'telegram', 't4')], 'telegram')?.id).toBe(4);
    expect(freshLink(known, [link(1, 'telegram', 't9'), link(2, 'discord', 'd1')], 'telegram')?.id).toBe(1);
  });

  it('a live entry goes first and the log keeps 40', () => {
    const entry = (n: number) => ({ at: '', message: 'm' + n, target: 't', ok: true });
    let log = Array.from({ length: 40 }, (_, i) => entry(i));
    log = pushLog(log, entry(99));
    expect([log.length, log[0].message, log[39].message]).toEqual([40, 'm99', 'm38']);
  });
});

describe('weekly picture rules', () => {
  const designs = [
    { id: 'night', name: 'Ночь', builtin: true, width: 0, height: 0 },
    { id: 'story', name: 'Сторис', builtin: false, width: 1080, height: 1920 },
    { id: 'free', name: 'Свободный', builtin: false, width: 0, height: 0 },
  ];
  const image = () => ({ ...view().image });
  const view = () => ({ image: { design: 'night', width: 1080, height: 1350 } }) as unknown as AnnounceView;

  it.each([
    ['story', ['story', 1080, 1920]],
    ['free', ['free', 1080, 1350]],
    ['night', ['night', 1080, 1350]],
  ])('choosing %j gives design and size %j', (id, want) => {
    const img = image();
    chooseDesign(img, designs.find((d) => d.id === id)!);
    expect([img.design, img.width, img.height]).toEqual(want);
  });

  it('names the selected design, marks imported ones and offers heading and footer only for built-in or unknown looks', () => {
    expect(['night', 'story', 'gone'].map((id) => designSummary(id, designs))).toEqual(['Ночь', 'Сторис (кастом)', 'gone']);
    expect(['night', 'story', 'gone'].map((id) => designHasFields(id, designs))).toEqual([true, false, true]);
  });

  it.each([
    ['', ''],
    ['  ', ''],
    ['background-1--foto.png', 'http://127.0.0.1:8080/overlay/schedule/background/background-1--foto.png'],
    ['кот #1.png', 'http://127.0.0.1:8080/overlay/schedule/background/%D0%BA%D0%BE%D1%82%20%231.png'],
    [' https://example.org/a.jpg ', 'https://example.org/a.jpg'],
    ['http://example.org/a.jpg', 'http://example.org/a.jpg'],
  ])('the thumbnail of %j is %j', (ref, url) => expect(pictureThumb('http://127.0.0.1:8080', ref)).toBe(url));

  it('a stored file has no thumbnail before the overlay server is known', () => expect(pictureThumb('', 'a.png')).toBe(''));

  it.each([
    [540, 1080, 0.5],
    [1400, 1080, 1],
    [0, 1080, 1],
    [300, 0, 1],
  ])('a %ipx wide preview shows a %ipx wide picture at scale %d', (box, width, scale) => expect(previewScale(box, width)).toBe(scale));

  it.each([
    ['#7C5CFF', true, '#7c5cff'],
    ['#abc', true, '#aabbcc'],
    ['#abcd', true, '#aabbcc'],
    ['#11223344', true, '#112233'],
    ['#12345', false, '#7c5cff'],
    ['7c5cff', false, '#7c5cff'],
    ['', false, '#7c5cff'],
    ['#gg0000', false, '#7c5cff'],
  ])('the accent %j is a colour: %s, picked as %j', (text, ok, picked) => {
    expect(isColour(text)).toBe(ok);
    expect(pickerColour(text)).toBe(picked);
  });
});
