// A streamer's own web hook: takes the announcement's JSON at any path and
// answers 200, and a picture host answering HEAD for the live previews.
//
//   node webhook_receiver.js
//
// Prints "listening <port>", then a "received …" line per request.
// GET or HEAD /live_user_<login>-1280x720.jpg answers 200 (a JPEG) for the
// logins in "live" of /control/config, else 404; /redirect/<anything> answers
// 302 to the "location" of /control/config (a file: address, say).
// Controls: POST /control/fail {"times","status","body","drop"};
// POST /control/config {"live": [logins], "location": text}.
'use strict';
const { listen, mergeInto } = require('./http_peer');
const { createServer, record, answer, failures, failOrNull } = require('./announce_peer_support');

const fail = failures();
const state = { live: [], location: 'file:///etc/hostname' };

const server = createServer({ fail: fail.control, config: mergeInto(state) }, (req, res, r) => {
  record(r);
  if (failOrNull(fail, req, res)) return;
  if (r.path.startsWith('/redirect/')) {
    res.writeHead(302, { Location: state.location });
    return res.end();
  }
  const preview = /^\/(?:[\w-]+\/)*live_user_([^/]+)-1280x720\.jpg$/.exec(r.path);
  if (preview && (req.method === 'HEAD' || req.method === 'GET')) {
    const live = state.live.includes(decodeURIComponent(preview[1]));
    res.writeHead(live ? 200 : 404, { 'Content-Type': 'image/jpeg' });
    return res.end(req.method === 'GET' && live ? Buffer.from([0xff, 0xd8, 0xff, 0xd9]) : undefined);
  }
  if (req.method !== 'POST') return answer(res, 405, { error: 'POST only' });
  if (r.bad || !r.json) return answer(res, 400, { error: r.bad || 'JSON only' });
  return answer(res, 200, { ok: true });
});
listen(server);
