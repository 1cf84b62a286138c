// The soak run: the real program with the chat plugin on, under a steady
// stream's load for a long time, watching its memory, descriptors and
// threads. See run beside this file for the command line.
//
// Load: the scripted Twitch chat peer sends 100 chat lines a second from
// 5000 distinct chatters (badges, colours, emotes, actions, replies); 50
// overlay WebSocket clients of mixed kinds stay connected (and reconnect
// when dropped); a test donation every 2 s; /health and overlay page
// requests steadily. Every outside address points at a closed loopback port.
// Every 10 s: RSS, open descriptors and threads of the program.
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { dataRoot, freePort, callProgram, startProgram, here as e2eDir } from '../../testing/e2e/harness.mjs';

const require = createRequire(join(e2eDir, '..', 'package.json'));
const WebSocket = require('ws');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};
const binary = opt('program', '');
const minutes = Number(opt('minutes', '10'));
const linesPerSecond = Number(opt('rate', '100'));
const chatters = Number(opt('chatters', '5000'));
const clients = Number(opt('clients', '50'));
if (!binary) throw new Error('--program <path to qelm> is required');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const channel = 'soakstreamer';

// ---- the chat peer ----
const peerPath = join(e2eDir, '..', 'peers', 'twitch-irc-peer.js');
const peer = spawn(process.execPath, [peerPath, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
// Also when the program fails to start: the peer must not outlive the run.
process.on('exit', () => peer.kill());
const peerPort = await new Promise((resolve, reject) => {
  let out = '';
  peer.stdout.on('data', (d) => {
    out += d;
    const m = /listening (\d+)/.exec(out);
    if (m) resolve(Number(m[1]));
  });
  peer.once('exit', (c) => reject(new Error(`chat peer exited with ${c}`)));
});
let joined = false;
peer.stdout.on('data', (d) => {
  if (/join \S+ #/.test(String(d))) joined = true;
});

// ---- the program ----
const closed = await freePort();
const http = `http://127.0.0.1:${closed}`;
const ws = `ws://127.0.0.1:${closed}`;
const env = { QELM_ENDPOINT_IRC: `irc://127.0.0.1:${peerPort}` };
for (const name of ['TWITCH_OAUTH', 'HELIX', 'BTTV_API', 'SEVENTV_API', 'DONATIONALERTS_API', 'DONATEPAY_API',
  'DONATEX_API', 'RATES', 'PYTHON_BUILDS', 'PYTHON_WHEELS', 'PIPER_RELEASE', 'PIPER_VOICES', 'VOSK_MODELS', 'YANDEX_TTS']) {
  env[`QELM_ENDPOINT_${name}`] = http;
}
for (const name of ['EVENTSUB', 'DONATIONALERTS_SOCKET', 'DONATEPAY_SOCKET']) env[`QELM_ENDPOINT_${name}`] = ws;
const httpPort = await freePort();
const program = await startProgram(binary, env, {
  prepare: async (home) => {
    const dir = join(dataRoot(home), 'config');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'app.json'),
      JSON.stringify({ httpPort, twitchChannel: channel, gatewayUrl: http, enabledPlugins: ['chat'] }) + '\n');
  },
  // A busy machine (or a profiler around the program) starts it slowly.
  timeoutMs: 120000,
});
const base = `http://127.0.0.1:${httpPort}`;
const stats = { lines: 0, overlayMessages: 0, chatMessages: 0, reconnects: 0, donationsOK: 0, donationsFailed: 0,
  requestsOK: 0, requestsFailed: 0 };
let stopping = false;
let lastDonationError = '';
let lastRequestError = '';

// ---- chat lines ----
const ctl = connect(peerPort, '127.0.0.1');
ctl.on('data', () => {});
ctl.on('error', () => {});
ctl.write('CTL\n');
const emotes = [['25', 'Kappa'], ['1902', 'Keepo'], ['354', '4Head'], ['88', 'PogChamp']];
const colors = ['#FF4500', '#1E90FF', '#9ACD32', '', '#B22222', '#DAA520'];
function chatLine(n) {
  const id = 1 + Math.floor(Math.random() * chatters);
  const login = `chatter${id}`;
  const badges = [id % 7 === 0 ? 'subscriber/12' : '', id % 50 === 0 ? 'vip/1' : '', id % 97 === 0 ? 'moderator/1' : '',
    id % 3 === 0 ? 'premium/1' : ''].filter(Boolean).join(',');
  let text = `сообщение ${n} от ${login}`;
  let emoteTag = '';
  if (n % 3 === 0) {
    const [eid, name] = emotes[n % emotes.length];
    text = `${name} ${text} ${name}`;
    const end = name.length - 1;
    const second = [...text].length - name.length;
    emoteTag = `${eid}:0-${end},${second}-${second + end}`;
  }
  if (n % 11 === 0) text = `\x01ACTION ${text}\x01`;
  const tags = [`badge-info=${id % 7 === 0 ? 'subscriber/13' : ''}`, `badges=${badges}`, `color=${colors[id % colors.length]}`,
    `display-name=Chatter${id}`, `emotes=${emoteTag}`, 'first-msg=0', 'flags=', `id=${n}-${id}-soak`,
    `mod=${id % 97 === 0 ? 1 : 0}`, 'room-id=1337', `subscriber=${id % 7 === 0 ? 1 : 0}`, `tmi-sent-ts=${Date.now()}`,
    'turbo=0', `user-id=${100000 + id}`, 'user-type='];
  return `@${tags.join(';')} :${login}!${login}@${login}.tmi.twitch.tv PRIVMSG #${channel} :${text}`;
}
async function feedChat() {
  const batch = Math.max(1, Math.round(linesPerSecond / 10));
  let n = 0;
  for (let next = Date.now(); !stopping; next += 100) {
    let out = '';
    for (let i = 0; i < batch; i++) out += `SEND ${chatLine(++n)}\n`;
    ctl.write(out);
    stats.lines += batch;
    await sleep(Math.max(0, next + 100 - Date.now()));
  }
}

// ---- overlay pages ----
const kinds = ['chat', 'chat', 'chat', 'viewers', 'gacha', 'zareriva', 'tts', 'alerts', 'donations', ''];
const sockets = new Set();
function overlayClient(i) {
  if (stopping) return;
  const kind = kinds[i % kinds.length];
  const s = new WebSocket(`ws://127.0.0.1:${httpPort}/ws${kind ? `?overlay=${kind}` : ''}`);
  sockets.add(s);
  s.on('message', (data) => {
    stats.overlayMessages++;
    if (String(data).includes('"chat:message"')) stats.chatMessages++;
  });
  s.on('error', () => {});
  s.on('close', () => {
    sockets.delete(s);
    if (!stopping) {
      stats.reconnects++;
      setTimeout(() => overlayClient(i), 1000);
    }
  });
}

// ---- donations and page requests ----
async function donations() {
  for (let n = 1; !stopping; n++) {
    const r = await callProgram(program.url, 'SendTestDonation', [`Донатер ${n % 100}`, 100 + (n % 7) * 50, `тест ${n}`])
      .catch((e) => ({ ok: false, error: `${e.message} (${e.cause?.code ?? e.cause?.message ?? "no cause"})` }));
    if (r.ok) stats.donationsOK++;
    else {
      stats.donationsFailed++;
      lastDonationError = r.error;
    }
    await sleep(2000);
  }
}
const answers = {};
const pages = ['/health', '/overlay/chat', '/overlay/chat/state', '/overlay/chat/config', '/overlay/overlay.js',
  '/overlay/viewers', '/overlay/gacha', '/health'];
async function requests() {
  for (let n = 0; !stopping; n++) {
    const path = pages[n % pages.length];
    let code = 'error';
    try {
      const r = await fetch(base + path);
      await r.arrayBuffer();
      code = r.status;
    } catch (e) {
      lastRequestError = `${path}: ${e.cause?.code ?? e.message}`;
    }
    // A page that is not built answers 404 the same way every time; only a
    // broken answer counts as a failure.
    if (code === 'error' || code >= 500) stats.requestsFailed++;
    else stats.requestsOK++;
    answers[path] ??= {};
    answers[path][code] = (answers[path][code] ?? 0) + 1;
    await sleep(100);
  }
}

// ---- samples ----
const pid = program.pid;
function sample(t) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
  return { t, rssMB: kb('VmRSS') / 1024, anonMB: kb('RssAnon') / 1024, fileMB: kb('RssFile') / 1024,
    fds: readdirSync(`/proc/${pid}/fd`).length, threads: readdirSync(`/proc/${pid}/task`).length };
}

