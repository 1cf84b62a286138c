// The card game's records as the program sends them (gacha.json and the style
// list). Readers turn whatever arrived into complete records, so screens never
// meet undefined where the program left a key out.

import type { OverlayField } from '../../overlay/field';
import { arr, num, obj, str } from '../../lib/read';

export interface OverlayTextStyle {
  fontFamily: string;
  size: number;
  colorMode?: string;
  color: string;
  shadow: boolean;
  shadowColor: string;
  visible: boolean;
}

export interface OverlaySettings {
  title: OverlayTextStyle;
  sub: OverlayTextStyle;
}

export interface Rarity {
  id: string;
  name: string;
  color: string;
  order: number;
}

export interface CraftingConfig {
  enabled: boolean;
  dustByRarity?: Record<string, number>;
  craftCostByRarity?: Record<string, number>;
}

export interface RewardBinding {
  rewardId: string;
  spins: number;
}

export interface DonationRule {
  enabled: boolean;
  price: number;
  maxSpins: number;
}

export interface Item {
  id: string;
  name: string;
  rarity: string;
  /** Older files only; never written back. */
  weight?: number;
  /** Older files only; never written back. */
  image?: string;
  assets?: Record<string, string>;
}

export interface Collection {
  cardBack?: string;
  id: string;
  name: string;
  style?: string;
  reveal?: string;
  enter?: string;
  exit?: string;
  overlayFields?: Record<string, string>;
  rarityWeights?: Record<string, number>;
  /** Older single binding; written empty. */
  rewardId?: string;
  rewards?: RewardBinding[];
  donation?: DonationRule;
  items: Item[];
}

export interface CommandSpec {
  enabled: boolean;
  trigger: string;
  cooldownSec: number;
}

export interface CompleteAnnounce {
  enabled: boolean;
  chat?: string;
  overlay?: string;
}

export interface CommandsConfig {
  info: CommandSpec;
  stats: CommandSpec;
  dustBalance: CommandSpec;
  dust: CommandSpec;
  craft: CommandSpec;
  complete: CompleteAnnounce;
}

export interface FileConfig {
  overlay: OverlaySettings;
  rarities: Rarity[];
  crafting: CraftingConfig;
  collections: Collection[];
  commands: CommandsConfig;
}

export interface AssetSlot {
  key: string;
  label: string;
  required: boolean;
}

export interface RevealSpec {
  id: string;
  label: string;
}

export interface MotionPresets {
  enter: RevealSpec[];
  exit: RevealSpec[];
}

export type { OverlayField } from '../../overlay/field';

export interface StyleSpec {
  id: string;
  label: string;
  script: string;
  css?: string;
  html?: string;
  builtin: boolean;
  catalog?: boolean;
  width: number;
  height: number;
  slots: AssetSlot[];
  reveals: RevealSpec[];
  fields?: OverlayField[];
}

export interface AssetMigrationResult {
  converted: number;
  skipped: number;
  failed: number;
  errors?: string[];
}

export const DEFAULT_FONT = '"Segoe UI", system-ui, sans-serif';

function strMap(v: unknown): Record<string, string> | undefined {
  const o = obj(v);
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(o)) if (typeof x === 'string') out[k] = x;
  return Object.keys(out).length ? out : undefined;
}

function numMap(v: unknown): Record<string, number> | undefined {
  const o = obj(v);
  const out: Record<string, number> = {};
  for (const [k, x] of Object.entries(o)) if (typeof x === 'number' && Number.isFinite(x)) out[k] = x;
  return Object.keys(out).length ? out : undefined;
}

function textStyle(v: unknown, title: boolean): OverlayTextStyle {
  const o = obj(v);
  return {
    fontFamily: str(o.fontFamily) || DEFAULT_FONT,
    size: num(o.size) || (title ? 22 : 13),
    colorMode: str(o.colorMode) || (title ? 'rarity' : 'custom'),
    color: str(o.color) || '#ffffff',
    shadow: o.shadow !== false,
    shadowColor: str(o.shadowColor) || '#000000',
    visible: o.visible !== false,
  };
}

function command(v: unknown, trigger: string, cooldownSec: number): CommandSpec {
  const o = obj(v);
  if (!Object.keys(o).length) return { enabled: true, trigger, cooldownSec };
  return { enabled: o.enabled === true, trigger: str(o.trigger), cooldownSec: num(o.cooldownSec) };
}

function item(v: unknown): Item {
  const o = obj(v);
  const it: Item = { id: str(o.id), name: str(o.name), rarity: str(o.rarity) };
  if (num(o.weight)) it.weight = num(o.weight);
  if (str(o.image)) it.image = str(o.image);
  const assets = strMap(o.assets);
  if (assets) it.assets = assets;
  return it;
}

