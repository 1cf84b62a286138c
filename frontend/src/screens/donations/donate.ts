// The rules of the Donations screen that do not need the page: rouble
// amounts, group summaries, the amount tiers (adding, warnings, which tier a
// test donation reaches), the Twitch event heads and the goal's numbers.
import { displayName, isLink } from '../../lib/media.svelte';

export { isLink };


export type Look = {
  title?: string;
  imageUrl?: string;
  sound?: boolean;
  soundUrl?: string;
  volume?: number;
  durationSec?: number;
  animation?: string;
  accentColor?: string;
  textColor?: string;
  fontSize?: number;
};
export type Tier = Look & { id: string; enabled: boolean; minAmount: number };
export type Voice = {
  enabled: boolean;
  engine: string;
  volume: number;
  minAmount: number;
  readName: boolean;
  donatePayWidgetUrl: string;
  donationAlertsWidgetUrl: string;
  speed: number;
  piperVoice: string;
  voskVoice: string;
  yandexKey: string;
  yandexVoice: string;
};
export type Alerts = {
  minAmount: number;
  durationSec: number;
  title: string;
  showMessage: boolean;
  imageUrl: string;
  sound: boolean;
  soundUrl: string;
  volume: number;
  layout: string;
  animation: string;
  accentColor: string;
  textColor: string;
  fontSize: number;
  fontFamily: string;
  voice: Voice;
  tiers: Tier[] | null;
};
export type Goal = {
  design: string;
  source: string;
  title: string;
  target: number;
  collected: number;
  currency: string;
  widgetUrl: string;
  looks?: Record<string, unknown>;
};
export type EventAlert = { enabled: boolean; title: string; min: number; imageUrl: string; soundUrl: string };
export type DonateConfig = { alerts: Alerts; goal: Goal; events: Record<string, EventAlert> };

export const MAX_TIERS = 10;
const NBSP = '\u00a0';

/** Digits grouped with no-break spaces, two decimals only when there are kopecks. */
export function numberText(v: number): string {
  const n = Number.isFinite(v) ? v : 0;
  const whole = Math.round(n * 100) % 100 === 0;
  const s = whole ? Math.round(n).toString() : n.toFixed(2);
  const [int, frac] = s.split('.');
  const neg = int.startsWith('-');
  const digits = neg ? int.slice(1) : int;
  const grouped = digits.replace(/\B(?=(\d{3})+(?!\d))/g, NBSP);
  return (neg ? '-' : '') + grouped + (frac ? ',' + frac : '');
}

export const rub = (v: number): string => numberText(v) + NBSP + '₽';

export const LAYOUTS = [
  { id: 'top', label: 'Сверху', word: 'сверху' },
  { id: 'center', label: 'По центру', word: 'по центру' },
  { id: 'bottom', label: 'Снизу', word: 'снизу' },
];
export const ANIMATIONS = [
  { id: 'pop', label: 'Всплытие' },
  { id: 'slide', label: 'Выезд сверху' },
  { id: 'fade', label: 'Проявление' },
];
export const ENGINES = [
  { id: 'service', label: 'Голос донат-сервиса', word: 'голос сервиса' },
  { id: 'piper', label: 'Piper: бесплатно, без интернета', word: 'Piper' },
  { id: 'vosk', label: 'Vosk TTS: бесплатно, без интернета, 5 голосов', word: 'Vosk TTS' },
  { id: 'yandex', label: 'Yandex SpeechKit: по своему ключу', word: 'Yandex' },
];
export const TITLE_CHIPS = [
  { text: '{user}', tip: 'ник донатера' },
  { text: '{amount}', tip: 'сумма со знаком валюты: «500 ₽»' },
  { text: '{sum}', tip: 'только число: «500»' },
  { text: '{currency}', tip: 'знак валюты: «₽», «$», «€»' },
  { text: '{message}', tip: 'сообщение доната' },
];


/** Which choice of the media picker an alert's address is: empty is the default, a path a stored file, the rest a link. */
export function mediaSource(address: string): 'default' | 'file' | 'url' {
  const a = address.trim();
  if (!a) return 'default';
  return a.startsWith('/') && !a.startsWith('//') ? 'file' : 'url';
}

