// A local stand-in for the gateway service: its REST routes and its event
// WebSocket "/v1/ws", both behind "Authorization: Bearer <token>".
//
//   node gateway.js [--token T] [--responses '<json list>'] [--ping-every ms]
//
// Prints "listening <port>", then
//   request <METHOD> <path+query> <body>   for every REST request
//   ws open | ws closed | ws refused       for the event link
// --responses holds canned answers, taken in order for their method and
// path: {"method","path","status","body" (text or JSON),"repeat" (body
// repeated n times),"base64" (the answer's raw bytes instead),"delay" (ms),"hang" (never answer),"times" (default 1;
// 0 = forever),"headers" (extra answer headers)}. Without one, the routes
// answer like the gateway; the achievements routes (PUT
// /v1/achievements/catalog, PUT /v1/achievements/icons, POST
// /v1/achievements/viewers) answer 400 with the reason for a body of the
// wrong shape (a viewer batch outside 1 to 200, a viewer without an id, an
// icon that is not base64).
// --log-bodies no prints "request <METHOD> <path> <n> bytes" instead of
// the body (a benchmark's thousands of large batches).
//
// Control routes (no token needed), for tests:
//   POST /_ctl/push  {"event":..,"data":..}  or a raw text in {"raw":".."}:
//                    sent to every open link
//   POST /_ctl/drop  every open link is cut without a close frame
//   POST /_ctl/ping  every open link gets a ping
//   POST /_ctl/flood {"event":..,"data":..,"every":ms}: the event goes to
//                    every open link every ms until {"stop":true}, its
//                    data.id numbered "<data.id>-1", "-2", ...
//   GET  /_ctl/links the number of open links
//   GET  /_ctl/twitch the channel's schedule segments as the routes keep them
//   POST /_ctl/twitch {"denySingle": bool, "add": [segment]}: single segments
//                    refused with "single segment creation not authorized"
//                    (a channel that is no affiliate), segments made by hand
//   POST /_ctl/social/link {"kind","chatId","title","channels":[{id,name}]}:
//                    a chat linked to the gateway's bots, as when the streamer
//                    sent the code or opened the invite; answers the link
//
// The Twitch schedule routes keep the channel's segments in memory: GET
// /v1/twitch/schedule[?start=], POST /v1/twitch/schedule/segments, PATCH and
// DELETE /v1/twitch/schedule/segments/<id> (404 {"message":"segment not
// found"} for an unknown id; 400 for a body of the wrong shape), GET
// /v1/twitch/categories?query=<text> (a fixed list, matched by substring).
//
// The social routes keep their links in memory: GET /v1/social/links, POST
// /v1/social/telegram/link (a new code each time), POST
// /v1/social/discord/link, GET /v1/social/discord/channels?link=<id>, DELETE
// /v1/social/links/<id> and POST /v1/social/send, which answers 400 with the
// reason for a body of the wrong shape or an unknown link and prints
//   social send <link id> <channel id> <text as JSON> <image bytes|url|none>
'use strict';
const http = require('http');
const { WebSocketServer } = require('ws');

const opt = { token: 'gw-token', responses: '[]' };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const canned = JSON.parse(opt.responses).map((r) => ({ times: 1, ...r }));

function takeCanned(method, path) {
  const i = canned.findIndex((r) => r.method === method && r.path === path && r.times !== -1);
  if (i < 0) return null;
  const r = canned[i];
  if (r.times > 0 && --r.times === 0) r.times = -1;
  return r;
}

function send(res, status, body, headers) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', ...(headers || {}) });
  res.end(text);
}

function parseBody(body) {
  try {
    return JSON.parse(body);
  } catch {
    return undefined;
  }
}

const isText = (v) => typeof v === 'string';
const isList = (v) => Array.isArray(v);

// The shape the site needs of each achievements body; '' when it is right.
const achievementChecks = {
  'PUT /v1/achievements/catalog': (b) => {
    if (!b || !isList(b.achievements) || !Number.isInteger(b.viewers) || !isList(b.streamer)) return 'bad catalog';
    if (b.achievements.some((a) => !isText(a.id) || !isText(a.for) || typeof a.enabled !== 'boolean')) return 'bad achievement';
    return '';
  },
  'PUT /v1/achievements/icons': (b) => {
    if (!b || !/^icon-[0-9]+\.(png|jpg|gif|webp)$/.test(b.file || '') || !isText(b.contentType)) return 'bad icon';
    if (!isText(b.data) || !/^[A-Za-z0-9+/]*={0,2}$/.test(b.data) || b.data.length % 4 !== 0) return 'bad icon data';
    return '';
  },
  'POST /v1/achievements/viewers': (b) => {
    if (!b || !isList(b.viewers) || b.viewers.length < 1 || b.viewers.length > 200) return 'bad batch';
    if (b.viewers.some((v) => !isText(v.viewerId) || v.viewerId.trim() === '' || !isList(v.items))) return 'bad viewer';
    return '';
  },
};

