// The rules of the two statistics tabs ("Топы и рекорды" and "Статистика"),
// kept apart from their markup so they are tested on their own. The settings
// travel as the program's JSON form of donate-stats.json.

export type Period = 'stream' | 'day' | 'week' | 'month' | 'days7' | 'days30' | 'all';

/** The periods in the order the screens offer them, with their labels. */
export const PERIODS: { id: Period; label: string }[] = [
  { id: 'stream', label: 'Стрим' },
  { id: 'day', label: 'Сегодня' },
  { id: 'week', label: 'Неделя' },
  { id: 'month', label: 'Месяц' },
  { id: 'days7', label: '7 дней' },
  { id: 'days30', label: '30 дней' },
  { id: 'all', label: 'Всё время' },
];
export const periodLabel = (id: string) => PERIODS.find((p) => p.id === id)?.label ?? id;
/** Thresholds count only within these. */
export const THRESHOLD_PERIODS: Period[] = ['stream', 'day', 'week', 'month'];

export const WIDGET_TYPES: { id: string; label: string }[] = [
  { id: 'top', label: 'Топ донатеров' },
  { id: 'last', label: 'Последний донат' },
  { id: 'total', label: 'Сумма за период' },
  { id: 'recent', label: 'Последние донаты' },
  { id: 'biggest', label: 'Самый крупный донат' },
  { id: 'carousel', label: 'Карусель' },
];
export const SLIDE_TYPES = WIDGET_TYPES.filter((t) => t.id !== 'carousel');
export const DESIGNS: { id: string; label: string }[] = [
  { id: 'list', label: 'Список' },
  { id: 'card', label: 'Карточка' },
  { id: 'line', label: 'Строка' },
  { id: 'podium', label: 'Пьедестал' },
  { id: 'ticker', label: 'Бегущая строка' },
];

export const MAX_WIDGETS = 30;
export const MAX_THRESHOLDS = 30;
export const MAX_SLIDES = 12;
export const EMPTY_TEXT = 'Пока никого — будь первым!';

export interface WidgetTexts {
  title: string;
  row: string;
  empty: string;
}
export interface Slide {
  type: string;
  period: string;
}
export interface WidgetLook {
  textColor: string;
  accentColor: string;
  bgColor: string;
  bgOpacity: number;
  fontFamily: string;
  fontSize: number;
  align: string;
  showAmounts: boolean;
  amountFormat: string;
  showTitle: boolean;
  showMessage: boolean;
  tickerSpeed: number;
  animate: boolean;
}
export interface Widget {
  id: string;
  name: string;
  type: string;
  period: string;
  count: number;
  design: string;
  slides: Slide[];
  slideSec: number;
  texts: WidgetTexts;
  look: WidgetLook;
}
export interface Threshold {
  id: string;
  enabled: boolean;
  mode: string;
  amount: number;
  period: string;
  text: string;
  chat: boolean;
  alert: boolean;
  sound: boolean;
}
export interface NoticeRule {
  enabled: boolean;
  periods: string[];
  text: string;
  chat: boolean;
  alert: boolean;
  sound: boolean;
}
export interface StatsConfig {
  dayStartHour: number;
  anonymous: string;
  anonymousName: string;
  nameMaxLen: number;
  bannedWords: string[];
  hidden: string[];
  aliases: Record<string, string>;
  stream: Record<string, number>;
  widgets: Widget[];
  thresholds: Threshold[];
  notices: { record: NoticeRule; leader: NoticeRule };
  summary: { template: string; showAmounts: boolean; separator: string };
}

/** The title and row every type starts with (a carousel takes those of "top"). */
export const DEFAULT_TEXTS: Record<string, { title: string; row: string }> = {
  top: { title: 'Топ донатеров {period}', row: '{place}. {user} — {amount}' },
  last: { title: 'Последний донат', row: '{user} — {amount}' },
  total: { title: 'Собрано {period}', row: '{total} · {count} донатов' },
  recent: { title: 'Последние донаты', row: '{user} — {amount}' },
  biggest: { title: 'Самый крупный донат {period}', row: '{user} — {amount}' },
};