// The name of an alert's file as the picker shows it, "" when the stored
// name carries none.
function mediaName(address: string): string {
  const n = displayName(address);
  return n === 'Файл в QELM' ? '' : n;
}

/** What an event's picture falls back to: the donation alert's picture. */
export function eventImageNote(a: Pick<Alerts, 'imageUrl'>): string {
  if (!a.imageUrl.trim()) return 'у донатов без картинки';
  return mediaName(a.imageUrl) || 'картинка донатов';
}

/** What an event's sound falls back to: the donation alert's sound. */
export function eventSoundNote(a: Pick<Alerts, 'sound' | 'soundUrl'>): string {
  if (!a.sound) return 'у донатов звук выключен';
  if (!a.soundUrl.trim()) return 'встроенный сигнал';
  return mediaName(a.soundUrl) || 'звук донатов';
}

export function pictureWord(url: string): string {
  if (!url.trim()) return 'без картинки';
  return isLink(url) ? 'картинка по ссылке' : 'своя картинка';
}

export function soundWords(a: Pick<Alerts, 'sound' | 'soundUrl' | 'volume'>): string {
  if (!a.sound) return 'без звука';
  const w = !a.soundUrl.trim() ? 'встроенный сигнал' : isLink(a.soundUrl) ? 'звук по ссылке' : 'свой звук';
  return `${w}, ${a.volume}%`;
}

export function tierCountWord(n: number): string {
  if (n === 0) return 'нет';
  const m10 = n % 10;
  const m100 = n % 100;
  const word = m10 === 1 && m100 !== 11 ? 'уровень' : m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14) ? 'уровня' : 'уровней';
  return `${n} ${word}`;
}

export function groupSummaries(a: Alerts): Record<string, string> {
  const layout = LAYOUTS.find((l) => l.id === a.layout)?.word ?? a.layout;
  const engine = ENGINES.find((e) => e.id === a.voice.engine)?.word ?? a.voice.engine;
  const tiers = (a.tiers ?? []).filter((t) => t.enabled).length;
  return {
    text: `«${a.title}» · ${a.fontFamily || 'Segoe UI'}, ${a.fontSize} px`,
    show: `${a.minAmount > 0 ? 'от ' + rub(a.minAmount) : 'все донаты'} · ${a.durationSec} с · ${layout}`,
    media: `${pictureWord(a.imageUrl)} · ${soundWords(a)}`,
    tiers: tierCountWord(tiers),
    voice: a.voice.enabled ? engine + (a.voice.minAmount > 0 ? ', от ' + rub(a.voice.minAmount) : '') : 'выключена',
  };
}

/** The parts a tier can change, each with the keys it owns. */
export const TIER_PARTS = [
  { id: 'title', name: 'Заголовок', keys: ['title'] },
  { id: 'image', name: 'Картинка', keys: ['imageUrl'] },
  { id: 'sound', name: 'Звук', keys: ['sound', 'soundUrl', 'volume'] },
  { id: 'size', name: 'Размер текста', keys: ['fontSize'] },
  { id: 'colors', name: 'Цвета', keys: ['accentColor', 'textColor'] },
  { id: 'duration', name: 'Длительность', keys: ['durationSec'] },
  { id: 'animation', name: 'Появление', keys: ['animation'] },
] as const;
export type TierPart = (typeof TIER_PARTS)[number];

export const hasPart = (t: Tier, p: TierPart) => p.keys.some((k) => (t as any)[k] !== undefined && (t as any)[k] !== null);

export function removePart(t: Tier, p: TierPart): void {
  for (const k of p.keys) delete (t as any)[k];
}

