// The catalog editor's rules, kept apart from the markup: ids, the record an
// edit saves, rarity bookkeeping, draw shares, picture addresses and the
// image editor's geometry.
import { DEFAULT_FONT } from '../config';
import type { Collection, FileConfig, Item, OverlaySettings, OverlayTextStyle, Rarity, StyleSpec } from '../config';

export const PAGE_SIZE = 50;
export const MAX_PICTURE_BYTES = 8 * 1024 * 1024;
export const NEW_RARITY_COLOR = '#b8c0cc';

export type Random = () => number;

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

function suffix(now: number, random: Random): string {
  let tail = '';
  for (let i = 0; i < 4; i++) tail += BASE36[Math.min(35, Math.floor(random() * 36))];
  return `${now.toString(36)}_${tail}`;
}

/** "prefix_<time in base 36>_<4 random base-36 characters>". */
export function generatedId(prefix: string, now = Date.now(), random: Random = Math.random): string {
  return `${prefix}_${suffix(now, random)}`;
}

/** The id of a new rarity: its name in lower-case Latin letters and digits, unique among the taken ids. */
export function rarityIdFor(name: string, taken: Iterable<string>, now = Date.now(), random: Random = Math.random): string {
  const base = name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '');
  if (!base) return generatedId('rarity', now, random);
  const used = new Set(taken);
  return used.has(base) ? `${base}_${suffix(now, random)}` : base;
}

/** The shared card back's folder id: "collection_" and a random UUID. */
export function cardBackId(uuid: () => string = () => crypto.randomUUID()): string {
  return `collection_${uuid()}`;
}

// ---- the saved record ----

function textStyle(s: Partial<OverlayTextStyle> | undefined, title: boolean): OverlayTextStyle {
  return {
    fontFamily: s?.fontFamily || DEFAULT_FONT,
    size: s?.size || (title ? 22 : 13),
    colorMode: s?.colorMode || (title ? 'rarity' : 'custom'),
    color: s?.color || '#ffffff',
    shadow: s?.shadow !== false,
    shadowColor: s?.shadowColor || '#000000',
    visible: s?.visible !== false,
  };
}

export function normalizeOverlay(o: Partial<OverlaySettings> | undefined): OverlaySettings {
  return { title: textStyle(o?.title, true), sub: textStyle(o?.sub, false) };
}

const copyMap = <T>(m: Record<string, T> | undefined): Record<string, T> | undefined => (m ? { ...m } : undefined);

function savedItem(it: Item): Item {
  const out: Item = { id: it.id, name: it.name, rarity: it.rarity };
  if (it.assets) out.assets = { ...it.assets };
  return out;
}

function savedCollection(c: Collection): Collection {
  const out: Collection = {
    id: c.id,
    name: c.name,
    style: c.style ?? '',
    cardBack: c.cardBack ?? '',
    reveal: c.reveal ?? '',
    enter: c.enter ?? '',
    exit: c.exit ?? '',
    overlayFields: copyMap(c.overlayFields),
    rarityWeights: copyMap(c.rarityWeights),
    rewards: (c.rewards ?? []).map((b) => ({ rewardId: b.rewardId, spins: b.spins })),
    rewardId: '',
    items: c.items.map(savedItem),
  };
  if (c.donation) out.donation = { ...c.donation };
  return out;
}

/**
 * The whole record an edit hands to the page: only the fields the program
 * keeps, so a card's older weight and picture and a collection's older single
 * reward never travel back into the file.
 */
export function savedRecord(cfg: FileConfig): FileConfig {
  return {
    overlay: normalizeOverlay(cfg.overlay),
    rarities: cfg.rarities.map((r) => ({ id: r.id, name: r.name, color: r.color, order: r.order })),
    crafting: {
      enabled: cfg.crafting.enabled,
      dustByRarity: { ...(cfg.crafting.dustByRarity ?? {}) },
      craftCostByRarity: { ...(cfg.crafting.craftCostByRarity ?? {}) },
    },
    collections: cfg.collections.map(savedCollection),
    commands: cfg.commands,
  };
}

// ---- rarities ----

export function rarityInUse(cfg: FileConfig, id: string): boolean {
  return cfg.collections.some((c) => c.items.some((it) => it.rarity === id));
}