const started = Date.now();
for (let i = 0; !joined && i < 200; i++) await sleep(50);
if (!joined) console.error('soak: the program has not joined the chat peer');
const work = [feedChat(), donations(), requests()];
for (let i = 0; i < clients; i++) overlayClient(i);

const samples = [];
const fmt = (s) => `${String(Math.round(s.t)).padStart(5)} s  rss ${s.rssMB.toFixed(1).padStart(7)} MB (anon ${s.anonMB.toFixed(1)}, file ${s.fileMB.toFixed(1)})  fds ${String(s.fds).padStart(4)}  threads ${String(s.threads).padStart(3)}`;
console.log(`soak: ${minutes} min, ${linesPerSecond} lines/s from ${chatters} chatters, ${clients} overlay clients, program pid ${pid}`);
const end = started + minutes * 60000;
while (Date.now() < end && program.running()) {
  await sleep(Math.min(10000, Math.max(0, end - Date.now())));
  if (!program.running()) break;
  const s = sample((Date.now() - started) / 1000);
  samples.push(s);
  console.log(`${fmt(s)}  lines ${stats.lines}  overlay msgs ${stats.overlayMessages}  donations ${stats.donationsOK}/${stats.donationsOK + stats.donationsFailed}  requests ${stats.requestsOK}/${stats.requestsOK + stats.requestsFailed}`);
}
const alive = program.running();
stopping = true;
for (const s of sockets) s.terminate();
await Promise.allSettled(work);
ctl.destroy();
await program.stop();
peer.kill();

