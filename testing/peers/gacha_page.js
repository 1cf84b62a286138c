// A stand-in for the gacha overlay page inside OBS: it keeps a socket of
// kind "gacha" open (reconnecting every 200 ms while the program is down),
// asks for the pending presentations on every opening, "plays" every result
// that carries an animation id and reports it with "gacha:played" every
// 500 ms until "gacha:ack" comes back.
//
//   node gacha_page.js <ws url> [--style s] [--play-ms n] [--hold-file path]
//
// --play-ms: how long one play takes (default 50); --hold-file: play
// nothing while that file does not exist.
// Prints "open", "pending <n>", "result <animationId> <spinIndex>",
// "played <animationId>", "ack <animationId>" and "event <name>" for any
// other envelope.
'use strict';
const WebSocket = require('ws');

const url = process.argv[2];
const fs = require('fs');
const opt = { style: '', 'play-ms': '50', 'hold-file': '' };
for (let i = 3; i + 1 < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const out = (line) => process.stdout.write(line + '\n');
const queued = [];
const known = new Set();
const unacked = new Set();
let ws = null;
let playing = false;
const held = () => opt['hold-file'] !== '' && !fs.existsSync(opt['hold-file']);
if (opt['hold-file']) {
  const timer = setInterval(() => {
    if (held()) return;
    clearInterval(timer);
    playNext();
  }, 50);
}

function send(event, data) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ event, data }));
}

function take(result) {
  if (!result || !result.animationId || known.has(result.animationId)) return;
  known.add(result.animationId);
  out(`result ${result.animationId} ${result.spinIndex || 0}`);
  queued.push(result);
  playNext();
}

function playNext() {
  if (playing || held() || queued.length === 0) return;
  playing = true;
  const r = queued.shift();
  setTimeout(() => {
    playing = false;
    unacked.add(r.animationId);
    out(`played ${r.animationId}`);
    send('gacha:played', { animationId: r.animationId });
    playNext();
  }, Number(opt['play-ms']));
}

setInterval(() => {
  for (const id of unacked) send('gacha:played', { animationId: id });
}, 500);

function connect() {
  ws = new WebSocket(url);
  ws.on('open', () => {
    out('open');
    send('gacha:pending', { style: opt.style });
  });
  ws.on('message', (data) => {
    let env;
    try { env = JSON.parse(String(data)); } catch (e) { return; }
    if (env.event === 'gacha:result') take(env.data);
    else if (env.event === 'gacha:pending') {
      out(`pending ${env.data.length}`);
      for (const r of env.data) take(r);
    } else if (env.event === 'gacha:ack') {
      if (unacked.delete(env.data.animationId)) out(`ack ${env.data.animationId}`);
    } else out(`event ${env.event}`);
  });
  ws.on('error', () => {});
  ws.on('close', () => setTimeout(connect, 200));
}
connect();
