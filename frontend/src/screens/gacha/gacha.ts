// The Gacha page's rules that do not need the page: chatter lists and
// labels, the viewer selector, reward bindings and donation rules, command
// edits, picture addresses and the texts of the last result and history.
import type { Collection, CommandSpec, CommandsConfig, DonationRule, FileConfig, Item, RewardBinding } from './config';
import { rub } from '../donations/donate';
import { arr, num, obj, str } from '../../lib/read';

export interface Chatter {
  id: string;
  login: string;
  displayName: string;
  isBot: boolean;
}
export interface Collector {
  userId: string;
  user: string;
}
export interface Stats {
  user: string;
  userId: string;
  totalSpins: number;
  byRarity: Record<string, number>;
}
export interface HistoryEntry {
  id: number;
  user: string;
  userId: string;
  collection: string;
  collectionName: string;
  itemId: string;
  itemName: string;
  rarity: string;
  createdAt: string;
}
export interface CollectionItemView {
  id: string;
  name: string;
  rarity: string;
  assets: Record<string, string>;
  qty: number;
  owned: boolean;
  dustValue: number;
  craftCost: number;
}
export interface UserCollection {
  userId: string;
  user: string;
  collection: string;
  collectionName: string;
  dust: number;
  craftingEnabled: boolean;
  items: CollectionItemView[];
}
export interface SpinResult {
  user: string;
  userId: string;
  collection: string;
  collectionName: string;
  item: { id: string; name: string; rarity: string };
  rarityName: string;
  rarityColor: string;
  isNew: boolean;
  collectionComplete: boolean;
  spinIndex: number;
  spinTotal: number;
}
export interface CloudStatus {
  configured: boolean;
  lastSyncAt: string;
}

const strMap = (v: unknown): Record<string, string> =>
  Object.fromEntries(Object.entries(obj(v)).filter(([, x]) => typeof x === 'string')) as Record<string, string>;

export const readChatters = (v: unknown): Chatter[] =>
  arr(v).map((c) => ({ id: str(c?.id), login: str(c?.login), displayName: str(c?.displayName), isBot: c?.isBot === true }));
export const readCollectors = (v: unknown): Collector[] => arr(v).map((c) => ({ userId: str(c?.userId), user: str(c?.user) }));
export function readStats(v: unknown): Stats {
  const o = obj(v);
  const by: Record<string, number> = {};
  for (const [k, x] of Object.entries(obj(o.byRarity))) by[k] = num(x);
  return { user: str(o.user), userId: str(o.userId), totalSpins: num(o.totalSpins), byRarity: by };
}
export const readHistory = (v: unknown): HistoryEntry[] =>
  arr(v).map((e) => ({
    id: num(e?.id),
    user: str(e?.user),
    userId: str(e?.userId),
    collection: str(e?.collection),
    collectionName: str(e?.collectionName),
    itemId: str(e?.itemId),
    itemName: str(e?.itemName),
    rarity: str(e?.rarity),
    createdAt: str(e?.createdAt),
  }));
export function readUserCollection(v: unknown): UserCollection {
  const o = obj(v);
  return {
    userId: str(o.userId),
    user: str(o.user),
    collection: str(o.collection),
    collectionName: str(o.collectionName),
    dust: num(o.dust),
    craftingEnabled: o.craftingEnabled === true,
    items: arr(o.items).map((i) => ({
      id: str(i?.id),
      name: str(i?.name),
      rarity: str(i?.rarity),
      assets: strMap(i?.assets),
      qty: num(i?.qty),
      owned: i?.owned === true,
      dustValue: num(i?.dustValue),
      craftCost: num(i?.craftCost),
    })),
  };
}
export function readSpinResult(v: unknown): SpinResult {
  const o = obj(v);
  const it = obj(o.item);
  return {
    user: str(o.user),
    userId: str(o.userId),
    collection: str(o.collection),
    collectionName: str(o.collectionName),
    item: { id: str(it.id), name: str(it.name), rarity: str(it.rarity) },
    rarityName: str(o.rarityName),
    rarityColor: str(o.rarityColor),
    isNew: o.isNew === true,
    collectionComplete: o.collectionComplete === true,
    spinIndex: num(o.spinIndex),
    spinTotal: num(o.spinTotal),
  };
}
export const readCloudStatus = (v: unknown): CloudStatus => ({
  configured: obj(v).configured === true,
  lastSyncAt: str(obj(v).lastSyncAt),
});

// ---- chatters ----

