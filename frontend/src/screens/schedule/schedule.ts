// The Schedule screen's records and pure rules: titles, summaries, what a
// typed field stores, the next dates a day can be cancelled on, and the
// settings as they go back to the program.
import type { AnnounceLogEntry, ScheduleDesign, SocialLink } from './ops';

export interface Slot {
  id: string;
  enabled: boolean;
  title: string;
  game: string;
  weekdays: number[];
  date: string;
  start: string;
  durationMin: number;
}
export interface Cancel {
  slotId: string;
  date: string;
}
export interface Plan {
  timeZone: string;
  slots: Slot[];
  cancels: Cancel[];
}
export interface Target {
  id: string;
  kind: string;
  name: string;
  enabled: boolean;
  chatId: string;
  token?: string;
  url?: string;
  silent: boolean;
  button: boolean;
  via: string;
  linkId: number;
  channelId: string;
  hasToken?: boolean;
  hasUrl?: boolean;
}
export interface Message {
  id: string;
  kind: 'before' | 'start' | 'reminder' | 'end' | string;
  enabled: boolean;
  text: string;
  afterMin: number;
  repeatMin: number;
  preview: boolean;
  targets: string[];
  picture: string;
  pictureFile: string;
  dadePrompt: string;
}
export interface ImageSettings {
  design: string;
  heading: string;
  footer: string;
  accent: string;
  background: string;
  hideZone: boolean;
  showOff: boolean;
  width: number;
  height: number;
  html: string;
  dadePrompt: string;
}
export interface Publish {
  enabled: boolean;
  weekday: number;
  time: string;
  week: string;
  text: string;
  dadeFresh: boolean;
  targets: string[];
}
export interface AnnounceView {
  targets: Target[];
  messages: Message[];
  endDelayMin: number;
  lateStartMin: number;
  schedule: Plan;
  twitchSync: boolean;
  image: ImageSettings;
  publish: Publish;
}

export const WEEKDAYS = ['Пн', 'Вт', 'Ср', 'Чт', 'Пт', 'Сб', 'Вс'];
export const WEEKDAY_NAMES = ['Понедельник', 'Вторник', 'Среда', 'Четверг', 'Пятница', 'Суббота', 'Воскресенье'];
const MONTHS_GEN = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря'];
const EVERY = ['каждый понедельник', 'каждый вторник', 'каждую среду', 'каждый четверг', 'каждую пятницу', 'каждую субботу', 'каждое воскресенье'];

export const KIND_LABELS: Record<string, string> = { telegram: 'Telegram', discord: 'Discord', vk: 'ВКонтакте', webhook: 'Свой вебхук' };
export const TARGET_KINDS = ['telegram', 'discord', 'vk', 'webhook'];

export const SIZE_PRESETS = [
  { label: 'Пост 4:5 (1080×1350)', width: 1080, height: 1350 },
  { label: 'Квадрат (1080×1080)', width: 1080, height: 1080 },
  { label: 'Широкий 16:9 (1920×1080)', width: 1920, height: 1080 },
  { label: 'Сторис 9:16 (1080×1920)', width: 1080, height: 1920 },
];

/** The design list's label: imported designs are marked. */
export const designLabel = (d: ScheduleDesign) => d.name + (d.builtin ? '' : ' (кастом)');

/** The design card's summary: the selected design as listed, or its bare id while it is not. */
export function designSummary(id: string, list: ScheduleDesign[]): string {
  const d = list.find((x) => x.id === id);
  return d ? designLabel(d) : id;
}

/** Heading and footer belong to the built-in looks; an unknown design keeps them offered. */
export function designHasFields(id: string, list: ScheduleDesign[]): boolean {
  const d = list.find((x) => x.id === id);
  return !d || d.builtin;
}

/** Selects a design; one that states its own size brings it along, else the picture keeps its size. */
export function chooseDesign(img: ImageSettings, d: ScheduleDesign): void {
  img.design = d.id;
  if (d.width > 0 && d.height > 0) {
    img.width = d.width;
    img.height = d.height;
  }
}

