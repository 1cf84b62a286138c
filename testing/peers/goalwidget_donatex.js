// Local stand-in for DonateX's goal widgets: the widget-settings route, the
// negotiate route and the donations hub, a SignalR JSON hub over a
// WebSocket (handshake answer, invocations with completions, pings, close
// records), all on one loopback port. No credentials: the widget id is all
// a client sends.
//
//   node goalwidget_donatex.js [--widget <uuid>] [--ping-ms N]
//
// Prints "listening <port>" first, then "join <widget id>" for every group
// join and "heartbeat <invocation id>" for every "Heartbeat" invocation.
//   GET  /api/donation-goal-widgets/get-widget-settings?widgetId=…
//                         {name, currentAmount, goalAmount} of the widget (config "goal"),
//                         or config "settingsStatus" with config "settingsBody"
//   POST /api/donations-hub/negotiate?negotiateVersion=1
//                         {negotiateVersion, connectionId, connectionToken, availableTransports};
//                         config "negotiate": "error" answers 503, "empty" leaves both ids out
//   WS   /api/donations-hub?id=<connectionToken>
//                         answers the handshake with "{}" (or {error: config "handshakeError"}),
//                         completes every invocation that has an id, puts a join's socket in the
//                         widget's group; with --ping-ms sends a ping record that often
// Control:
//   POST /control/config  merges {goal: {name, currentAmount, goalAmount}, settingsStatus, settingsBody,
//                         negotiate, handshakeError}
//   POST /control/push    {target, arguments} one invocation to every socket of the widget's group;
//                         {raw} the text as is
//   POST /control/close   {error} a close record (type 7), error left out when absent
//   POST /control/drop    terminates every hub socket
//   GET  /control/log     {requests: [{method, path, search}], hub: [{url, frames: [...]}], sockets, joined}
'use strict';
const { WebSocketServer } = require('ws');
const { arg, json, createPeerServer, mergeInto, listen } = require('./http_peer');

const RS = '\x1e';

const state = {
  goal: { name: 'Новый микрофон', currentAmount: 1000, goalAmount: 5000 },
  settingsStatus: 0,
  settingsBody: '',
  negotiate: 'plain',
  handshakeError: '',
};
const pingMs = Number(arg('ping-ms', 0));
const log = { requests: [], hub: [] };
const sockets = new Set();
let nextConnection = 1;

const server = createPeerServer(controls(), (req, res, url) => {
  log.requests.push({ method: req.method, path: url.pathname, search: url.search });
  if (req.method === 'GET' && url.pathname === '/api/donation-goal-widgets/get-widget-settings') {
    if (state.settingsStatus) {
      res.writeHead(state.settingsStatus, { 'Content-Type': 'text/plain' });
      return res.end(state.settingsBody);
    }
    return json(res, 200, { widgetId: url.searchParams.get('widgetId'), ...state.goal, theme: 'default' });
  }
  if (req.method === 'POST' && url.pathname === '/api/donations-hub/negotiate') {
    if (state.negotiate === 'error') return json(res, 503, { error: 'maintenance' });
    if (state.negotiate === 'empty') return json(res, 200, { negotiateVersion: 1 });
    const id = `conn-${nextConnection++}`;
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
  if (url.pathname !== '/api/donations-hub' || !url.searchParams.get('id')) return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.record = { url: req.url, frames: [] };
    log.hub.push(ws.record);
    wss.emit('connection', ws);
  });
});

const send = (ws, obj) => {
  if (ws.readyState === ws.OPEN) ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj) + RS);
};

wss.on('connection', (ws) => {
  sockets.add(ws);
  ws.group = '';
  let timer = null;
  ws.on('close', () => {
    sockets.delete(ws);
    if (timer) clearInterval(timer);
  });
  let shaken = false;
  ws.on('message', (data) => {
    for (const part of data.toString('utf8').split(RS)) {
      if (part === '') continue;
      ws.record.frames.push(part);
      let f;
      try {
        f = JSON.parse(part);
      } catch (e) {
        continue;
      }
      if (!shaken) {
        shaken = true;
        if (f.protocol !== 'json' || f.version !== 1) send(ws, { error: 'unsupported protocol' });
        else if (state.handshakeError) send(ws, { error: state.handshakeError });
        else send(ws, '{}' + RS);
        if (pingMs > 0) timer = setInterval(() => send(ws, { type: 6 }), pingMs);
        continue;
      }
      if (f.type !== 1) continue;
      if (f.target === 'JoinDonationGoalWidgetGroup') {
        ws.group = String((f.arguments || [])[0] || '');
        console.log(`join ${ws.group}`);
      } else if (f.target === 'Heartbeat') {
        console.log(`heartbeat ${f.invocationId}`);
      }
      if (f.invocationId !== undefined) send(ws, { type: 3, invocationId: f.invocationId, result: null });
    }
  });
});

function controls() {
  const sendAll = (text, targets) => {
    for (const ws of targets) send(ws, text);
    return { sent: targets.length };
  };
  return {
    config: mergeInto(state),
    push: (b) => {
      if (b.raw !== undefined) return sendAll(b.raw, [...sockets]);
      const text = JSON.stringify({ type: 1, target: b.target || 'UpdateGoalAmount', arguments: b.arguments || [] }) + RS;
      return sendAll(text, [...sockets].filter((ws) => ws.group !== ''));
    },
    close: (b) => sendAll(JSON.stringify(b.error !== undefined ? { type: 7, error: b.error } : { type: 7 }) + RS, [...sockets]),
    drop: () => {
      for (const ws of sockets) ws.terminate();
      return { ok: true };
    },
    log: () => {
      const joined = [...sockets].filter((ws) => ws.group !== '').map((ws) => ws.group);
      return { ...log, sockets: sockets.size, joined };
    },
  };
}

listen(server);