function collection(v: unknown): Collection {
  const o = obj(v);
  const c: Collection = { id: str(o.id), name: str(o.name), items: arr(o.items).map(item) };
  for (const k of ['cardBack', 'style', 'reveal', 'enter', 'exit', 'rewardId'] as const) if (str(o[k])) c[k] = str(o[k]);
  const fields = strMap(o.overlayFields);
  if (fields) c.overlayFields = fields;
  const weights = numMap(o.rarityWeights);
  if (weights) c.rarityWeights = weights;
  const rewards = arr(o.rewards).map((b) => ({ rewardId: str(obj(b).rewardId), spins: num(obj(b).spins) }));
  if (rewards.length) c.rewards = rewards;
  if (o.donation && typeof o.donation === 'object') {
    const d = obj(o.donation);
    c.donation = { enabled: d.enabled === true, price: num(d.price), maxSpins: num(d.maxSpins) };
  }
  return c;
}

/** The settings as they arrived; missing parts take the defaults an empty record has. */
export function readFileConfig(src: unknown): FileConfig {
  const o = obj(src);
  const overlay = obj(o.overlay);
  const crafting = obj(o.crafting);
  const commands = obj(o.commands);
  const complete = obj(commands.complete);
  return {
    overlay: { title: textStyle(overlay.title, true), sub: textStyle(overlay.sub, false) },
    rarities: arr(o.rarities).map((r) => {
      const x = obj(r);
      return { id: str(x.id), name: str(x.name), color: str(x.color), order: num(x.order) };
    }),
    crafting: {
      enabled: crafting.enabled === true,
      ...(numMap(crafting.dustByRarity) ? { dustByRarity: numMap(crafting.dustByRarity) } : {}),
      ...(numMap(crafting.craftCostByRarity) ? { craftCostByRarity: numMap(crafting.craftCostByRarity) } : {}),
    },
    collections: arr(o.collections).map(collection),
    commands: {
      info: command(commands.info, 'гача', 15),
      stats: command(commands.stats, 'коллекция', 15),
      dustBalance: command(commands.dustBalance, 'пыль', 10),
      dust: command(commands.dust, 'распылить', 5),
      craft: command(commands.craft, 'собрать', 5),
      complete: Object.keys(complete).length
        ? {
            enabled: complete.enabled === true,
            ...(str(complete.chat) ? { chat: str(complete.chat) } : {}),
            ...(str(complete.overlay) ? { overlay: str(complete.overlay) } : {}),
          }
        : { enabled: true, chat: 'Поздравляем, {user}! Коллекция «{collection}» собрана.', overlay: 'Коллекция собрана!' },
    },
  };
}

const spec = (v: unknown): RevealSpec => ({ id: str(obj(v).id), label: str(obj(v).label) });

export function readStyle(v: unknown): StyleSpec {
  const o = obj(v);
  const s: StyleSpec = {
    id: str(o.id),
    label: str(o.label),
    script: str(o.script),
    builtin: o.builtin === true,
    width: num(o.width),
    height: num(o.height),
    slots: arr(o.slots).map((x) => ({ key: str(obj(x).key), label: str(obj(x).label), required: obj(x).required === true })),
    reveals: arr(o.reveals).map(spec),
  };
  if (str(o.css)) s.css = str(o.css);
  if (str(o.html)) s.html = str(o.html);
  if (o.catalog === true) s.catalog = true;
  const fields = arr(o.fields).map((f) => {
    const x = obj(f);
    const field: OverlayField = { key: str(x.key), type: str(x.type), label: str(x.label), value: str(x.value) };
    for (const k of ['min', 'max', 'step'] as const) if (num(x[k])) field[k] = num(x[k]);
    return field;
  });
  if (fields.length) s.fields = fields;
  return s;
}

export const readStyles = (v: unknown): StyleSpec[] => arr(v).map(readStyle);

/** Motion lists; null when the answer holds none (the caller then uses its own). */
export function readMotions(v: unknown): MotionPresets | null {
  const o = obj(v);
  const enter = arr(o.enter).map(spec);
  const exit = arr(o.exit).map(spec);
  return enter.length && exit.length ? { enter, exit } : null;
}

export function readMigrationResult(v: unknown): AssetMigrationResult {
  const o = obj(v);
  const errors = arr(o.errors).filter((e) => typeof e === 'string');
  return { converted: num(o.converted), skipped: num(o.skipped), failed: num(o.failed), ...(errors.length ? { errors } : {}) };
}