/** Adds a part with its starting values taken from the general settings. */
export function addPart(t: Tier, p: TierPart, a: Alerts): void {
  switch (p.id) {
    case 'title':
      t.title = a.title;
      break;
    case 'image':
      t.imageUrl = a.imageUrl;
      break;
    case 'sound':
      t.sound = true;
      t.soundUrl = a.soundUrl;
      t.volume = a.volume;
      break;
    case 'size':
      t.fontSize = Math.min(96, a.fontSize + 8);
      break;
    case 'colors':
      t.accentColor = a.accentColor;
      t.textColor = a.textColor;
      break;
    case 'duration':
      t.durationSec = Math.min(60, a.durationSec + 4);
      break;
    case 'animation':
      t.animation = a.animation;
      break;
  }
}

export function tierSummary(t: Tier, a: Alerts): string {
  const parts: string[] = [];
  for (const p of TIER_PARTS) {
    if (!hasPart(t, p)) continue;
    if (p.id === 'size') parts.push(`текст ${t.fontSize} px`);
    else if (p.id === 'duration') parts.push(`${t.durationSec} с`);
    else if (p.id === 'image' && !(t.imageUrl ?? '').trim()) parts.push(a.imageUrl.trim() ? 'без картинки' : 'картинка');
    else if (p.id === 'sound' && t.sound === false) parts.push('без звука');
    else parts.push(p.name.toLowerCase());
  }
  return parts.length ? parts.join(', ') : 'как обычное оповещение';
}

/** The tier "Добавить уровень" makes. */
export function newTier(a: Alerts): Tier {
  const tiers = a.tiers ?? [];
  const ids = new Set(tiers.map((t) => t.id));
  let n = tiers.length + 1;
  while (ids.has('tier' + n)) n++;
  const top = Math.max(0, ...tiers.map((t) => t.minAmount || 0));
  const step = tiers.length + 1;
  return {
    id: 'tier' + n,
    enabled: true,
    minAmount: top > 0 ? top * 5 : 1000,
    fontSize: Math.min(96, a.fontSize + 8 * step),
    durationSec: Math.min(60, a.durationSec + 4 * step),
  };
}

/** The warning under a tier's minimum, empty when there is none. */
export function tierWarning(tiers: Tier[], i: number): string {
  const t = tiers[i];
  if (!(t.minAmount > 0)) return 'Сумма должна быть больше нуля.';
  if (tiers.some((o, j) => j !== i && o.minAmount === t.minAmount)) return 'Уровень с такой суммой уже есть.';
  return '';
}

/** Puts the tier an amount reaches on a sample alert (as edited, saved or not). */
export function applyTiers(alert: Record<string, any>, tiers: Tier[] | null, amount: number): Record<string, any> {
  const out = { ...alert };
  let best: Tier | null = null;
  for (const t of tiers ?? []) {
    if (!t.enabled || !(t.minAmount > 0) || amount < t.minAmount) continue;
    if (!best || t.minAmount > best.minAmount) best = t;
  }
  if (!best) {
    delete out.tier;
    delete out.look;
    return out;
  }
  const { id, enabled: _e, minAmount: _m, ...look } = best;
  out.tier = id;
  out.look = look;
  return out;
}

export function localSample(user: string, amount: number, message: string): Record<string, any> {
  return {
    user: user.trim() || 'Зритель',
    sum: numberText(amount),
    symbol: '₽',
    amountText: rub(amount),
    amount,
    currency: 'RUB',
    message,
  };
}

export const EVENT_KINDS = [
  { kind: 'follow', name: 'Фоллоу', desc: 'Новый фолловер канала', meaning: '', threshold: '', sample: null },
  { kind: 'subscribe', name: 'Подписка', desc: 'Первая подписка, в том числе Prime', meaning: '', threshold: '', sample: null },
  { kind: 'resub', name: 'Продление подписки', desc: 'Зритель делится продлением в чате', meaning: 'сколько месяцев подписан', threshold: '', sample: 12 },
  {
    kind: 'subgift',
    name: 'Подарочные подписки',
    desc: 'Одно оповещение на весь подарок',
    meaning: 'сколько подписок подарено',
    threshold: 'Не показывать меньше, подписок',
    sample: 5,
  },
  { kind: 'cheer', name: 'Биты', desc: 'Зритель отправил биты', meaning: 'сколько битов', threshold: 'Не показывать меньше, битов', sample: 500 },
  {
    kind: 'raid',
    name: 'Рейд',
    desc: 'На канал пришёл рейд',
    meaning: 'сколько зрителей пришло',
    threshold: 'Не показывать рейды меньше, зрителей',
    sample: 42,
  },
] as const;

