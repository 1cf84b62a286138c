// A stand-in for the quote book's overlay page inside OBS: it keeps a
// socket of kind "zareriva" open, asks for work with "zareriva:ready"
// every --ready-ms, "plays" a handed-out show for --play-ms and reports it
// with "zareriva:played" on every ready until "zareriva:ack" for that exact
// id and attempt comes back.
//
//   node zareriva_page.js <ws url> [--origin o] [--play-ms n] [--ready-ms n]
//                         [--hold-file path]
//
// --origin: the Origin header of the upgrade (none when left out);
// --hold-file: finish no show while that file does not exist.
// Prints "open", "refused <status>" (an upgrade turned away; the page then
// exits), "show <id> <attempt>", "empty" (a null show after a real one or
// at first), "played <id> <attempt>", "ack <id> <attempt>",
// "stop <id> <attempt>" and "event <name>" for anything else.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const url = process.argv[2];
const opt = { origin: '', 'play-ms': '50', 'ready-ms': '200', 'hold-file': '' };
for (let i = 3; i + 1 < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const out = (line) => process.stdout.write(line + '\n');
const held = () => opt['hold-file'] !== '' && !fs.existsSync(opt['hold-file']);

let ws = null;
let playing = null; // {id, attempt, endsAt}
let pending = null; // the report not acknowledged yet
let lastWasShow = true;

function send(event, data) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ event, data }));
}

function tick() {
  if (playing && !held() && Date.now() >= playing.endsAt) {
    pending = { id: playing.id, attempt: playing.attempt, error: '' };
    out(`played ${playing.id} ${playing.attempt}`);
    playing = null;
  }
  if (pending) send('zareriva:played', pending);
  send('zareriva:ready', {});
}

function onShow(job) {
  if (!job) {
    if (lastWasShow) out('empty');
    lastWasShow = false;
    playing = null;
    return;
  }
  lastWasShow = true;
  if (pending && pending.id === job.id && pending.attempt === job.attempt) return;
  if (playing && playing.id === job.id && playing.attempt === job.attempt) return;
  pending = null;
  playing = { id: job.id, attempt: job.attempt, endsAt: Date.now() + Number(opt['play-ms']) };
  out(`show ${job.id} ${job.attempt}`);
}

function connect() {
  const options = opt.origin ? { origin: opt.origin } : {};
  ws = new WebSocket(url, options);
  ws.on('unexpected-response', (req, res) => {
    out(`refused ${res.statusCode}`);
    process.exit(0);
  });
  ws.on('open', () => {
    out('open');
    tick();
  });
  ws.on('message', (data) => {
    let env;
    try {
      env = JSON.parse(String(data));
    } catch (e) {
      return;
    }
    if (env.event === 'zareriva:show') onShow(env.data);
    else if (env.event === 'zareriva:ack') {
      const a = env.data;
      if (a && pending && a.id === pending.id && a.attempt === pending.attempt) {
        out(`ack ${a.id} ${a.attempt}`);
        pending = null;
        send('zareriva:ready', {});
      }
    } else if (env.event === 'zareriva:stop') {
      const s = env.data || {};
      out(`stop ${s.id} ${s.attempt}`);
      if (playing && playing.id === s.id && playing.attempt === s.attempt) playing = null;
    } else out(`event ${env.event}`);
  });
  ws.on('error', () => {});
  ws.on('close', () => setTimeout(connect, 200));
}
setInterval(tick, Number(opt['ready-ms']));
connect();
