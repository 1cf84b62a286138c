// The Dade page's pure rules: its label tables, how sums, times and counts
// are written, how number fields read what was typed, and how typed words
// become commands and lists.
import { plural } from '../../lib/plural';
import type { DadeGalleryStream } from './ops';

export const PROVIDER_LABELS: Record<string, string> = {
  openrouter: 'OpenRouter',
  openai: 'OpenAI',
  anthropic: 'Anthropic (Claude)',
  gemini: 'Google Gemini',
  custom: 'Свой сервер (совместимый с OpenAI)',
  sd: 'Stable Diffusion на этом компьютере',
};

export const FEATURE_LABELS: Record<string, string> = {
  draw: 'Картинка',
  ask: 'Вопрос',
  fact: 'Проверка факта',
  summary: 'Пересказ чата',
  comment: 'Комментарий к донату',
  translate: 'Перевод',
  helper: 'Помощник',
};

export const SOURCE_LABELS: Record<string, string> = {
  chat: 'чат',
  reward: 'награда',
  donation: 'донат',
  panel: 'панель',
  schedule: 'Расписание',
};

export type Tone = 'info' | 'wait' | 'good' | 'neutral' | 'bad';

export const STATUS_LABELS: Record<string, { label: string; tone: Tone }> = {
  generating: { label: 'Генерируется', tone: 'info' },
  pending: { label: 'Ждёт одобрения', tone: 'wait' },
  shown: { label: 'Показано', tone: 'good' },
  done: { label: 'Готово', tone: 'good' },
  rejected: { label: 'Отклонено', tone: 'neutral' },
  failed: { label: 'Ошибка', tone: 'bad' },
  denied: { label: 'Не принято', tone: 'bad' },
};

/** A key's text from a table; a key without one is shown as it is. */
export function label(table: Record<string, string>, key: string): string {
  return table[key] ?? key;
}

export function statusLabel(status: string): { label: string; tone: Tone } {
  return STATUS_LABELS[status] ?? { label: status, tone: 'neutral' };
}

/** A sum in roubles: two decimals when it has a fraction, none otherwise. */
export function money(n: number): string {
  const v = Number.isFinite(n) ? n : 0;
  const frac = Math.round(v * 100) % 100 !== 0;
  const digits = frac ? 2 : 0;
  return new Intl.NumberFormat('ru-RU', { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v) + ' ₽';
}

const two = (n: number) => String(n).padStart(2, '0');

/** A request's time: day.month, hours:minutes; an unreadable time stays empty. */
export function requestTime(iso: string): string {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) return '';
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Hours:minutes of a time. */
export function clock(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export interface NumberRule {
  min: number;
  max: number;
  fallback: number;
  round?: boolean;
}

/** What a number field stores for the text typed: a comma is the decimal
 * point, a blank or unreadable entry takes the fallback, the rest is
 * clamped to the range. */
export function readNumber(text: string | number, rule: NumberRule): number {
  const s = String(text).trim().replace(',', '.');
  let n = s === '' ? NaN : Number(s);
  if (!Number.isFinite(n)) return rule.fallback;
  if (rule.round) n = Math.round(n);
  return Math.min(rule.max, Math.max(rule.min, n));
}

export const pictureWord = (n: number) => plural(n, ['картинка', 'картинки', 'картинок']);

export function referencesSummary(n: number): string {
  if (n <= 0) return 'нет';
  return `${n} ${plural(n, ['референс', 'референса', 'референсов'])}`;
}

export interface Meter {
  /** No budget: no meter, "без лимита". */
  limited: boolean;
  percent: number;
  hot: boolean;
  left: number;
}

export function meter(spent: number, budget: number): Meter {
  if (!(budget > 0)) return { limited: false, percent: 0, hot: false, left: 0 };
  const percent = Math.min(100, Math.round((spent / budget) * 100));
  return { limited: true, percent, hot: percent >= 90, left: Math.max(0, budget - spent) };
}

/** A command word as typed: no "!", no white space, lower case. */
export function normalizeCommand(text: string): string {
  return text.replace(/[\s!]/gu, '').toLowerCase();
}

/** Comma-separated words: trimmed, lowered, blanks dropped. */
export function splitWords(text: string): string[] {
  return text
    .split(',')
    .map((w) => w.trim().toLowerCase())
    .filter((w) => w !== '');
}

/** The list with the typed words appended, none twice, the old order kept. */
export function addWords(list: readonly string[], text: string): string[] {
  const out = [...list];
  for (const w of splitWords(text)) if (!out.includes(w)) out.push(w);
  return out;
}

export interface FeatureLike {
  enabled: boolean;
  command: string;
  rewardEnabled: boolean;
  donationEnabled: boolean;
  donationMin: number;
  noApproval: boolean;
}

export function featureSummary(feature: string, f: FeatureLike): string {
  if (!f.enabled) return 'выключено';
  const parts = ['!' + f.command];
  if (f.rewardEnabled) parts.push('за награду');
  if (f.donationEnabled && feature !== 'fact') parts.push(`за донат от ${f.donationMin} ₽`);
  if (f.noApproval) parts.push('без одобрения');
  return parts.join(' · ');
}

export const KEY_PROVIDERS = ['openrouter', 'openai', 'anthropic', 'gemini', 'custom'] as const;

export function keysSummary(hasKey: Record<string, boolean>): string {
  const n = KEY_PROVIDERS.filter((p) => hasKey[p]).length;
  return `сохранено ${n} из ${KEY_PROVIDERS.length}`;
}

const MONTHS = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря'];

export function longDate(d: Date): string {
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

/** A group of the pictures tab: a day outside streams or one stream, with its end. */
export function groupLabel(g: Pick<DadeGalleryStream, 'key' | 'startedAt' | 'endedAt' | 'live'>): string {
  const start = new Date(g.startedAt);
  if (g.key.startsWith('d')) return 'Вне стрима · ' + longDate(start);
  let s = `Стрим ${longDate(start)}, ${clock(start)}`;
  const end = new Date(g.endedAt);
  if (g.live) s += ' – идёт сейчас';
  else if (!Number.isNaN(end.getTime()) && end.getUTCFullYear() >= 2000) s += ' – ' + clock(end);
  return s;
}

/** The id of a new reference: "r" and the time in milliseconds in base 36. */
export function newReferenceId(nowMs: number): string {
  return 'r' + nowMs.toString(36);
}

/** A colour the card can take: "#" and 3, 4, 6 or 8 hexadecimal digits. */
export function isColor(text: string): boolean {
  return /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(text);
}
