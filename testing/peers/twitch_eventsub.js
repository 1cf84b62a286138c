// A local stand-in for Twitch's EventSub WebSocket service, with the Helix
// peer (twitch_helix.js) on the same port so subscriptions can be checked.
//
//   node twitch_eventsub.js --script '<json>' [--host h] [--tls cert key]
//                           [--responses '<json>']
//
// The script maps a path to the steps run for every connection to it:
//   {"/ws": [{"welcome": {"id": "s1", "keepalive": 10}}, ...], "/ws2": [...]}
// Steps:
//   {"welcome": {"id", "keepalive" (number, null, or left out)}}
//   {"keepalive": true}
//   {"notification": {"type", "event"}}
//   {"reconnect": {"id", "url"}}    a url starting with "/" is made absolute
//   {"revocation": {"type", "status"}}
//   {"raw": <text or JSON>}         sent as it is
//   {"big": n}                      one text message of n bytes
//   {"deep": n}                     a notification whose event is a list
//                                   nested n levels deep (built as text)
//   {"sleep": ms}
//   {"await_subscription": {"session", "within"}}   closes 4003 when late
//   {"close": {"code", "reason"}}
//   {"silent": true}                stop sending; keep the connection
// Every event is printed as "event conn=<n> path=<p> <what>", messages from
// the client as "... received <text>".
'use strict';
const { WebSocketServer } = require('ws');
const { createHelix, parseArgs, createServer } = require('./twitch_helix.js');

const args = parseArgs(process.argv.slice(2));
const script = args.script || {};
const helix = createHelix({ responses: args.responses });
const server = createServer(args, helix.handle);
const wss = new WebSocketServer({ noServer: true });
let connections = 0;
let messages = 0;

function envelope(type, payload, subscriptionType) {
  messages += 1;
  const metadata = { message_id: 'm' + messages, message_type: type, message_timestamp: new Date().toISOString() };
  if (subscriptionType) {
    metadata.subscription_type = subscriptionType;
    metadata.subscription_version = '1';
  }
  return JSON.stringify({ metadata, payload });
}

function session(spec, status) {
  const s = { id: spec.id, status, connected_at: new Date().toISOString(), reconnect_url: null };
  if ('keepalive' in spec) s.keepalive_timeout_seconds = spec.keepalive;
  return s;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function run(ws, path, conn) {
  const log = (what) => console.log(`event conn=${conn} path=${path} ${what}`);
  log('open');
  let closed = false;
  ws.on('message', (data) => log('received ' + data.toString()));
  ws.on('close', (code) => {
    closed = true;
    log('closed code=' + code);
  });
  const sendLogged = (what, text) => {
    if (closed) return;
    log('send ' + what);
    ws.send(text);
  };
  for (const step of script[path] || []) {
    if (closed) return;
    if (step.welcome) {
      sendLogged('session_welcome', envelope('session_welcome', { session: session(step.welcome, 'connected') }));
    } else if (step.keepalive) {
      sendLogged('session_keepalive', envelope('session_keepalive', {}));
    } else if (step.notification) {
      const n = step.notification;
      sendLogged('notification', envelope('notification', { subscription: { type: n.type, status: 'enabled' }, event: n.event }, n.type));
    } else if (step.reconnect) {
      let url = step.reconnect.url;
      if (url && url.startsWith('/')) url = `${args.tls ? 'wss' : 'ws'}://${args.host}:${server.address().port}${url}`;
      const s = session(step.reconnect, 'reconnecting');
      s.reconnect_url = url;
      sendLogged('session_reconnect', envelope('session_reconnect', { session: s }));
    } else if (step.revocation) {
      const r = step.revocation;
      sendLogged('revocation', envelope('revocation', { subscription: { type: r.type, status: r.status } }, r.type));
    } else if ('raw' in step) {
      sendLogged('raw', typeof step.raw === 'string' ? step.raw : JSON.stringify(step.raw));
    } else if (step.deep) {
      const text = envelope('notification', { subscription: { type: 'deep', status: 'enabled' }, event: null }, 'deep');
      sendLogged('deep', text.replace('"event":null', '"event":' + '['.repeat(step.deep) + ']'.repeat(step.deep)));
    } else if (step.big) {
      sendLogged('big', '"' + 'x'.repeat(Math.max(0, step.big - 2)) + '"');
    } else if (step.sleep) {
      await sleep(step.sleep);
    } else if (step.await_subscription) {
      const ok = await helix.awaitSubscription(step.await_subscription.session, step.await_subscription.within || 10000);
      log(ok ? 'subscribed' : 'no subscription');
      if (!ok) {
        ws.close(4003, 'connection unused');
        return;
      }
    } else if (step.close) {
      log('close code=' + step.close.code);
      ws.close(step.close.code, step.close.reason || '');
      return;
    } else if (step.silent) {
      log('silent');
      return;
    }
  }
}

server.on('upgrade', (req, socket, head) => {
  const path = new URL(req.url, 'http://peer').pathname;
  if (!(path in script)) {
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    connections += 1;
    run(ws, path, connections);
  });
});

server.listen(args.port, args.host, () => console.log('listening ' + server.address().port));
