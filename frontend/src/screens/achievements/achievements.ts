// The achievements page's records as the program sends them, and the rules
// that need no page: number and plural texts, the recount sentence, row
// statuses, the editor's checks, the chat command's clean-up, colour
// checks, card summaries and the site card's state.
import { plural, type PluralForms } from '../../lib/plural';
import { originOf } from '../../lib/origin';
import { arr, bool, num, obj, str } from '../../lib/read';

export type Tier = '' | 'bronze' | 'silver' | 'gold';
export type Kind = 'viewer' | 'streamer';

export interface Reward {
  spins: number;
  collection: string;
}
export interface Achievement {
  id: string;
  name: string;
  description: string;
  icon: string;
  metric: string;
  threshold: number;
  tier: string;
  secret: boolean;
  enabled: boolean;
  builtin: boolean;
  reward: Reward;
}
export interface Look {
  title: string;
  position: string;
  durationSec: number;
  sound: boolean;
  volume: number;
  background: string;
  textColor: string;
  mutedColor: string;
  plainColor: string;
  bronzeColor: string;
  silverColor: string;
  goldColor: string;
  fontFamily: string;
  showDescription: boolean;
  showRarity: boolean;
}
export interface ChatSettings {
  announce: boolean;
  announceTemplate: string;
  commandEnabled: boolean;
  command: string;
  cooldownSec: number;
  replyTemplate: string;
  emptyTemplate: string;
}
export interface FileConfig {
  achievements: Achievement[];
  look: Look;
  chat: ChatSettings;
  ignoredUsers: string;
  historyDone: boolean;
}
export interface Metric {
  id: string;
  for: string;
  label: string;
  unit: string;
  hint: string;
}
export interface Collection {
  id: string;
  name: string;
}
export interface ListItem extends Achievement {
  for: string;
  metricLabel: string;
  unit: string;
  iconUrl: string;
  holders: number;
  rarity: number;
}
export interface Overview {
  items: ListItem[];
  viewers: number;
  historyDone: boolean;
  recounting: boolean;
}
export interface ProfileItem {
  id: string;
  name: string;
  description: string;
  icon: string;
  iconUrl: string;
  tier: string;
  secret: boolean;
  enabled: boolean;
  unit: string;
  value: number;
  threshold: number;
  granted: boolean;
  grantedAt: string;
  fromHistory: boolean;
  rarity: number;
}
export interface Profile {
  subject: string;
  name: string;
  login: string;
  streamer: boolean;
  firstSeen: string;
  granted: number;
  total: number;
  items: ProfileItem[];
}
export interface ViewerRow {
  subject: string;
  userId: string;
  login: string;
  name: string;
  firstSeen: string;
  lastSeen: string;
  granted: number;
}
export interface RecountResult {
  granted: number;
  viewers: number;
  messages: number;
  events: number;
  spins: number;
  streams: number;
}
export interface Icon {
  value: string;
  url: string;
}
export interface CloudStatus {
  lastSyncAt: string;
}

// ---- readers ----

export function readAchievement(v: unknown): Achievement {
  const o = obj(v);
  const r = obj(o.reward);
  return {
    id: str(o.id),
    name: str(o.name),
    description: str(o.description),
    icon: str(o.icon),
    metric: str(o.metric),
    threshold: num(o.threshold),
    tier: str(o.tier),
    secret: bool(o.secret),
    enabled: bool(o.enabled),
    builtin: bool(o.builtin),
    // An achievement without a reward holds the empty one, so the editor
    // always has fields to bind.
    reward: { spins: num(r.spins), collection: str(r.collection) },
  };
}

function readLook(v: unknown): Look {
  const o = obj(v);
  return {
    title: str(o.title),
    position: str(o.position),
    durationSec: num(o.durationSec),
    sound: bool(o.sound),
    volume: num(o.volume),
    background: str(o.background),
    textColor: str(o.textColor),
    mutedColor: str(o.mutedColor),
    plainColor: str(o.plainColor),
    bronzeColor: str(o.bronzeColor),
    silverColor: str(o.silverColor),
    goldColor: str(o.goldColor),
    fontFamily: str(o.fontFamily),
    showDescription: bool(o.showDescription),
    showRarity: bool(o.showRarity),
  };
}

function readChat(v: unknown): ChatSettings {
  const o = obj(v);
  return {
    announce: bool(o.announce),
    announceTemplate: str(o.announceTemplate),
    commandEnabled: bool(o.commandEnabled),
    command: str(o.command),
    cooldownSec: num(o.cooldownSec),
    replyTemplate: str(o.replyTemplate),
    emptyTemplate: str(o.emptyTemplate),
  };
}