const defaults = {
  'GET /v1/session': () => ({ ok: true, channel: 'chan', broadcasterId: '99', bot: 'qelmapp', botId: '7',
    botIsModerator: true, needsRelogin: false, missingScopes: [] }),
  'GET /v1/chat/state': () => ({ viewers: 0, chatterCount: 0, chatters: [], live: false, title: '', game: '',
    uptime: '', gatewayOk: true, transport: 'eventsub' }),
  'GET /v1/chat/badges': () => ({ broadcasterId: '99', badges: [] }),
  'GET /v1/rewards': () => ({ rewards: [] }),
  'GET /v1/rewards/redemptions': () => ({ redemptions: [] }),
};

// The gateway bots' links, as the site keeps them.
const social = { links: [], next: 1, codes: 0, sent: 0 };

function socialLink(b) {
  const at = new Date().toISOString();
  const old = social.links.find((l) => l.kind === b.kind && l.chatId === String(b.chatId));
  if (old) {
    old.boundAt = at;
    return old;
  }
  const link = { id: social.next++, kind: b.kind || 'telegram', chatId: String(b.chatId || '-100'), title: b.title || '',
    boundAt: at, channels: b.channels || [] };
  social.links.push(link);
  return link;
}

// The channel's Twitch schedule.
const twitch = { segments: [], next: 1, denySingle: false };
const categories = [
  { id: '27471', name: 'Minecraft' }, { id: '509658', name: 'Just Chatting' }, { id: '21779', name: 'League of Legends' },
  { id: '33214', name: 'Fortnite' }, { id: '516575', name: 'VALORANT' }, { id: '32982', name: 'Grand Theft Auto V' },
  { id: '27546', name: 'World of Warcraft' }, { id: '29595', name: 'Dota 2' }, { id: '32399', name: 'Counter-Strike' },
  { id: '18122', name: 'World of Tanks' }, { id: '491931', name: 'Escape from Tarkov' }, { id: '27472', name: 'Minecraft Dungeons' },
];
const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/;

function segmentInputError(b, creating) {
  if (!b || typeof b !== 'object') return 'bad segment';
  if (creating || b.startTime !== undefined) {
    if (!isText(b.startTime) || !rfc3339.test(b.startTime)) return 'bad startTime';
  }
  if (creating && (!isText(b.timeZone) || !b.timeZone)) return 'bad timeZone';
  if (b.durationMin !== undefined && (!Number.isInteger(b.durationMin) || b.durationMin < 30 || b.durationMin > 1380)) {
    return 'bad durationMin';
  }
  if (b.title !== undefined && (!isText(b.title) || [...b.title].length > 140)) return 'bad title';
  if (b.categoryId !== undefined && !categories.some((c) => c.id === b.categoryId)) return 'bad categoryId';
  for (const k of ['recurring', 'canceled']) if (b[k] !== undefined && typeof b[k] !== 'boolean') return `bad ${k}`;
  return '';
}

