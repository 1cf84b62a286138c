// Plain rules of the window frame, kept apart from the components so they can
// be checked without a page.
import type { ErrorInfo } from './bridge';
import type { BuildInfo, UpdateStatus } from './models';

const LABELS: Record<string, string> = {
  chat: 'Чат',
  gacha: 'Гача',
  donations: 'Донаты',
  counters: 'Счётчики',
  credits: 'Титры',
  achievements: 'Достижения',
  dade: 'Duva',
  schedule: 'Расписание',
  zareriva: 'Dedidaza',
};

export const BETA_PLUGINS: ReadonlySet<string> = new Set(['achievements', 'dade', 'schedule', 'zareriva']);

export function pluginLabel(name: string): string {
  return LABELS[name] ?? (name ? name[0].toUpperCase() + name.slice(1) : name);
}

export function isBeta(name: string): boolean {
  return BETA_PLUGINS.has(name);
}

export type Page = 'home' | 'settings' | 'info' | `plugin:${string}`;

// The product's own bot account; the channel address is ours to fill in.
export const BOT_LOGIN = 'qelmapp';
export const BOT_DISPLAY_NAME = 'QelmApp';
export const BOT_CHANNEL_URL = 'https://www.twitch.tv/qelmapp';

// The maker's name and contacts: placeholders until the owner fills them in.
export const MAKER = {
  name: 'Команда QELM',
  email: 'support@qelm.example',
  telegram: '@qelm_support',
  telegramURL: 'https://t.me/qelm_support',
};

export interface SearchEntry {
  title: string;
  keywords: string;
  /** A plugin name, or "settings" for the settings page. */
  opens: string;
  tab: string;
  /** A part of the settings page the entry leads to (see isBuilt); none for the page's own sections. */
  needs?: string;
}

export const SEARCH_ENTRIES: readonly SearchEntry[] = [
  { title: 'Чат · оформление и элементы', keywords: 'шрифт размер цвет чат элементы оформление', opens: 'chat', tab: 'Оверлей' },
  { title: 'Чат · команды', keywords: 'команды ответы задержка доступ', opens: 'chat', tab: 'Команды' },
  { title: 'Чат · таймеры', keywords: 'таймер интервал', opens: 'chat', tab: 'Таймеры' },
  { title: 'Чат · события', keywords: 'события подписка рейд', opens: 'chat', tab: 'События' },
  { title: 'Чат · история', keywords: 'история сообщения поиск автор', opens: 'chat', tab: 'История' },
  { title: 'Гача · коллекции и предметы', keywords: 'коллекции предметы рубашка изображения шансы', opens: 'gacha', tab: 'Коллекции' },
  { title: 'Гача · общие настройки', keywords: 'редкости пыль крафт шрифт цвет', opens: 'gacha', tab: 'Общие настройки' },
  { title: 'Гача · награды Twitch', keywords: 'награды баллы twitch', opens: 'gacha', tab: 'Награды и донаты' },
  { title: 'Гача · команды', keywords: 'команды гача поздравление', opens: 'gacha', tab: 'Команды' },
  { title: 'Настройки · подключение', keywords: 'подключение oauth twitch токен автозапуск', opens: 'settings', tab: '' },
  { title: 'Настройки · донат-сервисы', keywords: 'донат donationalerts donatepay donatex ключ api', opens: 'settings', tab: '', needs: 'section:donations' },
  { title: 'Чат · донаты в оверлее', keywords: 'донат оверлей сумма', opens: 'chat', tab: 'Оверлей' },
  { title: 'Гача · крутки за донат', keywords: 'донат крутки цена', opens: 'gacha', tab: 'Награды и донаты' },
];

/**
 * Whether an entry leads somewhere: a plugin's entry needs the plugin
 * registered and its screen built (its tabs live there), a settings entry
 * the section it names. built answers for "screen:<plugin>" and the needs.
 */
export function entryOffered(e: SearchEntry, services: readonly { name: string }[], built: (need: string) => boolean): boolean {
  if (e.opens === 'settings') return !e.needs || built(e.needs);
  return services.some((s) => s.name === e.opens) && built(`screen:${e.opens}`);
}

/** Entries matching the search text among those offered, in table order; null while the field is blank. */
export function searchSettings(text: string, offered: (e: SearchEntry) => boolean = () => true): SearchEntry[] | null {
  if (!text.trim()) return null;
  const q = text.toLowerCase();
  return SEARCH_ENTRIES.filter((e) => offered(e) && `${e.title} ${e.keywords}`.toLowerCase().includes(q));
}

export function cutError(text: string, max = 120): string {
  const t = text.trim();
  const chars = [...t];
  return chars.length > max ? chars.slice(0, max).join('') + '…' : t;
}