export function readConfig(v: unknown): FileConfig {
  const o = obj(v);
  return {
    achievements: arr(o.achievements).map(readAchievement),
    look: readLook(o.look),
    chat: readChat(o.chat),
    ignoredUsers: str(o.ignoredUsers),
    historyDone: bool(o.historyDone),
  };
}

export const readMetric = (v: unknown): Metric => {
  const o = obj(v);
  return { id: str(o.id), for: str(o.for), label: str(o.label), unit: str(o.unit), hint: str(o.hint) };
};

export const readCollection = (v: unknown): Collection => {
  const o = obj(v);
  return { id: str(o.id), name: str(o.name) };
};

export function readOverview(v: unknown): Overview {
  const o = obj(v);
  return {
    items: arr(o.items).map((x) => {
      const i = obj(x);
      return {
        ...readAchievement(i),
        for: str(i.for),
        metricLabel: str(i.metricLabel),
        unit: str(i.unit),
        iconUrl: str(i.iconUrl),
        holders: num(i.holders),
        rarity: num(i.rarity),
      };
    }),
    viewers: num(o.viewers),
    historyDone: bool(o.historyDone),
    recounting: bool(o.recounting),
  };
}

export function readProfile(v: unknown): Profile {
  const o = obj(v);
  return {
    subject: str(o.subject),
    name: str(o.name),
    login: str(o.login),
    streamer: bool(o.streamer),
    firstSeen: str(o.firstSeen),
    granted: num(o.granted),
    total: num(o.total),
    items: arr(o.items).map((x) => {
      const i = obj(x);
      return {
        id: str(i.id),
        name: str(i.name),
        description: str(i.description),
        icon: str(i.icon),
        iconUrl: str(i.iconUrl),
        tier: str(i.tier),
        secret: bool(i.secret),
        enabled: bool(i.enabled),
        unit: str(i.unit),
        value: num(i.value),
        threshold: num(i.threshold),
        granted: bool(i.granted),
        grantedAt: str(i.grantedAt),
        fromHistory: bool(i.fromHistory),
        rarity: num(i.rarity),
      };
    }),
  };
}

export const readViewerRow = (v: unknown): ViewerRow => {
  const o = obj(v);
  return {
    subject: str(o.subject),
    userId: str(o.userId),
    login: str(o.login),
    name: str(o.name),
    firstSeen: str(o.firstSeen),
    lastSeen: str(o.lastSeen),
    granted: num(o.granted),
  };
};

export const readRecount = (v: unknown): RecountResult => {
  const o = obj(v);
  return {
    granted: num(o.granted),
    viewers: num(o.viewers),
    messages: num(o.messages),
    events: num(o.events),
    spins: num(o.spins),
    streams: num(o.streams),
  };
};

export const readIcon = (v: unknown): Icon => {
  const o = obj(v);
  return { value: str(o.value), url: str(o.url) };
};

export const readCloudStatus = (v: unknown): CloudStatus => ({ lastSyncAt: str(obj(v).lastSyncAt) });

// ---- numbers and plurals ----

/** One decimal, half up, written with a decimal comma and no trailing ",0". */
export function numberText(n: number): string {
  if (!Number.isFinite(n)) return '0';
  const r = Math.sign(n) * Math.floor(Math.abs(n) * 10 + 0.5 + 1e-9) / 10;
  return String(r === 0 ? 0 : r).replace('.', ',');
}

/** The number as numberText writes it and the noun in the form for that number. */
export function countedText(n: number, forms: PluralForms): string {
  const text = numberText(n);
  return `${text} ${plural(Number(text.replace(',', '.')), forms)}`;
}

const countedInt = (n: number, forms: PluralForms) => `${Math.round(n)} ${plural(Math.round(n), forms)}`;

export const ACHIEVEMENT_FORMS: PluralForms = ['достижение', 'достижения', 'достижений'];
export const VIEWER_FORMS: PluralForms = ['зрителя', 'зрителей', 'зрителей'];
export const SPIN_FORMS: PluralForms = ['крутка', 'крутки', 'круток'];
const OF_ACHIEVEMENT_FORMS: PluralForms = ['достижения', 'достижений', 'достижений'];

export function recountLine(r: RecountResult): string {
  return (
    `Выдано ${countedInt(r.granted, ACHIEVEMENT_FORMS)} без всплывашек. ` +
    `Прочитано: ${countedText(r.messages, ['сообщение', 'сообщения', 'сообщений'])}, ` +
    `${countedText(r.events, ['событие', 'события', 'событий'])}, ` +
    `${countedText(r.spins, SPIN_FORMS)}, ` +
    `${countedInt(r.streams, ['стрим', 'стрима', 'стримов'])}; зрителей: ${Math.round(r.viewers)}.`
  );
}

