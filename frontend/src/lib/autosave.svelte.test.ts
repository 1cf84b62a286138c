import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetUnsavedForTests } from './autosave';
import { ShownAutosave } from './autosave.svelte';
import { fakeBridge } from '../test/fake-bridge';

describe('ShownAutosave', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetUnsavedForTests();
    fakeBridge({ SetUnsavedChanges: () => null });
  });
  afterEach(() => vi.useRealTimers());

  it('shows each step of a save on its line, and a failed one-off change resolves with the error shown', async () => {
    const saved: number[] = [];
    let fail = false;
    const s = new ShownAutosave<{ n: number }>(async (v) => {
      if (fail) throw new Error('disk full');
      saved.push(v.n);
    });
    expect([s.state, s.message]).toEqual(['saved', '']);

    const typed = s.change({ n: 1 });
    await expect(typed).resolves.toBeUndefined();
    expect(s.state).toBe('pending');
    await vi.advanceTimersByTimeAsync(600);
    expect([s.state, saved]).toEqual(['saved', [1]]);

    fail = true;
    // A switch saves at once; the page learns of the failure from the line only.
    const switched = s.change({ n: 2 }, true);
    await vi.advanceTimersByTimeAsync(0);
    await expect(switched).resolves.toBeUndefined();
    expect([s.state, s.message, s.dirty]).toEqual(['error', 'disk full', true]);

    fail = false;
    await s.flush();
    expect([s.state, s.message, saved]).toEqual(['saved', '', [1, 2]]);
  });
});
