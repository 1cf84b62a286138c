// The credits page's records and rules: the settings as credits.json holds
// them, the catalogue's kinds with their descriptions, the cleaning of typed
// fields, the summaries of the setting groups, the new section's id, the
// background's kind, and how a stream and the list of names read.
import { plural } from '../../lib/plural';

export interface CreditsSection {
  id: string;
  kind: string;
  enabled: boolean;
  title: string;
  min: number;
  limit: number;
  showCount: boolean;
  lines: string[];
}

export interface CreditsLook {
  style: 'scroll' | 'pages' | string;
  textColor: string;
  titleColor: string;
  accentColor: string;
  fontFamily: string;
  fontSize: number;
  background: string;
  backgroundKind: 'image' | 'video' | string;
  dim: number;
  music: string;
  volume: number;
  durationSec: number;
  speed: number;
  pageSec: number;
  columns: number;
  startTitle: string;
  endTitle: string;
  endText: string;
  loop: boolean;
}

export interface CreditsTrigger {
  onVisible: boolean;
  command: string;
  role: 'broadcaster' | 'mod' | 'vip' | 'everyone' | string;
  scene: string;
}

export interface CreditsConfig {
  sections: CreditsSection[];
  look: CreditsLook;
  trigger: CreditsTrigger;
  excluded: string[];
}

export interface SectionKind {
  kind: string;
  title: string;
  minLabel: string;
}

export interface CreditItem {
  name: string;
  note?: string;
  key: string;
  hidden?: boolean;
}

export interface CreditBlock {
  id: string;
  kind: string;
  title: string;
  items: CreditItem[];
  more: number;
}

export interface Credits {
  streamId: number;
  streamDate: string;
  live: boolean;
  startTitle: string;
  endTitle: string;
  endText: string;
  sections: CreditBlock[] | null;
}

/** An imported file: its stored name and whether it is a video. */
export interface CreditsAsset {
  file: string;
  video: boolean;
}

export const MAX_SECTIONS = 30;
export const ASSET_PATH = '/overlay/credits/asset/';

/** Absent lists made empty, so that the page can edit them in place. */
export function withLists(v: unknown): CreditsConfig {
  const c = (v && typeof v === 'object' ? v : {}) as CreditsConfig;
  c.look = c.look && typeof c.look === 'object' ? c.look : ({} as CreditsLook);
  c.trigger = c.trigger && typeof c.trigger === 'object' ? c.trigger : ({} as CreditsTrigger);
  c.sections = Array.isArray(c.sections) ? c.sections : [];
  c.excluded = Array.isArray(c.excluded) ? c.excluded : [];
  for (const s of c.sections) s.lines = Array.isArray(s.lines) ? s.lines : [];
  return c;
}

/** What each kind says about itself on its card, and the label of its count switch. */
export const KIND_INFO: Record<string, { description: string; countLabel: string }> = {
  donors: { description: 'Все, кто задонатил за стрим, от большей суммы к меньшей.', countLabel: 'Показывать сумму доната' },
  subs: { description: 'Новые подписки и продления за стрим.', countLabel: 'Показывать, сколько месяцев подписки' },
  gifts: { description: 'Кто дарил подписки другим зрителям.', countLabel: 'Показывать число подарков' },
  raids: { description: 'Каналы, которые зарейдили вас на этом стриме.', countLabel: 'Показывать число зрителей рейда' },
  bits: { description: 'Кто отправил биты.', countLabel: 'Показывать число битов' },
  follows: { description: 'Все, кто зафолловил канал за стрим.', countLabel: '' },
  'gacha-spins': { description: 'Кто больше всех крутил гачу.', countLabel: 'Показывать число круток' },
  'gacha-new': { description: 'Кто собрал больше всех новых карточек.', countLabel: 'Показывать число новых карточек' },
  'gacha-rare': { description: 'Самые редкие выпавшие карточки и кому они достались.', countLabel: '' },
  chatters: { description: 'Кто написал больше всех сообщений.', countLabel: 'Показывать число сообщений' },
  'first-chatter': { description: 'Зритель, который написал в чат первым.', countLabel: '' },
  mods: { description: 'Модераторы, которые были в чате на этом стриме.', countLabel: '' },
  achievements: { description: '', countLabel: '' },
  custom: { description: 'Свой список: друзья, помощники, гости — что угодно.', countLabel: '' },
};