/** The trimmed display name (else the login), with the login beside it when it differs. */
export function chatterLabel(c: Pick<Chatter, 'login' | 'displayName'>): string {
  const name = c.displayName.trim() || c.login;
  return c.login && c.login.toLowerCase() !== name.toLowerCase() ? `${name} (${c.login})` : name;
}

export const visibleChatters = (list: Chatter[], ignoreBots: boolean): Chatter[] =>
  ignoreBots ? list.filter((c) => !c.isBot) : list;

export const MAX_COMBO_ENTRIES = 20;

/** The combo box's entries for what was typed: name or login containing it, ignoring case. */
export function matchChatters(list: Chatter[], typed: string): Chatter[] {
  const t = typed.trim().toLowerCase();
  const hit = t ? list.filter((c) => c.displayName.toLowerCase().includes(t) || c.login.toLowerCase().includes(t)) : list;
  return hit.slice(0, MAX_COMBO_ENTRIES);
}

/**
 * Who stays picked once the chatter list changes: one still listed stays
 * (as listed now) unless bots are ignored and he is one; one who left stays
 * only while he holds cards, so his collection stays on screen.
 */
export function keepPicked(
  picked: Chatter | null,
  chatters: Chatter[],
  collectors: Collector[],
  ignoreBots: boolean,
): Chatter | null {
  if (!picked) return null;
  const now = chatters.find((c) => c.id === picked.id);
  if (now) return ignoreBots && now.isBot ? null : now;
  return collectors.some((c) => c.userId === picked.id) ? picked : null;
}

/** The pull button's rule: the picked chatter must be listed (and no bot while bots are ignored). */
export function canPull(picked: Chatter | null, listed: Chatter[], ignoreBots: boolean): boolean {
  if (!picked) return false;
  const c = listed.find((x) => x.id === picked.id);
  return !!c && !(ignoreBots && c.isBot);
}

/** The pull count once the field is left: 1..50, whole. */
export function pullCount(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(v);
  if (!Number.isFinite(n) || n < 1 || (typeof v === 'string' && v.trim() === '')) return 1;
  return Math.min(50, Math.trunc(n));
}

export interface ViewerOption {
  id: string;
  label: string;
  chatter: Chatter | null;
}

const ruCollator = new Intl.Collator('ru');

/** The viewer selector: chatters and collectors, one per id, the chatter's label first, sorted in Russian. */
export function viewerOptions(chatters: Chatter[], collectors: Collector[]): ViewerOption[] {
  const byId = new Map<string, ViewerOption>();
  for (const c of collectors) if (c.userId) byId.set(c.userId, { id: c.userId, label: c.user || c.userId, chatter: null });
  for (const c of chatters) if (c.id) byId.set(c.id, { id: c.id, label: chatterLabel(c), chatter: c });
  return [...byId.values()].sort((a, b) => ruCollator.compare(a.label, b.label));
}

// ---- names from the settings ----

export const rarityName = (cfg: FileConfig, id: string): string => cfg.rarities.find((r) => r.id === id)?.name || id;
export const rarityColor = (cfg: FileConfig, id: string): string => cfg.rarities.find((r) => r.id === id)?.color || '#b8c0cc';

/** A collection's name: the given one trimmed, else the settings' name, else the id. */
export function collectionLabel(cfg: FileConfig, id: string, given = ''): string {
  return given.trim() || cfg.collections.find((c) => c.id === id)?.name || id;
}

/**
 * The counts by rarity from common to rare: by the rarities' order, then id;
 * a rarity the settings no longer have comes last.
 */
export function byRarityInOrder(cfg: FileConfig, by: Record<string, number>): [string, number][] {
  const rank = (id: string) => cfg.rarities.find((r) => r.id === id)?.order ?? Number.POSITIVE_INFINITY;
  return Object.entries(by).sort(([a], [b]) => {
    const ra = rank(a);
    const rb = rank(b);
    if (ra !== rb) return ra < rb ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  });
}

export function statsLine(cfg: FileConfig, by: Record<string, number>): string {
  return byRarityInOrder(cfg, by)
    .map(([id, n]) => `${rarityName(cfg, id)} ${n}`)
    .join(', ');
}

// ---- pictures ----

/**
 * Where a stored picture is shown from: web addresses and rooted paths as
 * they are (the old "/gacha/media/" paths lead nowhere now), a media path
 * under the media base with its file name as the cache key.
 */