/** A colour text the picture can use: "#" and 3, 4, 6 or 8 hex digits. */
export const isColour = (text: string) => /^#(?:[0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(text);
/** What the colour picker shows for a colour text; the picker knows only #rrggbb. */
export function pickerColour(text: string): string {
  if (!isColour(text)) return '#7c5cff';
  const hex = text.slice(1);
  const rgb = hex.length <= 4 ? [...hex.slice(0, 3)].map((c) => c + c).join('') : hex.slice(0, 6);
  return '#' + rgb.toLowerCase();
}

/** Where the overlay server serves the schedule's pictures from its assets folder. */
export const PICTURE_ROUTE = '/overlay/schedule/background/';
export const isWebAddress = (s: string) => /^https?:\/\//.test(s.trim());

/** A picture setting's thumbnail: a web address as it is, a stored file from the overlay server. */
export function pictureThumb(origin: string, ref: string): string {
  const r = ref.trim();
  if (!r) return '';
  if (isWebAddress(r)) return r;
  return origin ? origin + PICTURE_ROUTE + encodeURIComponent(r) : '';
}

/** The week page is laid out at the picture's own size and only ever shrunk to fit. */
export const previewScale = (boxWidth: number, width: number) => (width > 0 && boxWidth > 0 ? Math.min(1, boxWidth / width) : 1);

export const previewHint = (snapshot: boolean) =>
  snapshot ? 'Это снимок: так картинка уйдёт в пост.' : 'Превью обновляется само. «Проверить снимок» покажет, как картинка уйдёт в пост.';

/** The text line of a message preview: the text, or what stands for it. */
export const previewText = (text: string, running: boolean) => text || (running ? 'Собираем пост…' : 'Пустой текст');

export type Placeholder = [string, string];
export const LIVE_PLACEHOLDERS: Placeholder[] = [
  ['{channel}', 'канал'],
  ['{link}', 'ссылка на стрим'],
  ['{title}', 'название стрима'],
  ['{game}', 'игра'],
  ['{uptime}', 'сколько идёт стрим'],
  ['{viewers}', 'зрителей'],
  ['{duration}', 'длительность (для конца стрима)'],
];
export const BEFORE_PLACEHOLDERS: Placeholder[] = [
  ['{channel}', 'канал'],
  ['{link}', 'ссылка на канал'],
  ['{weekday}', 'день недели'],
  ['{date}', 'дата'],
  ['{start}', 'время начала'],
  ['{tz}', 'часовой пояс (МСК)'],
  ['{title}', 'название из расписания'],
  ['{game}', 'игра из расписания'],
];
export const PUBLISH_PLACEHOLDERS: Placeholder[] = [
  ['{week}', 'даты недели'],
  ['{tz}', 'часовой пояс (МСК)'],
  ['{schedule}', 'список стримов'],
  ['{link}', 'ссылка на канал'],
  ['{channel}', 'канал'],
];
export const placeholderHint = (list: Placeholder[]) => 'Подстановки: ' + list.map(([p, d]) => `${p} ${d}`).join(' · ');

/** The chips under a message's text. */
export function chipsFor(kind: string): Placeholder[] {
  if (kind === 'before') return BEFORE_PLACEHOLDERS;
  if (kind === 'end') return LIVE_PLACEHOLDERS.filter(([p]) => p !== '{uptime}');
  return LIVE_PLACEHOLDERS.filter(([p]) => p !== '{duration}');
}

export const PICTURES = [
  { id: 'none', label: 'Без картинки' },
  { id: 'twitch', label: 'Кадр стрима из Twitch' },
  { id: 'file', label: 'Своя картинка' },
  { id: 'dade', label: 'Рисует «Duva»' },
  { id: 'week', label: 'Картинка недели' },
];
/** A stream frame exists only while the stream runs. */
export const picturesFor = (kind: string) => PICTURES.filter((p) => p.id !== 'twitch' || (kind !== 'end' && kind !== 'before'));

