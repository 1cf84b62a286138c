// Spoken alerts against the real program with the stand-in Piper program
// installed in its speech folder: a sample alert carries a voice address
// that answers with the spoken clip, and the alert page in Chromium plays
// the sound, then the voice, and keeps the alert until the voice has ended.
// The donation services' own voices come from their local peers: DonatePay's
// widget voice, DonationAlerts' speech synthesis (a revoked token renewed
// once) and DonateX's file, which appears only a while after the donation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, callProgram, dataRoot, filesHolding, freePort, here, launchChromium, overlayClient, programWalks, startPeer, startProgram, until } from './harness.mjs';

const walks = programWalks({ launch: launchChromium, args: ['--autoplay-policy=no-user-gesture-required'] });
const { PROGRAM, skip } = walks;

// The program on a data folder of its own with its overlay server on a free
// port; app.json gets `app` besides the port.
async function programWith(env, app = {}) {
  const httpPort = await freePort();
  const prog = await startProgram(PROGRAM, env, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort, ...app }) + '\n', { mode: 0o600 });
    },
  });
  return { prog, httpPort, base: `http://127.0.0.1:${httpPort}` };
}

async function useServiceVoice(prog, voice) {
  const cfg = (await callProgram(prog.url, 'GetDonateConfig', [])).result;
  cfg.alerts.voice = { ...cfg.alerts.voice, enabled: true, engine: 'service', ...voice };
  const saved = await callProgram(prog.url, 'SaveDonateConfig', [cfg]);
  assert.ok(saved.ok, saved.error);
  assert.ok((await callProgram(prog.url, 'StartService', ['donations'])).ok);
}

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
    const page = await walks.browser.newPage({ viewport: { width: 800, height: 400 } });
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
  const widget = await startPeer('donatepay_widget.js', ['--token', 'dp-widget']);
  const dp = widget.base;
  const { prog, httpPort } = await programWith({ QELM_ENDPOINT_DONATEPAY_WIDGET: dp, QELM_ENDPOINT_DONATEPAY_DOMAIN: '127.0.0.1' });
  const page = overlayClient(httpPort, 'donate');
  await page.opened;
  try {
    await useServiceVoice(prog, { donatePayWidgetUrl: `${dp}/alert-box/widget/dp-widget` });
    assert.ok((await callProgram(prog.url, 'SendTestDonation', ['Тест', 500, 'Привет 100%'])).ok);
    await until('the alert', () => page.of('donate:alert').length);
    assert.equal(page.of('donate:alert').length, 1);
    assert.match(page.of('donate:alert')[0].voice, /^\/overlay\/donate\/alerts\/voice\/[0-9a-f]{32}$/);
    const clip = await fetch(`http://127.0.0.1:${httpPort}${page.of('donate:alert')[0].voice}`);
    assert.equal(clip.status, 200);
    assert.equal(clip.headers.get('content-type'), 'audio/mpeg');
    const { requests } = await widget.log();
    assert.equal(requests[0], '/alert-box/all-settings/dp-widget');
    // The 500 chooses the notification from 0 ("#11", slow); the text is
    // escaped twice, so its "%" signs travel as "%25".
    assert.equal(
      requests[1],
      '/donation/notifications/widget/dp-widget/voice?rate=slow&text=%25D0%259F%25D1%2580%25D0%25B8%25D0%25B2%25D0%25B5%25D1%2582%2520100%2525&widget_id=11',
    );
    // The page's copy of the settings never holds the widget link.
    const pageCfg = await (await fetch(`http://127.0.0.1:${httpPort}/overlay/donate/alerts/config`)).text();
    assert.ok(!pageCfg.includes('dp-widget'));
  } finally {
    page.close();
    await prog.stop();
  }
});

