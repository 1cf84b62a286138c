// A stand-in for the program's browser back end, speaking the same wire
// contract as frontend/src/lib/bridge.ts: the page at /app/<key>/, calls as
// POST /app/<key>/call, events over the WebSocket /app/<key>/events.
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { join, normalize } from 'node:path';
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

/**
 * handlers: operation name → function(...args) returning the result or
 * throwing an error whose message is the error text.
 */
export async function startMock(distDir, handlers) {
  const key = randomBytes(12).toString('hex');
  const base = `/app/${key}`;
  const calls = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST' && url.pathname === `${base}/call`) {
      let body = '';
      for await (const chunk of req) body += chunk;
      let reply;
      try {
        const { name, args } = JSON.parse(body);
        calls.push({ name, args });
        const h = handlers[name];
        if (!h) throw new Error(`unknown operation ${name}`);
        reply = { ok: true, result: (await h(...(args ?? []))) ?? null };
      } catch (err) {
        reply = { ok: false, error: err.message };
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(reply));
      return;
    }
    if (req.method === 'GET' && url.pathname.startsWith(`${base}/`)) {
      const rel = url.pathname.slice(base.length + 1) || 'index.html';
      const file = normalize(join(distDir, rel));
      if (file.startsWith(normalize(distDir)) && existsSync(file)) {
        const ext = file.slice(file.lastIndexOf('.'));
        res.writeHead(200, { 'Content-Type': TYPES[ext] ?? 'application/octet-stream' });
        res.end(readFileSync(file));
        return;
      }
    }
    res.writeHead(404);
    res.end('404 page not found');
  });
  // The page reconnects its event socket at once, so closing must drop every
  // socket rather than wait for the page to let go.
  const sockets = new Set();
  server.on('connection', (sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (new URL(req.url, 'http://127.0.0.1').pathname !== `${base}/events`) return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}${base}/`,
    calls,
    /** Sends one UI event to every connected page. */
    emit(event, data) {
      const frame = JSON.stringify({ event, data });
      for (const c of wss.clients) c.send(frame);
    },
    clients: () => wss.clients.size,
    async close() {
      const closed = new Promise((r) => server.close(r));
      for (const c of wss.clients) c.terminate();
      for (const sock of sockets) sock.destroy();
      await closed;
    },
  };
}
