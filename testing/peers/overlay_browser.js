// Drives Debian's Chromium through the viewers page against the stand-alone
// server (its path is the first argument): the first state, a "chat:stats"
// broadcast, targeted reloads, and the reconnect after a server restart; and
// through the page client's size fitting and preview volume on small pages
// served from the chat custom folder. Prints "PASS" and exits 0 when every
// step held.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const testd = process.argv[2];

const pagesDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelm-pages-'));
fs.writeFileSync(
  path.join(pagesDir, 'fit.html'),
  '<!doctype html><html><head><script src="/overlay/overlay.js"></script></head>' +
    '<body data-fit="scale" style="margin:0"><div id="stage" style="width:960px;height:540px"></div></body></html>'
);
fs.writeFileSync(
  path.join(pagesDir, 'vol.html'),
  '<!doctype html><html><head><script>window.realVolume = Object.getOwnPropertyDescriptor(' +
    'HTMLMediaElement.prototype, "volume").get;</script><script src="/overlay/overlay.js"></script></head>' +
    '<body><audio id="a"></audio></body></html>'
);
fs.writeFileSync(
  path.join(pagesDir, 'frame.html'),
  '<!doctype html><html><body><iframe id="f" src="vol.html?qelmVolume=0.5"></iframe></body></html>'
);

function startServer(port) {
  const child = spawn(testd, ['--port', String(port), '--chat-dir', pagesDir], { stdio: ['pipe', 'pipe', 'inherit'] });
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

    // Size fitting of a scaled page with a 960 by 540 design.
    const fit = await ctx.newPage();
    await fit.goto(`http://127.0.0.1:${port}/overlay/chat/custom/fit.html`);
    const transformAt = async (w, h) => {
      await fit.setViewportSize({ width: w, height: h });
      return fit.evaluate(() => {
        applyOverlaySize(960, 540);
        return document.getElementById('stage').style.transform;
      });
    };
    const fits = [
      [1920, 1080, 'translate(0px, 0px) scale(2)'],
      [1920, 720, 'translate(320px, 0px) scale(1.33333)'],
      [1920, 540, ''],
    ];
    for (const [w, h, want] of fits) {
      const got = (await transformAt(w, h)).replace(/(\.\d{5})\d+/, '$1');
      if (got !== want) throw new Error(`fit ${w}x${h}: ${got}`);
    }
    await fit.close();

    // Preview volume inside a frame.
    const prev = await ctx.newPage();
    await prev.goto(`http://127.0.0.1:${port}/overlay/chat/custom/frame.html`);
    const frame = await (await prev.waitForSelector('#f')).contentFrame();
    await frame.waitForFunction(() => typeof connectOverlay === 'function');
    const vol = await frame.evaluate(() => {
      const a = document.getElementById('a');
      a.volume = 0.8;
      return [a.volume, window.realVolume.call(a)];
    });
    if (Math.abs(vol[0] - 0.8) > 1e-6 || Math.abs(vol[1] - 0.4) > 1e-6) throw new Error(`volume ${vol}`);
    await prev.evaluate(() =>
      document.getElementById('f').contentWindow.postMessage({ type: 'qelm-preview-volume', volume: 1.5 }, '*')
    );
    await frame.waitForFunction(() => window.realVolume.call(document.getElementById('a')) > 0.79);
    if (!(await frame.evaluate(() => location.search)).includes('qelmVolume=1')) throw new Error('volume not kept');
    await prev.close();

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
    fs.rmSync(pagesDir, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error('FAIL', err && err.stack ? err.stack : err);
    process.exit(1);
  }
);