test("a test donation speaks with DonationAlerts' synthesis; a revoked token is renewed once", { skip, timeout: 60000 }, async () => {
  const da = await startPeer('donationalerts_speech.js', ['--widget', 'da-widget-77']);
  const { prog, httpPort, base } = await programWith({
    QELM_ENDPOINT_DONATIONALERTS_API: da.base,
    QELM_ENDPOINT_DONATIONALERTS_DOMAIN: '127.0.0.1',
  });
  const page = overlayClient(httpPort, 'donate');
  await page.opened;
  const clipOf = async (n) => {
    await until(`alert ${n}`, () => page.of('donate:alert').length >= n);
    const voice = page.of('donate:alert')[n - 1].voice;
    assert.match(voice, /^\/overlay\/donate\/alerts\/voice\/[0-9a-f]{32}$/);
    const clip = await fetch(base + voice);
    assert.equal(clip.status, 200, await clip.clone().text());
    assert.equal(clip.headers.get('content-type'), 'audio/mpeg');
    return (await clip.arrayBuffer()).byteLength;
  };
  try {
    await useServiceVoice(prog, { donationAlertsWidgetUrl: `${da.base}/widget/alerts?group_id=3&token=da-widget-77`, readName: true });
    assert.ok((await callProgram(prog.url, 'SendTestDonation', ['Лиса', 200, 'Привет!'])).ok);
    assert.equal(await clipOf(1), 2048);
    let { requests } = await da.log();
    assert.deepEqual(
      requests.map((r) => r.path),
      ['/api/v1/token/widget', '/api/v1/speechsynthesis'],
    );
    assert.deepEqual(requests[0].query, { token: 'da-widget-77' });
    assert.deepEqual(requests[1].query, { alert_id: '', alert_type: '1', text: 'Лиса. Привет!' });
    assert.equal(requests[1].auth, 'Bearer bearer-1');
    assert.equal(requests[1].acceptLanguage, 'ru');

    // The service revoked the token: one new token, one more try.
    await da.control('revoke');
    assert.ok((await callProgram(prog.url, 'SendTestDonation', ['Лиса', 200, 'Ещё раз'])).ok);
    assert.equal(await clipOf(2), 2048);
    ({ requests } = await da.log());
    assert.deepEqual(
      requests.slice(2).map((r) => `${r.path} ${r.auth}`),
      ['/api/v1/speechsynthesis Bearer bearer-1', '/api/v1/token/widget ', '/api/v1/speechsynthesis Bearer bearer-2'],
    );

    // The synthesis may answer with a link to the sound.
    await da.control('config', { answer: 'dataUrl' });
    assert.ok((await callProgram(prog.url, 'SendTestDonation', ['Лиса', 200, 'Ссылкой'])).ok);
    assert.equal(await clipOf(3), 4096);
    assert.equal((await da.log()).requests.at(-1).path, '/speech/1.mp3');

    // The settings files keep the widget links by design.
    assert.deepEqual(filesHolding(prog.home, ['bearer-1', 'bearer-2', 'da-widget-77'], ['donate.json', 'app.json']), []);
    const pageCfg = await (await fetch(`${base}/overlay/donate/alerts/config`)).text();
    assert.ok(!pageCfg.includes('da-widget-77'));
  } finally {
    page.close();
    await prog.stop();
  }
});

test("a DonateX donation speaks with DonateX's file once it appears, on the alert page", { skip, timeout: 90000 }, async () => {
  const dx = await startPeer('donatex.js', ['--token', 'dx-voice-token']);
  const media = await startPeer('donatex_media.js');
  await media.control('config', { type: 'audio/wav' });
  const { prog, httpPort, base } = await programWith(
    { QELM_ENDPOINT_DONATEX_API: `${dx.base}/api`, QELM_ENDPOINT_DONATEX_MEDIA: media.base },
    { donations: { donateX: { enabled: true, token: 'dx-voice-token', account: 'dx_streamer' } } },
  );
  const page = await walks.browser.newPage({ viewport: { width: 800, height: 400 } });
  try {
    await useServiceVoice(prog, { volume: 80 });
    await until(
      'DonateX connected',
      async () => {
        const r = await callProgram(prog.url, 'GetDonationSettings');
        return r.ok && r.result.providers.some((p) => p.id === 'donatex' && p.state === 'connected');
      },
      15000,
      async () => JSON.stringify(await callProgram(prog.url, 'GetDonationSettings')),
    );
    await page.addInitScript(() => {
      window.__played = [];
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        window.__played.push({ src: this.src, at: performance.now(), volume: this.volume });
        this.addEventListener('ended', () => window.__played.push({ ended: this.src, at: performance.now() }));
        return play.call(this);
      };
    });
    await page.goto(`${base}/overlay/donate/alerts`);
    await page.waitForFunction(() => document.getElementById('stage').dataset.layout === 'center');
    await new Promise((r) => setTimeout(r, 300));
    // DonateX's own file plays even for a donation without a message.
    await dx.control('push', { donations: [{ id: 'x-77', username: 'Ира', message: '', amount: 300, currency: 'RUB', timestamp: new Date().toISOString() }] });
    await page.waitForSelector('.alert');
    await page.waitForFunction(() => window.__played.some((p) => p.src && p.src.includes('/voice/')), null, { timeout: 20000 });
    const voice = await page.evaluate(() => window.__played.find((p) => p.src && p.src.includes('/voice/')));
    assert.equal(voice.volume, 0.8);
    mkdirSync(artifactsDir, { recursive: true });
    await page.addStyleTag({ content: 'html{background:#2b2d42}' });
    await page.screenshot({ path: join(artifactsDir, 'donate-alert-donatex-voice.png') });
    await page.waitForFunction(() => window.__played.some((p) => p.ended && p.ended.includes('/voice/')), null, { timeout: 20000 });

    // The file was there only from 3 s after the first look, in the first folder.
    const { requests } = await media.log();
    assert.ok(requests.length >= 5, JSON.stringify(requests));
    assert.equal(requests[0].path, '/donation-voices/x-77.mp3');
    assert.equal(requests[1].path, '/default-donation-voices/x-77.mp3');
    const found = requests.at(-1);
    assert.equal(found.path, '/donation-voices/x-77.mp3');
    assert.ok(found.at >= 3000, `found at ${found.at} ms`);
    const clip = await fetch(base + new URL(voice.src).pathname);
    assert.equal(clip.status, 200);
    assert.equal(clip.headers.get('content-type'), 'audio/wav');
    assert.equal(clip.headers.get('cache-control'), 'no-store');
  } finally {
    await page.close();
    await prog.stop();
  }
});
