// What every part of the achievements page shares: the page's copy of
// achievements.json, the catalogues, the overview, the saver and the
// timers that follow a save. The tabs reach it through the component
// context.
//
// Nothing is saved until the settings have loaded: saving the empty record
// the page starts with (or keeps after a failed load) would drop every
// custom achievement from the file, and the service deletes the grants of
// achievements that are no longer listed.
import { getContext, setContext } from 'svelte';
import { AutosaveController, type SaveState } from '../../lib/autosave';
import { errorText } from '../../lib/bridge';
import type { OverlayPageURL } from '../../lib/models';
import { ops } from '../../lib/ops';
import {
  readConfig,
  recountLine,
  saveFailedText,
  serverOrigin,
  type Collection,
  type FileConfig,
  type Metric,
  type Overview,
  type Profile,
} from './achievements';
import './ops';

const KEY = Symbol('achievements-page');
const TYPING_MS = 600;
const PREVIEW_AFTER_SAVE_MS = 600;
const OVERVIEW_AFTER_SAVE_MS = 800;
const OVERVIEW_AFTER_GRANT_MS = 1000;
const STATUS_MS = 3000;

export const fail = (err: unknown) => errorText(err, 'Unknown error');

export class AchievementsPage {
  cfg = $state<FileConfig>(readConfig(null));
  loaded = $state(false);
  error = $state('');
  metrics = $state<Metric[]>([]);
  icons = $state<string[]>([]);
  collections = $state<Collection[]>([]);
  overlayPage = $state<OverlayPageURL | null>(null);
  origin = $state('');
  overview = $state<Overview | null>(null);
  streamer = $state<Profile | null>(null);
  saveState = $state<SaveState>('saved');
  saveMessage = $state('');
  recounting = $state(false);
  recountText = $state('');
  recountRan = $state(false);
  status = $state('');
  previewReload = $state(0);
  /** Counts overview reloads: the viewers tab reloads its search and profile on each. */
  refreshes = $state(0);

  private timers = new Set<ReturnType<typeof setTimeout>>();
  private statusTimer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private grantReload = false;
  readonly saver: AutosaveController<FileConfig>;

  constructor() {
    let previous: SaveState = 'saved';
    this.saver = new AutosaveController<FileConfig>(
      (v) => ops.SaveAchievementsConfig(v),
      (state, message) => {
        this.saveState = state;
        this.saveMessage = message;
        if (previous === 'saving' && state === 'saved') this.afterSave();
        previous = state;
      },
    );
  }

  get pageURL(): string {
    return this.overlayPage?.url || (this.origin ? this.origin + '/overlay/achievements' : '');
  }

  metric(id: string): Metric | undefined {
    return this.metrics.find((m) => m.id === id);
  }

