/**
 * The one way the page talks to the program. The same code runs in both
 * window back ends; the wire contract below is what each back end serves.
 *
 * Call envelope (page → program), the same in both back ends:
 *   request  {"name": "<Operation>", "args": [ ...JSON values ]}
 *   reply    {"ok": true,  "result": <JSON value or null>}
 *         or {"ok": false, "error": "<error text>", "kind"?, "subject"?, "reason"?}
 *   A failure the page words itself carries its kind (ErrorKind below), what
 *   it is about (an address, a plugin's name) and the text of that part of
 *   the error; the "app:error" event carries the same members.
 *   An operation that returns a result and an error answers ok:false with the
 *   error text (the result is dropped, as the page only shows the error).
 *   Runtime facilities travel as calls whose names start with "runtime.":
 *     "runtime.openURL"       args [url]   opens an http, https or mailto link outside the window;
 *                                          the program refuses any other scheme
 *     "runtime.clipboardSet"  args [text]  puts text on the clipboard
 *
 * GTK/WebKit window:
 *   calls:  window.webkit.messageHandlers.qelm.postMessage(<request as JSON text>)
 *           returns a Promise; the program replies with the reply envelope as
 *           JSON text (a plain rejection is also taken as the error text).
 *   events: the program evaluates `window.__qelmEmit(<name>, <payload JSON>)`.
 *
 * Browser back end (loopback HTTP server, per-run random key; the page is
 * served at /app/<key>/ with a trailing slash, the key being letters, digits,
 * "_" and "-", and takes the key from its own address):
 *   calls:  POST /app/<key>/call, Content-Type application/json, body = request;
 *           answer 200 with the reply envelope; any other status is a failure
 *           whose body text is the error.
 *   events: WebSocket /app/<key>/events; each text frame is
 *           {"event": "<name>", "data": <payload>}. The page reconnects after
 *           a drop.
 */

export type Listener = (payload: any) => void;

/** Failures the page words itself, by the kind the program sends beside the text. */
export type ErrorKind = 'port_taken' | 'port_unavailable' | 'server_stopped' | 'plugin_start' | 'startup_step' | 'not_ready' | 'settings_damaged' | 'data_not_writable';

/** A failure as the program reports it, in a call's answer or an "app:error" event. */
export interface ErrorInfo {
  error: string;
  kind?: ErrorKind | string;
  subject?: string;
  reason?: string;
}

/** A failed call: its text, and its kind when the program sent one. */
export class CallError extends Error {
  kind: string;
  subject: string;
  reason: string;
  constructor(info: ErrorInfo) {
    super(info.error);
    this.kind = info.kind ?? '';
    this.subject = info.subject ?? '';
    this.reason = info.reason ?? '';
  }
}

/** Reads an "app:error" payload: the members, or a bare text from an older sender. */
export function errorInfo(p: unknown): ErrorInfo {
  if (typeof p === 'string') return { error: p };
  const o = p && typeof p === 'object' ? (p as Record<string, unknown>) : {};
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return { error: text(o.error) || text(o.message), kind: text(o.kind), subject: text(o.subject), reason: text(o.reason) };
}

interface Transport {
  send(request: string): Promise<unknown>;
}

declare global {
  interface Window {
    __qelmEmit?: (name: string, payload: unknown) => void;
    webkit?: { messageHandlers?: Record<string, { postMessage(m: unknown): Promise<unknown> }> };
  }
}

const listeners = new Map<string, Set<Listener>>();

/** Hands an event to every listener; a throwing listener does not stop the rest. */
export function emit(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (err) {
      console.error(`listener of ${name}:`, err);
    }
  }
}

/** The key of the browser back end, from a page address such as /app/<key>/. */
export function keyFromPath(path: string): string {
  const m = /^\/app\/([A-Za-z0-9_-]+)(\/|$)/.exec(path);
  return m ? m[1] : '';
}

// The window delivers events by calling this global, so it exists from the
// moment the bundle runs.
if (typeof window !== 'undefined') window.__qelmEmit = emit;

let transport: Transport | null = null;
let detected = false;

function detect(): Transport | null {
  if (detected) return transport;
  detected = true;
  if (typeof window === 'undefined') return null;
  const handler = window.webkit?.messageHandlers?.qelm;
  if (handler) {
    transport = { send: (request) => handler.postMessage(request) };
    return transport;
  }
  const key = keyFromPath(window.location.pathname);
  if (key && window.location.protocol.startsWith('http')) {
    transport = browserTransport(key);
  }
  return transport;
}

function browserTransport(key: string): Transport {
  const base = `/app/${key}`;
  const connect = (delay: number) => {
    const proto = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${proto}//${window.location.host}${base}/events`);
    ws.onopen = () => (delay = 250);
    ws.onmessage = (ev) => {
      try {
        const msg = JSON.parse(String(ev.data));
        if (msg && typeof msg.event === 'string') emit(msg.event, msg.data);
      } catch {
        // A frame we cannot read is no event.
      }
    };
    ws.onclose = () => setTimeout(() => connect(Math.min(delay * 2, 5000)), delay);
  };
  connect(250);
  return {
    async send(request) {
      const res = await fetch(`${base}/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: request,
      });
      const text = await res.text();
      if (!res.ok) throw text || `HTTP ${res.status}`;
      return text;
    },
  };
}

/** Test seam: replaces the detected transport (null means no bridge). */
export function setTransport(t: Transport | null): void {
  transport = t;
  detected = true;
}

/** True when the page runs inside one of the program's back ends. */
export function hasBridge(): boolean {
  return detect() !== null;
}

function decodeReply(reply: unknown): unknown {
  let env: any = reply;
  if (typeof reply === 'string') {
    try {
      env = JSON.parse(reply);
    } catch {
      throw new Error(reply);
    }
  }
  if (env && typeof env === 'object' && 'ok' in env) {
    if (env.ok) return env.result ?? null;
    throw new CallError({ ...errorInfo(env), error: String(env.error ?? '') });
  }
  return env;
}

/** Calls one bound operation; a failure rejects with an Error carrying the error text. */
export async function call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  const t = detect();
  if (!t) throw new Error('bridge is not available');
  let reply: unknown;
  try {
    reply = await t.send(JSON.stringify({ name, args }));
  } catch (err) {
    throw err instanceof Error ? err : new Error(String(err));
  }
  return decodeReply(reply) as T;
}

/**
 * Subscribes to a UI event. Without a bridge nothing can arrive, so the
 * returned unsubscribe does nothing.
 */
export function on(event: string, fn: Listener): () => void {
  if (!detect()) return () => {};
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(fn);
  return () => {
    set!.delete(fn);
  };
}

export function openURL(url: string): Promise<void> {
  if (!detect()) {
    window.open(url, '_blank', 'noopener');
    return Promise.resolve();
  }
  return call<void>('runtime.openURL', url);
}

/** Puts text on the clipboard through the program, falling back to the browser's clipboard. */
export async function clipboard(text: string): Promise<void> {
  if (detect()) {
    try {
      await call('runtime.clipboardSet', text);
      return;
    } catch (err) {
      if (!navigator.clipboard) throw err;
    }
  }
  if (!navigator.clipboard) throw new Error('Не удалось скопировать');
  await navigator.clipboard.writeText(text);
}

/** The text the frame shows for a failed call; fallback when the failure has none. */
export function errorText(err: unknown, fallback = 'Неизвестная ошибка'): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === 'string' && err) return err;
  if (err && typeof err === 'object' && 'message' in err && (err as any).message) return String((err as any).message);
  return fallback;
}