const pad = (n: number) => String(n).padStart(2, '0');
/** A calendar date of the computer as YYYY-MM-DD. */
export const isoDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
/** ISO weekday, 1 Monday to 7 Sunday. */
export const isoWeekday = (d: Date) => ((d.getDay() + 6) % 7) + 1;

function parseDate(s: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d;
}

export const dayMonth = (d: Date) => `${d.getDate()} ${MONTHS_GEN[d.getMonth()]}`;

export function newID(prefix: string, now = Date.now(), random = Math.random): string {
  let tail = '';
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
  return prefix + '-' + now.toString(36) + tail;
}

export function newSlot(weekly: boolean, today: Date, id: string): Slot {
  const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);
  return {
    id,
    enabled: true,
    title: '',
    game: '',
    weekdays: weekly ? [isoWeekday(today)] : [],
    date: weekly ? '' : isoDate(tomorrow),
    start: '19:00',
    durationMin: 180,
  };
}

export const slotTitle = (s: Slot) => s.title.trim() || s.game.trim() || 'Стрим без названия';

export function slotSummary(s: Slot): string {
  if (!s.enabled) return 'выключен';
  if (s.date) {
    const d = parseDate(s.date);
    return d ? `${dayMonth(d)}, ${s.start}` : s.start;
  }
  if (!s.weekdays.length) return 'не выбраны дни';
  return s.weekdays.map((w) => WEEKDAYS[w - 1]).join(', ') + ' · ' + s.start;
}

/** Switches a slot between weekly and one-off as the choice asks. */
export function setWeekly(s: Slot, weekly: boolean, today: Date): void {
  if (weekly) {
    s.date = '';
    if (!s.weekdays.length) s.weekdays = [1];
  } else if (!s.date) {
    s.date = isoDate(today);
  }
}

export function toggleWeekday(s: Slot, day: number): void {
  const has = s.weekdays.includes(day);
  s.weekdays = (has ? s.weekdays.filter((d) => d !== day) : [...s.weekdays, day]).sort((a, b) => a - b);
}

/** "Длится, часов" as stored: a comma reads as a point; nothing usable gives 180. */
export function durationFromHours(text: string): number {
  const n = Number(text.trim().replace(',', '.'));
  if (text.trim() === '' || !Number.isFinite(n) || n <= 0) return 180;
  return Math.round(n * 60);
}
export const hoursText = (min: number) => String(Math.round((min / 60) * 100) / 100);

/** The slot's next dates within 28 days from today, at most eight. */
export function cancelDates(s: Slot, today: Date): string[] {
  if (s.date || !s.weekdays.length) return [];
  const out: string[] = [];
  for (let i = 0; i < 28 && out.length < 8; i++) {
    const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() + i);
    if (s.weekdays.includes(isoWeekday(d))) out.push(isoDate(d));
  }
  return out;
}

export function cancelLabel(date: string, cancelled: boolean): string {
  const d = parseDate(date);
  if (!d) return date;
  return `${WEEKDAYS[isoWeekday(d) - 1]} ${dayMonth(d)}` + (cancelled ? ' · отменён' : '');
}

export function toggleCancel(plan: Plan, slotId: string, date: string): void {
  const i = plan.cancels.findIndex((c) => c.slotId === slotId && c.date === date);
  if (i >= 0) plan.cancels.splice(i, 1);
  else plan.cancels.push({ slotId, date });
}

export function removeSlot(plan: Plan, id: string): void {
  plan.slots = plan.slots.filter((s) => s.id !== id);
  plan.cancels = plan.cancels.filter((c) => c.slotId !== id);
}

/** The line under the zone: how the times below are read. */
export function zoneLine(zone: string, offset: string): string {
  if (!zone) return 'Время ниже — по времени компьютера.';
  if (zone === 'Europe/Moscow') return 'Время ниже — по Москве (МСК).';
  return 'Время ниже — по поясу ' + zone + (offset ? ', ' + offset : '') + '.';
}

