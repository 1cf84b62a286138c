import { describe, expect, it } from 'vitest';
import { OP_NAMES } from './ops.names';
import { ops } from './ops';
import { call, CallError, errorInfo, errorText, keyFromPath, on, emit, setTransport } from './bridge';
import { fakeBridge } from '../test/fake-bridge';

describe('operation list', () => {
  it('calls every operation the program binds, by its own name, typed or not', async () => {
    // OP_NAMES is what the build read from the program's table.
    expect(OP_NAMES.length).toBeGreaterThan(100);
    expect(Object.keys(ops).sort()).toEqual([...OP_NAMES].sort());
    const b = fakeBridge(Object.fromEntries(OP_NAMES.map((n) => [n, () => null])));
    for (const name of OP_NAMES) await (ops[name] as (...a: unknown[]) => Promise<unknown>)('x', 1);
    expect(b.calls.map((c) => c.name)).toEqual([...OP_NAMES]);
    expect(b.calls.every((c) => c.args.length === 2)).toBe(true);
  });
});

describe('bridge', () => {
  it('decodes replies into results and errors, whatever form the back end rejects in', async () => {
    const cases: [unknown, string][] = [
      [JSON.stringify({ ok: true, result: { version: '1.2.3' } }), 'result:1.2.3'],
      [JSON.stringify({ ok: false, error: 'app is not initialized' }), 'error:app is not initialized'],
      [{ ok: false, error: 'plain object reply' }, 'error:plain object reply'],
      ['not json at all', 'error:not json at all'],
    ];
    for (const [reply, want] of cases) {
      setTransport({ send: async () => reply });
      const got = await call<any>('GetBuildInfo').then(
        (r) => `result:${r.version}`,
        (e: Error) => `error:${e.message}`,
      );
      expect(got).toBe(want);
    }
    // A failure the page words itself brings its kind and subject.
    setTransport({
      send: async () =>
        JSON.stringify({ ok: false, error: 'app is not initialized', kind: 'not_ready' }),
    });
    const failed = (await call('GetServices').catch((e: unknown) => e)) as CallError;
    expect(failed).toBeInstanceOf(CallError);
    expect([failed.message, failed.kind, failed.subject]).toEqual(['app is not initialized', 'not_ready', '']);
    expect(errorInfo({ error: 'x', kind: 'plugin_start', subject: 'chat', reason: 'y' })).toEqual({
      error: 'x',
      kind: 'plugin_start',
      subject: 'chat',
      reason: 'y',
    });
    expect(errorInfo('bare text')).toEqual({ error: 'bare text' });
    setTransport({ send: () => Promise.reject('rejected by the window') });
    await expect(call('X')).rejects.toThrow('rejected by the window');
  });

  it('sends the name and arguments, and turns models out of the results', async () => {
    const b = fakeBridge({
      SetOverlaySize: () => null,
      GetOverlayURLs: () => ({ chat: 'http://127.0.0.1:8080/overlay/chat', pages: [{ id: 'chat', width: 400 }] }),
    });
    await ops.SetOverlaySize('chat', 640, 480);
    expect(b.calls).toEqual([{ name: 'SetOverlaySize', args: ['chat', 640, 480] }]);
    const urls = await ops.GetOverlayURLs();
    expect(urls.pages[0].width).toBe(400);
    expect(urls.pages[0].customSize).toBe(false);
    expect(urls.gacha).toBe('');
  });

  it('has no events and no calls without a back end', async () => {
    setTransport(null);
    let got = 0;
    const off = on('app:error', () => got++);
    emit('app:error', 'x');
    off();
    expect(got).toBe(0);
    await expect(call('GetServices')).rejects.toThrow('bridge is not available');
  });

  it('delivers events until unsubscribed', () => {
    fakeBridge({});
    const seen: unknown[] = [];
    const off = on('app:update', (p) => seen.push(p));
    window.__qelmEmit?.('app:update', { available: true });
    emit('app:update', 2);
    off();
    emit('app:update', 3);
    expect(seen).toEqual([{ available: true }, 2]);
  });

  it('reads the run key from the page address and names failures', () => {
    expect(keyFromPath('/app/Zx9_k-1/')).toBe('Zx9_k-1');
    expect(keyFromPath('/app/abc')).toBe('abc');
    expect(keyFromPath('/')).toBe('');
    expect(keyFromPath('/app/../x/')).toBe('');
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText('text')).toBe('text');
    expect(errorText(undefined)).toBe('Неизвестная ошибка');
  });
});
