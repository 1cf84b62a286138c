// Stand-in for DonateX's media host. DonateX uploads a donation's spoken
// file a little after announcing the donation, so a file here appears only
// a while after it was first asked for.
//
//   node donatex_media.js
//
// Prints "listening <port>" first.
//   GET /<folder>/<id>.mp3      404 until appearAfterMs after the first request for that id (in any
//                               folder), then a short tone (WAV) sent as type `type`; only in folder
//                               `folder`;
//                               ids in `missing` never appear; with appearAfterAsks (0: unused) set, the
//                               file appears instead once that many requests for the id were refused
//   POST /control/config        merges {appearAfterMs (3000), appearAfterAsks (0), folder ("donation-voices"),
//                               missing, type}
//   GET  /control/log           {requests: [{path, at (ms after the first request for its id), userAgent}]}
'use strict';
const { createPeerServer, mergeInto, listen } = require('./http_peer');

const state = { appearAfterMs: 3000, appearAfterAsks: 0, folder: 'donation-voices', missing: [], type: 'audio/mpeg' };
const log = [];
const firstAsked = new Map();
const asks = new Map();

// Half a second of a quiet 440 Hz tone, so a browser can really play it.
function tone() {
  const rate = 8000;
  const n = rate / 2;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(4000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return b;
}

const controls = { config: mergeInto(state), log: () => ({ requests: log }) };

const server = createPeerServer(controls, (req, res) => {
  const path = decodeURIComponent(req.url.split('?')[0]);
  const m = /^\/([a-z-]+)\/(.+)\.mp3$/.exec(path);
  if (!m) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    return res.end('not found');
  }
  const [, folder, id] = m;
  const now = Date.now();
  if (!firstAsked.has(id)) firstAsked.set(id, now);
  const at = now - firstAsked.get(id);
  const asked = asks.get(id) || 0;
  asks.set(id, asked + 1);
  log.push({ path, at, userAgent: req.headers['user-agent'] || '' });
  const early = state.appearAfterAsks > 0 ? asked < state.appearAfterAsks : at < state.appearAfterMs;
  if (folder !== state.folder || state.missing.includes(id) || early) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    return res.end('not found');
  }
  res.writeHead(200, state.type ? { 'Content-Type': state.type } : {});
  res.end(tone());
});
listen(server);
process.on('SIGTERM', () => process.exit(0));
