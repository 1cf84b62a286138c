// Drives Debian's Chromium through the viewers page against the stand-alone
// server (its path is the first argument): the first state, a "chat:stats"
// broadcast, targeted reloads, and the reconnect after a server restart.
// Prints "PASS" and exits 0 when every step held.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const testd = process.argv[2];

function startServer(port) {
  const child = spawn(testd, ['--port', String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  const next = (pred, ms = 10000) =>
    new Promise((resolve, reject) => {
      const deadline = Date.now() + ms;
      let settled = false;
      const check = () => {
        if (settled) return;
        const i = lines.findIndex(pred);
        if (i >= 0) {
          settled = true;
          return resolve(lines.splice(i, 1)[0]);
        }
        if (Date.now() > deadline) {
          settled = true;
          return reject(new Error('server said nothing matching'));
        }
        waiters.push(check);
        setTimeout(check, 50);
      };
      check();
    });
  const send = (cmd) => child.stdin.write(cmd + '\n');
  return { child, next, send };
}

async function waitClients(srv, n) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    srv.send('clients');
    const line = await srv.next((l) => l.startsWith('clients '));
    if (Number(line.split(' ')[1]) === n) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`never saw ${n} overlay pages`);
}

async function stop(srv) {
  const done = new Promise((r) => srv.child.once('exit', r));
  srv.send('quit');
  await done;
}

async function main() {
  let srv = startServer(0);
  const port = Number((await srv.next((l) => l.startsWith('listening '))).split(' ')[1]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelm-chromium-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = ctx.pages()[0] || (await ctx.newPage());
    const text = () => page.evaluate(() => document.getElementById('viewers').textContent);
    const waitText = (want) =>
      page.waitForFunction((w) => document.getElementById('viewers').textContent === w, want, { timeout: 10000 });

    await page.goto(`http://127.0.0.1:${port}/overlay/viewers`);
    await waitText('оффлайн');
    if ((await page.title()) !== 'Viewers Overlay') throw new Error('title');
    await waitClients(srv, 1);

    srv.send('broadcast chat:stats {"live":true,"viewers":42}');
    await waitText('42 зрителей');
    srv.send('broadcast chat:stats {"live":true,"viewers":"<img src=x onerror=window.pwned=1>"}');
    await waitText('0 зрителей');
    if (await page.evaluate(() => !!document.querySelector('img') || !!window.pwned)) throw new Error('markup ran');
    srv.send('broadcast chat:stats {"live":false,"viewers":9}');
    await waitText('оффлайн');

    // A reload for another kind leaves the page; one for its own kind reloads it.
    srv.send('broadcast overlay:reload {"overlay":"gacha"}');
    await new Promise((r) => setTimeout(r, 800));
    if (page.url().includes('_t=')) throw new Error('reloaded for another kind');
    srv.send('broadcast overlay:reload {"overlay":"viewers"}');
    await page.waitForURL(/_t=\d+/, { timeout: 5000 });
    await waitText('оффлайн');

    await stop(srv);
    srv = startServer(port);
    await srv.next((l) => l.startsWith('listening '));
    await waitClients(srv, 1);
    srv.send('broadcast chat:stats {"live":true,"viewers":7}');
    await waitText('7 зрителей');
    console.log('PASS', await text());
  } finally {
    await ctx.close();
    await stop(srv).catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error('FAIL', err && err.stack ? err.stack : err);
    process.exit(1);
  }
);
