import { setTransport } from '../lib/bridge';

export type Handler = (...args: any[]) => unknown;

/** A bridge whose operations are plain functions; a throw becomes the error reply. */
export function fakeBridge(handlers: Record<string, Handler>) {
  const calls: { name: string; args: unknown[] }[] = [];
  setTransport({
    async send(request: string) {
      const { name, args } = JSON.parse(request);
      calls.push({ name, args });
      const h = handlers[name];
      if (!h) return JSON.stringify({ ok: false, error: `unknown operation ${name}` });
      try {
        const result = await h(...args);
        return JSON.stringify({ ok: true, result: result ?? null });
      } catch (err) {
        return JSON.stringify({ ok: false, error: err instanceof Error ? err.message : String(err) });
      }
    },
  });
  return {
    calls,
    named: (name: string) => calls.filter((c) => c.name === name).map((c) => c.args),
  };
}