export const viewersKnownLine = (viewers: number) => `Всего QELM знает ${countedInt(viewers, VIEWER_FORMS)}.`;
export const grantedCountText = (n: number) => countedInt(n, ACHIEVEMENT_FORMS);
export const rewardBadge = (spins: number) => `+${countedInt(spins, SPIN_FORMS)}`;

/** The share of the profile's achievements held, to the nearest whole percent. */
export const profilePercent = (granted: number, total: number) => (total > 0 ? Math.round((granted * 100) / total) : 0);

export const profileOfLine = (granted: number, total: number) =>
  `из ${countedInt(total, OF_ACHIEVEMENT_FORMS)} · ${profilePercent(granted, total)}%`;

/** The row's status after its metric: holders on the viewer side, held or not on the streamer side. */
export function rowStatus(kind: Kind, item: ListItem | undefined): string {
  if (kind === 'streamer') return item && item.holders > 0 ? 'Получено' : 'Ещё не получено';
  if (!item || item.holders <= 0) return 'Пока ни у кого';
  return `Есть у ${countedInt(item.holders, VIEWER_FORMS)} · ${numberText(item.rarity)}%`;
}

// ---- the list ----

export const kindOf = (metric: Metric | undefined): Kind => (metric?.for === 'streamer' ? 'streamer' : 'viewer');

/** Achievements of one kind whose name or description holds the trimmed text, any case. */
export function visibleRows(list: Achievement[], metrics: Metric[], kind: Kind, search: string): Achievement[] {
  const byId = new Map(metrics.map((m) => [m.id, m]));
  const t = search.trim().toLowerCase();
  return list.filter(
    (a) =>
      kindOf(byId.get(a.metric)) === kind &&
      (!t || a.name.toLowerCase().includes(t) || a.description.toLowerCase().includes(t)),
  );
}

export function kindCounts(list: Achievement[], metrics: Metric[]): Record<Kind, number> {
  const byId = new Map(metrics.map((m) => [m.id, m]));
  const out = { viewer: 0, streamer: 0 };
  for (const a of list) out[kindOf(byId.get(a.metric))]++;
  return out;
}

export const TIER_LABELS: Record<string, string> = { bronze: 'Бронза', silver: 'Серебро', gold: 'Золото' };

/** A new achievement of the chosen kind: its id is "c-" and the time in base 36. */
export function newAchievement(metrics: Metric[], kind: Kind, nowMs: number): Achievement {
  const first = metrics.find((m) => kindOf(m) === kind);
  return {
    id: 'c-' + Math.floor(nowMs).toString(36),
    name: '',
    description: '',
    icon: '🏆',
    metric: first?.id ?? 'messages',
    threshold: 10,
    tier: '',
    secret: false,
    enabled: true,
    builtin: false,
    reward: { spins: 0, collection: '' },
  };
}

/**
 * The editor's copy made ready for the list, or what is wrong with it. A
 * reward that cannot be given (a streamer's achievement, no collection,
 * no spins) is cleared.
 */
export function checkEdited(a: Achievement, metrics: Metric[]): { value: Achievement } | { error: string } {
  const name = a.name.trim();
  if (!name) return { error: 'Напишите название достижения.' };
  const metric = metrics.find((m) => m.id === a.metric);
  if (!metric) return { error: 'Выберите, что считать.' };
  if (!(Number(a.threshold) > 0)) return { error: 'Порог должен быть больше нуля.' };
  const spins = Number(a.reward.spins) || 0;
  const keep = kindOf(metric) === 'viewer' && a.reward.collection !== '' && spins !== 0;
  return {
    value: {
      ...a,
      name,
      threshold: Number(a.threshold),
      reward: keep ? { spins, collection: a.reward.collection } : { spins: 0, collection: '' },
    },
  };
}

/** The list with the edited achievement in place of its id, or at the end when it is new. */
export function putAchievement(list: Achievement[], a: Achievement): Achievement[] {
  const i = list.findIndex((x) => x.id === a.id);
  if (i < 0) return [...list, a];
  const out = [...list];
  out[i] = a;
  return out;
}

/** An own emoji: the trimmed text cut to 8 characters (whole code points). */
export const ownEmoji = (text: string) => [...text.trim()].slice(0, 8).join('');

// ---- chat ----

/** A typed command: without any "!" or white space, lower case. */
export const cleanCommand = (text: string) => text.replace(/[!\s]/gu, '').toLowerCase();

/** A typed pause: whole seconds within 0 to 3600; an empty field is 30. */
export function readCooldown(text: string): number {
  if (text.trim() === '') return 30;
  const n = Math.round(Number(text));
  if (!Number.isFinite(n)) return 30;
  return Math.min(3600, Math.max(0, n));
}