export const countLabel = (kind: string) => KIND_INFO[kind]?.countLabel ?? '';
/** Kinds that name one viewer or a list of the streamer's own have no limit. */
export const hasLimit = (kind: string) => kind !== 'first-chatter' && kind !== 'custom';

export const ROLES = [
  { id: 'broadcaster', label: 'Только стример' },
  { id: 'mod', label: 'Модераторы и стример' },
  { id: 'vip', label: 'VIP, модераторы и стример' },
  { id: 'everyone', label: 'Все зрители' },
] as const;

/** The chat command as typed, made into the word the chat matches. */
export function cleanCommand(raw: string): string {
  return raw
    .replace(/^!+/, '')
    .replace(/[\s+\-=!]/gu, '')
    .toLowerCase()
    .slice(0, 30);
}

export function commandHint(command: string): string {
  return command
    ? `Напишите в чат !${command}, чтобы запустить титры. Команда работает, пока плагин включён.`
    : 'Без команды титры запускаются только из QELM и из OBS.';
}

export const triggerSummary = (t: CreditsTrigger) => (t.onVisible ? 'сами, когда источник появляется в эфире' : 'вручную');

export function kindTitle(kinds: SectionKind[], kind: string): string {
  return kinds.find((k) => k.kind === kind)?.title ?? '';
}

/** The title a section shows: its own, else its kind's. */
export function sectionName(s: CreditsSection, kinds: SectionKind[]): string {
  return s.title || kindTitle(kinds, s.kind);
}

export function sectionHeading(s: CreditsSection, kinds: SectionKind[]): string {
  return sectionName(s, kinds) || 'Без названия';
}

export function sectionSummary(s: CreditsSection, kinds: SectionKind[]): string {
  const kt = kindTitle(kinds, s.kind);
  const parts: string[] = [];
  if (s.title && s.title !== kt && kt) parts.push(kt);
  if (!s.enabled) parts.push('скрыт');
  return parts.join(' · ');
}

/** The hint under a section's limit, with the threshold's note when one is set. */
export function limitHint(s: CreditsSection, kind: SectionKind | undefined): string {
  let text = s.limit > 0 ? 'Остальные попадут в строку «и ещё N».' : 'Сейчас показываются все.';
  if (kind?.minLabel && s.min > 0) text += ' Меньше порога — не попадут в титры.';
  return text;
}

/** The first free id of a new section of this kind: kind, kind-2, kind-3, … */
export function nextSectionId(kind: string, sections: { id: string }[]): string {
  const taken = new Set(sections.map((s) => s.id));
  if (!taken.has(kind)) return kind;
  for (let n = 2; ; n++) if (!taken.has(`${kind}-${n}`)) return `${kind}-${n}`;
}

export function newSection(kind: string, kinds: SectionKind[], sections: { id: string }[]): CreditsSection {
  return {
    id: nextSectionId(kind, sections),
    kind,
    enabled: true,
    title: kindTitle(kinds, kind),
    min: 0,
    limit: 0,
    showCount: countLabel(kind) !== '',
    lines: [],
  };
}

// ---- number fields ----

const num = (text: string | number) => (typeof text === 'number' ? text : text.trim() === '' ? NaN : Number(text));
const clampTo = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** "Сколько имён показать": rounded into 0..500, a non-number 0. */
export function readLimit(text: string | number): number {
  const v = num(text);
  return Number.isFinite(v) ? clampTo(Math.round(v), 0, 500) : 0;
}

/** A threshold: any fraction from 0 up, a non-number 0. */
export function readMin(text: string | number): number {
  const v = num(text);
  return Number.isFinite(v) && v > 0 ? v : 0;
}

/** A slider or field whose non-number takes a fixed value. */
export function readOr(text: string | number, fallback: number): number {
  const v = num(text);
  return Number.isFinite(v) ? v : fallback;
}

/** A typed number rounded into its range; a non-number keeps what was there. */
export function readKept(text: string | number, old: number, lo: number, hi: number): number {
  const v = num(text);
  return Number.isFinite(v) ? clampTo(Math.round(v), lo, hi) : old;
}

