// Local stand-in for DonateX: its REST routes under "/api" and the public
// donations hub, a SignalR JSON hub over a WebSocket (handshake answer,
// invocations, pings, close type 7), all on one loopback port.
//
//   node donatex.js [--token T] [--name S]
//
// Prints "listening <port>" first. Every route and the hub demand
// "Authorization: Bearer <token>" (401 otherwise).
//   GET  /api/v1/user/me                              {username, ...} (config "account")
//   GET  /api/v1/donations?take&skip&sortOrder=NewestFirst
//   POST /api/public-donations-hub/negotiate?negotiateVersion=1
//   WS   /api/public-donations-hub?id=…&access_token=…
// Control (no auth):
//   POST /control/config  merges {account, donations, negotiate ("plain"|"redirect"|"error"|"closed"),
//                         handshakeError, token, repeat (every page is the first)}
//   POST /control/push    {donations: [...], target} one invocation per donation in one message;
//                         {frames: [obj...]} those frames in one message; {raw} the text as is
//   POST /control/close   {error} sends a close frame (type 7), error left out when absent
//   POST /control/drop    terminates every hub socket
//   GET  /control/log     {requests, hub: [{url, auth, frames: [...]}]}
'use strict';
const { WebSocketServer } = require('ws');
const { arg, json, createPeerServer, mergeInto, listen } = require('./http_peer');

const RS = '\x1e';

const state = {
  token: arg('token', 'dx-token'),
  account: { username: arg('name', 'dx_streamer') },
  donations: [],
  negotiate: 'plain',
  handshakeError: '',
};
const log = { requests: [], hub: [] };
const sockets = new Set();
let port = 0;
let nextConnection = 1;

const authorised = (req) => req.headers.authorization === `Bearer ${state.token}`;

const server = createPeerServer(controls(), (req, res, url, body) => {
  log.requests.push({ method: req.method, path: url.pathname, search: url.search, auth: req.headers.authorization || '', body });
  if (!authorised(req)) return json(res, 401, { message: 'Unauthorized' });
  if (req.method === 'GET' && url.pathname === '/api/v1/user/me') return json(res, 200, state.account);
  if (req.method === 'GET' && url.pathname === '/api/v1/donations') {
    const take = Number(url.searchParams.get('take') || 20);
    const skip = state.repeat ? 0 : Number(url.searchParams.get('skip') || 0);
    return json(res, 200, state.donations.slice(skip, skip + take));
  }
  if (req.method === 'POST' && url.pathname === '/api/public-donations-hub/negotiate') {
    const id = `conn-${nextConnection++}`;
    if (state.negotiate === 'error') return json(res, 200, { error: 'хаб на обслуживании' });
    if (state.negotiate === 'closed') return json(res, 200, { url: 'http://127.0.0.1:1/hub' });
    if (state.negotiate === 'redirect') {
      return json(res, 200, { url: `http://127.0.0.1:${port}/api/public-donations-hub?region=eu`, accessToken: 'redirected-token' });
    }
    return json(res, 200, {
      negotiateVersion: 1,
      connectionId: id,
      connectionToken: `token-${id}`,
      availableTransports: [{ transport: 'WebSockets', transferFormats: ['Text', 'Binary'] }],
    });
  }
  json(res, 404, { message: 'not found' });
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname !== '/api/public-donations-hub') return socket.destroy();
  // Browsers cannot send headers on a WebSocket: the token in the query counts as well.
  const ok = authorised(req) || url.searchParams.get('access_token') === state.token || url.searchParams.get('access_token') === 'redirected-token';
  if (!ok) {
    socket.write('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return socket.destroy();
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.record = { url: req.url, auth: req.headers.authorization || '', frames: [] };
    log.hub.push(ws.record);
    wss.emit('connection', ws);
  });
});

wss.on('connection', (ws) => {
  sockets.add(ws);
  ws.on('close', () => sockets.delete(ws));
  let shaken = false;
  ws.on('message', (data) => {
    const text = data.toString('utf8');
    for (const part of text.split(RS)) {
      if (part === '') continue;
      ws.record.frames.push(part);
      if (!shaken) {
        shaken = true;
        ws.record.handshake = text;
        let ok = false;
        try {
          const h = JSON.parse(part);
          ok = h.protocol === 'json' && h.version === 1;
        } catch (e) {}
        if (!ok) ws.send(JSON.stringify({ error: 'unsupported protocol' }) + RS);
        else if (state.handshakeError) ws.send(JSON.stringify({ error: state.handshakeError }) + RS);
        else ws.send('{}' + RS);
      }
    }
  });
});

function controls() {
  const sendAll = (text) => {
    for (const ws of sockets) ws.send(text);
    return { sent: sockets.size };
  };
  return {
    config: mergeInto(state),
    push: (b) => {
      if (b.raw !== undefined) return sendAll(b.raw);
      if (b.frames) return sendAll(b.frames.map((f) => JSON.stringify(f) + RS).join(''));
      const target = b.target || 'DonationCreated';
      return sendAll((b.donations || []).map((d) => JSON.stringify({ type: 1, target, arguments: [d] }) + RS).join(''));
    },
    close: (b) => sendAll(JSON.stringify(b.error !== undefined ? { type: 7, error: b.error } : { type: 7 }) + RS),
    drop: () => {
      for (const ws of sockets) ws.terminate();
      return { ok: true };
    },
    log: () => ({ ...log, sockets: sockets.size }),
  };
}

listen(server, (p) => {
  port = p;
});
