// Drives Debian's Chromium through the OBS dock page against the dock test
// server (its path is the first argument; an optional second argument is a
// folder for screenshots). The server serves the real "/dock" handler over
// fake plugins and prints one line per state poll and per action. Prints
// "PASS <step>" per step held and exits 0 when all held.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const testd = process.argv[2];
const shots = process.argv[3] || '';
const KEY = 'abcdefabcdefabcdefabcdefabcdefabcdef';

function startServer(picture) {
  const child = spawn(testd, ['--key', KEY, '--picture', picture], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  return { child, lines };
}

async function until(pred, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out: ' + what);
}

function check(cond, what) {
  if (!cond) throw new Error('failed: ' + what);
  console.log('PASS ' + what);
}

(async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qelm-dock-'));
  const picture = path.join(tmp, '7-1.png');
  // A 1×1 PNG.
  fs.writeFileSync(
    picture,
    Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64')
  );
  const srv = startServer(picture);
  let browser;
  try {
    await until(() => srv.lines.some((l) => l.startsWith('listening ')), 10000, 'server start');
    const port = srv.lines.find((l) => l.startsWith('listening ')).split(' ')[1];
    const base = `http://127.0.0.1:${port}`;
    browser = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 360, height: 900 },
    });
    const page = browser.pages()[0] || (await browser.newPage());
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    const states = () => srv.lines.filter((l) => l === 'state').length;
    const actions = () => srv.lines.filter((l) => l.startsWith('action '));

    // No key: the banner, and nothing is asked of the server.
    await page.goto(`${base}/dock/dade`);
    await page.waitForTimeout(1800);
    const banner = await page.locator('#banner').innerText();
    check(banner.includes('В ссылке нет ключа') && states() === 0, 'no key: banner and no request');
    check((await page.title()) === 'QELM — Duva', 'single section title');

    // The combined panel with the key.
    await page.goto(`${base}/dock?key=${KEY}`);
    await page.waitForSelector('.counter');
    check((await page.title()) === 'QELM — Пульт', 'combined title');
    // Viewer text that looks like markup is text: no element, no script.
    const imgs = await page.locator('main img').count();
    const promptText = await page.locator('.clip').first().innerText();
    check(promptText === '<img src=x onerror=alert(1)>' && imgs === 1 && dialogs.length === 0,
      'markup in a prompt shows as text');
    const picOK = await page.locator('main img.pic').evaluate((img) => img.complete && img.naturalWidth === 1);
    check(picOK, 'the picture loads with the key');
    check((await page.locator('section').nth(1).innerText()).includes('Плагин выключен. Включите «Dedidaza» в QELM.'),
      'a stopped plugin says so');

    // Timers on the corrected clock.
    const times = await page.locator('[data-timer]').allInnerTexts();
    check(times[0] === '00:00' && times[1] === '1:00:00', 'countdown past zero shows 00:00, an hour shows 1:00:00');

    if (shots) await page.screenshot({ path: path.join(shots, 'dock-combined.png'), fullPage: true });

    // "+" posts the step and the value follows.
    const value = page.locator('.counter').first().locator('.value');
    check((await value.innerText()) === '3', 'counter starts at 3');
    await page.locator('.counter').first().locator('button', { hasText: '+' }).click();
    await until(async () => (await value.innerText()) === '5', 5000, 'value after +');
    check(actions().some((l) => l === 'action counters add deaths 2 false'), '"+" posts the step and the value updates');

    // "↺" asks first and sends nothing when not confirmed.
    const before = actions().length;
    const reset = page.locator('.counter').first().locator('button', { hasText: '↺' });
    await reset.click();
    check((await page.locator('.counter').first().locator('button.confirm').innerText()) === 'Точно?', 'reset asks first');
    await page.waitForTimeout(3300);
    const label = await page.locator('.counter').first().locator('button').last().innerText();
    check(label === '↺' && actions().length === before, 'unconfirmed reset sends nothing and turns back');
    if (shots) await page.screenshot({ path: path.join(shots, 'dock-confirm.png') });

    // A hidden page polls every 5 s.
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    // Wait for the first hidden poll, so the next one is 5 s away.
    const h0 = states();
    await until(() => states() > h0, 7000, 'first hidden poll');
    const n0 = states();
    await page.waitForTimeout(4000);
    check(states() === n0, 'a hidden page waits 5 s between polls');
    await until(() => states() > n0, 3000, 'hidden poll after 5 s');
    // Shown again 1 s after a poll: the next poll comes at once, long
    // before the 5 s one would.
    const n1 = states();
    await page.waitForTimeout(1000);
    const shownAt = Date.now();
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await until(() => states() > n1 + 0, 2500, 'poll at once when shown');
    check(Date.now() - shownAt < 2500, 'polls at once when shown again');
    console.log('PASS all');
  } catch (e) {
    console.log('FAIL ' + e.message);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
    srv.child.stdin.end('quit\n');
  }
})();