/** The texts a widget of this type starts with; a carousel's title stays blank. */
export function defaultTexts(type: string): WidgetTexts {
  if (type === 'carousel') return { title: '', row: DEFAULT_TEXTS.top.row, empty: EMPTY_TEXT };
  const t = DEFAULT_TEXTS[type] ?? DEFAULT_TEXTS.top;
  return { title: t.title, row: t.row, empty: EMPTY_TEXT };
}

export function defaultLook(): WidgetLook {
  return {
    textColor: '#FFFFFF',
    accentColor: '#FFC24B',
    bgColor: '#101522',
    bgOpacity: 70,
    fontFamily: '',
    fontSize: 28,
    align: 'left',
    showAmounts: true,
    amountFormat: 'full',
    showTitle: true,
    showMessage: false,
    tickerSpeed: 80,
    animate: true,
  };
}

const ALPHABET = 'abcdefghijklmnopqrstuvwxyz0123456789';
export type Random = () => number;

/** prefix and six random lower-case letters and digits, drawn again while taken. */
export function newID(prefix: string, taken: Iterable<string>, rand: Random = Math.random): string {
  const used = new Set(taken);
  for (;;) {
    let id = prefix;
    for (let i = 0; i < 6; i++) id += ALPHABET[Math.floor(rand() * ALPHABET.length) % ALPHABET.length];
    if (!used.has(id)) return id;
  }
}

/** The first of "Топ стрима", "Топ стрима 2", … that no widget has. */
function freeName(widgets: Widget[]): string {
  const names = new Set(widgets.map((w) => w.name));
  if (!names.has('Топ стрима')) return 'Топ стрима';
  for (let n = 2; ; n++) if (!names.has(`Топ стрима ${n}`)) return `Топ стрима ${n}`;
}

export function newWidget(widgets: Widget[], rand: Random = Math.random): Widget {
  return {
    id: newID('w-', widgets.map((w) => w.id), rand),
    name: freeName(widgets),
    type: 'top',
    period: 'stream',
    count: 5,
    design: 'list',
    slides: [],
    slideSec: 8,
    texts: defaultTexts('top'),
    look: defaultLook(),
  };
}

export function copyWidget(w: Widget, widgets: Widget[], rand: Random = Math.random): Widget {
  const copy: Widget = JSON.parse(JSON.stringify(w));
  copy.id = newID('w-', widgets.map((x) => x.id), rand);
  copy.name = `${[...w.name].slice(0, 50).join('')} (копия)`;
  return copy;
}

const sameTexts = (a: WidgetTexts, b: WidgetTexts) => a.title === b.title && a.row === b.row && a.empty === b.empty;

/**
 * A widget of another type: its texts follow only while they are still the
 * old type's own; a new carousel without slides gets three to start with.
 */
export function changeType(w: Widget, type: string): Widget {
  const out: Widget = JSON.parse(JSON.stringify(w));
  if (sameTexts(w.texts, defaultTexts(w.type))) out.texts = defaultTexts(type);
  out.type = type;
  if (type === 'carousel' && out.slides.length === 0) {
    out.slides = [
      { type: 'top', period: w.period },
      { type: 'biggest', period: 'month' },
      { type: 'total', period: 'stream' },
    ];
  }
  return out;
}

export function newThreshold(thresholds: Threshold[], rand: Random = Math.random): Threshold {
  return {
    id: newID('t-', thresholds.map((t) => t.id), rand),
    enabled: true,
    mode: 'every',
    amount: 1000,
    period: 'stream',
    text: 'За {period} собрано уже {amount}!',
    chat: false,
    alert: true,
    sound: true,
  };
}

const FONT_NAME = /^[\p{L}\p{N} _.-]{0,60}$/u;

