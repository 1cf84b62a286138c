// Spoken alerts against the real program with the stand-in Piper program
// installed in its speech folder: a sample alert carries a voice address
// that answers with the spoken clip, and the alert page in Chromium plays
// the sound, then the voice, and keeps the alert until the voice has ended.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import WebSocket from 'ws';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { artifactsDir, callProgram, dataRoot, freePort, here, startProgram } from './harness.mjs';

const PROGRAM = process.env.QELM_E2E_PROGRAM || '';
const skip = PROGRAM ? false : 'QELM_E2E_PROGRAM names no program';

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

test('a Piper voice is made, served and played after the sound', { skip, timeout: 120000 }, async () => {
  const httpPort = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort }) + '\n');
      writeFileSync(
        join(cfg, 'donate.json'),
        JSON.stringify({ alerts: { durationSec: 2, voice: { enabled: true, engine: 'piper', piperVoice: 'denis', volume: 50 } } }) + '\n',
      );
      execFileSync('/usr/bin/python3', [join(here, '..', 'peers', 'speech_fixtures.py'), 'piper-installed', join(dataRoot(home), 'tts')]);
    },
  });
  const base = `http://127.0.0.1:${httpPort}`;
  try {
    const sample = await callProgram(prog.url, 'SampleDonationAlert', ['Лиса', 300, 'Привет, стрим!']);
    assert.ok(sample.ok, sample.error);
    assert.match(sample.result.voice, /^\/overlay\/donate\/alerts\/voice\/[0-9a-f]{32}$/);
    const clip = await fetch(base + sample.result.voice);
    assert.equal(clip.status, 200, await clip.clone().text());
    assert.equal(clip.headers.get('content-type'), 'audio/wav');
    assert.equal(clip.headers.get('cache-control'), 'no-store');
    assert.ok((await clip.arrayBuffer()).byteLength > 1000);
    assert.equal((await fetch(`${base}/overlay/donate/alerts/voice/${'0'.repeat(32)}`)).status, 404);

    // On the page: the chime first, then the clip; the alert stays while it plays.
    const page = await browser.newPage({ viewport: { width: 800, height: 400 } });
    await page.addInitScript(() => {
      window.__played = [];
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        window.__played.push({ src: this.src, at: performance.now(), volume: this.volume });
        this.addEventListener('ended', () => window.__played.push({ ended: this.src, at: performance.now() }));
        return play.call(this);
      };
      window.__tones = 0;
      const start = OscillatorNode.prototype.start;
      OscillatorNode.prototype.start = function (...a) {
        window.__tones += 1;
        if (!window.__firstTone) window.__firstTone = performance.now();
        return start.apply(this, a);
      };
    });
    await page.goto(`${base}/overlay/donate/alerts`);
    await page.waitForFunction(() => document.getElementById('stage').dataset.layout === 'center');
    await new Promise((r) => setTimeout(r, 300));
    assert.ok((await callProgram(prog.url, 'PreviewDonationAlert', ['Лиса', 300, 'Привет, стрим!'])).ok);
    await page.waitForSelector('.alert');
    await page.waitForFunction(() => window.__played.some((p) => p.src && p.src.includes('/voice/')), null, { timeout: 20000 });
    const played = await page.evaluate(() => ({ list: window.__played, tones: window.__tones, first: window.__firstTone }));
    assert.ok(played.tones >= 3, 'the chime played');
    const voice = played.list.find((p) => p.src && p.src.includes('/voice/'));
    assert.ok(voice.at - played.first >= 800, 'the voice starts after the chime');
    assert.equal(voice.volume, 0.5);
    mkdirSync(artifactsDir, { recursive: true });
    await page.addStyleTag({ content: 'html{background:#2b2d42}' });
    await page.screenshot({ path: join(artifactsDir, 'donate-alert-voice.png') });
    // The alert leaves only after the clip has ended.
    await page.waitForFunction(() => window.__played.some((p) => p.ended), null, { timeout: 30000 });
    const ended = await page.evaluate(() => window.__played.find((p) => p.ended).at);
    await page.waitForFunction(() => !document.querySelector('.alert'), null, { timeout: 10000 });
    const left = await page.evaluate(() => performance.now());
    assert.ok(left >= ended, 'left after the voice ended');
    await page.close();
  } finally {
    await prog.stop();
  }
});

test("a test donation speaks with the DonatePay widget's voice", { skip, timeout: 60000 }, async () => {
  const peer = spawn('node', [join(here, '..', 'peers', 'donatepay_widget.js'), '--token', 'dp-widget'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => {
    let out = '';
    peer.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
  });
  const dp = `http://127.0.0.1:${port}`;
  const httpPort = await freePort();
  const prog = await startProgram(
    PROGRAM,
    { QELM_ENDPOINT_DONATEPAY_WIDGET: dp, QELM_ENDPOINT_DONATEPAY_DOMAIN: '127.0.0.1' },
    {
      prepare: async (home) => {
        const cfg = join(dataRoot(home), 'config');
        mkdirSync(cfg, { recursive: true });
        writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort }) + '\n');
      },
    },
  );
  const ws = new WebSocket(`ws://127.0.0.1:${httpPort}/ws?overlay=donate`);
  const alerts = [];
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m.event === 'donate:alert') alerts.push(m.data);
  });
  await new Promise((r) => ws.once('open', r));
  try {
    const cfg = (await callProgram(prog.url, 'GetDonateConfig', [])).result;
    cfg.alerts.voice = { ...cfg.alerts.voice, enabled: true, engine: 'service', donatePayWidgetUrl: `${dp}/alert-box/widget/dp-widget` };
    const saved = await callProgram(prog.url, 'SaveDonateConfig', [cfg]);
    assert.ok(saved.ok, saved.error);
    assert.ok((await callProgram(prog.url, 'StartService', ['donations'])).ok);
    assert.ok((await callProgram(prog.url, 'SendTestDonation', ['Тест', 500, 'Привет 100%'])).ok);
    const end = Date.now() + 10000;
    while (!alerts.length && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    assert.equal(alerts.length, 1);
    assert.match(alerts[0].voice, /^\/overlay\/donate\/alerts\/voice\/[0-9a-f]{32}$/);
    const clip = await fetch(`http://127.0.0.1:${httpPort}${alerts[0].voice}`);
    assert.equal(clip.status, 200);
    assert.equal(clip.headers.get('content-type'), 'audio/mpeg');
    const { requests } = await (await fetch(`${dp}/control/log`)).json();
    assert.equal(requests[0], '/alert-box/all-settings/dp-widget');
    // The 500 chooses the notification from 0 ("#11", slow); the text is
    // escaped twice, so its "%" signs travel as "%25".
    assert.equal(
      requests[1],
      '/donation/notifications/widget/dp-widget/voice?rate=slow&text=%25D0%259F%25D1%2580%25D0%25B8%25D0%25B2%25D0%25B5%25D1%2582%2520100%2525&widget_id=11',
    );
    // The page's copy of the settings never holds the widget link.
    const page = await (await fetch(`http://127.0.0.1:${httpPort}/overlay/donate/alerts/config`)).text();
    assert.ok(!page.includes('dp-widget'));
  } finally {
    ws.close();
    await prog.stop();
    peer.kill();
  }
});
