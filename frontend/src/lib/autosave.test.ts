import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AutosaveController, hasUnsavedChanges, resetUnsavedForTests, type SaveState } from './autosave';
import { fakeBridge } from '../test/fake-bridge';

function deferred() {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe('AutosaveController', () => {
  let bridge: ReturnType<typeof fakeBridge>;
  let states: [SaveState, string][];
  const report = (s: SaveState, m: string) => states.push([s, m]);
  const lastFlag = () => bridge.named('SetUnsavedChanges').map((a) => a[0]).at(-1);

  beforeEach(() => {
    vi.useFakeTimers();
    resetUnsavedForTests();
    bridge = fakeBridge({ SetUnsavedChanges: () => null });
    states = [];
  });
  afterEach(() => vi.useRealTimers());

  it('saves three quick edits once, with the last value, as a copy', async () => {
    const saved: unknown[] = [];
    const c = new AutosaveController<{ name: string }>(async (v) => void saved.push(v), report);
    const form = { name: 'a' };
    c.schedule(form);
    await vi.advanceTimersByTimeAsync(200);
    form.name = 'ab';
    c.schedule(form);
    await vi.advanceTimersByTimeAsync(200);
    form.name = 'abc';
    c.schedule(form);
    form.name = 'changed after handing in';
    await vi.advanceTimersByTimeAsync(599);
    expect(saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved).toEqual([{ name: 'abc' }]);
    expect(states.at(-1)).toEqual(['saved', '']);
    expect(c.dirty).toBe(false);
  });

  it('keeps the change after a failed save and saves it on retry', async () => {
    let fail = true;
    const saves: number[] = [];
    const c = new AutosaveController<number>(async (v) => {
      saves.push(v);
      if (fail) throw new Error('disk full');
    }, report);
    const committed = c.commit(7);
    const outcome = committed.then(
      () => 'resolved',
      (e) => `rejected: ${e.message}`,
    );
    await vi.runAllTimersAsync();
    expect(await outcome).toBe('rejected: disk full');
    expect(states.at(-1)).toEqual(['error', 'disk full']);
    expect(hasUnsavedChanges()).toBe(true);
    expect(c.dirty).toBe(true);

    fail = false;
    await c.flush();
    expect(saves).toEqual([7, 7]);
    expect(states.at(-1)).toEqual(['saved', '']);
    expect(hasUnsavedChanges()).toBe(false);
    await expect(c.settle()).resolves.toBeUndefined();
  });

  it('runs one save at a time and saves only the newest value after it', async () => {
    const gates: ReturnType<typeof deferred>[] = [];
    const saved: string[] = [];
    const c = new AutosaveController<string>((v) => {
      saved.push(v);
      const g = deferred();
      gates.push(g);
      return g.promise;
    }, report);
    const first = c.commit('one');
    await vi.advanceTimersByTimeAsync(0);
    expect(saved).toEqual(['one']);
    c.schedule('two');
    const second = c.commit('three');
    let secondDone = false;
    void second.then(() => (secondDone = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(saved).toEqual(['one']);
    gates[0].resolve();
    await first;
    await vi.advanceTimersByTimeAsync(0);
    expect(saved).toEqual(['one', 'three']);
    expect(secondDone).toBe(false);
    gates[1].resolve();
    await second;
    await vi.runAllTimersAsync();
    expect(saved).toEqual(['one', 'three']);
  });

  it('holds an invalid form back until a valid edit is saved', async () => {
    const saved: string[] = [];
    const c = new AutosaveController<string>(async (v) => void saved.push(v), report);
    const pending = c.commit('x').catch((e) => e.message);
    c.invalidate('Порт должен быть числом');
    expect(await pending).toBe('Порт должен быть числом');
    expect(states.at(-1)).toEqual(['error', 'Порт должен быть числом']);
    await vi.runAllTimersAsync();
    expect(saved).toEqual([]);
    await expect(c.settle()).rejects.toThrow('Порт должен быть числом');
    expect(hasUnsavedChanges()).toBe(true);

    c.schedule('8080');
    await vi.runAllTimersAsync();
    expect(saved).toEqual(['8080']);
    expect(hasUnsavedChanges()).toBe(false);
  });

  it('looks at the form again when an invalid controller is asked to retry', async () => {
    const saved: string[] = [];
    let form: { value: string } | { invalid: string } = { invalid: '«Порт» — нужно число' };
    const c = new AutosaveController<string>(async (v) => void saved.push(v), report, () => form);
    c.invalidate('«Порт» — нужно число');
    states = [];
    // Still wrong: the retry says so again and saves nothing.
    await c.flush();
    expect(states).toEqual([['error', '«Порт» — нужно число']]);
    expect(saved).toEqual([]);
    // Mended in the form without an edit reaching the controller: the retry saves it.
    form = { value: '8080' };
    await c.flush();
    expect(saved).toEqual(['8080']);
    expect(states.at(-1)).toEqual(['saved', '']);
    expect(hasUnsavedChanges()).toBe(false);
    await expect(c.settle()).resolves.toBeUndefined();
  });

  it('reports the unsaved flag as the shared set fills and empties', async () => {
    const a = new AutosaveController<number>(async () => {});
    const gate = deferred();
    const b = new AutosaveController<number>(() => gate.promise);
    a.schedule(1);
    b.schedule(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(lastFlag()).toBe(true);
    await vi.advanceTimersByTimeAsync(600);
    // a is saved, b still saving: the flag stays set.
    expect(lastFlag()).toBe(true);
    gate.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(lastFlag()).toBe(false);

    const ev = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(false);
    a.schedule(2);
    const ev2 = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(ev2);
    expect(ev2.defaultPrevented).toBe(true);
  });
});
