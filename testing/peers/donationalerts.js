// Local stand-in for DonationAlerts: its REST routes, the implicit-grant
// sign-in page and its Centrifugo WebSocket (JSON protocol with numeric
// methods), all on one loopback port.
//
//   node donationalerts.js [--token T] [--id N] [--name S]
//
// Prints "listening <port>" first. REST routes demand "Authorization:
// Bearer <token>" (401 otherwise):
//   GET  /api/v1/user/oauth            {data: {id, code, name, socket_connection_token}}
//   POST /api/v1/centrifuge/subscribe  {channels: [{channel, token}]} for the account's channel
//   GET  /api/v1/alerts/donations      {data: [...]} newest first
//   GET  /oauth/authorize              302 to redirect_uri#access_token=…&expires_in=3600&state=…
//   WS   /connection/websocket         connect (no method), subscribe (1), ping (7)
// Control (no auth), for the tests:
//   POST /control/config  merges {userStatus, subscribeStatus, recentStatus, donations, silent,
//                         token, expiresIn, historyPages}; a status other than 200 answers that
//                         status; historyPages: the lists of ?page=1, 2, … with their meta
//   POST /control/push    {channel, data} sends a push frame; {raw} sends the text as it is;
//                         every open socket gets it
//   POST /control/drop    closes every socket
//   GET  /control/log     {requests: [...], frames: [...], authorize: [...]}
'use strict';
const http = require('http');
const { attachCentrifugo } = require('./centrifugo_peer.js');

const args = process.argv.slice(2);
const arg = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};

const state = {
  token: arg('token', 'da-token'),
  id: Number(arg('id', '4242')),
  name: arg('name', 'streamer_da'),
  socketToken: 'socket-' + Math.random().toString(36).slice(2),
  userStatus: 200,
  subscribeStatus: 200,
  recentStatus: 200,
  donations: [],
  silent: false,
  expiresIn: '3600',
};
const log = { requests: [], frames: [], authorize: [] };

const channel = () => `$alerts:donation_${state.id}`;
const channelToken = (ch, client) => `chan-${ch}-${client}`;

function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://localhost');
  const body = await readBody(req);
  if (url.pathname.startsWith('/control/')) return control(url.pathname, body, res);
  if (url.pathname === '/oauth/authorize') {
    const q = Object.fromEntries(url.searchParams);
    log.authorize.push(q);
    const frag = new URLSearchParams({
      access_token: state.token,
      token_type: 'Bearer',
      expires_in: state.expiresIn,
      state: q.state || '',
    });
    res.writeHead(302, { Location: `${q.redirect_uri}#${frag}` });
    return res.end();
  }
  const auth = req.headers.authorization || '';
  log.requests.push({ method: req.method, path: url.pathname, auth, accept: req.headers.accept || '', body });
  if (auth !== `Bearer ${state.token}`) return json(res, 401, { message: 'Unauthenticated.' });
  if (req.method === 'GET' && url.pathname === '/api/v1/user/oauth') {
    if (state.userStatus !== 200) return json(res, state.userStatus, { message: 'failure' });
    return json(res, 200, {
      data: { id: state.id, code: state.name, name: state.name, socket_connection_token: state.socketToken },
    });
  }
  if (req.method === 'POST' && url.pathname === '/api/v1/centrifuge/subscribe') {
    if (state.subscribeStatus !== 200) return json(res, state.subscribeStatus, { message: 'failure' });
    let b = {};
    try {
      b = JSON.parse(body);
    } catch (e) {
      return json(res, 400, { message: 'bad json' });
    }
    const channels = (b.channels || []).filter((c) => c === channel()).map((c) => ({ channel: c, token: channelToken(c, b.client) }));
    return json(res, 200, { channels });
  }
  if (req.method === 'GET' && url.pathname === '/api/v1/alerts/donations') {
    if (state.recentStatus !== 200) return json(res, state.recentStatus, { message: 'failure' });
    if (state.historyPages) {
      const page = Number(url.searchParams.get('page') || 1);
      const last = state.historyPages.length;
      return json(res, 200, { data: state.historyPages[page - 1] || [], meta: { current_page: page, last_page: last } });
    }
    return json(res, 200, { data: state.donations });
  }
  json(res, 404, { message: 'not found' });
});

function control(path, body, res) {
  let b = {};
  try {
    b = body ? JSON.parse(body) : {};
  } catch (e) {
    return json(res, 400, { error: 'bad json' });
  }
  if (path === '/control/config') {
    Object.assign(state, b);
    return json(res, 200, { ok: true, socketToken: state.socketToken });
  }
  if (path === '/control/push') {
    const text = b.raw !== undefined ? b.raw : JSON.stringify({ result: { channel: b.channel || channel(), data: { data: b.data } } });
    return json(res, 200, { sent: centrifugo.broadcast(text) });
  }
  if (path === '/control/drop') {
    centrifugo.drop();
    return json(res, 200, { ok: true });
  }
  if (path === '/control/log') return json(res, 200, {
      ...log,
      sockets: centrifugo.sockets.size,
      socketToken: state.socketToken,
      channel: channel(),
      subscribePath: '/api/v1/centrifuge/subscribe',
    });
  json(res, 404, { error: 'unknown control' });
}

const centrifugo = attachCentrifugo(server, {
  socketToken: () => state.socketToken,
  channelToken,
  silent: () => state.silent,
  frames: log.frames,
});

server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