/** The head text of an event group: its title filled with the sample while enabled, else its description. */
export function eventHead(k: (typeof EVENT_KINDS)[number], e: EventAlert | undefined): string {
  if (!e?.enabled) return k.desc;
  return e.title.replaceAll('{user}', 'Зритель').replaceAll('{amount}', k.sample === null ? '' : String(k.sample));
}

/** The look of an event test built from its settings as edited. */
export function eventLook(e: EventAlert): Record<string, unknown> {
  const look: Record<string, unknown> = { title: e.title };
  if (e.imageUrl.trim()) look.imageUrl = e.imageUrl;
  if (e.soundUrl.trim()) {
    look.soundUrl = e.soundUrl;
    look.sound = true;
  }
  return look;
}

export function goalPercent(current: number, target: number): number {
  if (!(target > 0)) return 0;
  return Math.max(0, Math.min(100, (current / target) * 100));
}

export const COLLECTED_ERROR = 'Собранная сумма — число не меньше нуля.';

/** The typed collected sum (a comma counts as the decimal point), or null when it is not a finite number from 0. */
export function parseCollected(text: string): number | null {
  const s = text.trim().replace(',', '.');
  if (s === '' || !/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s)) return null;
  const v = Number(s);
  return Number.isFinite(v) && v >= 0 ? v : null;
}

/** Numbers in Russian form with at most two decimals. */
export function shortNumber(v: number): string {
  return (Math.round(v * 100) / 100).toString().replace('.', ',');
}


export type LookField = {
  Name: string;
  Label: string;
  Desc: string;
  Kind: string;
  Options: string[] | null;
  Group: string;
  Unit: string;
  Min: number | null;
  Max: number | null;
  OptionLabels: Record<string, string> | null;
  DependsOn: string;
  DependsValue: unknown;
  Help: string;
};

/** A look value as the text its field shows. */
export const valueText = (v: unknown): string => (v === undefined || v === null ? '' : String(v));

/** Whether a field's dependency is met by the values. */
export function dependencyMet(f: LookField, values: Record<string, unknown>): boolean {
  if (!f.DependsOn || !(f.DependsOn in values)) return true;
  return valueText(values[f.DependsOn]) === valueText(f.DependsValue);
}

/** "hidden" for a local/url dependency not met, "disabled" for another one not met, else "shown". */
export function fieldShow(f: LookField, values: Record<string, unknown>): 'shown' | 'disabled' | 'hidden' {
  if (dependencyMet(f, values)) return 'shown';
  return f.DependsValue === 'local' || f.DependsValue === 'url' ? 'hidden' : 'disabled';
}

export function isFontField(f: LookField): boolean {
  return f.Kind === 'string' && (['font', 'fontName', 'fontFamily'].includes(f.Name) || /(FontFamily|FontName)$/.test(f.Name));
}

/** The stored value of a typed text once the program took it. */
export function typedValue(kind: string, text: string): unknown {
  if (kind === 'bool') return text === 'true';
  if (kind === 'number') return Number(text.replace(',', '.'));
  return text;
}

