// The quote book screen's plain rules: labels, the records the page makes,
// the list filters and summaries, the preview's jobs and the checks a
// binding passes before it is saved.
import { displayName } from '../../lib/media.svelte';
import type { OverlayURLs } from '../../lib/models';
import { originOf } from '../../lib/origin';
import type { ChannelConfig, LookOverride, MediaAsset, PlaybackJob, Presentation, Quote, RewardBinding } from './ops';

export const PAGE_SIZE = 25;
export const HISTORY_LIMIT = 50;
export const TEXT_LIMIT = 2000;
export const AUTHOR_LIMIT = 100;
export const DEFAULT_PREVIEW_TEXT = 'Так выглядит цитата стримера';
export const NO_REWARD = 'Выберите награду Twitch';
export const REWARD_TAKEN = 'Эта награда уже привязана к другому действию';

type Badge = 'running' | 'warning' | 'error' | 'information' | 'stopped';

const STATUS: Record<string, [label: string, badge: Badge]> = {
  approved: ['Одобрено', 'running'],
  pending: ['На проверке', 'warning'],
  rejected: ['Отклонено', 'error'],
  queued: ['В очереди', 'warning'],
  playing: ['Воспроизводится', 'information'],
  played: ['Показано', 'running'],
  error: ['Ошибка', 'error'],
  skipped: ['Пропущено', 'stopped'],
};
const SOURCES: Record<string, string> = { panel: 'Добавлено в приложении', chat: 'Команда чата', reward: 'Награда Twitch' };
const ACTIONS: Record<string, string> = { media: 'Медиа и текст', addQuote: 'Добавление цитаты', randomQuote: 'Случайная цитата' };

/** A value without a label of its own is shown as it is. */
export const statusLabel = (s: string) => STATUS[s]?.[0] ?? s;
export const statusBadge = (s: string): Badge | '' => STATUS[s]?.[1] ?? '';
const BADGE_CLASS: Record<Badge, string> = { running: 'ok', warning: 'warn', error: 'err', information: 'info', stopped: '' };
/** The badge's class on the page for a status. */
export const badgeClass = (s: string) => {
  const b = statusBadge(s);
  return b ? BADGE_CLASS[b] : '';
};
export const sourceLabel = (s: string) => SOURCES[s] ?? s;
export const actionLabel = (a: string) => ACTIONS[a] ?? a;

export const QUOTE_STATUSES = ['approved', 'pending', 'rejected'] as const;

/** A fresh version-4 identifier, from the secure random source. */
export function uuid(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function defaultLook(): Presentation {
  return { visual: '', audio: '', layout: 'top', durationSec: 8, videoVolume: 70, audioVolume: 70, fontSize: 36 };
}

export function newBinding(makeId: () => string = uuid): RewardBinding {
  return { id: makeId(), rewardId: '', title: '', action: 'media', textMode: 'fixed', text: '', look: defaultLook() };
}

export function newQuote(): Quote {
  return { id: '', text: '', author: '', submittedBy: '', userId: '', source: 'panel', status: 'approved', createdAt: '', look: {} };
}

const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v));

// The program may leave out what it has not got; the page works on whole records.
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const rec = (v: unknown) => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

export function readLook(v: unknown): Presentation {
  const o = rec(v);
  const d = defaultLook();
  return {
    visual: text(o.visual),
    audio: text(o.audio),
    layout: text(o.layout) || d.layout,
    durationSec: num(o.durationSec, d.durationSec),
    videoVolume: num(o.videoVolume, d.videoVolume),
    audioVolume: num(o.audioVolume, d.audioVolume),
    fontSize: num(o.fontSize, d.fontSize),
  };
}

export function readConfig(v: unknown): ChannelConfig {
  const o = rec(v);
  const rewards = Array.isArray(o.rewards) ? o.rewards : [];
  return {
    channel: text(o.channel),
    autoApprove: o.autoApprove === true,
    commandEnabled: o.commandEnabled === true,
    command: text(o.command),
    look: readLook(o.look),
    rewards: rewards.map((r) => {
      const b = rec(r);
      return {
        id: text(b.id),
        rewardId: text(b.rewardId),
        title: text(b.title),
        action: text(b.action),
        textMode: text(b.textMode),
        text: text(b.text),
        look: readLook(b.look),
      };
    }),
  };
}