export function pictureURL(path: string, mediaBase: string): string {
  const p = path.trim();
  if (!p) return '';
  if (/^https?:\/\//i.test(p)) return p;
  if (p.startsWith('/')) return p.startsWith('/gacha/media/') ? '' : p;
  if (!mediaBase) return '';
  const file = p.split('?')[0].split('/').pop() ?? '';
  const dot = file.lastIndexOf('.');
  const key = encodeURIComponent(dot > 0 ? file.slice(0, dot) : file);
  const url = mediaBase.replace(/\/+$/, '') + '/' + p.replace(/^\/+/, '');
  return url + (url.includes('?') ? '&' : '?') + 'v=' + key;
}

const PICTURE_SLOTS = ['face', 'image', 'figure'];

function firstPicture(assets: Record<string, string> | undefined): string {
  if (!assets) return '';
  for (const k of PICTURE_SLOTS) if (assets[k]?.trim()) return assets[k];
  for (const v of Object.values(assets)) if (v?.trim()) return v;
  return '';
}

/** A tile's picture: the settings' card first, then the viewer's view. */
export function tilePicture(setting: Item | undefined, view: CollectionItemView, mediaBase: string): string {
  const path = firstPicture(setting?.assets) || firstPicture(view.assets);
  return pictureURL(path, mediaBase);
}

// ---- reward bindings ----

export const clampSpins = (v: unknown): number => {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? Math.min(50, Math.max(1, n)) : 1;
};

export function boundRewardIds(cfg: FileConfig): Set<string> {
  const ids = new Set<string>();
  for (const c of cfg.collections) for (const b of c.rewards ?? []) if (b.rewardId) ids.add(b.rewardId);
  return ids;
}

export const ALREADY_BOUND = 'Эта награда уже привязана к коллекции';

function withRewards(cfg: FileConfig, colId: string, change: (list: RewardBinding[]) => RewardBinding[]): FileConfig {
  return {
    ...cfg,
    collections: cfg.collections.map((c) => (c.id === colId ? { ...c, rewards: change([...(c.rewards ?? [])]), rewardId: '' } : c)),
  };
}

/** Binds a reward to a collection; an error text when it serves a collection already. */
export function bindReward(cfg: FileConfig, colId: string, rewardId: string, spins: number): FileConfig | string {
  if (!rewardId) return cfg;
  if (boundRewardIds(cfg).has(rewardId)) return ALREADY_BOUND;
  return withRewards(cfg, colId, (l) => [...l, { rewardId, spins: clampSpins(spins) }]);
}

/** Moves binding i of a collection to another reward, keeping its pull count. */
export function rebindReward(cfg: FileConfig, colId: string, i: number, rewardId: string): FileConfig | string {
  const col = cfg.collections.find((c) => c.id === colId);
  const old = col?.rewards?.[i];
  if (!old || !rewardId || rewardId === old.rewardId) return cfg;
  if (boundRewardIds(cfg).has(rewardId)) return ALREADY_BOUND;
  return withRewards(cfg, colId, (l) => l.map((b, j) => (j === i ? { ...b, rewardId } : b)));
}

export const setBindingSpins = (cfg: FileConfig, colId: string, i: number, spins: unknown): FileConfig =>
  withRewards(cfg, colId, (l) => l.map((b, j) => (j === i ? { ...b, spins: clampSpins(spins) } : b)));

export const unbindReward = (cfg: FileConfig, colId: string, i: number): FileConfig =>
  withRewards(cfg, colId, (l) => l.filter((_, j) => j !== i));

/** Every binding of a reward removed, in whichever collections it served. */
export function dropRewardEverywhere(cfg: FileConfig, rewardId: string): FileConfig {
  return {
    ...cfg,
    collections: cfg.collections.map((c) =>
      (c.rewards ?? []).some((b) => b.rewardId === rewardId)
        ? { ...c, rewards: (c.rewards ?? []).filter((b) => b.rewardId !== rewardId), rewardId: '' }
        : c,
    ),
  };
}

/** The title offered for a reward made for a collection: at most 45 characters. */
export const rewardPresetTitle = (name: string): string => [...('Крутка: ' + name)].slice(0, 45).join('');

// ---- donation rules ----

export const donationRuleOf = (c: Collection): DonationRule => c.donation ?? { enabled: false, price: 100, maxSpins: 10 };

/** The rule as stored: a price that is no finite number above 0 becomes 0, the maximum 1..50. */
export function storedDonationRule(r: { enabled: boolean; price: unknown; maxSpins: unknown }): DonationRule {
  const p = Number(r.price);
  return { enabled: r.enabled, price: Number.isFinite(p) && p > 0 ? p : 0, maxSpins: clampSpins(r.maxSpins) };
}

/** "Донат P ₽ — 1 крутка, P×K ₽ — K." with K the smaller of 3 and the maximum. */
export function donationExample(rule: DonationRule): string {
  const k = Math.min(3, clampSpins(rule.maxSpins));
  return `Донат ${rub(rule.price)} — 1 крутка, ${rub(rule.price * k)} — ${k}.`;
}

// ---- commands ----

export const COMMAND_KEYS = ['info', 'stats', 'dustBalance', 'dust', 'craft'] as const;
export type CommandKey = (typeof COMMAND_KEYS)[number];
export const CRAFT_COMMANDS: ReadonlySet<CommandKey> = new Set(['dustBalance', 'dust', 'craft']);

export const COMMAND_CARDS: Record<CommandKey, { title: string; description: string }> = {
  info: {
    title: 'Информация о гаче',
    description: 'Кратко рассказывает зрителям о коллекциях, командах и даёт ссылку на каталог.',
  },
  stats: { title: 'Статистика коллекции', description: 'Показывает зрителю, сколько предметов собрано в каждой коллекции.' },
  dustBalance: { title: 'Баланс пыли', description: 'Сообщает, сколько пыли накоплено. Работает только при включённом распылении.' },
  dust: { title: 'Распылить предмет', description: 'Распыляет дубликат. Можно указать коллекцию, если имя предмета не уникально.' },
  craft: { title: 'Собрать предмет', description: 'Собирает предмет за пыль. Можно указать коллекцию, если имя предмета не уникально.' },
};

export const DEFAULT_COMPLETE_CHAT = 'Поздравляем, {user}! Коллекция «{collection}» собрана.';
export const DEFAULT_COMPLETE_OVERLAY = 'Коллекция собрана!';

/** One command written whole: what is not given keeps the stored value (or the starting one). */
export function editCommand(cfg: FileConfig, key: CommandKey, change: Partial<CommandSpec>): FileConfig {
  const was: CommandSpec = (cfg.commands as Partial<CommandsConfig>)[key] ?? { enabled: true, trigger: '', cooldownSec: 10 };
  const next: CommandSpec = {
    enabled: change.enabled ?? was.enabled,
    trigger: change.trigger !== undefined ? change.trigger.trim() : was.trigger,
    cooldownSec: change.cooldownSec !== undefined ? cooldownValue(change.cooldownSec) : was.cooldownSec,
  };
  return { ...cfg, commands: { ...cfg.commands, [key]: next } };
}

/** The integer part of a value not below 0; an empty or unreadable one is 0. */
export function cooldownValue(v: unknown): number {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function editComplete(cfg: FileConfig, change: { enabled?: boolean; chat?: string; overlay?: string }): FileConfig {
  const was = cfg.commands.complete;
  const text = (v: string | undefined, old: string | undefined, def: string) => (v === undefined ? old || def : v.trim() || def);
  return {
    ...cfg,
    commands: {
      ...cfg.commands,
      complete: {
        enabled: change.enabled ?? was.enabled,
        chat: text(change.chat, was.chat, DEFAULT_COMPLETE_CHAT),
        overlay: text(change.overlay, was.overlay, DEFAULT_COMPLETE_OVERLAY),
      },
    },
  };
}

// ---- the last result ----

export interface ResultView {
  item: string;
  rarity: string;
  color: string;
  collection: string;
  user: string;
  index: string;
  badge: string;
}

export function resultView(cfg: FileConfig, r: SpinResult): ResultView {
  return {
    item: r.item.name || '—',
    rarity: r.rarityName || r.item.rarity || 'unknown',
    color: r.rarityColor || rarityColor(cfg, r.item.rarity),
    collection: collectionLabel(cfg, r.collection, r.collectionName),
    user: r.user,
    index: r.spinTotal > 1 ? `${r.spinIndex}/${r.spinTotal}` : '',
    badge: r.collectionComplete ? 'Коллекция собрана' : r.isNew ? '' : 'Повтор',
  };
}

/** A time the program sent, in the local form; the text as it came when it is no time. */
export function localTime(text: string): string {
  const d = new Date(text);
  return text && !Number.isNaN(d.getTime()) ? d.toLocaleString('ru-RU') : text;
}

/** Text of one pull list search: the collections whose name holds it, ignoring case. */
export const filterCollections = (list: Collection[], text: string): Collection[] => {
  const t = text.trim().toLowerCase();
  return t ? list.filter((c) => c.name.toLowerCase().includes(t)) : list;
};
