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
const { attachCentrifugo, publication } = require('./centrifugo_peer.js');
const { arg, json, createPeerServer, listen } = require('./http_peer');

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

const server = createPeerServer(controls(), (req, res, url, body) => {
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

function controls() {
  return {
    config: (b) => {
      Object.assign(state, b);
      return { ok: true, socketToken: state.socketToken };
    },
    push: (b) => {
      return { sent: centrifugo.broadcast(b.raw !== undefined ? b.raw : publication(b.channel || channel(), b.data)) };
    },
    drop: () => {
      centrifugo.drop();
      return { ok: true };
    },
    log: () => ({
      ...log,
      sockets: centrifugo.sockets.size,
      socketToken: state.socketToken,
      channel: channel(),
      subscribePath: '/api/v1/centrifuge/subscribe',
    }),
  };
}

const centrifugo = attachCentrifugo(server, {
  socketToken: () => state.socketToken,
  channelToken,
  silent: () => state.silent,
  frames: log.frames,
});

listen(server);
