// Drives Debian's Chromium against the browser back end.
//   node browser_check.js program <url> <screenshot>
//     the real front end served by the program: refusals without the key or
//     with a foreign host or origin, then a bound operation called from the
//     page.
//   node browser_check.js dialog <url>
//     a small page: a call, an event over the WebSocket, and the question
//     before quitting answered in the page.
// Prints "PASS <what>" lines and exits 0 when every step held.
'use strict';
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [mode, url, shot] = process.argv.slice(2);
const u = new URL(url);

function request(pathname, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path: pathname, method, headers }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

function expect(cond, what) {
  if (!cond) throw new Error('FAIL ' + what);
  console.log('PASS ' + what);
}

async function refusals() {
  const key = u.pathname.split('/')[2];
  const call = JSON.stringify({ name: 'GetServices', args: [] });
  const json = { 'Content-Type': 'application/json' };
  expect((await request('/app/')).status === 403, 'no key: 403');
  expect((await request('/app/' + 'x'.repeat(key.length) + '/')).status === 403, 'wrong key: 403');
  expect((await request('/app/' + key.slice(0, -1) + '/')).status === 403, 'shorter key: 403');
  expect((await request(u.pathname, { headers: { Host: 'evil.example' } })).status === 403, 'foreign host: 403');
  const foreign = await request(u.pathname + 'call', {
    method: 'POST',
    headers: { ...json, Origin: 'http://evil.example' },
    body: call,
  });
  expect(foreign.status === 403, 'foreign origin: 403');
  // The address is printed before start-up has finished; until then the
  // operation answers that the application is not ready yet.
  let direct;
  for (const deadline = Date.now() + 30000; ; await new Promise((r) => setTimeout(r, 100))) {
    direct = await request(u.pathname + 'call', { method: 'POST', headers: json, body: call });
    if (direct.status !== 200 || JSON.parse(direct.text).ok === true || Date.now() > deadline) break;
  }
  const keyedOK = direct.status === 200 && JSON.parse(direct.text).ok === true;
  if (!keyedOK) console.log(direct.status, direct.text);
  expect(keyedOK, 'keyed call: 200');
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelm-chromium-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
  });
  try {
    const page = ctx.pages()[0] || (await ctx.newPage());
    const callInPage = (name, args) =>
      page.evaluate(
        async ([name, args]) => {
          const res = await fetch('./call', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ name, args }),
          });
          return { status: res.status, reply: await res.json() };
        },
        [name, args]
      );
    if (mode === 'program') {
      await refusals();
      await page.goto(url);
      await page.waitForFunction(() => document.querySelector('#app') && document.querySelector('#app').children.length > 0);
      const r = await callInPage('GetServices', []);
      expect(r.status === 200 && r.reply.ok === true && Array.isArray(r.reply.result), 'page calls GetServices');
      const bad = await callInPage('NoSuchOperation', []);
      expect(bad.reply.ok === false && /NoSuchOperation/.test(bad.reply.error), 'unknown operation answers its error');
      await page.waitForTimeout(500);
      if (shot) await page.screenshot({ path: shot });
    } else {
      const questions = [];
      page.on('dialog', async (d) => {
        questions.push(d.message());
        await d.accept();
      });
      await page.goto(url);
      await page.evaluate(() => {
        window.events = [];
        const ws = new WebSocket(`ws://${location.host}${location.pathname}events`);
        ws.onmessage = (ev) => window.events.push(JSON.parse(ev.data));
        return new Promise((resolve) => (ws.onopen = resolve));
      });
      const r = await callInPage('Hello', ['мир']);
      expect(r.reply.ok === true && r.reply.result === 'привет, мир', 'call answered');
      const failed = await callInPage('Fail', []);
      expect(failed.reply.ok === false && failed.reply.error === 'broken on purpose', 'failure carries its text');
      await page.waitForFunction(() => window.events.some((e) => e.event === 'test:ping'));
      const ev = await page.evaluate(() => window.events.find((e) => e.event === 'test:ping'));
      expect(ev.data.n === 1 && ev.data.text === '<b>&', 'event delivered');
      console.log('READY');
      const deadline = Date.now() + 20000;
      while (!questions.length && Date.now() < deadline) await page.waitForTimeout(100);
      expect(questions.length === 1 && questions[0].includes('Изменения не сохранены'), 'question asked in the page');
      await page.waitForTimeout(500);
    }
  } finally {
    await ctx.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.log(String(err && err.stack ? err.stack : err));
    process.exit(1);
  }
);