function twitchRoute(method, path, body) {
  const url = new URL(path, 'http://gw');
  if (method === 'GET' && url.pathname === '/v1/twitch/schedule') {
    const start = url.searchParams.get('start');
    const from = start ? Date.parse(start) : 0;
    // As Twitch lists a schedule: each week of a recurring segment its own
    // entry (the same id), for the next five weeks from the start asked.
    const week = 7 * 24 * 3600 * 1000;
    const listed = [];
    for (const seg of twitch.segments) {
      let at = Date.parse(seg.start_time);
      if (!seg.is_recurring) {
        if (at >= from) listed.push(seg);
        continue;
      }
      while (at < from) at += week;
      for (let i = 0; i < 5; i++, at += week) {
        listed.push({ ...seg, start_time: new Date(at).toISOString().replace('.000', '') });
      }
    }
    listed.sort((a, b) => Date.parse(a.start_time) - Date.parse(b.start_time));
    return [200, { segments: listed }];
  }
  if (method === 'GET' && url.pathname === '/v1/twitch/categories') {
    const q = (url.searchParams.get('query') || '').toLowerCase();
    return [200, { categories: categories.filter((c) => c.name.toLowerCase().includes(q)) }];
  }
  if (method === 'POST' && url.pathname === '/v1/twitch/schedule/segments') {
    const b = parseBody(body);
    const why = segmentInputError(b, true);
    if (why) return [400, { message: why }];
    if (!b.recurring && twitch.denySingle) return [403, { message: 'single segment creation not authorized' }];
    const seg = { id: `seg-${twitch.next++}`, start_time: new Date(Date.parse(b.startTime)).toISOString().replace('.000', ''),
      title: b.title || '', is_recurring: !!b.recurring, canceled_until: null, duration: b.durationMin || 240,
      category_id: b.categoryId || '', time_zone: b.timeZone };
    twitch.segments.push(seg);
    return [200, { segment: seg }];
  }
  const one = /^\/v1\/twitch\/schedule\/segments\/([^/]+)$/.exec(url.pathname);
  if (one) {
    const id = decodeURIComponent(one[1]);
    const seg = twitch.segments.find((s) => s.id === id);
    if (!seg) return [404, { message: 'segment not found' }];
    if (method === 'DELETE') {
      twitch.segments = twitch.segments.filter((s) => s !== seg);
      return [204, ''];
    }
    if (method === 'PATCH') {
      const b = parseBody(body);
      const why = segmentInputError(b, false);
      if (why) return [400, { message: why }];
      if (b.startTime !== undefined && !b.startTime.startsWith('0001-')) {
        seg.start_time = new Date(Date.parse(b.startTime)).toISOString().replace('.000', '');
      }
      if (b.title !== undefined) seg.title = b.title;
      if (b.durationMin !== undefined) seg.duration = b.durationMin;
      if (b.categoryId !== undefined) seg.category_id = b.categoryId;
      if (b.timeZone !== undefined) seg.time_zone = b.timeZone;
      if (b.canceled !== undefined) seg.canceled_until = b.canceled ? seg.start_time : null;
      return [200, { segment: seg }];
    }
  }
  return null;
}

const publicLink = (l) => ({ id: l.id, kind: l.kind, chatId: l.chatId, title: l.title, boundAt: l.boundAt });

// A social route's answer, or null when the path is none of them.
function socialRoute(method, path, body) {
  const url = new URL(path, 'http://gw');
  const route = `${method} ${url.pathname}`;
  if (route === 'GET /v1/social/links') {
    return [200, { links: social.links.map(publicLink), telegram: { enabled: true, bot: 'qelm_test_bot' },
      discord: { enabled: true } }];
  }
  if (route === 'POST /v1/social/telegram/link') {
    social.codes++;
    return [200, { code: `QELM-${1000 + social.codes}`, bot: 'qelm_test_bot',
      expiresAt: new Date(Date.now() + 30 * 60000).toISOString() }];
  }
  if (route === 'POST /v1/social/discord/link') return [200, { url: 'https://discord.com/oauth2/authorize?client_id=42' }];
  if (route === 'GET /v1/social/discord/channels') {
    const link = social.links.find((l) => l.id === Number(url.searchParams.get('link')));
    if (!link || link.kind !== 'discord') return [404, 'no such discord link'];
    return [200, { channels: link.channels }];
  }
  const del = /^DELETE \/v1\/social\/links\/(\d+)$/.exec(route);
  if (del) {
    social.links = social.links.filter((l) => l.id !== Number(del[1]));
    return [200, { ok: true }];
  }
  if (route === 'POST /v1/social/send') {
    const b = parseBody(body);
    if (!b || !Number.isInteger(b.linkId) || !isText(b.channelId) || !isText(b.text) || typeof b.silent !== 'boolean') {
      return [400, 'bad message'];
    }
    if (b.image !== undefined && (!isText(b.image) || !/^[A-Za-z0-9+/]*={0,2}$/.test(b.image) || !isText(b.imageName))) {
      return [400, 'bad image'];
    }
    const link = social.links.find((l) => l.id === b.linkId);
    if (!link) return [400, 'no such link'];
    if (link.kind === 'discord' && !link.channels.some((c) => c.id === b.channelId)) return [400, 'no such channel'];
    const picture = b.image !== undefined ? `${Buffer.from(b.image, 'base64').length}` : b.imageUrl || 'none';
    console.log(`social send ${b.linkId} ${b.channelId || '-'} ${JSON.stringify(b.text)} ${picture}`);
    social.sent++;
    return [200, { messageId: `m-${social.sent}` }];
  }
  return null;
}

const links = new Set();
let flood = null;
const wss = new WebSocketServer({ noServer: true });

