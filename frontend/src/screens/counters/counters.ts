// The counters screen's rules that need no page: how times are written and
// read, what a counter's and a rule's summary say, the examples of a chat
// command, new counters and rules, what a change of a rule's source or unit
// does to it, and how the history reads.
import { plural, type PluralForms } from '../../lib/plural';
import type { Counter, CountersConfig, DesignInfo, LogEntry, Rule, TimerView } from './ops';

// ---- times ----

const two = (n: number) => String(n).padStart(2, '0');

/** A time in whole seconds as the timer's format writes it (the program's own rules). */
export function formatSeconds(seconds: number, format: string): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (format === 'ms') return `${two(Math.floor(s / 60))}:${two(r)}`;
  if (format === 'words') {
    if (h > 0) return `${h} ч ${m} мин`;
    if (m === 0) return `${r} с`;
    return `${m} мин ${r} с`;
  }
  return `${two(h)}:${two(m)}:${two(r)}`;
}

/** An amount of time in words: "1 ч 2 мин 3 с", zero parts left out, seconds when nothing else is. */
export function timeWords(seconds: number): string {
  const s = Math.abs(Math.trunc(seconds));
  const parts: string[] = [];
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h) parts.push(`${h} ч`);
  if (m) parts.push(`${m} мин`);
  if (r || parts.length === 0) parts.push(`${r} с`);
  return parts.join(' ');
}

export const countsDown = (mode: string) => mode === 'countdown' || mode === 'subathon';

/** The milliseconds a timer shows at nowMs: a running one moves on from its view's `at`. */
export function shownMs(view: TimerView | null, nowMs: number): number {
  if (!view) return 0;
  if (!view.running) return Math.max(0, view.ms);
  const passed = Math.max(0, nowMs - view.at);
  return Math.max(0, countsDown(view.mode) ? view.ms - passed : view.ms + passed);
}

const UNIT_SECONDS: Record<string, number> = { ч: 3600, h: 3600, мин: 60, м: 60, m: 60, сек: 1, с: 1, s: 1 };

/**
 * The timer box's time reader: "10:00" is minutes and seconds, "1:30:00"
 * hours too, bare digits are minutes, else parts with a unit each
 * ("1ч 30м"). Whole seconds, or null when the entry cannot be read.
 */
export function readTime(entry: string): number | null {
  const t = entry.trim().toLowerCase().replaceAll(',', '.');
  if (!t) return null;
  const clock = /^(\d+)(?::(\d{1,2}))(?::(\d{1,2}))?$/.exec(t);
  if (clock) {
    const [a, b, c] = [clock[1], clock[2], clock[3]].map((x) => (x === undefined ? undefined : Number(x)));
    return c === undefined ? a! * 60 + b! : a! * 3600 + b! * 60 + c;
  }
  if (/^\d+$/.test(t)) return Number(t) * 60;
  const part = /(\d+)\s*(мин|сек|ч|м|с|h|m|s)\s*/y;
  let total = 0;
  let at = 0;
  while (at < t.length) {
    part.lastIndex = at;
    const m = part.exec(t);
    if (!m) return null;
    total += Number(m[1]) * UNIT_SECONDS[m[2]];
    at = part.lastIndex;
  }
  return Number.isSafeInteger(total) ? total : null;
}

export const MAX_START_SEC = 2_592_000;

/** One field of the start time: the nearest whole number when positive, else 0. */
export const wholeField = (v: number | string) => {
  const n = typeof v === 'number' ? v : Number(String(v).replace(',', '.'));
  return Number.isFinite(n) && n > 0 ? Math.round(n) : 0;
};

export function startSecFrom(hours: number | string, minutes: number | string, seconds: number | string): number {
  const s = wholeField(hours) * 3600 + wholeField(minutes) * 60 + wholeField(seconds);
  return Math.min(MAX_START_SEC, Math.max(0, s));
}

export function startParts(startSec: number): { h: number; m: number; s: number } {
  const t = Math.max(0, Math.floor(startSec));
  return { h: Math.floor(t / 3600), m: Math.floor((t % 3600) / 60), s: t % 60 };
}

// ---- number fields ----

const parsed = (text: string | number) => (typeof text === 'number' ? text : text.trim() === '' ? NaN : Number(text.replace(',', '.')));

/** The step: not a number becomes 1, else the nearest whole number, at least 1. */
export function stepFrom(text: string | number): number {
  const n = parsed(text);
  return Number.isFinite(n) ? Math.max(1, Math.round(n)) : 1;
}

