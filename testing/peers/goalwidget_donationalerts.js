// Local stand-in for DonationAlerts' goal widgets: the widget-token
// exchange (answering a JSON Web Token it makes), the widget page with the
// real-time connection token, the goal and channel-subscription API routes,
// and the Centrifugo JSON socket at "/connection/websocket", all on one
// loopback port.
//
//   node goalwidget_donationalerts.js [--widget-token W] [--user N]
//
// Prints "listening <port>" first, then "page <n>" at every widget page
// fetch and "subscribe <status>" at every subscription request.
//   GET  /api/v1/token/widget?token=W   {data: {token: <JWT with sub and exp>}}; 401 for another token
//   GET  /widget/goal/<id>?token=W      HTML with window.token_centrifugo_connect = "<socket token>"
//   GET  /api/v1/donationgoal/<id>?include_timestamps=1   {data: goal}; needs "Bearer <JWT>"
//   POST /api/v1/centrifuge/subscribe   {channels: [{channel, token}]} for {client, channels};
//                                       needs "Bearer <JWT>"; config "subscribeStatus" answers that status
//   WS   /connection/websocket          connect with the socket token, subscribe (method 1) with a
//                                       channel token from the route above
// The JWT's exp is config "expAt" (seconds since 1970) when set, else now + config "expSeconds"
// (0: no exp); config "sub" replaces its sub claim.
// Every widget page fetch makes a new socket token.
// Control:
//   POST /control/config  merges {goals: {<id>: goal}, expSeconds, expAt, sub, subscribeStatus, exchangeStatus,
//                         pageStatus, pageToken (false: the page holds none)}
//   POST /control/goal    {id, ...fields} merges into that goal and publishes it on the goals channel
//   POST /control/push    {channel, data} publishes data on the channel (default: the goals channel); {raw}
//   POST /control/drop    terminates every socket
//   GET  /control/log     {requests, frames, socketToken, channel, subscribePath, pages}
'use strict';
const crypto = require('crypto');
const { attachCentrifugo, publication } = require('./centrifugo_peer');
const { arg, json, createPeerServer, mergeInto, listen } = require('./http_peer');

const widgetToken = arg('widget-token', 'wt-secret-1');
const user = Number(arg('user', 7001));
const state = {
  goals: {
    42: { id: 42, is_active: 1, title: 'На новый стул', currency: 'RUB', raised_amount: 300, goal_amount: 1000 },
    43: { id: 43, is_active: 1, title: 'Другая цель', currency: 'USD', raised_amount: 1, goal_amount: 2 },
  },
  expSeconds: 7200,
  expAt: 0,
  sub: null,
  subscribeStatus: 0,
  exchangeStatus: 0,
  pageStatus: 0,
  pageToken: true,
};
const log = { requests: [], frames: [], pages: 0 };
let socketToken = 'socket-1';
let issued = new Set();
const channel = () => `$goals:goal_${user}`;

const b64 = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url');
function makeJWT() {
  const payload = { sub: state.sub !== null ? state.sub : String(user) };
  if (state.expAt > 0) payload.exp = state.expAt;
  else if (state.expSeconds > 0) payload.exp = Date.now() / 1000 + state.expSeconds;
  const head = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64(payload)}`;
  const token = `${head}.${crypto.createHmac('sha256', 'peer').update(head).digest('base64url')}`;
  issued.add(token);
  return token;
}
const authorised = (req) => issued.has((req.headers.authorization || '').replace(/^Bearer /, ''));
const channelToken = (ch, client) => `sub-${ch}-${client}`;

const server = createPeerServer(controls(), (req, res, url, body) => {
  log.requests.push({ method: req.method, path: url.pathname, search: url.search, auth: req.headers.authorization || '',
    type: req.headers['content-type'] || '', body });
  if (req.method === 'GET' && url.pathname === '/api/v1/token/widget') {
    if (state.exchangeStatus) return json(res, state.exchangeStatus, { message: `refused ${url.searchParams.get('token')}` });
    if (url.searchParams.get('token') !== widgetToken) return json(res, 401, { message: 'Unauthenticated.' });
    return json(res, 200, { data: { token: makeJWT() } });
  }
  const page = url.pathname.match(/^\/widget\/goal\/(\d+)$/);
  if (req.method === 'GET' && page) {
    log.pages++;
    console.log(`page ${log.pages}`);
    if (state.pageStatus) return json(res, state.pageStatus, {});
    if (url.searchParams.get('token') !== widgetToken) return json(res, 404, {});
    socketToken = `socket-${log.pages}`;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    const assign = state.pageToken ? `window.token_centrifugo_connect = "${socketToken}";` : '';
    return res.end(`<!doctype html><html><head><script>window.goal_id = ${page[1]};\n${assign}</script></head><body></body></html>`);
  }
  const goal = url.pathname.match(/^\/api\/v1\/donationgoal\/(\d+)$/);
  if (req.method === 'GET' && goal) {
    if (!authorised(req)) return json(res, 401, { message: 'Unauthenticated.' });
    const g = state.goals[goal[1]];
    if (!g) return json(res, 404, { message: 'No query results' });
    return json(res, 200, { data: g });
  }
  if (req.method === 'POST' && url.pathname === '/api/v1/centrifuge/subscribe') {
    const status = state.subscribeStatus || (authorised(req) ? 200 : 401);
    console.log(`subscribe ${status}`);
    if (status !== 200) return json(res, status, { message: 'Unauthenticated.' });
    let b = {};
    try {
      b = JSON.parse(body);
    } catch (e) {}
    const chans = (b.channels || []).map((ch) => ({ channel: ch, token: channelToken(ch, b.client) }));
    return json(res, 200, { channels: chans });
  }
  json(res, 404, { message: 'not found' });
});

const rt = attachCentrifugo(server, {
  socketToken: () => socketToken,
  channelToken,
  silent: () => false,
  frames: log.frames,
});

function controls() {
  return {
    config: mergeInto(state),
    goal: (b) => {
      state.goals[b.id] = { ...(state.goals[b.id] || {}), ...b };
      return { sent: rt.broadcast(publication(channel(), state.goals[b.id])) };
    },
    push: (b) => ({ sent: rt.broadcast(b.raw !== undefined ? b.raw : publication(b.channel || channel(), b.data)) }),
    drop: () => {
      rt.drop();
      return { ok: true };
    },
    log: () => ({ ...log, socketToken, channel: channel(), subscribePath: '/api/v1/centrifuge/subscribe', sockets: rt.sockets.size }),
  };
}

listen(server);