export const announceSummary = (c: ChatSettings) => (c.announce ? 'включены' : 'выключены');
export const commandSummary = (c: ChatSettings) => (c.commandEnabled ? '!' + (c.command || 'ачивки') : 'выключена');
export const ignoredSummary = (text: string) => (text.trim() ? 'есть список' : 'только известные боты');

// ---- look ----

export const POSITIONS: readonly { id: string; label: string }[] = [
  { id: 'top-left', label: 'Сверху слева' },
  { id: 'top', label: 'Сверху по центру' },
  { id: 'top-right', label: 'Сверху справа' },
  { id: 'center', label: 'По центру' },
  { id: 'bottom-left', label: 'Снизу слева' },
  { id: 'bottom', label: 'Снизу по центру' },
  { id: 'bottom-right', label: 'Снизу справа' },
];

export const COLOR_FIELDS: readonly { key: keyof Look; label: string; note?: string }[] = [
  { key: 'background', label: 'Фон карточки' },
  { key: 'textColor', label: 'Название и ник' },
  { key: 'mutedColor', label: 'Подписи', note: 'Заголовок, описание и редкость.' },
  { key: 'plainColor', label: 'Без уровня' },
  { key: 'bronzeColor', label: 'Бронза' },
  { key: 'silverColor', label: 'Серебро' },
  { key: 'goldColor', label: 'Золото' },
];

export const COLOR_ERROR = 'Цвет в формате #RRGGBB или #RRGGBBAA.';
export const validColor = (text: string) => /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(text);

export function showSummary(l: Look): string {
  const pos = POSITIONS.find((p) => p.id === l.position)?.label ?? l.position;
  return `${pos} · ${l.durationSec} сек`;
}

export function partsSummary(l: Look): string {
  const parts: string[] = [];
  if (l.showDescription) parts.push('описание');
  if (l.showRarity) parts.push('редкость');
  parts.push(l.sound ? `звук ${l.volume}%` : 'без звука');
  return parts.join(' · ');
}

export const FONT_PLACEHOLDER = 'Обычный (Segoe UI)';
export const fontSummary = (l: Look) => l.fontFamily || FONT_PLACEHOLDER;
export const colorsSummary = () => `${COLOR_FIELDS.length} цветов`;

/** A slider's value; an empty or unreadable one gives the fallback. */
export function sliderValue(text: string, fallback: number): number {
  if (text.trim() === '') return fallback;
  const n = Number(text);
  return Number.isFinite(n) ? n : fallback;
}

// ---- overlay addresses ----

/** The local server's origin: from the chat overlay's address, else from the page's. */
export function serverOrigin(chatURL: string, pageURL: string): string {
  return originOf(chatURL, pageURL);
}

/**
 * The preview's address: the sample popup once, a counter that makes it
 * load again, and the window's preview volume for its sound.
 */
export function previewURL(pageURL: string, reload: number, volume: number): string {
  if (!pageURL) return '';
  return `${pageURL}${pageURL.includes('?') ? '&' : '?'}demo=1&r=${reload}&qelmVolume=${volume}`;
}

/** An icon's picture address: imported pictures live on the local server. */
export function iconPicture(icon: string, iconUrl: string, origin: string): string {
  if (!icon.startsWith('img:')) return '';
  if (iconUrl) return /^https?:/.test(iconUrl) ? iconUrl : origin + iconUrl;
  return origin + '/overlay/achievements/asset/' + icon.slice(4);
}

// ---- the site card ----

export type SiteState = 'hidden' | 'stopped' | 'shown';
export const siteState = (visible: boolean, running: boolean): SiteState =>
  !visible ? 'hidden' : running ? 'shown' : 'stopped';

export const SITE_SUMMARY: Record<SiteState, string> = {
  shown: 'показываются',
  stopped: 'скрыты, пока плагин выключен',
  hidden: 'скрыты',
};
export const SITE_HINT: Record<SiteState, string> = {
  hidden: 'Достижения скрыты: зрители увидят на сайте «Достижения скрыты». Прогресс сохраняется.',
  stopped: 'Сейчас достижения скрыты, потому что плагин выключен. Они появятся на сайте, когда вы его включите.',
  shown:
    'Зрители видят на сайте свои достижения, прогресс и редкость, а также ваши достижения стримера. Когда плагин выключен, они скрываются автоматически.',
};

/** A time as a local date and time, or the text itself when it is no time. */
export function localTime(text: string): string {
  const d = new Date(text);
  return text && !Number.isNaN(d.getTime()) ? d.toLocaleString('ru-RU') : text;
}

/** A time as a local date. */
export function localDate(text: string): string {
  const d = new Date(text);
  return text && !Number.isNaN(d.getTime()) ? d.toLocaleDateString('ru-RU') : text;
}

/** The save line's failure text. */
export const saveFailedText = (message: string) => 'Не удалось сохранить' + (message ? ': ' + message : '.');
