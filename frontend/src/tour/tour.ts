// The help tour's rules that need no component: progress in local storage,
// wording, which topic comes next, where the card goes, and the walk from
// step to step.
import { openSectionsAround } from '../lib/dom';
import type { Topic, TourStep } from './topics';

export const PROGRESS_KEY = 'qelm.tour.v2';
export const LEGACY_KEY = 'qelm.tour.v1';
export const MARKER_TIMEOUT_MS = 1500;

export interface Progress {
  done: string[];
  /** Neither the current nor the earlier key exists. */
  firstRun: boolean;
}

export function readProgress(storage: Storage | null = safeStorage()): Progress {
  try {
    if (!storage) return { done: [], firstRun: false };
    const raw = storage.getItem(PROGRESS_KEY);
    if (raw === null) return { done: [], firstRun: storage.getItem(LEGACY_KEY) === null };
    const v = JSON.parse(raw);
    const done = Array.isArray(v?.done) ? v.done.filter((d: unknown): d is string => typeof d === 'string') : [];
    return { done, firstRun: false };
  } catch {
    return { done: [], firstRun: false };
  }
}

export function writeProgress(done: readonly string[], storage: Storage | null = safeStorage()): void {
  try {
    storage?.setItem(PROGRESS_KEY, JSON.stringify({ done: [...done] }));
  } catch {
    // Storage may be full or switched off; the tour still works this run.
  }
}

function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** "шаг", "шага" or "шагов" for n. */
export function stepWord(n: number): string {
  const a = Math.abs(Math.trunc(n));
  const last = a % 10;
  const lastTwo = a % 100;
  if (last === 1 && lastTwo !== 11) return 'шаг';
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return 'шага';
  return 'шагов';
}

export const stepCount = (n: number) => `${n} ${stepWord(n)}`;

/** The note under the topic list naming topics whose plugins are off; empty when none. */
export function hiddenNote(titles: readonly string[]): string {
  if (titles.length === 0) return '';
  const one = titles.length === 1;
  const names = titles.map((t) => `«${t}»`).join(', ');
  return `${one ? 'Тема' : 'Темы'} ${names} ${one ? 'появится' : 'появятся'}, когда вы включите ${one ? 'её плагин' : 'их плагины'} на Главной.`;
}

export interface ServiceLike {
  name: string;
  running: boolean;
}

/**
 * The topics as this build can show them: a plugin topic only with the
 * plugin's screen, each step only when what it needs exists; a topic left
 * without steps is dropped.
 */
export function offeredTopics(topics: readonly Topic[], built: (need: string) => boolean): Topic[] {
  const out: Topic[] = [];
  for (const t of topics) {
    if (t.plugin && !built(`screen:${t.plugin}`)) continue;
    const steps = t.steps.filter((s) => !s.needs || built(s.needs));
    if (steps.length > 0) out.push(steps.length === t.steps.length ? t : { ...t, steps });
  }
  return out;
}

export function visibleTopics(topics: readonly Topic[], services: readonly ServiceLike[]): Topic[] {
  const running = new Set(services.filter((s) => s.running).map((s) => s.name));
  return topics.filter((t) => !t.plugin || running.has(t.plugin));
}

export function hiddenTopics(topics: readonly Topic[], services: readonly ServiceLike[]): Topic[] {
  const stopped = new Set(services.filter((s) => !s.running).map((s) => s.name));
  return topics.filter((t) => t.plugin && stopped.has(t.plugin));
}

/** After the current topic: the first visible one not done, else the one right after, else none. */
export function nextTopic(visible: readonly Topic[], currentId: string, done: readonly string[]): Topic | null {
  const i = visible.findIndex((t) => t.id === currentId);
  const after = i >= 0 ? visible.slice(i + 1) : [];
  if (after.length === 0) return null;
  return after.find((t) => !done.includes(t.id)) ?? after[0];
}

/**
 * The topic "Обучение по разделу" opens: of the plugin's topics, the first
 * with a step whose tab is the active one; else its first topic; null when
 * the plugin has none.
 */
export function pluginTopic(topics: readonly Topic[], plugin: string, isActiveTab: (marker: string) => boolean): Topic | null {
  const own = topics.filter((t) => t.plugin === plugin);
  return own.find((t) => t.steps.some((s) => s.tab && isActiveTab(s.tab))) ?? own[0] ?? null;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}
export interface Size {
  width: number;
  height: number;
}

export const DEFAULT_CARD: Size = { width: 360, height: 200 };

/** The target's box widened by 8 px, kept 4 px inside the window; null for an empty box. */
export function spotlightBox(r: Box | null, win: Size): Box | null {
  if (!r || r.width <= 0 || r.height <= 0) return null;
  const left = Math.max(4, r.left - 8);
  const top = Math.max(4, r.top - 8);
  const right = Math.min(win.width - 4, r.left + r.width + 8);
  const bottom = Math.min(win.height - 4, r.top + r.height + 8);
  if (right <= left || bottom <= top) return null;
  return { left, top, width: right - left, height: bottom - top };
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, hi));