/** A bound keeps its old value when emptied or not a number. */
export function boundFrom(text: string | number, old: number): number {
  const n = parsed(text);
  return Number.isFinite(n) ? Math.round(n) : old;
}

/** The pause between two replies: 0 to 3600, not a number is 0. */
export function cooldownFrom(text: string | number): number {
  const n = parsed(text);
  return Number.isFinite(n) ? Math.min(3600, Math.max(0, Math.round(n))) : 0;
}

/** A number of the look: the previous value when the entry is not a number, else within lo..hi. */
export function lookNumber(text: string | number, old: number, lo: number, hi: number): number {
  const n = parsed(text);
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, Math.round(n))) : old;
}

/** "Задать значение": a whole number, or null. */
export function wholeEntry(text: string): number | null {
  const t = text.trim();
  if (!/^[-+]?\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

const COLOR = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;
export const validColor = (text: string) => COLOR.test(text);

// ---- a counter ----

/** The command as typed: one leading "!" and surrounding white space gone, lower case. */
export function cleanCommand(text: string): string {
  let t = text.trim();
  if (t.startsWith('!')) t = t.slice(1);
  return t.trim().toLowerCase();
}

export const isTimer = (c: Pick<Counter, 'kind'>) => c.kind === 'timer';

/** The chat examples of the counter card, "!" included. */
export function commandExamples(c: Counter): string[] {
  if (!c.command) return [];
  const cmd = '!' + c.command;
  if (!isTimer(c)) return [cmd, cmd + '+', cmd + '-', cmd + ' +5', cmd + ' =10', cmd + ' сброс'];
  if (c.timer.mode === 'stream') return [cmd];
  return [cmd, cmd + ' старт', cmd + ' пауза', cmd + ' +5м', cmd + ' =10м', cmd + ' сброс'];
}

export function counterSummary(c: Counter): string {
  const parts = [isTimer(c) ? 'таймер' : 'число', c.command ? '!' + c.command : 'без команды'];
  if (!isTimer(c)) parts.push('шаг ' + c.step);
  return parts.join(' · ');
}

/** The second line of a list row. */
export function rowDetail(c: Counter, value: number | undefined): string {
  const what = isTimer(c) ? 'таймер' : String(value ?? 0);
  return c.command ? `${what} · !${c.command}` : what;
}

export const newCounterId = (nowMs: number) => 'c' + nowMs.toString(36);

/** A new counter: a number, yet its timer is ready as a ten-minute countdown. */
export function newCounter(cfg: CountersConfig, nowMs: number): Counter {
  let id = newCounterId(nowMs);
  // Two adds within one millisecond would share an id.
  for (let t = nowMs + 1; cfg.counters.some((c) => c.id === id); t++) id = newCounterId(t);
  const first = cfg.counters[0];
  const look = { ...(first ? first.look : {}), design: 'plate', label: '', icon: '', fontFile: '', background: '' };
  return {
    id,
    name: 'Новый счётчик',
    kind: 'number',
    command: '',
    step: 1,
    allowNegative: false,
    useMin: false,
    min: 0,
    useMax: false,
    max: 100,
    rules: [],
    timer: { mode: 'countdown', startSec: 600, format: 'hms', onZero: { sound: true, soundFile: '', chat: '', scene: '', text: '' }, followStream: false },
    look,
  };
}

/** The size of the preview: the page's listed size, else the design's (the look's own for "custom"), else 480 × 140. */
export function previewSize(
  c: Counter,
  pages: { id: string; width: number; height: number }[],
  designs: DesignInfo[],
): { width: number; height: number } {
  const page = pages.find((p) => p.id === 'counter-' + c.id);
  if (page && page.width > 0 && page.height > 0) return { width: page.width, height: page.height };
  if (c.look.design === 'custom' && (c.look.width ?? 0) > 0 && (c.look.height ?? 0) > 0)
    return { width: c.look.width!, height: c.look.height! };
  const d = designs.find((x) => x.id === c.look.design);
  if (d && d.id !== 'custom' && d.width > 0 && d.height > 0) return { width: d.width, height: d.height };
  return { width: 480, height: 140 };
}

export const designLabel = (d: DesignInfo) => (d.id === 'custom' ? d.name : `${d.name} · ${d.width}×${d.height}`);

/** The parts of the look whose change changes the page's size. */
export const sizeKey = (c: Counter | undefined) => (c ? [c.look.design, c.look.width, c.look.height].join('|') : '');

// ---- rules ----

export interface SourceInfo {
  id: string;
  label: string;
  per: string;
  n: number;
  amount: string;
  unit: string;
  keyword: boolean;
}

export const SOURCES: readonly SourceInfo[] = [
  { id: 'donation', label: 'Донат', per: '₽ доната', n: 100, amount: 'Сумма доната, ₽', unit: '₽', keyword: true },
  { id: 'subscribe', label: 'Подписка', per: 'подписок', n: 1, amount: '', unit: '', keyword: false },
  { id: 'resub', label: 'Продление подписки', per: 'продлений', n: 1, amount: '', unit: '', keyword: true },
  { id: 'subgift', label: 'Подарочные подписки', per: 'подаренных подписок', n: 1, amount: 'Сколько подписок подарили', unit: 'шт.', keyword: false },
  { id: 'cheer', label: 'Биты', per: 'битов', n: 100, amount: 'Количество битов', unit: 'битов', keyword: true },
  { id: 'redemption', label: 'Награда за баллы', per: 'активаций награды', n: 1, amount: 'Стоимость награды, баллов', unit: 'баллов', keyword: false },
  { id: 'raid', label: 'Рейд', per: 'зрителей рейда', n: 10, amount: 'Зрителей в рейде', unit: 'зрителей', keyword: false },
  { id: 'follow', label: 'Фоллоу', per: 'фоллоу', n: 1, amount: '', unit: '', keyword: false },
];

export const sourceInfo = (id: string): SourceInfo => SOURCES.find((s) => s.id === id) ?? SOURCES[0];

export const MAX_RULES = 20;
const RULE_FORMS: PluralForms = ['привязка', 'привязки', 'привязок'];

export const rulesSummary = (n: number) => (n === 0 ? 'нет' : `${n} ${plural(n, RULE_FORMS)}`);

const B36 = '0123456789abcdefghijklmnopqrstuvwxyz';

/** A new rule id: "r", the time in base 36 and four random base-36 characters, drawn again while it clashes. */
export function newRuleId(nowMs: number, taken: string[], random: () => number = Math.random): string {
  for (;;) {
    let id = 'r' + nowMs.toString(36);
    for (let i = 0; i < 4; i++) id += B36[Math.floor(random() * 36) % 36];
    if (!taken.includes(id)) return id;
  }
}

export function newRule(id: string, timer: boolean): Rule {
  return {
    id,
    enabled: true,
    source: 'donation',
    mode: 'each',
    per: 100,
    delta: timer ? 60 : 1,
    minAmount: 0,
    maxAmount: 0,
    keyword: '',
    reward: '',
    tests: false,
  };
}

/** A new source: its N, no range, and only the fields the source has. */
export function withSource(r: Rule, source: string): Rule {
  const s = sourceInfo(source);
  return {
    ...r,
    source: s.id,
    per: s.n,
    minAmount: 0,
    maxAmount: 0,
    keyword: s.keyword ? r.keyword : '',
    reward: s.id === 'redemption' ? r.reward : '',
    tests: s.id === 'donation' ? r.tests : false,
  };
}

export function withMode(r: Rule, mode: 'each' | 'per'): Rule {
  return { ...r, mode, per: r.per > 0 ? r.per : sourceInfo(r.source).n };
}

/** N of "per": a positive entry to two decimals; anything else is ignored (null). */
export function perFrom(text: string | number): number | null {
  const n = parsed(text);
  return Number.isFinite(n) && n > 0 ? Math.round(n * 100) / 100 : null;
}

/** An end of a range: empty or 0 is no bound, a comma is a decimal point; null when unreadable. */
export function amountFrom(text: string | number): number | null {
  if (typeof text === 'string' && text.trim() === '') return 0;
  const n = parsed(text);
  return Number.isFinite(n) ? Math.max(0, n) : null;
}

/** How much a rule changes by, entered as a whole number of units. */
export function amountEntry(text: string | number): number | null {
  const n = parsed(text);
  return Number.isFinite(n) ? Math.max(0, Math.round(n)) : null;
}

export const rangeReversed = (r: Rule) => r.minAmount > 0 && r.maxAmount > 0 && r.minAmount > r.maxAmount;

export type TimeUnit = 1 | 60 | 3600;
export const UNITS: readonly { value: TimeUnit; label: string }[] = [
  { value: 1, label: 'секунд' },
  { value: 60, label: 'минут' },
  { value: 3600, label: 'часов' },
];

/** The unit a timer rule's delta reads best in: hours or minutes when they divide it, else seconds. */
export function unitOf(delta: number): TimeUnit {
  if (delta % 3600 === 0) return 3600;
  if (delta % 60 === 0) return 60;
  return 1;
}

/** Another unit keeps the amount: the delta in the old unit, rounded, times the new one. */
export function inUnit(delta: number, from: TimeUnit, to: TimeUnit): number {
  const amount = Math.round(Math.abs(delta) / from);
  return Math.sign(delta || 1) * amount * to;
}

/** A number without a decimal part when whole, else with at most two decimals. */
export function formatAmount(n: number): string {
  return String(Math.round(n * 100) / 100);
}

export const keywordWords = (k: string) =>
  k
    .split(',')
    .map((w) => w.trim())
    .filter(Boolean);

export function ruleSummary(r: Rule, timer: boolean): string {
  const s = sourceInfo(r.source);
  let parts = '';
  if (s.amount) {
    const lo = r.minAmount > 0 ? formatAmount(r.minAmount) : '';
    const hi = r.maxAmount > 0 ? formatAmount(r.maxAmount) : '';
    if (lo && hi) parts += ` от ${lo} до ${hi} ${s.unit}`;
    else if (lo) parts += ` от ${lo} ${s.unit}`;
    else if (hi) parts += ` до ${hi} ${s.unit}`;
  }
  if (s.keyword) {
    const words = keywordWords(r.keyword);
    if (words.length === 1) parts += ` со словом «${words[0]}»`;
    else if (words.length > 1) parts += ' со словами ' + words.map((w) => `«${w}»`).join(', ');
  }
  if (s.id === 'redemption' && r.reward) parts += ` «${r.reward}»`;
  const change =
    r.delta === 0 ? 'ничего не меняет' : (r.delta > 0 ? '+' : '−') + (timer ? timeWords(r.delta) : String(Math.abs(r.delta)));
  if (r.mode !== 'per') return `${s.label}${parts} → ${change}`;
  const per = r.per > 0 ? formatAmount(r.per) : 'N';
  const detail = parts ? ` (${s.label.toLowerCase()}${parts})` : '';
  return `За каждые ${per} ${s.per}${detail} → ${change}`;
}

/** The reward the picker shows for the stored text: the one titled so (any case), if any. */
export function rewardFor<R extends { title: string }>(list: R[], text: string): R | null {
  const t = text.trim().toLowerCase();
  return t ? (list.find((r) => r.title.trim().toLowerCase() === t) ?? null) : null;
}

// ---- the history ----

export const LOG_FIRST = 30;
export const LOG_MORE = 60;
export const LOG_MAX = 300;

export const nextLimit = (asked: number) => Math.min(LOG_MAX, asked + LOG_MORE);
/** "Показать ещё": the last load filled what was asked, and less than the most was asked. */
export const canShowMore = (got: number, asked: number) => got >= asked && asked < LOG_MAX;

/** A new entry on top, the list kept to what was asked (at least 30). */
export function withEntry(list: LogEntry[], e: LogEntry, asked: number): LogEntry[] {
  return [e, ...list].slice(0, Math.max(LOG_FIRST, asked));
}

const MONTHS = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];

/** When: the time of day for today, else the day, the short month, a comma and the time. */
export function logTime(at: string, now: Date): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  const time = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? time : `${d.getDate()} ${MONTHS[d.getMonth()]}, ${time}`;
}