/** What the program would refuse in these settings, in the screen's words; "" when nothing. */
export function refusal(cfg: StatsConfig): string {
  if (cfg.widgets.length > MAX_WIDGETS) return 'Не больше 30 виджетов.';
  if (cfg.thresholds.length > MAX_THRESHOLDS) return 'Не больше 30 порогов.';
  for (const w of cfg.widgets) {
    if (!w.name.trim()) return 'У каждого виджета должно быть название.';
    if (!FONT_NAME.test(w.look.fontFamily.trim()))
      return `В названии шрифта виджета «${w.name.trim()}» только буквы, цифры, пробел, точка, дефис.`;
    if (w.type === 'carousel' && w.slides.length === 0) return `в карусели «${w.name.trim()}» нет ни одного блока.`;
  }
  for (const t of cfg.thresholds) if (!(Number(t.amount) > 0)) return 'Сумма каждого порога должна быть больше нуля.';
  return '';
}

/** The notice periods as ticked, always in the screens' order. */
export function orderedPeriods(ticked: Iterable<string>): string[] {
  const on = new Set(ticked);
  return PERIODS.map((p) => p.id).filter((id) => on.has(id));
}

/** The banned words as typed: split at commas and line breaks, trimmed, blanks dropped. */
export function splitWords(text: string): string[] {
  return text
    .split(/[,\r\n]+/)
    .map((w) => w.trim())
    .filter((w) => w !== '');
}

/**
 * What the tab saves: its own edits with the donor rules and stream window
 * as they are stored now (the tab never changes them), its own stream
 * window only when none is stored.
 */
export function toSave(edited: StatsConfig, stored: Partial<StatsConfig> | null | undefined): StatsConfig {
  const out: StatsConfig = JSON.parse(JSON.stringify(edited));
  out.hidden = stored?.hidden ?? [];
  out.aliases = stored?.aliases ?? {};
  out.stream = stored?.stream ?? edited.stream;
  return out;
}

/** Calls fn once, delay ms after the last of a burst of pokes. */
export class Debounce {
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(
    private readonly fn: () => void,
    private readonly delay: number,
  ) {}
  poke(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fn();
    }, this.delay);
  }
  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

export const PERIOD_KEY = 'qelm.donate-stats.period';

/** The remembered period of the statistics tab; "stream" when none or an unknown one is stored. */
export function storedPeriod(storage: Storage | undefined = globalThis.localStorage): Period {
  try {
    const v = storage?.getItem(PERIOD_KEY) ?? '';
    return (PERIODS.find((p) => p.id === v)?.id ?? 'stream') as Period;
  } catch {
    return 'stream';
  }
}
export function keepPeriod(p: Period, storage: Storage | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(PERIOD_KEY, p);
  } catch {
    // A storage that refuses only costs the remembered choice.
  }
}

export const PAGE_SIZE = 25;

/** The import choices, 90 days first chosen. */
export const IMPORT_RANGES: { days: number; label: string }[] = [
  { days: 30, label: 'За 30 дней' },
  { days: 90, label: 'За 3 месяца' },
  { days: 365, label: 'За год' },
  { days: 0, label: 'За всё время' },
];

/** Roubles as the program writes them: digits grouped by no-break spaces, kopecks when not whole. */
export function rub(v: number): string {
  const n = Number(v) || 0;
  const whole = Math.abs(n - Math.round(n)) < 0.005;
  const text = n.toLocaleString('ru-RU', { minimumFractionDigits: whole ? 0 : 2, maximumFractionDigits: whole ? 0 : 2 });
  return `${text.replace(/\s/g, '\u00a0')}\u00a0₽`;
}

/** A stored time for the lists: "12.03.2025 14:05" in local time; "" for none. */
export function shownTime(iso: string): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getDate())}.${p(d.getMonth() + 1)}.${d.getFullYear()} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/** The anonymous donor's key begins with U+0000: it can be neither hidden nor merged. */
export const isAnonymousKey = (key: string) => key.startsWith('\u0000');