export function addRarity(cfg: FileConfig, name: string, color: string, now = Date.now(), random: Random = Math.random): FileConfig {
  const next = savedRecord(cfg);
  const id = rarityIdFor(name, next.rarities.map((r) => r.id), now, random);
  const order = next.rarities.length ? Math.max(...next.rarities.map((r) => r.order)) + 1 : 0;
  next.rarities.push({ id, name: name.trim(), color, order });
  for (const c of next.collections) c.rarityWeights = { ...(c.rarityWeights ?? {}), [id]: 10 };
  next.crafting.dustByRarity = { ...next.crafting.dustByRarity, [id]: 0 };
  next.crafting.craftCostByRarity = { ...next.crafting.craftCostByRarity, [id]: 0 };
  return next;
}

/** The record without the rarity, its weights and its prices; null while a card still uses it. */
export function removeRarity(cfg: FileConfig, id: string): FileConfig | null {
  if (rarityInUse(cfg, id)) return null;
  const next = savedRecord(cfg);
  next.rarities = next.rarities.filter((r) => r.id !== id);
  for (const c of next.collections) if (c.rarityWeights) delete c.rarityWeights[id];
  delete next.crafting.dustByRarity?.[id];
  delete next.crafting.craftCostByRarity?.[id];
  return next;
}

/** "нет", or the count with the word in its Russian plural form. */
export function raritySummary(n: number): string {
  if (n <= 0) return 'нет';
  const ten = n % 10;
  const hundred = n % 100;
  const word = ten === 1 && hundred !== 11 ? 'редкость' : ten >= 2 && ten <= 4 && (hundred < 12 || hundred > 14) ? 'редкости' : 'редкостей';
  return `${n} ${word}`;
}

/** The share of one rarity in a collection's draw, as shown beside its weight. */
export function weightShare(weights: Record<string, number> | undefined, rarities: Rarity[], id: string): string {
  const w = (key: string) => Math.max(0, weights?.[key] ?? 0);
  const sum = rarities.reduce((acc, r) => acc + w(r.id), 0);
  if (sum <= 0) return '0%';
  return `${Math.round((w(id) / sum) * 1000) / 10}%`;
}

/** The integer part of a typed number not below 0; null when the text is no such number. */
export function wholeNotNegative(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  if (!Number.isFinite(n) || n < 0) return null;
  return Math.trunc(n);
}

// ---- collections and cards ----

const WEIGHT_BY_RARITY: Record<string, number> = { common: 70, rare: 25, legendary: 5 };

export function newCollection(cfg: FileConfig, name: string, styles: StyleSpec[], now = Date.now(), random: Random = Math.random): Collection {
  const style = styles[0];
  const weights: Record<string, number> = {};
  for (const r of cfg.rarities) weights[r.id] = WEIGHT_BY_RARITY[r.id] ?? 10;
  return {
    id: generatedId('col', now, random),
    name: name.trim() || 'Новая коллекция',
    style: style?.id || 'cards',
    reveal: style?.reveals[0]?.id || 'flip',
    enter: 'fade',
    exit: 'fade',
    rarityWeights: weights,
    items: [],
  };
}

export function newItem(cfg: FileConfig, now = Date.now(), random: Random = Math.random): Item {
  return { id: generatedId('item', now, random), name: 'Новый предмет', rarity: cfg.rarities[0]?.id || 'common' };
}

/** The collection with another style: its first reveal (the old one when it has none) and no field values. */
export function withStyle(c: Collection, style: StyleSpec): Collection {
  return { ...c, style: style.id, reveal: style.reveals[0]?.id ?? c.reveal, overlayFields: undefined };
}

/** Entries whose name holds the text, ignoring case. */
export function byName<T extends { name: string }>(list: T[], text: string): T[] {
  const q = text.trim().toLocaleLowerCase();
  return q ? list.filter((x) => x.name.toLocaleLowerCase().includes(q)) : list;
}

export const pageOf = (index: number) => (index < 0 ? 0 : Math.floor(index / PAGE_SIZE));
export const pageSlice = <T>(list: T[], page: number) => list.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE);