/** The look a quote shows with: the general one with every override the quote sets laid over it. */
export function withOverrides(general: Presentation, own: LookOverride | undefined): Presentation {
  const out = { ...general };
  for (const [k, v] of Object.entries(own ?? {})) if (v !== undefined && v !== null) (out as Record<string, unknown>)[k] = v;
  return out;
}

function job(fields: Partial<PlaybackJob>): PlaybackJob {
  return {
    id: '',
    text: '',
    author: '',
    user: '',
    quoteId: '',
    look: defaultLook(),
    status: '',
    error: '',
    createdAt: '',
    redemptionId: '',
    attempt: '',
    ...fields,
  };
}

export function quoteJob(q: Quote, general: Presentation | null): PlaybackJob {
  return job({
    id: q.id || 'draft',
    text: q.text,
    author: q.author,
    quoteId: q.id,
    look: withOverrides(general ?? defaultLook(), q.look),
  });
}

export function bindingJob(b: RewardBinding, previewText: string): PlaybackJob {
  return job({ id: b.id, text: b.textMode === 'viewer' ? previewText : b.text, look: copy(b.look) });
}

/** What goes to the preview frame: a copy under a fresh id, so the page plays it anew. */
export function previewMessage(j: PlaybackJob | null, makeId: () => string = uuid) {
  return { type: 'zareriva-preview', job: j ? { ...copy(j), id: makeId(), attempt: '' } : null };
}

/** The origin of the overlay server, from the media address, else the chat's, else the first page's. */
export function overlayOrigin(urls: Pick<OverlayURLs, 'media' | 'chat' | 'pages'> | null): string {
  return originOf(urls?.media, urls?.chat, urls?.pages?.[0]?.url);
}