console.log('');
if (!alive) {
  console.log('soak: FAILED, the program ended during the run');
  console.log(program.output().slice(-4000));
  process.exit(1);
}
if (samples.length < 2) {
  console.log('soak: too short for figures (run at least 20 s)');
  process.exit(0);
}
const first = samples[0];
const last = samples[samples.length - 1];
// The reference for memory: the first sample after a minute, once caches
// and pools have filled.
const ref = samples.find((s) => s.t >= 60) ?? first;
const pct = ((last.rssMB - ref.rssMB) / ref.rssMB) * 100;
const maxFds = Math.max(...samples.map((s) => s.fds));
const maxThreads = Math.max(...samples.map((s) => s.threads));
console.log(`first      ${fmt(first)}`);
console.log(`after 1min ${fmt(ref)}`);
console.log(`last       ${fmt(last)}`);
console.log(`growth: rss ${pct >= 0 ? '+' : ''}${pct.toFixed(1)} % since ${Math.round(ref.t)} s, fds ${last.fds - ref.fds} (max ${maxFds}), threads ${last.threads - ref.threads} (max ${maxThreads})`);
// One sample catches whatever is in flight at that moment (the chatter
// list on its way to a page that is behind is a third of a megabyte each
// time), so two single samples differ by several per cent with nothing
// growing. A leak moves the middle of a minute's samples: the goal compares
// the median of the minute after the first with that of the last minute.
const median = (list) => {
  const v = list.map((s) => s.rssMB).sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const endT = last.t;
const refWindow = samples.filter((s) => s.t >= ref.t && s.t < ref.t + 60);
const lastWindow = samples.filter((s) => s.t > endT - 60 && s.t > ref.t + 60);
const medianPct = lastWindow.length && refWindow.length
  ? ((median(lastWindow) - median(refWindow)) / median(refWindow)) * 100
  : pct;
if (lastWindow.length) {
  console.log(`growth of the median: rss ${median(refWindow).toFixed(1)} MB in ${Math.round(ref.t)}–${Math.round(ref.t + 60)} s, ` +
    `${median(lastWindow).toFixed(1)} MB in the last minute: ${medianPct >= 0 ? '+' : ''}${medianPct.toFixed(1)} %`);
}
console.log(`load: ${stats.lines} chat lines, ${stats.chatMessages} chat messages and ${stats.overlayMessages} messages in all at the overlays, ${stats.reconnects} overlay reconnects, donations ${stats.donationsOK} ok / ${stats.donationsFailed} failed, requests ${stats.requestsOK} ok / ${stats.requestsFailed} failed`);
if (lastDonationError) console.log(`last donation error: ${lastDonationError}`);
if (lastRequestError) console.log(`last request error: ${lastRequestError}`);
console.log(`answers: ${Object.entries(answers).map(([p, c]) => `${p} ${Object.entries(c).map(([k, v]) => `${k}×${v}`).join(' ')}`).join(', ')}`);
// Threads and descriptors come and go with the load (page workers, pooled
// connections): growth is the last figure above the highest of the first
// minute.
const early = samples.filter((s) => s.t <= ref.t);
const okRSS = Math.abs(medianPct) <= 5;
const okFds = last.fds <= Math.max(...early.map((s) => s.fds));
const okThreads = last.threads <= Math.max(...early.map((s) => s.threads));
console.log(`goals: rss (median) within 5 % ${okRSS ? 'met' : 'MISSED'}; no descriptor growth ${okFds ? 'met' : 'MISSED'}; no thread growth ${okThreads ? 'met' : 'MISSED'}`);
process.exit(okRSS && okFds && okThreads ? 0 : 1);
