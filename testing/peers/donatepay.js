// Local stand-in for DonatePay: the socket-token route (a JWT whose "sub" is
// the user id, and channel tokens), the transaction list, and its Centrifugo
// WebSocket, all on one loopback port.
//
//   node donatepay.js [--token KEY] [--user N]
//
// Prints "listening <port>" first. The API key travels in the query
// (access_token), as DonatePay wants it.
//   POST /api/v2/socket/token?access_token=KEY  {token} or, with channels and client, {channels: [...]}
//   GET  /api/v1/transactions?access_token=KEY&limit&order&type[&skip&status]
//   WS   /connection/websocket
// Control (no auth):
//   POST /control/config  merges {transactions, refuse ("401"|"message"), socketTokenMode
//                         ("ok"|"none"|"twoParts"), subjectAsText, listRateLimit (count of
//                         rate-limit answers to give), list429 (count of HTTP 429 answers),
//                         retryAfter, silent, overlap (pages start this many entries early)}
//   POST /control/push    {notification} (or any {data}) sends a push on the user's channel;
//                         {raw} sends the text as it is
//   POST /control/drop    closes every socket
//   GET  /control/log     {requests, frames, listReads: [ms since start]}
'use strict';
const { attachCentrifugo, publication } = require('./centrifugo_peer.js');
const { arg, json, createPeerServer, mergeInto, listen } = require('./http_peer');

const started = Date.now();
const state = {
  key: arg('token', 'dp-key'),
  user: arg('user', '5150'),
  transactions: [],
  refuse: '',
  socketTokenMode: 'ok',
  subjectAsText: false,
  listRateLimit: 0,
  list429: 0,
  retryAfter: '',
  overlap: 0,
  silent: false,
};
const log = { requests: [], frames: [], listReads: [] };

const b64url = (s) => Buffer.from(s).toString('base64').replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
function socketToken() {
  const sub = state.subjectAsText ? String(state.user) : Number(state.user);
  if (state.socketTokenMode === 'twoParts') return `${b64url('{"alg":"none"}')}.${b64url(JSON.stringify({ sub }))}`;
  return `${b64url('{"alg":"HS256","typ":"JWT"}')}.${b64url(JSON.stringify({ sub, exp: 9999999999 }))}.c2ln`;
}
const channel = () => `$public:${state.user}`;
const channelToken = (ch, client) => `dpchan-${ch}-${client}`;

const server = createPeerServer(controls(), (req, res, url, body) => {
  const q = url.searchParams;
  log.requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(q), body, accept: req.headers.accept || '' });
  const keyOK = q.get('access_token') === state.key && state.refuse === '';
  if (req.method === 'POST' && url.pathname === '/api/v2/socket/token') {
    if (!keyOK && state.refuse !== 'message') return json(res, 401, { message: 'Unauthenticated.' });
    if (!keyOK) return json(res, 200, { status: 'error', message: 'Неверный токен' });
    let b = {};
    try {
      b = JSON.parse(body);
    } catch (e) {
      return json(res, 400, { status: 'error', message: 'bad json' });
    }
    if (b.access_token !== state.key) return json(res, 200, { status: 'error', message: 'Неверный токен' });
    if (Array.isArray(b.channels)) {
      const channels = b.channels.filter((c) => c === channel()).map((c) => ({ channel: c, token: channelToken(c, b.client) }));
      return json(res, 200, { channels });
    }
    if (state.socketTokenMode === 'none') return json(res, 200, { status: 'error', message: 'временно недоступно' });
    return json(res, 200, { status: 'success', token: socketToken() });
  }
  if (req.method === 'GET' && url.pathname === '/api/v1/transactions') {
    log.listReads.push(Date.now() - started);
    if (!keyOK && state.refuse !== 'message') return json(res, 401, { message: 'Unauthenticated.' });
    if (!keyOK) return json(res, 200, { status: 'error', code: 401, message: 'Неверный токен' });
    if (state.list429 > 0) {
      state.list429--;
      return json(res, 429, { message: 'Too Many Attempts.' }, state.retryAfter ? { 'Retry-After': state.retryAfter } : {});
    }
    if (state.listRateLimit > 0) {
      state.listRateLimit--;
      return json(res, 200, { status: 'error', code: 0, message: 'Слишком частые запросы' });
    }
    const skip = Math.max(0, Number(q.get('skip') || 0) - state.overlap);
    const limit = Number(q.get('limit') || 25);
    return json(res, 200, { status: 'success', data: state.transactions.slice(skip, skip + limit) });
  }
  json(res, 404, { status: 'error', message: 'not found' });
});

const centrifugo = attachCentrifugo(server, {
  socketToken,
  channelToken,
  silent: () => state.silent,
  frames: log.frames,
});

function controls() {
  return {
    config: mergeInto(state),
    push: (b) => {
      const data = b.data !== undefined ? b.data : { notification: b.notification };
      return { sent: centrifugo.broadcast(b.raw !== undefined ? b.raw : publication(b.channel || channel(), data)) };
    },
    drop: () => {
      centrifugo.drop();
      return { ok: true };
    },
    log: () => ({
      ...log,
      sockets: centrifugo.sockets.size,
      socketToken: socketToken(),
      channel: channel(),
      subscribePath: `/api/v2/socket/token?access_token=${encodeURIComponent(state.key)}`,
    }),
  };
}

listen(server);
