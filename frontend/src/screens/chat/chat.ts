// The chat page's rules that need no screen: new cards, the save check, the
// design field editor, the speech section's defaults and summaries and the
// history filters.

import type { OverlayField } from '../../overlay/field';

export interface ReplySpec {
  text: string;
  kind: string;
  as: string;
  pin: boolean;
  announceColor: string;
  reply?: boolean;
}
export interface Command extends ReplySpec {
  trigger: string;
  enabled: boolean;
  cooldownSec: number;
  permission: string;
}
export interface Timer extends ReplySpec {
  id: string;
  enabled: boolean;
  everySec: number;
  onlyLive: boolean;
}
export interface StreamEvent extends ReplySpec {
  on: string;
  enabled: boolean;
}
export interface OverlayBehavior {
  hideCommands: boolean;
  hideBots: boolean;
  ignoredUsers: string;
  hideAfterSec: number;
  edgeFadePx: number;
  hideThirdPartyEmotes: boolean;
  hideGifs: boolean;
  eventTemplates?: Record<string, string>;
}
export interface ChatConfig {
  overlay: { style: string; fields?: Record<string, string>; behavior?: OverlayBehavior };
  commands: Command[];
  timers: Timer[];
  streamEvents: StreamEvent[];
  donations: { showInOverlay: boolean; minAmount: number };
  tts?: TTSSettings;
  [key: string]: unknown;
}

export type { FieldOption, OverlayField } from '../../overlay/field';
export interface OverlayStyle {
  id: string;
  label: string;
  builtin: boolean;
  html: string;
  css: string;
  script: string;
  width: number;
  height: number;
  fields: OverlayField[];
  version?: string;
}

export const INVALID_NUMBERS = 'Проверьте интервалы и задержки';

const REPLY_DEFAULTS: ReplySpec = { text: '', kind: 'message', as: 'auto', pin: false, announceColor: 'primary', reply: false };

export function newCommand(): Command {
  return { trigger: '!', enabled: true, cooldownSec: 10, permission: 'everyone', ...REPLY_DEFAULTS };
}

export function newTimer(now = Date.now()): Timer {
  return { id: `timer-${now}`, enabled: true, everySec: 900, onlyLive: false, ...REPLY_DEFAULTS };
}

export function newStreamEvent(): StreamEvent {
  return { on: 'online', enabled: true, ...REPLY_DEFAULTS, kind: 'announcement', announceColor: 'green' };
}

/** The settings as they are safe to save, or why not. */
export function checkConfig(c: ChatConfig): string {
  if (c.timers.some((t) => !(Number(t.everySec) >= 1))) return INVALID_NUMBERS;
  if (c.commands.some((cmd) => !(Number(cmd.cooldownSec) >= 0))) return INVALID_NUMBERS;
  return '';
}