/** Where the card's top-left corner goes. */
export function placeCard(spot: Box | null, card: Size, win: Size): { left: number; top: number } {
  const M = 16;
  const GAP = 14;
  const x = (v: number) => clamp(v, M, win.width - card.width - M);
  const y = (v: number) => clamp(v, M, win.height - card.height - M);
  if (!spot) return { left: x((win.width - card.width) / 2), top: Math.max((win.height - card.height) / 2, M) };
  const below = spot.top + spot.height + GAP;
  if (below + card.height <= win.height - M) return { left: x(spot.left), top: y(below) };
  const above = spot.top - GAP - card.height;
  if (above >= M) return { left: x(spot.left), top: y(above) };
  const right = spot.left + spot.width + GAP;
  if (right + card.width <= win.width - M) return { left: x(right), top: y(spot.top) };
  const left = spot.left - GAP - card.width;
  if (left >= M) return { left: x(left), top: y(spot.top) };
  return { left: x(win.width - card.width - 24), top: y(win.height - card.height - 24) };
}

export const reducedMotion = () =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

const nextFrame = () =>
  new Promise<void>((r) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => r()) : setTimeout(r, 16)));

// A collapsed settings group hides its body; that is a section to open, not a hidden page.
function hiddenOutsideSections(el: Element): boolean {
  for (let e: Element | null = el; e; e = e.parentElement) {
    if (e.parentElement?.matches('[data-collapsible="closed"]')) continue;
    if (e instanceof HTMLElement && e.hidden) return true;
    if (typeof getComputedStyle === 'function' && getComputedStyle(e).display === 'none') return true;
  }
  return false;
}

/** Elements carrying the marker, in document order. */
export function markers(marker: string): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>('[data-tour]')].filter((el) => el.dataset.tour === marker);
}

const laidOut = (el: Element) => (el as HTMLElement).offsetParent !== null || el.getClientRects().length > 0;

/**
 * Looks for the first laid-out element carrying the marker, every animation
 * frame for up to timeoutMs, opening the collapsed sections around it; gives
 * up early when alive() turns false.
 */
export async function findMarker(marker: string, alive: () => boolean, timeoutMs = MARKER_TIMEOUT_MS): Promise<HTMLElement | null> {
  const start = Date.now();
  while (alive()) {
    const all = markers(marker);
    const candidates = all.filter((el) => !hiddenOutsideSections(el));
    candidates.forEach(openSectionsAround);
    const found = candidates.find(laidOut);
    if (found) return found;
    if (Date.now() - start >= timeoutMs) return null;
    await nextFrame();
  }
  return null;
}

/** What a walk needs of the page; the component passes the real ones, tests their own. */
export interface WalkDeps {
  navigate(step: TourStep): void;
  /** Resolves once the page has applied pending state changes. */
  settle(): Promise<void>;
  frame(): Promise<void>;
  find(marker: string, alive: () => boolean): Promise<HTMLElement | null>;
  markDone(topicId: string): void;
}

/** Shows the steps of one topic at a time; a newer show abandons an older one. */
export class TourWalk {
  seq = 0;
  index = 0;
  moving = false;
  target: HTMLElement | null = null;

  constructor(
    private readonly deps: WalkDeps,
    private readonly changed: () => void = () => {},
  ) {}

  async show(topic: Topic, i: number, dir: 1 | -1): Promise<void> {
    const seq = ++this.seq;
    const alive = () => seq === this.seq;
    const step = topic.steps[i];
    this.index = i;
    this.moving = true;
    this.target = null;
    this.changed();
    this.deps.navigate(step);
    await this.deps.settle();
    await this.deps.frame();
    await this.deps.frame();
    for (const marker of [step.tab, step.subtab]) {
      if (!marker || !alive()) continue;
      const tab = await this.deps.find(marker, alive);
      if (tab && !tab.classList.contains('active')) tab.click();
      await this.deps.settle();
    }
    if (!alive()) return;
    const el = await this.deps.find(step.target, alive);
    if (!alive()) return;
    if (!el) {
      const j = i + dir;
      if (j >= 0 && j < topic.steps.length) return this.show(topic, j, dir);
    } else {
      this.target = el;
      scrollToTarget(el);
    }
    if (i === topic.steps.length - 1) this.deps.markDone(topic.id);
    this.moving = false;
    this.changed();
  }

  /** Makes every search in flight give up. */
  stop(): void {
    this.seq++;
    this.target = null;
    this.moving = false;
  }
}

function scrollToTarget(el: HTMLElement): void {
  if (typeof el.scrollIntoView !== 'function') return;
  const tall = el.getBoundingClientRect().height > window.innerHeight - 16;
  el.scrollIntoView({ block: tall ? 'start' : 'center', behavior: reducedMotion() ? 'auto' : 'smooth' });
}
