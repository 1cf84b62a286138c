// What every plugin screen's jsdom test sets up: a fresh mount point, fake
// timers, a size-box stub, and a clean page (no unsaved marks, no stored
// choices) after each case. Called inside a describe block; the returned rig
// reaches the case's own mount point and its mounted screen.
import { afterEach, beforeEach, vi } from 'vitest';
import { flushSync, mount, unmount, type Component } from 'svelte';
import { resetUnsavedForTests } from '../lib/autosave';

export interface ScreenRigOptions {
  /** The fake clock's start, for screens that show dates and times. */
  now?: Date;
  /** Extra page-wide state to forget after each case. */
  reset?: () => void;
}

export interface ScreenRig {
  /** The mount point of the running case. */
  readonly target: HTMLElement;
  /** Mounts the screen; it is unmounted when the case ends. */
  mount<P extends Record<string, any>>(component: Component<P>, props: P): void;
  /** Leaves the screen (as switching pages does) and empties the mount point. */
  unmount(): void;
  /** Runs the fake clock on by ms and then the pending updates. */
  settle(ms?: number): Promise<void>;
  tab(label: string): HTMLButtonElement;
  button(text: string, root?: ParentNode): HTMLButtonElement;
  /** Types into a field the way the browser reports it. */
  type(el: HTMLInputElement | HTMLTextAreaElement, text: string): void;
}

export function useScreen(options: ScreenRigOptions = {}): ScreenRig {
  let target: HTMLElement | null = null;
  let screen: ReturnType<typeof mount> | null = null;
  const here = () => {
    if (!target) throw new Error('the screen rig is used outside a test case');
    return target;
  };

  beforeEach(() => {
    // jsdom measures nothing; the preview's size box needs only the hooks.
    vi.stubGlobal('ResizeObserver', class { observe() {} unobserve() {} disconnect() {} });
    vi.useFakeTimers(options.now ? { now: options.now } : undefined);
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    if (screen) unmount(screen);
    screen = null;
    target?.remove();
    target = null;
    localStorage.clear();
    resetUnsavedForTests();
    options.reset?.();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  return {
    get target() {
      return here();
    },
    mount(component, props) {
      screen = mount(component, { target: here(), props });
    },
    unmount() {
      if (screen) unmount(screen);
      screen = null;
      here().innerHTML = '';
    },
    async settle(ms = 0) {
      await vi.advanceTimersByTimeAsync(ms);
      flushSync();
    },
    tab: (label) => [...here().querySelectorAll('[role="tab"]')].find((b) => b.textContent!.trim() === label) as HTMLButtonElement,
    button: (text, root = here()) => [...root.querySelectorAll('button')].find((b) => b.textContent!.trim() === text) as HTMLButtonElement,
    type(el, text) {
      el.value = text;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    },
  };
}
