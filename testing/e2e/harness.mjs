// Drives Debian's Chromium through playwright-core against the front end,
// served either by the real program's browser back end or by the small mock
// back end beside this file.
import { chromium } from 'playwright-core';
import { after, before } from 'node:test';
import WebSocket from 'ws';
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = dirname(fileURLToPath(import.meta.url));
export const artifactsDir = process.env.QELM_ARTIFACTS_DIR || join(here, '..', 'artifacts');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A fresh Chromium profile; close() removes it. extraArgs go to Chromium as well. */
export async function launchBrowser(extraArgs = []) {
  const dir = mkdtempSync(join(tmpdir(), 'qelm-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.QELM_CHROMIUM || '/usr/bin/chromium',
    args: [...CHROMIUM_ARGS, ...extraArgs],
    viewport: { width: 1280, height: 800 },
    locale: 'ru-RU',
  });
  return {
    context,
    async newPage() {
      const page = context.pages()[0] ?? (await context.newPage());
      page.on('pageerror', (err) => console.error('page error:', err.message));
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * Debian's Chromium as a plain browser, for tests that open a context of
 * their own per page (its own viewport, clock or storage); close() ends it.
 */
export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.QELM_CHROMIUM || '/usr/bin/chromium',
    args: [...CHROMIUM_ARGS, ...extraArgs],
  });
}

/** Saves a full-page screenshot under the artefacts folder and returns its path. */
export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const path = join(artifactsDir, name);
  // The window scrolls inside its main area, not the document: let it grow
  // for the shot so the whole page is on it, then put it back.
  const grown = await page
    .evaluate(() => {
      const shell = document.querySelector('.shell');
      const main = document.querySelector('.main');
      if (!shell || !main) return false;
      shell.style.height = 'auto';
      shell.style.minHeight = '100vh';
      main.style.overflow = 'visible';
      return true;
    })
    .catch(() => false);
  await page.screenshot({ path, fullPage: true });
  if (grown) {
    await page.evaluate(() => {
      document.querySelector('.shell').style.height = '';
      document.querySelector('.shell').style.minHeight = '';
      document.querySelector('.main').style.overflow = '';
    });
  }
  return path;
}

// Every program still running; killed outright if this process ends early
// (a failed assertion, an uncaught error, Ctrl-C).
const running = new Set();
// Local peers still running (see startPeer); they go the same way.
const startedPeers = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
  for (const child of startedPeers) child.kill('SIGKILL');
});
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => process.exit(128));
}

// With setpriv the kernel kills the program when this process dies, even by
// SIGKILL (a test runner's timeout), so no program outlives its test.
const SETPRIV = ['/usr/bin/setpriv', '/bin/setpriv'].find((p) => existsSync(p));

/** A loopback port that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/** Calls one bound operation over the window's call route, as the page does. */
export async function callProgram(url, name, args = []) {
  const r = await fetch(new URL('call', url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, args }),
  });
  return r.json();
}

async function untilReady(url, child, output, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`program exited while starting:\n${output()}`);
    const r = await callProgram(url, 'GetServices');
    if (r.ok) return;
    if (r.kind !== 'not_ready') throw new Error(`program failed to start: ${r.error}\n${output()}`);
    if (Date.now() > end) throw new Error(`program not started within ${timeoutMs} ms:\n${output()}`);
    await new Promise((res) => setTimeout(res, 20));
  }
}

/** The program's data folder under a home folder, as it resolves it on Linux. */
export const dataRoot = (home) => join(home, '.config', 'Korvalis');

/**
 * Starts the real program in its browser back end with a throw-away data
 * folder and waits for its window address ("QELM: <address>" on standard
 * error, or "QELM_WINDOW_URL=<address>"). extraEnv is added to its
 * environment. Unless prepare(home) lays down the data folder itself, app.json
 * starts with a free port for the overlay server, so runs never contend for
 * the default one.
 *
 * A page loaded while the program is still starting would keep the start-up's
 * "app is not initialized" answers, so by default this waits until the
 * program answers GetServices; waitReady: false skips that (a start-up that is
 * meant to fail never gets there).
 */