export function logChange(e: LogEntry, timer: boolean): string {
  if (!e.delta) return '·';
  return (e.delta > 0 ? '+' : '−') + (timer ? timeWords(e.delta) : String(Math.abs(e.delta)));
}

export function logValue(e: LogEntry, c: Counter): string {
  return '→ ' + (isTimer(c) ? formatSeconds(e.value, c.timer.format) : String(e.value));
}

export function logReason(e: LogEntry): string {
  const reason = e.reason || (e.by ? 'команда в чате' : 'вручную');
  return e.by ? `${e.by} · ${reason}` : reason;
}

/** A log entry as the program sends it, with its fields read safely. */
export function readLogEntry(v: unknown): LogEntry | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  const str = (x: unknown) => (typeof x === 'string' ? x : '');
  if (!str(o.id)) return null;
  return { at: str(o.at), id: str(o.id), name: str(o.name), delta: num(o.delta), value: num(o.value), by: str(o.by), reason: str(o.reason) };
}

/** A timer view from an event or an answer, or null when it is not one. */
export function readView(v: unknown): TimerView | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.ms !== 'number' || typeof o.at !== 'number') return null;
  return {
    mode: typeof o.mode === 'string' ? o.mode : '',
    running: o.running === true,
    ms: o.ms,
    at: o.at,
    format: typeof o.format === 'string' ? o.format : '',
    zero: typeof o.zero === 'string' ? o.zero : undefined,
  };
}