/** A web address as it is; a server path on the overlay server; anything else shows nothing. */
export function mediaAddress(ref: string, origin: string): string {
  if (/^https?:\/\//i.test(ref)) return ref;
  if (ref.startsWith('/') && origin) return origin + ref;
  return '';
}

/** Whether a visual shows as a video: by its path's ending, whatever the query or fragment. */
export function isVideo(ref: string): boolean {
  return /\.(mp4|webm|mov|m4v)$/i.test(ref.replace(/[?#].*$/, ''));
}

/** The time of day of a record, hours and minutes. */
export function timeOf(createdAt: string): string {
  const d = new Date(createdAt);
  if (!createdAt || Number.isNaN(d.getTime())) return '';
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export function dateOf(createdAt: string): string {
  const d = new Date(createdAt);
  if (!createdAt || Number.isNaN(d.getTime())) return '';
  return `${String(d.getDate()).padStart(2, '0')}.${String(d.getMonth() + 1).padStart(2, '0')}.${d.getFullYear()}`;
}

/** A show's or quote's words: «text» (or "Без текста") and the author. */
export function quotedText(t: string, author: string): string {
  return (t ? `«${t}»` : 'Без текста') + (author ? ` — ${author}` : '');
}

export const isActive = (j: PlaybackJob) => j.status === 'queued' || j.status === 'playing';

/** The active shows in the queue's order, and the finished ones newest first (at most 50). */
export function splitQueue(jobs: readonly PlaybackJob[]): { active: PlaybackJob[]; history: PlaybackJob[] } {
  const active = jobs.filter(isActive);
  const history = jobs.filter((j) => !isActive(j)).reverse().slice(0, HISTORY_LIMIT);
  return { active, history };
}

export function queueHeading(active: number): string {
  return active ? `Очередь показов · ${active}` : 'Очередь показов';
}

/** The quotes the list shows, newest first: the status filter and the search over text, author and submitter. */
export function filterQuotes(quotes: readonly Quote[], search: string, status: string): Quote[] {
  const needle = search.toLowerCase();
  return quotes
    .filter((q) => !status || q.status === status)
    .filter((q) => !needle || [q.text, q.author, q.submittedBy].join(' ').toLowerCase().includes(needle))
    .reverse();
}

export function quotesLine(quotes: readonly Quote[]): string {
  const waiting = quotes.filter((q) => q.status === 'pending').length;
  return `${waiting ? `${waiting} на проверке · ` : ''}${quotes.length} всего. Случайная цитата выбирает только одобренные.`;
}

export function viewerQuotesSummary(cfg: Pick<ChannelConfig, 'commandEnabled' | 'command' | 'autoApprove'>): string {
  if (!cfg.commandEnabled) return 'команда выключена';
  return `!${cfg.command} · ${cfg.autoApprove ? 'без проверки' : 'с проверкой'}`;
}

export function bindingLine(b: RewardBinding): string {
  if (b.action === 'addQuote') return 'Цитата уходит на проверку в цитатник';
  if (b.action === 'randomQuote') return 'Только одобренные цитаты';
  if (b.textMode === 'viewer') return 'Текст пишет зритель';
  return b.text ? `Текст: «${b.text}»` : 'Без текста';
}

/** Why a binding cannot be saved into these settings, or "" when it can. */
export function bindingProblem(b: RewardBinding, cfg: ChannelConfig): string {
  if (!b.rewardId.trim()) return NO_REWARD;
  if (cfg.rewards.some((o) => o.id !== b.id && o.rewardId === b.rewardId)) return REWARD_TAKEN;
  return '';
}

/** A copy of the settings with the binding in place of the one with its id, or appended. */
export function withBinding(cfg: ChannelConfig, b: RewardBinding): ChannelConfig {
  const next = copy(cfg);
  const i = next.rewards.findIndex((o) => o.id === b.id);
  if (i >= 0) next.rewards[i] = copy(b);
  else next.rewards.push(copy(b));
  return next;
}

export function withoutBinding(cfg: ChannelConfig, id: string): ChannelConfig {
  const next = copy(cfg);
  next.rewards = next.rewards.filter((o) => o.id !== id);
  return next;
}

/** The preset of a reward made from the picker, by the binding's action. */
export function rewardPreset(action: string): { title: string; prompt: string } {
  if (action === 'addQuote') return { title: 'Добавить цитату', prompt: 'Отправьте цитату на проверку. Баллы списываются за заявку.' };
  if (action === 'randomQuote') return { title: 'Случайная цитата', prompt: 'Покажет случайную цитату на стриме' };
  return { title: 'Dedidaza', prompt: 'Награда Zudizuzu' };
}

/** Whether the reward must ask the viewer for a text. */
export const needsViewerText = (b: RewardBinding) => b.action === 'addQuote' || (b.action === 'media' && b.textMode === 'viewer');

export type Slot = 'visual' | 'audio';

/** The media of one slot among the uploaded ones: audio for the sound, every other kind for the picture. */
export function mediaOfSlot(list: readonly MediaAsset[], slot: Slot): MediaAsset[] {
  return list.filter((m) => (slot === 'audio' ? m.kind === 'audio' : m.kind !== 'audio'));
}

/** The shown name of a medium: its name in the media list, else the one its address gives, else "файл". */
export function mediaName(ref: string, list: readonly MediaAsset[]): string {
  const known = list.find((m) => m.url === ref);
  return known?.name || displayName(ref) || 'файл';
}

const EMPTY: Record<Slot, string> = { visual: 'без картинки', audio: 'без звука' };

/** The Media group's summary; with an override, a key it does not set reads "как в общем". */
export function mediaSummary(look: Presentation | LookOverride, list: readonly MediaAsset[], override: boolean): string {
  const part = (slot: Slot) => {
    const v = look[slot];
    if (override && v === undefined) return 'как в общем';
    return v ? mediaName(v, list) : EMPTY[slot];
  };
  return `${part('visual')} · ${part('audio')}`;
}

const LAYOUTS: Record<string, string> = { background: 'фоном', top: 'над текстом', bottom: 'под текстом' };
const SHOW_KEYS = ['layout', 'durationSec', 'videoVolume', 'audioVolume', 'fontSize'] as const;

/** The Show group's summary, from the overrides over the general look (or the plain look). */
export function showSummary(look: Presentation, own: LookOverride | null): string {
  if (own && SHOW_KEYS.every((k) => own[k] === undefined)) return 'как в общем';
  const v = own ? withOverrides(look, own) : look;
  return `медиа ${LAYOUTS[v.layout] ?? v.layout} · ${v.durationSec} с · текст ${v.fontSize} px`;
}

/** The entries of the preview's "Что показать", with the chosen show or quote among them while it is chosen. */
export function previewChoices(cfg: ChannelConfig | null, chosen: 'job' | 'quote' | ''): { value: string; label: string }[] {
  const out = [
    { value: 'look', label: 'Общее оформление цитат' },
    { value: 'random', label: 'Случайная цитата' },
  ];
  for (const b of cfg?.rewards ?? []) if (b.action === 'media') out.push({ value: `binding:${b.id}`, label: b.title || 'Медианаграда' });
  if (chosen === 'job') out.push({ value: 'job', label: 'Выбранный показ' });
  if (chosen === 'quote') out.push({ value: 'quote', label: 'Выбранная цитата' });
  return out;
}