/** The zone's current short UTC offset, "" when the browser cannot name it. */
export function zoneOffset(zone: string, at = new Date()): string {
  try {
    const part = new Intl.DateTimeFormat('ru-RU', { timeZone: zone, timeZoneName: 'shortOffset' })
      .formatToParts(at)
      .find((p) => p.type === 'timeZoneName');
    return part?.value ?? '';
  } catch {
    return '';
  }
}

export function twitchSummary(on: boolean, state: { lastError?: string; notice?: string } | null): string {
  if (!on) return 'выключено';
  if (state?.lastError) return 'ошибка';
  if (state?.notice) return 'без разовых стримов';
  return 'обновляется само';
}

/** Day, month, hours and minutes in Russian notation; "" before 2000 or unreadable. */
export function syncTime(at: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 2000) return '';
  return `${dayMonth(d)}, ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function publishSummary(p: Publish): string {
  if (!p.enabled) return 'выключено';
  return (EVERY[p.weekday - 1] ?? '') + ' в ' + p.time;
}

export const targetName = (t: Target) => t.name.trim() || KIND_LABELS[t.kind] || t.kind;

/** A recipients box: all ticked is kept as the empty list, which follows targets added later. */
export function toggleRecipient(list: string[], all: string[], id: string, on: boolean): string[] {
  let next = list.length ? [...list] : [...all];
  if (on && !next.includes(id)) next.push(id);
  if (!on) next = next.filter((x) => x !== id);
  return all.every((x) => next.includes(x)) ? [] : next;
}
export const recipientTicked = (list: string[], id: string) => list.length === 0 || list.includes(id);

function span(min: number): string {
  return min >= 60 && min % 60 === 0 ? `${min / 60} ч` : `${min} мин`;
}
export function messageTitle(m: Message): string {
  if (m.kind === 'start') return 'Начало стрима';
  if (m.kind === 'end') return 'Конец стрима';
  if (m.kind === 'before') return 'За ' + span(m.afterMin) + ' до стрима по расписанию';
  return 'Напоминание через ' + span(m.afterMin) + (m.repeatMin > 0 ? `, потом каждые ${m.repeatMin} мин` : '');
}

export function messageSummary(m: Message, targets: Target[]): string {
  if (!m.enabled) return 'Выключено';
  if (!targets.length) return 'Сначала добавьте, куда писать';
  if (!m.targets.length) return 'Куда: все каналы';
  const names = m.targets.map((id) => targets.find((t) => t.id === id)).filter((t): t is Target => !!t).map(targetName);
  return names.length ? 'Куда: ' + names.join(', ') : 'Никуда не отправляется';
}

const RANK: Record<string, number> = { before: 0, start: 1, reminder: 2, end: 3 };
/** The cards' order: before from the largest lead, start, reminders from the earliest, end. */
export function orderMessages(list: Message[]): Message[] {
  return [...list].sort((a, b) => {
    const r = (RANK[a.kind] ?? 4) - (RANK[b.kind] ?? 4);
    if (r) return r;
    if (a.kind === 'before') return b.afterMin - a.afterMin;
    if (a.kind === 'reminder') return a.afterMin - b.afterMin;
    return 0;
  });
}

const NEW_MESSAGE: Record<string, { text: string; afterMin: number; picture: string; preview: boolean }> = {
  before: { text: 'Через час стрим! {weekday}, {start} {tz}: {title}\n{link}', afterMin: 60, picture: 'week', preview: false },
  start: { text: '🔴 {channel} в эфире!\n{title}\n{link}', afterMin: 0, picture: 'twitch', preview: true },
  reminder: { text: 'Стрим идёт уже {uptime}, заходи!\n{link}', afterMin: 60, picture: 'none', preview: false },
  end: { text: 'Стрим закончился, спасибо всем! Длился {duration}.', afterMin: 0, picture: 'none', preview: false },
};
export function newMessage(kind: string, existing: Message[], id: string): Message {
  const d = NEW_MESSAGE[kind];
  let afterMin = d.afterMin;
  if (kind === 'reminder') {
    const rs = existing.filter((m) => m.kind === 'reminder').map((m) => m.afterMin);
    afterMin = rs.length ? Math.max(...rs) + 60 : 60;
  }
  return { id, kind, enabled: true, text: d.text, afterMin, repeatMin: 0, preview: d.preview, targets: [], picture: d.picture, pictureFile: '', dadePrompt: '' };
}

/** A typed number of minutes: rounded, and anything below min (or not a number) is min. */
export function minutesAtLeast(text: string, min: number): number {
  const n = Math.round(Number(String(text).trim().replace(',', '.')));
  return String(text).trim() === '' || !Number.isFinite(n) || n < min ? min : n;
}

export function newTarget(kind: string, id: string): Target {
  const viaBots = kind === 'telegram' || kind === 'discord';
  return { id, kind, name: '', enabled: true, chatId: '', token: '', url: '', silent: false, button: true, via: viaBots ? 'qelm' : '', linkId: 0, channelId: '' };
}

export const viaGateway = (t: Target) => (t.kind === 'telegram' || t.kind === 'discord') && t.via === 'qelm';

export function targetConnected(t: Target): boolean {
  if (viaGateway(t)) return t.linkId > 0 && (t.kind !== 'discord' || t.channelId !== '');
  const token = !!t.hasToken || !!t.token;
  const url = !!t.hasUrl || !!t.url;
  if (t.kind === 'telegram' || t.kind === 'vk') return token && t.chatId.trim() !== '';
  return url;
}

export function targetSummary(t: Target): string {
  const label = KIND_LABELS[t.kind] ?? t.kind;
  if (!t.enabled) return label + ' · выключено';
  return label + ' · ' + (targetConnected(t) ? 'подключено' : 'не настроено');
}

/** A VK token field: the token out of a pasted address, else the trimmed text. */
export function vkToken(text: string): string {
  const at = text.indexOf('access_token=');
  if (at < 0) return text.trim();
  return /^[^&\s]*/.exec(text.slice(at + 'access_token='.length))![0];
}

export const VK_BLANK = 'https://oauth.vk.com/blank.html';
export function vkAuthURL(appId: string): string {
  const q = new URLSearchParams({ client_id: appId, display: 'page', redirect_uri: VK_BLANK, scope: 'wall,groups,offline', response_type: 'token', v: '5.199' });
  return 'https://oauth.vk.com/authorize?' + q.toString();
}

/**
 * The settings as saved: the targets lose their flags, and a secret goes
 * only when one was typed, so the program keeps the stored ones.
 */
export function forSave(v: AnnounceView): AnnounceView {
  // The program never sends a secret back, so a non-empty one was typed here.
  const out: AnnounceView = JSON.parse(JSON.stringify(v));
  out.targets = out.targets.map((t) => {
    const { hasToken: _a, hasUrl: _b, ...rest } = t;
    return { ...rest, token: (t.token ?? '').trim(), url: (t.url ?? '').trim() };
  });
  return out;
}

/** A log row's time: day.month hours:minutes. */
export function logTime(at: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
export const logResult = (e: AnnounceLogEntry) => (e.ok ? 'Отправлено' : e.error || 'Ошибка');
/** A live entry goes first; the list keeps the newest 40. */
export const pushLog = (list: AnnounceLogEntry[], e: AnnounceLogEntry) => [e, ...list].slice(0, 40);

/** The links of one kind with when each was bound, to notice a new binding. */
export const boundMap = (links: SocialLink[], kind: string) => new Map(links.filter((l) => l.kind === kind).map((l) => [l.id, l.boundAt]));

/** While waiting: the first link of the kind that is new or was bound again. */
export function freshLink(known: Map<number, string>, links: SocialLink[], kind: string): SocialLink | null {
  return links.find((l) => l.kind === kind && known.get(l.id) !== l.boundAt) ?? null;
}

export const linkName = (l: SocialLink) => l.title.trim() || l.chatId;
export const TELEGRAM_DEEP_LINK = 'https://t.me/';
export const telegramStart = (bot: string, code: string) => TELEGRAM_DEEP_LINK + encodeURIComponent(bot) + '?start=' + encodeURIComponent(code);