export type UpdateNotice = 'none' | 'banner' | 'modal';

export function updateNotice(s: UpdateStatus | null): UpdateNotice {
  if (!s || !s.available) return 'none';
  return s.release.mandatory ? 'modal' : 'banner';
}

export function installLabel(s: UpdateStatus | null): string {
  if (s?.downloading) return 'Скачивание…';
  return s?.supported ? 'Установить и перезапустить' : 'Скачать проверенную сборку';
}

export function versionLabel(b: BuildInfo | null): string {
  let t = 'QELM ' + (b?.version || '…');
  if (b?.development) t += ' · Разработка';
  if (b?.dirty) t += ' *';
  return t;
}

/** A time the program sent, or null for no time (blank, unreadable, year 1). */
export function parseTime(text: string): Date | null {
  if (!text || text.startsWith('0001-')) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function formatLocal(text: string): string {
  const d = parseTime(text);
  return d ? d.toLocaleString('ru-RU') : '';
}

export function buildInfoText(b: BuildInfo): string {
  const built = formatLocal(b.builtAt);
  return [
    'QELM ' + b.version + (b.development ? ' (разработка)' : ''),
    'Commit: ' + (b.commit || 'неизвестен') + (b.dirty ? ' + изменения' : ''),
    'Сборка: ' + (built || 'неизвестна'),
  ].join('\n');
}

export interface PageInfo {
  count: number;
  page: number;
  shown: boolean;
}

export function pagination(page: number, size: number, total: number): PageInfo {
  const s = size > 0 ? size : 50;
  const count = Math.max(1, Math.ceil(total / s));
  return { count, page: page >= count ? count - 1 : Math.max(0, page), shown: total > s };
}

export const SIZE_MIN = 40;
export const SIZE_MAX = 7680;

/**
 * What the size editor sends for the typed fields: an error text, nothing to
 * do ("same"), or the size to store (0 × 0 for the recommended one).
 */
export function sizeToSave(
  w: unknown,
  h: unknown,
  page: { width: number; height: number; recommendedWidth: number; recommendedHeight: number },
): { error: string } | { same: true } | { width: number; height: number } {
  const ww = Math.round(Number(w));
  const hh = Math.round(Number(h));
  const ok = (v: number) => w !== '' && h !== '' && Number.isFinite(v) && v >= SIZE_MIN && v <= SIZE_MAX;
  if (!ok(ww) || !ok(hh)) return { error: `Ширина и высота — от ${SIZE_MIN} до ${SIZE_MAX} px.` };
  if (ww === page.width && hh === page.height) return { same: true };
  if (ww === page.recommendedWidth && hh === page.recommendedHeight) return { width: 0, height: 0 };
  return { width: ww, height: hh };
}

/**
 * What the error banner says for an "app:error": the program sends the
 * technical text and, for the failures the streamer must act on, their kind;
 * the banner says first what happened, in Russian, and then that text as the
 * cause. The words come from the kind alone, never from the text. Texts
 * already meant for the streamer (no kind) stay as they are.
 */
export function errorBannerText(e: ErrorInfo): string {
  const text = e.error.trim();
  switch (e.kind) {
    case 'port_taken':
    case 'port_unavailable':
      return (
        `Сервер оверлеев не запустился${e.subject ? ` на ${e.subject}` : ''}: ` +
        (e.kind === 'port_taken' ? 'порт занят другой программой. ' : 'порт недоступен. ') +
        'Оверлеи и ссылки для OBS не работают, пока порт не освободится и QELM не будет перезапущен. ' +
        `Причина: ${text}`
      );
    case 'server_stopped':
      return `Сервер оверлеев перестал принимать подключения; перезапустите QELM. Причина: ${text}`;
    case 'plugin_start':
      return `Плагин «${pluginLabel(e.subject ?? '')}» не запустился. Причина: ${(e.reason || text).trim()}`;
    case 'startup_step':
      return `QELM не смог запуститься: плагины и оверлеи недоступны. Причина: ${text}`;
    // What to do depends on what broke: a damaged settings file the
    // streamer can mend, a folder the program may not write to.
    case 'settings_damaged':
      return (
        `QELM не смог запуститься: файл настроек ${e.subject ?? ''} повреждён, QELM оставил его как был. ` +
        'Исправьте его или переименуйте (QELM создаст новый, вход в Twitch и ключи придётся ввести заново) ' +
        `и перезапустите QELM. Причина: ${text}`
      );
    case 'data_not_writable':
      return (
        `QELM не смог запуститься: нет записи в ${e.subject ?? ''}. ` +
        'Разрешите запись в папку данных QELM и перезапустите QELM. ' +
        `Причина: ${text}`
      );
    default:
      return text;
  }
}