/** A whole number of 0 or more, from whatever the field holds. */
export function wholeAtLeastZero(v: unknown): number {
  const n = Math.round(Number(v));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

/** The smallest donation shown: a negative amount shows all. */
export function minAmount(v: unknown): number {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export const PLACEHOLDERS = [
  '{user}',
  '{channel}',
  '{chat_viewers}',
  '{chat_chatters}',
  '{title}',
  '{game}',
  '{uptime}',
  '{amount}',
  '{currency}',
  '{message}',
  '{months}',
  '{raid_viewers}',
  '{streak_count}',
  '{channel_points_awarded}',
];
export const COMMAND_PLACEHOLDERS = [...PLACEHOLDERS, '{1}', '{2}', '{args}'];

export const ANNOUNCE_COLORS: { id: string; label: string }[] = [
  { id: 'primary', label: 'основной' },
  { id: 'blue', label: 'синий' },
  { id: 'green', label: 'зелёный' },
  { id: 'orange', label: 'оранжевый' },
  { id: 'purple', label: 'фиолетовый' },
];

/** The message kind choice: "message" or "announcement:<colour>". */
export function kindChoice(r: ReplySpec): string {
  return r.kind === 'announcement' ? `announcement:${r.announceColor || 'primary'}` : 'message';
}

export function applyKindChoice(r: ReplySpec, choice: string): void {
  if (choice.startsWith('announcement:')) {
    r.kind = 'announcement';
    r.announceColor = choice.slice('announcement:'.length);
  } else {
    r.kind = 'message';
  }
}

export function senderOptions(gateway: boolean, botName: string): { id: string; label: string }[] {
  return [
    { id: 'auto', label: gateway ? `авто (${botName})` : 'авто (бот, иначе пользователь)' },
    { id: 'user', label: 'пользователь' },
    { id: 'bot', label: gateway ? botName : 'бот' },
  ];
}

export const PERMISSIONS = [
  { id: 'everyone', label: 'все' },
  { id: 'sub', label: 'сабы+' },
  { id: 'vip', label: 'VIP+' },
  { id: 'mod', label: 'моды' },
];

/** The kinds whose overlay text the streamer may set, with the page's own defaults. */
export const EVENT_TEMPLATE_KINDS: { id: string; label: string; text: string }[] = [
  { id: 'follow', label: 'Фоллоу', text: 'Новый фолловер' },
  { id: 'subscribe', label: 'Подписка', text: 'Новая подписка' },
  { id: 'resub', label: 'Ресаб', text: 'Подписка уже {months} {months|месяц|месяца|месяцев}' },
  { id: 'subgift', label: 'Подарочная подписка', text: 'Дарит {amount} {amount|подписку|подписки|подписок}' },
  { id: 'raid', label: 'Рейд', text: 'Рейд: {viewers} {viewers|зритель|зрителя|зрителей}' },
  { id: 'cheer', label: 'Чиры', text: '{amount} {amount|бит|бита|битов}' },
  { id: 'donation', label: 'Донат', text: 'Донат {amount}' },
  { id: 'redemption', label: 'Награда канала', text: 'Награда «{reward}»' },
  { id: 'watch_streak', label: 'Серия просмотров', text: 'Смотрит {streak} {streak|стрим|стрима|стримов} подряд' },
  { id: 'hype_train', label: 'Хайп-трейн', text: 'Хайп-трейн!' },
  { id: 'shoutout', label: 'Шаутаут', text: 'Шаутаут' },
  { id: 'online', label: 'Стрим начался', text: 'Стрим начался' },
  { id: 'offline', label: 'Стрим закончился', text: 'Стрим закончился' },
];

/** A blank text removes the kind from the templates. */
export function setTemplate(b: OverlayBehavior, kind: string, text: string): void {
  const next = { ...(b.eventTemplates ?? {}) };
  if (text.trim() === '') delete next[kind];
  else next[kind] = text;
  b.eventTemplates = next;
}

// ---- designs ----

export const STYLES_PAGE = 50;

/** The selected style first, then the styles whose label holds the search, a page at a time. */
export function styleChoices(styles: OverlayStyle[], selected: string, search: string, page: number): OverlayStyle[] {
  const q = search.trim().toLowerCase();
  const chosen = styles.find((s) => s.id === selected);
  const rest = styles.filter((s) => s.id !== selected && (!q || s.label.toLowerCase().includes(q)));
  const shown = rest.slice(0, (page + 1) * STYLES_PAGE);
  return chosen ? [chosen, ...shown] : shown;
}

export function styleLabel(s: OverlayStyle): string {
  return s.builtin ? s.label : `${s.label} (кастом)`;
}

export type FieldKind = 'font' | 'button' | 'switch' | 'select' | 'number' | 'color' | 'text';

const FONT_TYPES = new Set(['googlefont', 'font', 'fontpicker']);
const FONT_KEYS = new Set(['font', 'fontname', 'fontsname', 'fontfamily', 'font_family', 'font_name']);

export function fieldKind(f: OverlayField): FieldKind {
  const t = f.type.toLowerCase();
  if (FONT_TYPES.has(t)) return 'font';
  if (t === 'button') return 'button';
  if (t === 'checkbox') return 'switch';
  if (t === 'dropdown') {
    const values = (f.options ?? []).map((o) => o.value).sort();
    return values.length === 2 && values[0] === 'false' && values[1] === 'true' ? 'switch' : 'select';
  }
  if (t === 'slider' || t === 'number') return 'number';
  if (t === 'colorpicker' || t === 'color') return 'color';
  const known = ['text', 'textfield', 'string', 'hidden'];
  if (!known.includes(t)) {
    const k = f.key.toLowerCase();
    if (FONT_KEYS.has(k) || f.key.endsWith('FontFamily') || f.key.endsWith('FontName')) return 'font';
  }
  return 'text';
}

/** Whether a switch field is on: a checkbox unless "false", a true/false list when "true". */
export function switchOn(f: OverlayField, value: string): boolean {
  return f.type.toLowerCase() === 'dropdown' ? value === 'true' : value !== 'false';
}

/** A colour input's value: six digits lower-cased, three doubled, else white. */
export function colorValue(v: string): string {
  const s = v.trim();
  if (/^#[0-9a-fA-F]{6}$/.test(s)) return s.toLowerCase();
  if (/^#[0-9a-fA-F]{3}$/.test(s)) return ('#' + s.slice(1).split('').map((c) => c + c).join('')).toLowerCase();
  return '#ffffff';
}

export function fieldLabel(f: OverlayField): string {
  return (f.label.trim() || f.key).trim().replace(/:$/, '').trim();
}

export function fieldValue(f: OverlayField, values: Record<string, string> | undefined): string {
  const v = values?.[f.key];
  if (v !== undefined && v !== null) return v;
  return f.value ?? '';
}

/** Fields by their trimmed group ("Основное" without one), in order of first appearance; buttons apart. */
export function fieldGroups(fields: OverlayField[], search = ''): { name: string; fields: OverlayField[] }[] {
  const q = search.trim().toLowerCase();
  const groups: { name: string; fields: OverlayField[] }[] = [];
  for (const f of fields) {
    if (fieldKind(f) === 'button') continue;
    const name = f.group?.trim() || 'Основное';
    if (q && !name.toLowerCase().includes(q) && !fieldLabel(f).toLowerCase().includes(q)) continue;
    let g = groups.find((x) => x.name === name);
    if (!g) groups.push((g = { name, fields: [] }));
    g.fields.push(f);
  }
  return groups;
}

export const FIELD_SEARCH_FROM = 12;

export function previewURL(base: string, style: OverlayStyle, origin: string): string {
  const q = new URLSearchParams({ style: style.id, preview: '1', previewOrigin: origin });
  if (style.version) q.set('v', style.version);
  return `${base}?${q.toString()}`;
}

/** What the preview shows once it is ready: a few messages and an event in the chosen design. */
export function sampleMessages(now = Date.now()): { event: string; data: unknown }[] {
  // The bus's own message form, as the overlay receives live chat.
  const msg = (id: string, user: string, color: string, message: string, badges: Record<string, number> = {}) => ({
    event: 'chat:message',
    data: { id: `preview-${id}-${now}`, login: user.toLowerCase(), user, color, message, badges, channel: 'preview' },
  });
  return [
    msg('1', 'Зритель', '#ff7f50', 'Привет всем! Как дела?'),
    msg('2', 'Модератор', '#1e90ff', 'Добро пожаловать на стрим!', { moderator: 1 }),
    { event: 'chat:event', data: { kind: 'follow', user: 'НовыйДруг', message: '', system: '' } },
    msg('3', 'Стример', '#9147ff', 'Спасибо, что пришли!', { broadcaster: 1 }),
    {
      event: 'chat:event',
      data: { kind: 'donation', user: 'Щедрый', amount: 500, donationAmount: 500, amountText: '500 ₽', currency: 'RUB', message: 'На развитие канала', system: 'донат 500 ₽' },
    },
  ];
}

// ---- speech ----

export interface TTSSettings {
  enabled: boolean;
  roles: string[];
  banned: string[];
  allMessages: boolean;
  commandEnabled: boolean;
  command: string;
  rewardEnabled: boolean;
  rewardId: string;
  rewardTitle: string;
  skipCommand: string;
  cooldownSec: number;
  maxLength: number;
  readName: boolean;
  skipEmotes: boolean;
  skipLinks: boolean;
  engine: string;
  piperVoice: string;
  voskVoice: string;
  yandexVoice: string;
  yandexKey: string;
  speed: number;
  volume: number;
}

export function defaultTTS(): TTSSettings {
  return {
    enabled: false,
    roles: ['everyone'],
    banned: [],
    allMessages: false,
    commandEnabled: true,
    command: '!tts',
    rewardEnabled: false,
    rewardId: '',
    rewardTitle: '',
    skipCommand: '!ttsskip',
    cooldownSec: 10,
    maxLength: 200,
    readName: true,
    skipEmotes: true,
    skipLinks: true,
    engine: 'piper',
    piperVoice: 'denis',
    voskVoice: '0',
    yandexVoice: 'marina',
    yandexKey: '',
    speed: 1,
    volume: 80,
  };
}

/** The stored section over the defaults (a file without one reads as the defaults). */
export function ttsFrom(v: unknown): TTSSettings {
  const d = defaultTTS();
  if (!v || typeof v !== 'object') return d;
  return { ...d, ...(v as Partial<TTSSettings>) };
}

export const ROLES = [
  { id: 'everyone', label: 'Все зрители' },
  { id: 'sub', label: 'Подписчики' },
  { id: 'vip', label: 'VIP' },
  { id: 'mod', label: 'Модераторы' },
];

export function whatSummary(t: TTSSettings): string {
  const parts: string[] = [];
  if (t.commandEnabled) parts.push(t.command.trim() || '!tts');
  if (t.allMessages) parts.push('все сообщения');
  if (t.rewardEnabled) parts.push('за награду');
  return parts.length ? parts.join(' · ') : 'ничего';
}

export function whoSummary(t: TTSSettings): string {
  const labels = ROLES.filter((r) => t.roles.includes(r.id)).map((r) => r.label.toLowerCase());
  return labels.length ? labels.join(', ') : 'только стример';
}

export function banSummary(t: TTSSettings): string {
  return t.banned.length ? `${t.banned.length} в бане` : 'никого';
}

/** Logins typed into the ban field, appended when new. */
export function addBans(list: string[], input: string): string[] {
  const out = [...list];
  for (const raw of input.split(/[\s,]+/)) {
    const login = raw.replace(/^@/, '').toLowerCase();
    if (login && !out.includes(login)) out.push(login);
  }
  return out;
}

// ---- history ----

/** The local day's bounds as RFC 3339 ("" for no date). */
export function dayStart(date: string): string {
  return date ? localBound(date, 0, 0, 0) : '';
}
export function dayEnd(date: string): string {
  return date ? localBound(date, 23, 59, 59) : '';
}

function localBound(date: string, h: number, m: number, s: number): string {
  const [y, mo, d] = date.split('-').map(Number);
  const t = new Date(y, mo - 1, d, h, m, s);
  const off = -t.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  const pad = (n: number) => String(Math.trunc(Math.abs(n))).padStart(2, '0');
  return (
    `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())}T${pad(h)}:${pad(m)}:${pad(s)}` +
    `${sign}${pad(off / 60)}:${pad(off % 60)}`
  );
}

/** An event row's text: its user and its message (else system text) joined by " — ". */
export function eventText(payload: string): string {
  let p: any = null;
  try {
    p = JSON.parse(payload);
  } catch {
    return '';
  }
  if (!p || typeof p !== 'object') return '';
  const user = typeof p.user === 'string' ? p.user : '';
  const text = typeof p.message === 'string' && p.message ? p.message : typeof p.system === 'string' ? p.system : '';
  return [user, text].filter((x) => x).join(' — ');
}

export function formatTime(rfc: string): string {
  const t = new Date(rfc);
  if (Number.isNaN(t.getTime())) return rfc;
  return t.toLocaleString('ru-RU');
}