export async function startProgram(binary, extraEnv = {}, { prepare, waitReady = true, timeoutMs = 20000 } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'qelm-home-'));
  prepare ??= async (h) => {
    const dir = join(dataRoot(h), 'config');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort: await freePort() }) + '\n');
  };
  mkdirSync(join(home, 'run'), { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    // The single-instance lock lives here: runs must not see each other.
    XDG_RUNTIME_DIR: join(home, 'run'),
    QELM_WINDOW: 'browser',
    ...extraEnv,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  try {
    await prepare(home);
  } catch (err) {
    rmSync(home, { recursive: true, force: true });
    throw err;
  }
  const [cmd, args] = SETPRIV ? [SETPRIV, ['--pdeathsig', 'KILL', '--', binary]] : [binary, []];
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const exited = new Promise((r) => child.once('exit', r)).then(() => running.delete(child));
  let output = '';
  const onData = (d) => {
    output += d;
  };
  child.stdout.on('data', onData);
  child.stderr.on('data', onData);

  async function stop() {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
    }
    rmSync(home, { recursive: true, force: true });
  }

  try {
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no window address within ${timeoutMs} ms:\n${output}`)), timeoutMs);
      const look = () => {
        const m = /(?:QELM_WINDOW_URL=|QELM: )(http\S+)/.exec(output);
        if (!m) return;
        clearTimeout(timer);
        resolve(m[1]);
      };
      child.stdout.on('data', look);
      child.stderr.on('data', look);
      child.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`program exited with ${code ?? signal}:\n${output}`));
      });
    });
    if (waitReady) await untilReady(url, child, () => output, timeoutMs);
    return {
      url,
      home,
      // The program's own process id (setpriv execs it in place).
      pid: child.pid,
      output: () => output,
      /** Whether the program still runs. */
      running: () => child.exitCode === null && child.signalCode === null,
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

/**
 * Starts a local peer (testing/peers/<script>) and waits for its
 * "listening <port>" line (or "listening <port> <second port>"; the second is
 * `second`, else 0). control(what, body) posts to its <controlPath>/<what>
 * ("control" unless told) and gives the answer's JSON, log() reads
 * <controlPath>/log, output() is what it printed so far (standard error too
 * when stderr is 'pipe'; else it goes to the test's own), stop() ends it;
 * stopPeers() ends every peer still running. A script ending in ".py" runs
 * under python3 with unbuffered output. A peer that has not said where it
 * listens within timeoutMs is ended and the start fails with its output.
 */
export function startPeer(script, args = [], { controlPath = 'control', stderr = 'inherit', timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const path = join(here, '..', 'peers', script);
    const [cmd, argv] = script.endsWith('.py') ? ['/usr/bin/python3', ['-u', path]] : [process.execPath, [path]];
    const child = spawn(cmd, [...argv, ...args], { stdio: ['ignore', 'pipe', stderr] });
    startedPeers.add(child);
    child.once('exit', () => startedPeers.delete(child));
    let out = '';
    let started = false;
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${script} did not listen within ${timeoutMs} ms:\n${out}`));
    }, timeoutMs);
    const onData = (d) => {
      out += d;
      if (started) return;
      // Only a whole line: a port read from half a line would be cut short.
      const m = /listening (\d+)(?: (\d+))?\r?\n/.exec(out);
      if (!m) return;
      started = true;
      clearTimeout(timer);
      const base = `http://127.0.0.1:${m[1]}`;
      resolve({
        port: Number(m[1]),
        second: m[2] ? Number(m[2]) : 0,
        base,
        control: async (what, body = {}) => (await fetch(`${base}/${controlPath}/${what}`, { method: 'POST', body: JSON.stringify(body) })).json(),
        log: async () => (await fetch(`${base}/${controlPath}/log`)).json(),
        output: () => out,
        stop: () => child.kill(),
      });
    };
    child.stdout.on('data', onData);
    if (stderr === 'pipe') child.stderr.on('data', onData);
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${script} exited ${code ?? signal}:\n${out}`));
    });
  });
}

export function stopPeers() {
  for (const child of startedPeers) child.kill();
}

/**
 * What every test file that walks the real program sets up: the program
 * under test (QELM_E2E_PROGRAM; without it the file's tests are skipped, as
 * `skip` says), one browser for all its tests — launch(args), launchBrowser
 * unless told — made ready by prepare(browser), and, at the end, that browser
 * closed and every peer the file started stopped. Call it once at the top of the file; the browser is
 * `walks.browser` once the file's tests run.
 */
export function programWalks({ launch = launchBrowser, args = [], prepare = async () => {} } = {}) {
  const PROGRAM = process.env.QELM_E2E_PROGRAM || '';
  const walks = { PROGRAM, skip: PROGRAM ? false : 'QELM_E2E_PROGRAM names no program', browser: undefined };
  before(async () => {
    if (!PROGRAM) return;
    walks.browser = await launch(args);
    await prepare(walks.browser);
  });
  after(async () => {
    await walks.browser?.close();
    stopPeers();
  });
  return walks;
}

/**
 * "<file> holds <text>" for every file under dir (files named in except
 * and files of 8 MiB or more aside) that holds any of the texts, compared
 * as UTF-8 bytes: what a test asserts is empty when no secret was written.
 */
export function filesHolding(dir, texts, except = []) {
  const hits = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      const st = statSync(p);
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && !except.includes(name) && st.size < 8 << 20) {
        const bytes = readFileSync(p);
        for (const t of texts) if (bytes.includes(Buffer.from(t))) hits.push(`${p} holds ${t}`);
      }
    }
  };
  walk(dir);
  return hits;
}

/**
 * Polls fn until it gives a true value, which is returned. The third
 * argument is the time limit in ms, or options:
 *   timeoutMs  how long to keep asking (15000);
 *   everyMs    the pause between two questions (50);
 *   detail()   added to the failure message;
 *   step()     awaited between two questions in place of the pause (a page's
 *              fake clock moved on, say);
 *   tries      ask at most this many times, whatever the time;
 *   throws     false: at the end give fn's last answer instead of failing.
 * detail may also come as the fourth argument, after a plain time limit.
 */
export async function until(what, fn, options = {}, detail = undefined) {
  const o = typeof options === 'number' ? { timeoutMs: options } : options;
  const { timeoutMs = 15000, everyMs = 50, step, tries, throws = true } = o;
  const describe = o.detail ?? detail ?? (() => '');
  const end = Date.now() + timeoutMs;
  for (let asked = 1; ; asked++) {
    const v = await fn();
    if (v) return v;
    if (tries !== undefined ? asked >= tries : Date.now() > end) {
      if (!throws) return v;
      throw new Error(`timed out waiting for ${what} ${await describe()}`);
    }
    if (step) await step();
    else await new Promise((r) => setTimeout(r, everyMs));
  }
}

/** A path for an artefact (a screenshot of one element, a saved file) under the artefacts folder. */
export function artifactPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return join(artifactsDir, name);
}

/**
 * A client of the program's overlay socket, joined as a page of the given
 * kind joins it (no kind: every event there is), with the Origin a page of
 * the overlay server sends. server is the server's address or its port on
 * 127.0.0.1. opened settles once the socket is open; events keeps every
 * message (one that is not JSON is left out), of(event) the data of one event.
 */
export function overlayClient(server, kind = '') {
  const base = typeof server === 'number' ? `http://127.0.0.1:${server}` : server;
  const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/ws${kind ? `?overlay=${kind}` : ''}`, { headers: { Origin: base } });
  const events = [];
  ws.on('message', (d) => {
    try {
      events.push(JSON.parse(d.toString()));
    } catch {}
  });
  const opened = new Promise((res, rej) => ws.once('open', res).once('error', rej));
  return {
    events,
    opened,
    of: (event) => events.filter((m) => m.event === event).map((m) => m.data),
    close: () => ws.close(),
  };
}

/**
 * The first bytes of an endless answer (an event stream) from 127.0.0.1:port,
 * read until want shows in them or ms have passed: { status, type, body }
 * (status 0 when no answer came).
 */
export function streamHead(port, path, want, ms = 3000) {
  return new Promise((resolve) => {
    const got = { status: 0, type: undefined, body: '' };
    const done = () => resolve(got);
    const req = request({ host: '127.0.0.1', port, path }, (res) => {
      got.status = res.statusCode;
      got.type = res.headers['content-type'];
      res.setEncoding('utf8');
      res.on('data', (d) => {
        got.body += d;
        if (want && got.body.includes(want)) req.destroy();
      });
      res.on('close', done);
    });
    req.on('error', done);
    req.end();
    setTimeout(() => req.destroy(), ms);
  });
}

// No outside service is reachable: each points at a port nobody listens on.
export function offline(closed) {
  const http = `http://127.0.0.1:${closed}`;
  const ws = `ws://127.0.0.1:${closed}`;
  const env = {};
  for (const n of ['TWITCH_OAUTH', 'HELIX', 'BTTV_API', 'SEVENTV_API', 'DONATIONALERTS_API', 'DONATEPAY_API', 'DONATEX_API', 'RATES', 'WEBFONTS'])
    env[`QELM_ENDPOINT_${n}`] = http;
  for (const n of ['EVENTSUB', 'DONATIONALERTS_SOCKET', 'DONATEPAY_SOCKET']) env[`QELM_ENDPOINT_${n}`] = ws;
  env.QELM_ENDPOINT_IRC = `irc://127.0.0.1:${closed}`;
  return env;
}