function control(req, res, body) {
  const path = req.url;
  if (path === '/_ctl/push') {
    const msg = JSON.parse(body || '{}');
    const text = msg.raw !== undefined ? msg.raw : JSON.stringify({ event: msg.event, data: msg.data });
    for (const ws of links) ws.send(text);
    return send(res, 200, { sent: links.size });
  }
  if (path === '/_ctl/drop') {
    const n = links.size;
    for (const ws of links) ws.terminate();
    return send(res, 200, { dropped: n });
  }
  if (path === '/_ctl/ping') {
    for (const ws of links) ws.ping('keep');
    return send(res, 200, { pinged: links.size });
  }
  if (path === '/_ctl/links') return send(res, 200, { links: links.size });
  if (path === '/_ctl/twitch' && req.method === 'GET') return send(res, 200, { segments: twitch.segments });
  if (path === '/_ctl/twitch') {
    const b = JSON.parse(body || '{}');
    if (b.denySingle !== undefined) twitch.denySingle = !!b.denySingle;
    for (const seg of b.add || []) twitch.segments.push({ canceled_until: null, is_recurring: true, ...seg });
    return send(res, 200, { segments: twitch.segments });
  }
  if (path === '/_ctl/social/link') return send(res, 200, publicLink(socialLink(JSON.parse(body || '{}'))));
  if (path === '/_ctl/flood') {
    const msg = JSON.parse(body || '{}');
    if (flood) clearInterval(flood);
    flood = null;
    if (msg.stop) return send(res, 200, { flooding: false });
    let n = 0;
    flood = setInterval(() => {
      n++;
      const data = { ...msg.data, id: `${(msg.data && msg.data.id) || 'x'}-${n}` };
      const text = JSON.stringify({ event: msg.event, data });
      for (const ws of links) ws.send(text);
    }, Math.max(1, Number(msg.every) || 1));
    return send(res, 200, { flooding: true });
  }
  return send(res, 404, { error: 'no such control' });
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (req.url.startsWith('/_ctl/')) return control(req, res, body);
    if (opt['log-bodies'] === 'no') console.log(`request ${req.method} ${req.url} ${Buffer.byteLength(body)} bytes`);
    else console.log(`request ${req.method} ${req.url} ${body}`);
    if (req.headers.authorization !== `Bearer ${opt.token}`) return send(res, 401, { error: 'unauthorized' });
    const path = req.url;
    const r = takeCanned(req.method, path);
    if (r) {
      if (r.hang) return;  // the socket stays open and silent
      const answer = () => {
        if (r.base64 !== undefined) {  // raw bytes, which need not be UTF-8
          res.writeHead(r.status || 200, { 'Content-Type': 'application/json', ...(r.headers || {}) });
          return res.end(Buffer.from(r.base64, 'base64'));
        }
        let text = r.body === undefined ? '' : typeof r.body === 'string' ? r.body : JSON.stringify(r.body);
        if (r.repeat) text = text.repeat(r.repeat);
        send(res, r.status || 200, text, r.headers);
      };
      return r.delay ? setTimeout(answer, r.delay) : answer();
    }
    const check = achievementChecks[`${req.method} ${path}`];
    if (check) {
      const why = check(parseBody(body));
      return why ? send(res, 400, why) : send(res, 200, { ok: true });
    }
    const twitchAnswer = twitchRoute(req.method, path, body);
    if (twitchAnswer) return send(res, twitchAnswer[0], twitchAnswer[1]);
    const socialAnswer = socialRoute(req.method, path, body);
    if (socialAnswer) return send(res, socialAnswer[0], socialAnswer[1]);
    const route = defaults[`${req.method} ${path.split('?')[0]}`];
    if (route) return send(res, 200, route());
    return send(res, 200, { ok: true });
  });
});

server.on('upgrade', (req, socket, head) => {
  // A client that hangs up while it is refused (a bus stopping mid-dial)
  // resets the socket: that ends this connection, never the peer.
  socket.on('error', () => {});
  if (req.url.split('?')[0] !== '/v1/ws' || req.headers.authorization !== `Bearer ${opt.token}`) {
    console.log('ws refused');
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    links.add(ws);
    console.log('ws open');
    const every = Number(opt['ping-every'] || 0);
    const timer = every > 0 ? setInterval(() => ws.ping('keep'), every) : null;
    ws.on('close', () => timer && clearInterval(timer));
    ws.on('close', () => {
      links.delete(ws);
      console.log('ws closed');
    });
    ws.on('error', () => {});
  });
});

server.listen(Number(opt.port || 0), '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