/** "#" and 3, 4, 6 or 8 hexadecimal digits. */
export const validColour = (c: string) => /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(c);

// ---- the look's groups ----

export const styleSummary = (l: CreditsLook) => (l.style === 'pages' ? 'сменяются страницами' : 'плывут снизу вверх');
export const titlesSummary = (l: CreditsLook) => [l.startTitle, l.endTitle].filter((t) => t).join(' → ');
export const textSummary = (l: CreditsLook) => `${l.fontFamily || 'Segoe UI'}, ${l.fontSize} px`;

/** A value that starts with http:// or https://, white space at both ends aside. */
export const isLink = (v: string) => /^https?:\/\//i.test(v.trim());

/** A link whose path ends in .mp4 or .webm (before any "?" or "#") is a video. */
export function linkIsVideo(link: string): boolean {
  const path = link.trim().replace(/[?#].*$/s, '').toLowerCase();
  return path.endsWith('.mp4') || path.endsWith('.webm');
}

/** The kind of a new background: a link by its path, an imported file by what the import said. */
export function backgroundKind(value: string, importedVideo = false): 'image' | 'video' {
  if (!value.trim()) return 'image';
  if (isLink(value)) return linkIsVideo(value) ? 'video' : 'image';
  return importedVideo ? 'video' : 'image';
}

export function backgroundSummary(l: CreditsLook): string {
  if (!l.background) return 'без фона';
  return (l.backgroundKind === 'video' ? 'видео' : 'картинка') + (isLink(l.background) ? ' по ссылке' : '');
}

export function musicSummary(l: CreditsLook): string {
  if (!l.music) return 'без музыки';
  return `${isLink(l.music) ? 'по ссылке' : 'своя'}, ${l.volume}%`;
}

/** Where the field previews a value: a link at itself, a stored file on the local server. */
export function assetAddress(value: string, origin: string): string {
  if (!value) return '';
  return isLink(value) ? value.trim() : origin + ASSET_PATH + encodeURIComponent(value);
}

// ---- the review tab ----

export interface StreamRow {
  id: number;
  startedAt: string;
  endedAt: string;
  title: string;
}

const two = (n: number) => String(n).padStart(2, '0');

/** The stream as the select names it: its local start, "идёт сейчас" without a valid end, its title. */
export function streamLabel(s: StreamRow): string {
  const parts: string[] = [];
  const start = new Date(s.startedAt);
  if (!Number.isNaN(start.getTime()) && start.getFullYear() >= 2000)
    parts.push(
      `${two(start.getDate())}.${two(start.getMonth() + 1)}.${start.getFullYear()} ${two(start.getHours())}:${two(start.getMinutes())}`,
    );
  const end = new Date(s.endedAt || '');
  if (Number.isNaN(end.getTime()) || end.getUTCFullYear() < 2000) parts.push('идёт сейчас');
  let title = (s.title || '').trim();
  if ([...title].length > 50) title = [...title].slice(0, 50).join('') + '…';
  if (title) parts.push(title);
  return parts.join(' · ');
}

/** Names that will be shown in a block: the ones not hidden and what did not fit its limit. */
export const shownCount = (b: CreditBlock) => b.items.filter((i) => !i.hidden).length + b.more;

/** The line above the list: the stream's date and how many names the credits hold. */
export function reviewLine(c: Credits): string {
  const blocks = c.sections ?? [];
  const shown = blocks.reduce((n, b) => n + shownCount(b), 0);
  const hidden = blocks.reduce((n, b) => n + b.items.filter((i) => i.hidden).length, 0);
  let line = c.streamDate ? `Стрим ${c.streamDate}${c.live ? ' (идёт сейчас)' : ''}. ` : '';
  line += `В титрах: ${shown}`;
  if (hidden > 0) line += `, скрыто: ${hidden}`;
  return line + '.';
}

/** The page's own copy of the excluded keys after a name was switched. */
export function withExcluded(excluded: string[], key: string, on: boolean): string[] {
  const rest = excluded.filter((k) => k !== key);
  return on ? [...rest, key] : rest;
}

export const peopleWord = (n: number) => plural(n, ['человек', 'человека', 'человек']);
export const sectionsWord = (n: number) => plural(n, ['раздел', 'раздела', 'разделов']);
