// Autosave for settings forms: one controller per form, one save at a time,
// the newest value wins, and the program learns whether anything is unsaved.
import { reportUnsaved } from './ops';
import { errorText } from './bridge';

export type SaveState = 'pending' | 'saving' | 'saved' | 'error';
export type Report = (state: SaveState, message: string) => void;
/** The form as it is now: a value to save, or what is wrong with it. */
export type Recheck<T> = () => { value: T } | { invalid: string };

interface Waiter {
  rev: number;
  resolve: () => void;
  reject: (err: Error) => void;
}

// Controllers holding unsaved or invalid changes, shared by the whole page.
const unsaved = new Set<AutosaveController<any>>();

function markUnsaved(c: AutosaveController<any>, on: boolean): void {
  const had = unsaved.has(c);
  if (on === had) return;
  if (on) unsaved.add(c);
  else unsaved.delete(c);
  reportUnsaved(unsaved.size > 0);
}

export function hasUnsavedChanges(): boolean {
  return unsaved.size > 0;
}

/** Test seam: forgets every controller, as a fresh page would. */
export function resetUnsavedForTests(): void {
  unsaved.clear();
}

if (typeof window !== 'undefined') {
  window.addEventListener('beforeunload', (ev) => {
    if (unsaved.size === 0) return;
    ev.preventDefault();
    ev.returnValue = '';
  });
}

function deepCopy<T>(v: T): T {
  return v === undefined ? v : JSON.parse(JSON.stringify(v));
}

export class AutosaveController<T> {
  private pending: T | undefined;
  private rev = 0;
  private savedRev = 0;
  private saving = false;
  private invalid = '';
  private timer: ReturnType<typeof setTimeout> | null = null;
  private waiters: Waiter[] = [];

  constructor(
    private readonly save: (value: T) => Promise<unknown>,
    private readonly report: Report = () => {},
    // Without it an invalid controller waits for the next valid edit; with it
    // a retry looks at the form again.
    private readonly recheck?: Recheck<T>,
  ) {}

  get dirty(): boolean {
    return this.invalid !== '' || this.savedRev !== this.rev;
  }

  get invalidMessage(): string {
    return this.invalid;
  }

  schedule(value: T, delay = 600): void {
    this.invalid = '';
    this.pending = deepCopy(value);
    this.rev++;
    markUnsaved(this, true);
    this.stopTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, delay);
    this.report('pending', '');
  }

  /** Saves at once; settles when this value is saved or saving fails. */
  commit(value: T): Promise<void> {
    this.schedule(value, 0);
    return this.waitFor(this.rev);
  }

  /** Settles once everything handed in so far is saved. */
  settle(): Promise<void> {
    if (this.invalid) return Promise.reject(new Error(this.invalid));
    if (this.savedRev === this.rev) return Promise.resolve();
    const p = this.waitFor(this.rev);
    void this.flush();
    return p;
  }

  invalidate(message: string): void {
    this.invalid = message;
    this.stopTimer();
    markUnsaved(this, true);
    this.report('error', message);
    this.rejectAll(new Error(message));
  }

  /**
   * Saves what is pending. An invalid controller first asks the form again
   * (when it was given a recheck): still invalid reports what is wrong once
   * more, valid saves the form's value.
   */
  async flush(): Promise<void> {
    this.stopTimer();
    if (this.saving) return;
    if (this.invalid) {
      if (!this.recheck) return;
      const now = this.recheck();
      if ('invalid' in now) {
        this.invalidate(now.invalid);
        return;
      }
      this.invalid = '';
      this.pending = deepCopy(now.value);
      this.rev++;
    }
    if (this.savedRev === this.rev) return;
    this.saving = true;
    this.report('saving', '');
    try {
      while (!this.invalid && this.savedRev < this.rev) {
        const rev = this.rev;
        await this.save(deepCopy(this.pending as T));
        this.savedRev = rev;
        this.resolveUpTo(rev);
      }
      if (!this.invalid) {
        markUnsaved(this, false);
        this.report('saved', '');
      }
    } catch (err) {
      const msg = errorText(err, '');
      this.report('error', msg);
      this.rejectAll(err instanceof Error ? err : new Error(msg));
    } finally {
      this.saving = false;
    }
  }

  private waitFor(rev: number): Promise<void> {
    return new Promise((resolve, reject) => this.waiters.push({ rev, resolve, reject }));
  }

  private resolveUpTo(rev: number): void {
    const keep: Waiter[] = [];
    for (const w of this.waiters) {
      if (w.rev <= rev) w.resolve();
      else keep.push(w);
    }
    this.waiters = keep;
  }

  private rejectAll(err: Error): void {
    const all = this.waiters;
    this.waiters = [];
    for (const w of all) w.reject(err);
  }

  private stopTimer(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }
}
