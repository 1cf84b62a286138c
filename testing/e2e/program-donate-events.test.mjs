// Twitch event alerts against the real program: chat notices from the
// scripted IRC peer (a raid, a community gift with its single gifts, a
// follow that comes as a chat notice and so raises nothing) reach an
// overlay socket of kind "donate" as "donate:alert", and an event alert
// plays on the alert page in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { chromium } from 'playwright-core';
import { artifactsDir, callProgram, dataRoot, freePort, startProgram } from './harness.mjs';
import { startIrcPeer } from './chat.mjs';

const PROGRAM = process.env.QELM_E2E_PROGRAM || '';
const skip = PROGRAM ? false : 'QELM_E2E_PROGRAM names no program';

async function until(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let browser;
before(async () => {
  if (!PROGRAM) return;
  browser = await chromium.launch({
    executablePath: process.env.QELM_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
  });
});
after(async () => {
  await browser?.close();
});

test('Twitch events become alerts', { skip, timeout: 120000 }, async () => {
  const irc = await startIrcPeer();
  const httpPort = await freePort();
  const events = {};
  for (const k of ['follow', 'subscribe', 'resub', 'subgift', 'cheer', 'raid']) events[k] = { enabled: ['follow', 'subgift', 'raid'].includes(k) };
  const prog = await startProgram(
    PROGRAM,
    { QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}` },
    {
      prepare: async (home) => {
        const cfg = join(dataRoot(home), 'config');
        mkdirSync(cfg, { recursive: true });
        writeFileSync(
          join(cfg, 'app.json'),
          JSON.stringify({ httpPort, twitchChannel: '#chan', twitchUser: 'streamer', twitchOAuth: 'oauth:tok' }) + '\n',
        );
        writeFileSync(join(cfg, 'donate.json'), JSON.stringify({ events }) + '\n');
      },
    },
  );
  const seen = [];
  const ws = new WebSocket(`ws://127.0.0.1:${httpPort}/ws?overlay=donate`);
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m.event === 'donate:alert') seen.push(m.data);
  });
  await new Promise((r) => ws.once('open', r));
  try {
    const r = await callProgram(prog.url, 'StartService', ['donations']);
    assert.ok(r.ok, r.error);
    await until('the bus in the channel', () => /join \S+ #chan/.test(irc.output()));
    assert.equal((await callProgram(prog.url, 'GetTwitchEventsStatus', [])).result, '');

    await irc.send('@display-name=Wolf;login=wolf;msg-id=raid;msg-param-viewerCount=42;system-msg=42\\sraiders :tmi.twitch.tv USERNOTICE #chan');
    await irc.send('@display-name=Fox;login=fox;msg-id=follow;system-msg=x :tmi.twitch.tv USERNOTICE #chan');
    await irc.send('@display-name=Gifter;login=gifter;msg-id=submysterygift;msg-param-mass-gift-count=5;system-msg=x :tmi.twitch.tv USERNOTICE #chan');
    for (let i = 0; i < 5; i++)
      await irc.send(`@display-name=Gifter;login=gifter;msg-id=subgift;msg-param-community-gift-id=77;msg-param-recipient-display-name=R${i};system-msg=x :tmi.twitch.tv USERNOTICE #chan`);
    await until('two alerts', () => seen.length >= 2);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(
      seen.map((a) => [a.kind, a.user, a.amount, a.provider]),
      [
        ['raid', 'Wolf', 42, 'twitch'],
        ['subgift', 'Gifter', 5, 'twitch'],
      ],
    );
    assert.equal(seen[0].look.title, 'Рейд! {user} и {amount} зрителей уже здесь!');

    // The page plays an event alert.
    const page = await browser.newPage({ viewport: { width: 800, height: 400 } });
    await page.goto(`http://127.0.0.1:${httpPort}/overlay/donate/alerts`);
    await page.waitForFunction(() => document.getElementById('stage').dataset.layout === 'center');
    await new Promise((r) => setTimeout(r, 300));
    await irc.send('@display-name=Bear;login=bear;msg-id=raid;msg-param-viewerCount=7;system-msg=x :tmi.twitch.tv USERNOTICE #chan');
    await page.waitForSelector('.alert');
    assert.equal(await page.locator('.alert-title').textContent(), 'Рейд! Bear и 7 зрителей уже здесь!');
    await page.waitForTimeout(700);
    await page.addStyleTag({ content: 'html{background:#2b2d42}' });
    mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: join(artifactsDir, 'donate-event-alert.png') });
    await page.close();

    // Disabling the last kinds while it runs lets the bus go; a sample
    // still works.
    const cfg = (await callProgram(prog.url, 'GetDonateConfig', [])).result;
    for (const k of Object.keys(cfg.events)) cfg.events[k].enabled = false;
    assert.ok((await callProgram(prog.url, 'SaveDonateConfig', [cfg])).ok);
    const before = seen.length;
    await irc.send('@display-name=Late;login=late;msg-id=raid;msg-param-viewerCount=9;system-msg=x :tmi.twitch.tv USERNOTICE #chan');
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(seen.length, before);
    const sample = await callProgram(prog.url, 'SampleTwitchEventAlert', ['follow']);
    assert.equal(sample.result.user, 'Зритель');
    assert.equal(sample.result.test, true);
  } finally {
    ws.close();
    await prog.stop();
    irc.stop();
  }
});