/** A colour text of 3, 4, 6 or 8 hex digits as "#RRGGBBAA" (upper case), or null. */
export function readColor(text: string): { rgb: string; alpha: string; opacity: number } | null {
  const s = text.trim().replace(/^#/, '');
  if (!/^([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(s)) return null;
  const full = s.length <= 4 ? [...s].map((c) => c + c).join('') : s;
  const rgb = '#' + full.slice(0, 6).toUpperCase();
  const alpha = (full.length === 8 ? full.slice(6) : 'FF').toUpperCase();
  return { rgb, alpha, opacity: Math.round((parseInt(alpha, 16) / 255) * 100) };
}

export const withOpacity = (rgb: string, opacity: number): string =>
  rgb + Math.round((opacity * 255) / 100).toString(16).toUpperCase().padStart(2, '0');

export const PALETTES: { name: string; colors: string[] }[] = [
  { name: 'Розовый', colors: ['#ce5b74', '#fd8c9b', '#ffc6d0', '#ffdce4', '#ffeef2'] },
  { name: 'Синий', colors: ['#1e73ba', '#2da6d6', '#6dcffe', '#9ce3ff', '#c0ebfc'] },
  { name: 'Зеленый', colors: ['#0cc601', '#55da03', '#aee100', '#f1f469', '#f9f7a5'] },
  { name: 'Желтый', colors: ['#dda533', '#f4c167', '#fadc96', '#fce3b1', '#fff2d7'] },
  { name: 'Фиолетовый', colors: ['#524b9b', '#6f67ba', '#9c95db', '#beb9f9', '#e3e0fc'] },
];

/** A colour with red, green and blue times 0.65 (for the second wave), its alpha digits kept. */
export function darken(color: string): string {
  const s = color.replace(/^#/, '');
  const part = (i: number) => Math.round(parseInt(s.slice(i, i + 2), 16) * 0.65).toString(16).padStart(2, '0');
  return '#' + part(0) + part(2) + part(4) + s.slice(6);
}

/** The palettes a gradient field offers: darkened for the second wave. */
export const palettesFor = (field: string) =>
  field === 'secondWaveGradient' ? PALETTES.map((p) => ({ name: p.name, colors: p.colors.map(darken) })) : PALETTES;

/** The colours of a gradient value, split at spaces, commas or semicolons. */
export const gradientColors = (value: string): string[] => value.split(/[\s,;]+/).filter(Boolean);

export function gradientHint(count: number): string {
  return count === 1 ? 'Однотонная заливка' : `Цветов в градиенте: ${count}. Порядок цветов: от начала заливки к концу.`;
}

/** A colour as the gradient editor keeps it: "#rrggbb", with the alpha only when it is not FF; null when invalid. */
export function normalColor(text: string): string | null {
  const c = readColor(text);
  if (!c) return null;
  return (c.alpha === 'FF' ? c.rgb : c.rgb + c.alpha).toLowerCase();
}

/** The colours a gradient field starts from: the palette running from fillcolor1 to fillcolor2, else those two. */
export function gradientFallback(field: string, values: Record<string, unknown>): string[] {
  const first = normalColor(valueText(values.fillcolor1)) ?? '#ff7a97';
  const last = normalColor(valueText(values.fillcolor2)) ?? '#ffc9d7';
  const palette = PALETTES.find((p) => p.colors[0] === first && p.colors[p.colors.length - 1] === last);
  const colors = palette ? [...palette.colors] : [first, last];
  return field === 'secondWaveGradient' ? colors.map(darken) : colors;
}

/** The swatch fill: the colours at even steps from left to right; "" while any colour is invalid. */
export function gradientCSS(colors: string[]): string {
  const read = colors.map(readColor);
  if (!read.length || read.some((c) => !c)) return '';
  const css = read.map((c) => c!.rgb + c!.alpha);
  if (css.length === 1) return `linear-gradient(to right, ${css[0]} 0%, ${css[0]} 100%)`;
  return `linear-gradient(to right, ${css.map((c, i) => `${c} ${Math.round((i / (css.length - 1)) * 10000) / 100}%`).join(', ')})`;
}

/** A colour list with one entry moved up (-1) or down (+1); out of range leaves it as it is. */
export function moveColor(colors: string[], i: number, by: -1 | 1): string[] {
  const j = i + by;
  if (i < 0 || j < 0 || i >= colors.length || j >= colors.length) return colors;
  const out = [...colors];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

/** "Добавить цвет": a copy of the last colour, white when there is none. */
export const addColor = (colors: string[]): string[] => [...colors, colors.length ? colors[colors.length - 1] : '#FFFFFF'];

/** The text a colour editor writes for a picked colour: the alpha digits of an eight-digit value stay. */
export function pickedColor(value: string, picked: string): string {
  const c = readColor(value);
  const eight = value.trim().replace(/^#/, '').length === 8;
  return picked.toUpperCase() + (c && eight ? c.alpha : '');
}
