// A local stand-in for Twitch's Helix REST API and OAuth service.
//
//   node twitch_helix.js [--host 127.0.0.1] [--tls cert.pem key.pem]
//                        [--responses '<json list>']
//
// Prints "listening <port>", then one line per request:
//   request {"method":..,"path":..,"query":..,"params":[[k,v]..],"headers":{..},"body":".."}
// and "violation <text>" for every request that breaks Twitch's rules
// (missing Client-Id or bearer token on Helix, a token still carrying the
// IRC prefix, query keys out of order, more than 100 user keys).
//
// --responses holds canned answers, taken in order for their method and
// path: {"method","path","status","headers","body" (text or JSON),
// "repeat" (body repeated n times), "delay" (ms before answering), "cutShort" (announce more bytes than
// sent, then drop the connection), "times" (default 1; 0 = forever)}.
// Without a canned answer the peer answers like Twitch for users, token
// validation and EventSub subscriptions, and with {"data":[]} otherwise.
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');

function createHelix(options = {}) {
  const canned = (options.responses || []).map((r) => ({ times: 1, ...r }));
  const subscriptions = [];  // {type, session}
  const waiters = [];        // functions called after each subscription

  function violation(text) {
    console.log('violation ' + text);
  }

  function send(res, status, body, headers = {}) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(text);
  }

  function takeCanned(method, path) {
    const i = canned.findIndex((r) => r.method === method && r.path === path && r.times !== -1);
    if (i < 0) return null;
    const r = canned[i];
    if (r.times > 0) {
      r.times -= 1;
      if (r.times === 0) r.times = -1;
    }
    return r;
  }

  function sendCanned(res, r) {
    if (r.delay) {
      const d = r.delay;
      setTimeout(() => sendCanned(res, { ...r, delay: 0 }), d);
      return;
    }
    let body = r.body === undefined ? '' : typeof r.body === 'string' ? r.body : JSON.stringify(r.body);
    if (r.repeat) body = body.repeat(r.repeat);
    if (r.cutShort) {
      res.socket.write(`HTTP/1.1 ${r.status || 200} OK\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${body.length + 1000}\r\n\r\n` + body);
      res.socket.destroy();
      return;
    }
    res.writeHead(r.status || 200, { 'Content-Type': 'application/json', ...(r.headers || {}) });
    res.end(body);
  }

  function checkHelix(rec) {
    if (!rec.headers['client-id']) violation('missing Client-Id on ' + rec.path);
    const auth = rec.headers['authorization'] || '';
    if (!auth.startsWith('Bearer ') || auth.length <= 7) violation('missing bearer token on ' + rec.path);
    if (auth.startsWith('Bearer oauth:')) violation('IRC prefix sent as bearer token on ' + rec.path);
    const keys = rec.params.map((p) => p[0]);
    for (let i = 1; i < keys.length; i++) {
      if (keys[i - 1] > keys[i]) violation('query keys out of order on ' + rec.path + ': ' + rec.query);
    }
  }

  function defaultAnswer(rec, res) {
    const { method, path, params } = rec;
    if (method === 'GET' && path === '/helix/users') {
      if (params.length > 100) {
        violation('more than 100 user keys: ' + params.length);
        return send(res, 400, { error: 'Bad Request', status: 400, message: 'too many keys' });
      }
      if (params.length === 0) {
        return send(res, 200, { data: [{ id: '1000', login: 'streamer', display_name: 'Streamer', profile_image_url: '' }] });
      }
      const data = params.map(([k, v]) => k === 'id'
        ? { id: v, login: 'user' + v, display_name: 'User' + v, profile_image_url: '' }
        : { id: 'id-' + v, login: v, display_name: v, profile_image_url: '' });
      return send(res, 200, { data });
    }
    if (method === 'GET' && path === '/oauth2/validate') {
      const auth = rec.headers['authorization'] || '';
      if (!/^(Bearer|OAuth) \S+$/.test(auth)) return send(res, 401, { status: 401, message: 'missing authorization token' });
      return send(res, 200, { client_id: 'client', login: 'streamer', user_id: '1000', expires_in: 3600, scopes: ['chat:read'] });
    }
    if (method === 'POST' && path === '/helix/eventsub/subscriptions') {
      let body = {};
      try { body = JSON.parse(rec.body); } catch (e) { return send(res, 400, { status: 400, message: 'bad json' }); }
      const session = body.transport && body.transport.session_id;
      if (body.transport && body.transport.method === 'websocket' && !session) {
        return send(res, 400, { status: 400, message: 'missing session id' });
      }
      if (subscriptions.some((s) => s.type === body.type && s.session === session)) {
        return send(res, 409, { error: 'Conflict', status: 409, message: 'subscription already exists' });
      }
      subscriptions.push({ type: body.type, session });
      waiters.slice().forEach((w) => w());
      return send(res, 202, { data: [{ id: 'sub-' + subscriptions.length, status: 'enabled', type: body.type }] });
    }
    return send(res, 200, { data: [] });
  }

  function handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://peer');
      const rec = {
        method: req.method,
        path: url.pathname,
        query: url.search.replace(/^\?/, ''),
        params: [...url.searchParams.entries()],
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      };
      console.log('request ' + JSON.stringify(rec));
      if (rec.path.startsWith('/helix/')) checkHelix(rec);
      if (rec.path.startsWith('/oauth2/') && rec.method === 'POST' &&
          rec.headers['content-type'] !== 'application/x-www-form-urlencoded') {
        violation('OAuth post without form content type');
      }
      const r = takeCanned(rec.method, rec.path);
      if (r) return sendCanned(res, r);
      return defaultAnswer(rec, res);
    });
  }

  // Resolves true once a subscription for the session exists, false after ms.
  function awaitSubscription(session, ms) {
    return new Promise((resolve) => {
      const has = () => subscriptions.some((s) => s.session === session);
      if (has()) return resolve(true);
      const w = () => {
        if (!has()) return;
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(w), 1);
        resolve(true);
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        resolve(false);
      }, ms);
      waiters.push(w);
    });
  }

  return { handle, awaitSubscription };
}

function parseArgs(argv) {
  const out = { host: '127.0.0.1', port: 0, tls: null, responses: [], script: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--host') out.host = argv[++i];
    else if (a === '--port') out.port = Number(argv[++i]);
    else if (a === '--tls') out.tls = { cert: fs.readFileSync(argv[++i]), key: fs.readFileSync(argv[++i]) };
    else if (a === '--responses') out.responses = JSON.parse(argv[++i]);
    else if (a === '--script') out.script = JSON.parse(argv[++i]);
  }
  return out;
}

function createServer(args, handler) {
  return args.tls ? https.createServer(args.tls, handler) : http.createServer(handler);
}

module.exports = { createHelix, parseArgs, createServer };

if (require.main === module) {
  const args = parseArgs(process.argv.slice(2));
  const helix = createHelix({ responses: args.responses });
  const server = createServer(args, helix.handle);
  server.listen(args.port, args.host, () => console.log('listening ' + server.address().port));
}