  private later(ms: number, fn: () => void): void {
    if (this.closed) return;
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.closed) fn();
    }, ms);
    this.timers.add(t);
  }

  private snapshot(): FileConfig {
    return $state.snapshot(this.cfg) as FileConfig;
  }

  /** A typed text, number or slider: the whole record 600 ms after the last change. */
  typed(): void {
    if (!this.loaded) return;
    this.saver.schedule(this.snapshot(), TYPING_MS);
  }

  /** A switch, a choice or a change to the list: the whole record at once. */
  now(): void {
    if (!this.loaded) return;
    this.saver.commit(this.snapshot()).catch(() => {});
  }

  private afterSave(): void {
    this.later(PREVIEW_AFTER_SAVE_MS, () => this.previewReload++);
    this.later(OVERVIEW_AFTER_SAVE_MS, () => void this.loadOverview());
  }

  /**
   * A popup was granted somewhere: its holders change on the page a second
   * later. A burst of grants (several achievements at once) makes one reload.
   */
  granted(): void {
    if (this.grantReload) return;
    this.grantReload = true;
    this.later(OVERVIEW_AFTER_GRANT_MS, () => {
      this.grantReload = false;
      void this.loadOverview();
    });
  }

  async load(): Promise<void> {
    const [c, m, i, col, u] = await Promise.allSettled([
      ops.GetAchievementsConfig(),
      ops.GetAchievementMetrics(),
      ops.GetAchievementIcons(),
      ops.GetAchievementCollections(),
      ops.GetOverlayURLs(),
    ]);
    const errs: string[] = [];
    if (c.status === 'fulfilled') {
      this.cfg = readConfig(c.value);
      this.loaded = true;
    } else {
      this.loaded = false;
      errs.push(fail(c.reason));
    }
    if (m.status === 'fulfilled') this.metrics = m.value;
    else errs.push(fail(m.reason));
    if (i.status === 'fulfilled') this.icons = i.value;
    if (col.status === 'fulfilled') this.collections = col.value;
    if (u.status === 'fulfilled') this.takeOverlayURLs(u.value);
    this.origin ||= serverOrigin('', typeof location !== 'undefined' ? location.href : '');
    if (errs.length) this.error = errs.join('; ');
    if (this.loaded) void this.loadOverview();
  }

  takeOverlayURLs(u: { chat: string; pages: OverlayPageURL[] }): void {
    this.overlayPage = u.pages.find((p) => p.id === 'achievements') ?? null;
    const origin = serverOrigin(u.chat, this.overlayPage?.url ?? '');
    if (origin) this.origin = origin;
  }

  async reloadOverlayURLs(): Promise<void> {
    try {
      this.takeOverlayURLs(await ops.GetOverlayURLs());
    } catch (err) {
      this.error = fail(err);
    }
  }

  async loadOverview(): Promise<void> {
    const [o, s] = await Promise.allSettled([ops.GetAchievementsOverview(), ops.GetStreamerAchievementProfile()]);
    if (o.status === 'fulfilled') this.overview = o.value;
    else this.error = fail(o.reason);
    if (s.status === 'fulfilled') this.streamer = s.value;
    else this.error = fail(s.reason);
    this.refreshes++;
  }

  /** Waits until what was changed is written; false (with the error shown) when it cannot be. */
  async settled(): Promise<boolean> {
    try {
      await this.saver.settle();
      return true;
    } catch (err) {
      this.error = saveFailedText(errorText(err, ''));
      return false;
    }
  }

  async recount(): Promise<void> {
    if (!this.loaded || this.recounting) return;
    this.recounting = true;
    this.error = '';
    try {
      if (!(await this.settled())) return;
      const r = await ops.RecountAchievements();
      this.recountText = recountLine(r);
      this.recountRan = true;
      this.cfg.historyDone = true;
      void this.loadOverview();
    } catch (err) {
      this.recountText = '';
      this.error = fail(err);
    } finally {
      this.recounting = false;
    }
  }

  async testPopup(id: string): Promise<void> {
    this.error = '';
    try {
      if (!(await this.settled())) return;
      await ops.TestAchievementPopup(id);
      this.showStatus('Пример отправлен на страницу OBS.');
    } catch (err) {
      this.error = fail(err);
    }
  }

  /** The picture chosen for an icon: its "img:" value, or "" when the dialog was closed. */
  async importIcon(): Promise<{ value: string; url: string }> {
    if (!(await this.settled())) throw new Error(this.error);
    return ops.ImportAchievementIcon();
  }

  showStatus(text: string): void {
    this.status = text;
    if (this.statusTimer) clearTimeout(this.statusTimer);
    this.statusTimer = setTimeout(() => {
      this.statusTimer = null;
      this.status = '';
    }, STATUS_MS);
  }

  /** The page goes away: timers stop and a pending save is written now. */
  close(): void {
    this.closed = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    if (this.statusTimer) clearTimeout(this.statusTimer);
    void this.saver.flush();
  }
}

export function providePage(page: AchievementsPage): void {
  setContext(KEY, page);
}

export function usePage(): AchievementsPage {
  return getContext<AchievementsPage>(KEY);
}