/** The shown family of a stored font stack; "" for the default stack. */
export function shownFamily(stack: string): string {
  const s = stack.trim();
  if (!s || s === DEFAULT_FONT) return '';
  const first = s.split(',')[0].trim();
  return first.replace(/^["']|["']$/g, '');
}

/** The stack stored for a chosen family: the family in quotes before the default stack. */
export function stackFor(family: string): string {
  const f = family.trim().replace(/"/g, '');
  return f ? `"${f}", ${DEFAULT_FONT}` : DEFAULT_FONT;
}

// ---- pictures ----

/**
 * The address of a stored picture: web addresses and rooted paths as they
 * are; a media path under the media base with the file's name as a cache
 * key, since a changed picture always gets a new name.
 */
export function pictureURL(path: string | undefined, mediaBase: string): string {
  const p = (path ?? '').trim();
  if (!p) return '';
  if (/^https?:\/\//i.test(p) || p.startsWith('/')) return p;
  if (!mediaBase) return '';
  const base = mediaBase.replace(/\/+$/, '');
  const joined = `${base}/${p.replace(/^\/+/, '')}`;
  const file = p.split('/').pop() ?? '';
  const dot = file.lastIndexOf('.');
  const key = encodeURIComponent(dot > 0 ? file.slice(0, dot) : file);
  return `${joined}${joined.includes('?') ? '&' : '?'}v=${key}`;
}

/** A card's thumbnail in the list. */
export function thumbnailPath(it: Item): string {
  const a = it.assets ?? {};
  return a.image || a.face || a.icon || '';
}

export interface CropProfile {
  width: number;
  height: number;
  fit: 'cover' | 'contain';
  title: string;
}

const PROFILES: Record<string, CropProfile> = {
  'cards/face': { width: 540, height: 756, fit: 'cover', title: 'Лицо карты' },
  'cards/back': { width: 540, height: 756, fit: 'cover', title: 'Рубашка карты' },
  'items/image': { width: 512, height: 512, fit: 'contain', title: 'Картинка предмета' },
  'figurines/figure': { width: 336, height: 440, fit: 'contain', title: 'Статуэтка' },
};

/** The crop profile of a built-in style's slot; null for every other style and slot. */
export function cropProfile(style: string | undefined, slot: string): CropProfile | null {
  return PROFILES[`${style ?? ''}/${slot}`] ?? null;
}

export const TOO_BIG = 'Изображение должно быть не больше 8 МБ.';
export const WRONG_TYPE = 'Поддерживаются статические PNG, JPEG и WebP. GIF нельзя сохранить с анимацией после кадрирования.';

/** Why a chosen file cannot go to the image editor; "" when it can. */
export function pictureRefusal(file: { size: number; type: string; name: string }): string {
  if (file.size > MAX_PICTURE_BYTES) return TOO_BIG;
  const typed = ['image/png', 'image/jpeg', 'image/webp'].includes(file.type);
  if (!typed && !/\.(png|jpe?g|webp)$/i.test(file.name)) return WRONG_TYPE;
  return '';
}

// ---- the image editor's geometry ----

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 4;

export const clampZoom = (z: number) => (Number.isFinite(z) ? Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z)) : ZOOM_MIN);

/** Cover fills the frame (the larger ratio), contain shows the whole picture (the smaller). */
export function baseScale(fit: 'cover' | 'contain', w: number, h: number, iw: number, ih: number): number {
  if (iw <= 0 || ih <= 0) return 1;
  return fit === 'cover' ? Math.max(w / iw, h / ih) : Math.min(w / iw, h / ih);
}

/**
 * An offset kept within half the difference between the drawn size and the
 * canvas: a covering picture never uncovers the frame and a contained one
 * never leaves it.
 */
export function clampOffset(offset: number, drawn: number, canvas: number): number {
  const limit = Math.abs(drawn - canvas) / 2;
  return Math.min(limit, Math.max(-limit, offset));
}

export interface Placement {
  x: number;
  y: number;
  width: number;
  height: number;
  dx: number;
  dy: number;
}

/** Where the picture lands on the canvas for a zoom and a wanted offset (the offset comes back clamped). */
export function place(
  profile: { width: number; height: number; fit: 'cover' | 'contain' },
  iw: number,
  ih: number,
  zoom: number,
  dx: number,
  dy: number,
): Placement {
  const scale = baseScale(profile.fit, profile.width, profile.height, iw, ih) * clampZoom(zoom);
  const width = iw * scale;
  const height = ih * scale;
  const cx = clampOffset(dx, width, profile.width);
  const cy = clampOffset(dy, height, profile.height);
  return { x: (profile.width - width) / 2 + cx, y: (profile.height - height) / 2 + cy, width, height, dx: cx, dy: cy };
}

/** Saving waits this long after typing, sliding or picking a colour; other controls save at once. */
export const INPUT_DELAY = 600;

/** A copy of the record to change and hand over whole. */
export function edited(cfg: FileConfig, change: (next: FileConfig) => void): FileConfig {
  const next = savedRecord(cfg);
  change(next);
  return next;
}
