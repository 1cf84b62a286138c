// The donation alerts plugin against the real program: its alert routes
// over plain HTTP, donations from the DonateX peer reaching an overlay
// socket of kind "donate" as "donate:alert" (tiers, missed and test
// donations), and the alert page in Chromium with the browser clock driven
// by the test: the queue, the tiers' looks, text-only titles, the chime,
// the three layouts, a notice, and the preview mode inside a frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { artifactPath, callProgram, dataRoot, freePort, launchChromium, overlayClient, programWalks, startPeer, startProgram, until } from './harness.mjs';

const walks = programWalks({ launch: launchChromium, args: ['--autoplay-policy=no-user-gesture-required'] });
const { PROGRAM, skip } = walks;

// A raw request, so the path reaches the server exactly as written.
function raw(port, method, path) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () =>
        resolve({ status: res.statusCode, type: res.headers['content-type'], cache: res.headers['cache-control'], location: res.headers.location, body }),
      );
    });
    req.on('error', reject);
    req.end();
  });
}

// Counts the oscillators the page starts (the chime) and records each alert
// box the stage shows, in order.
const OBSERVE = () => {
  window.__tones = [];
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...a) {
    window.__tones.push(this.frequency.value);
    return start.apply(this, a);
  };
  window.__shown = [];
  document.addEventListener('DOMContentLoaded', () => {
    const stage = document.getElementById('stage');
    if (!stage) return;
    new MutationObserver((list) => {
      for (const m of list)
        for (const n of m.addedNodes)
          if (n.classList && n.classList.contains('alert')) window.__shown.push(n.querySelector('.alert-title')?.textContent || '');
    }).observe(stage, { childList: true });
  });
};

async function alertPage(url, { clock = true } = {}) {
  const context = await walks.browser.newContext({ viewport: { width: 800, height: 400 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.addInitScript(OBSERVE);
  if (clock) await page.clock.install({ time: new Date() });
  // The socket goes through the test, which can replay what it carried.
  const sockets = [];
  await page.routeWebSocket(/\/ws/, (ws) => {
    const server = ws.connectToServer();
    sockets.push({ ws, server });
  });
  await page.goto(url);
  // Time stands still from here on unless the test moves it.
  if (clock) await page.clock.pauseAt(new Date(Date.now() + 60000));
  return { page, context, sockets, shown: () => page.evaluate(() => window.__shown.slice()) };
}

test('donation alerts: routes, donations through the intake, and the alert page', { skip, timeout: 170000 }, async () => {
  const dx = await startPeer('donatex.js', ['--token', 'dx-alerts-token']);
  const frames = await startPeer('preview_frame.js');
  const httpPort = await freePort();
  const prog = await startProgram(
    PROGRAM,
    { QELM_ENDPOINT_DONATEX_API: `${dx.base}/api` },
    {
      prepare: async (home) => {
        const dir = join(dataRoot(home), 'config');
        mkdirSync(dir, { recursive: true });
        writeFileSync(
          join(dir, 'app.json'),
          JSON.stringify({ httpPort, donations: { donateX: { enabled: true, token: 'dx-alerts-token', account: 'dx' } } }) + '\n',
          { mode: 0o600 },
        );
      },
    },
  );
  const call = async (name, ...args) => {
    const r = await callProgram(prog.url, name, args);
    assert.ok(r.ok, `${name}: ${r.error}`);
    return r.result;
  };
  const base = `http://127.0.0.1:${httpPort}`;
  const donateJSON = join(dataRoot(prog.home), 'config', 'donate.json');
  const overlay = overlayClient(httpPort, 'donate');
  try {
    await overlay.opened;
    await call('StartService', 'donations');
    const cfg = await call('GetDonateConfig');
    cfg.alerts.title = '<b>{user}</b> — {amount} {foo}';
    cfg.alerts.imageUrl = '/media/donate/base.png';
    cfg.alerts.voice.yandexKey = 'sk-secret-key';
    cfg.alerts.voice.donatePayWidgetUrl = 'https://widget.donatepay.ru/alert-box/widget/dp-widget-token';
    cfg.alerts.voice.donationAlertsWidgetUrl = 'https://www.donationalerts.com/widget/alerts?token=da-widget-token';
    cfg.alerts.tiers = [
      { id: 'five', enabled: true, minAmount: 500, accentColor: '#ff4d6d' },
      { id: 'grand', enabled: true, minAmount: 1000, imageUrl: '', fontSize: 48 },
    ];
    await call('SaveDonateConfig', cfg);
    assert.equal(statSync(donateJSON).mode & 0o777, 0o600);
    const text = readFileSync(donateJSON, 'utf8');
    assert.ok(text.startsWith('{\n  "alerts": {\n') && text.endsWith('}\n'));

    // ---- routes ----
    const conf = await raw(httpPort, 'GET', '/overlay/donate/alerts/config');
    assert.equal(conf.status, 200);
    assert.equal(conf.type, 'application/json; charset=utf-8');
    assert.equal(conf.cache, 'no-cache');
    for (const secret of ['sk-secret-key', 'dp-widget-token', 'da-widget-token']) assert.ok(!conf.body.includes(secret), secret);
    assert.ok(conf.body.includes('"title":"\\u003cb\\u003e{user}\\u003c/b\\u003e'), conf.body);
    assert.ok(conf.body.endsWith('\n'));
    assert.deepEqual(await raw(httpPort, 'POST', '/overlay/donate/alerts/config').then((r) => [r.status, r.body]), [405, 'method not allowed\n']);
    for (const p of ['/overlay/donate/alerts/../../app.json', '/overlay/donate/alerts/%2e%2e/%2e%2e/app.json', '/overlay/donate/alerts/..%2F..%2Fapp.json', '/overlay/donate/other', '/overlay/donate/alerts/alerts.txt']) {
      // The server sends a path holding ".." to its cleaned form first.
      let r = await raw(httpPort, 'GET', p);
      if (r.status === 301) r = await raw(httpPort, 'GET', new URL(r.location, base).pathname);
      assert.equal(r.status, 404, p);
    }
    const page = await raw(httpPort, 'GET', '/overlay/donate/alerts');
    assert.equal(page.type, 'text/html; charset=utf-8');
    assert.ok(page.body.includes('<div id="stage" class="stage" data-layout="center" aria-live="polite">'));
    assert.equal((await raw(httpPort, 'GET', '/overlay/donate/alerts/alerts.js')).type, 'text/javascript; charset=utf-8');
    assert.equal((await raw(httpPort, 'HEAD', '/overlay/donate/alerts/alerts.css')).body, '');
    assert.equal((await raw(httpPort, 'GET', '/overlay/donate/stats/top-stream')).status, 200);

    // ---- donations through the intake ----
    await until('the DonateX hub', async () => {
      const r = await callProgram(prog.url, 'GetDonationSettings');
      return r.ok && r.result.providers.find((p) => p.id === 'donatex').state === 'connected';
    });
    const at = () => new Date().toISOString();
    await dx.control('push', { donations: [{ id: 'a1', username: 'Аня', message: 'привет', amount: 999.99, currency: 'RUB', timestamp: at() }] });
    await dx.control('push', { donations: [{ id: 'a2', username: 'Боря', message: '', amount: 1000, currency: 'RUB', timestamp: at() }] });
    await dx.control('push', { donations: [{ id: 'c1', username: 'Ц', message: '', amount: 0.1, currency: 'RUB', timestamp: at() }] });
    await dx.control('push', { donations: [{ id: 'c2', username: 'Ц', message: '', amount: 0.2, currency: 'RUB', timestamp: at() }] });
    const live = await until('four alerts', () => overlay.of('donate:alert').length >= 4 && overlay.of('donate:alert'));
    assert.deepEqual(live.slice(0, 2).map((a) => [a.id, a.tier, a.look]), [
      ['donatex:a1', 'five', { accentColor: '#ff4d6d' }],
      ['donatex:a2', 'grand', { imageUrl: '', fontSize: 48 }],
    ]);
    const collected = () => JSON.parse(readFileSync(donateJSON, 'utf8')).goal.collected;
    await until('the goal sum', () => Math.abs(collected() - 2000.29) < 1e-9);
    assert.ok(readFileSync(donateJSON, 'utf8').includes('"collected": 2000.29,'));
    // Missed while the hub was down: no alert, but the sum grows.
    await dx.control('config', { donations: [{ id: 'm1', username: 'Пропущенный', amount: 250, currency: 'RUB', timestamp: at() }] });
    await dx.control('drop');
    await until('the missed donation in the sum', () => Math.abs(collected() - 2250.29) < 1e-9, 40000);
    assert.ok(!overlay.of('donate:alert').some((a) => a.id === 'donatex:m1'));
    // A test donation alerts and leaves the sum.
    await call('SendTestDonation', 'Тестер', 700, '');
    await until('the test alert', () => overlay.of('donate:alert').some((a) => a.provider === 'test' && a.test === true));
    assert.ok(Math.abs(collected() - 2250.29) < 1e-9);

    // ---- the alert page ----
    // No page was open for the alerts above, so the program keeps them for
    // the first one; this walk starts its page with none waiting.
    for (const a of overlay.of('donate:alert')) await fetch(`${base}/overlay/donate/alerts/handled?id=${encodeURIComponent(a.id)}`, { method: 'POST' });
    assert.deepEqual(await (await fetch(`${base}/overlay/donate/alerts/kept`)).json(), []);
    const view = await alertPage(`${base}/overlay/donate/alerts`);
    const { page: p } = view;
    await until('the page socket', () => view.sockets.length > 0);
    await p.waitForFunction(() => document.getElementById('stage').dataset.layout === 'center');
    await call('PreviewDonationAlert', '<img src=x onerror=alert(1)>', 100, '<i>привет</i>');
    await call('PreviewDonationAlert', 'Второй', 1000, '');
    await p.waitForSelector('.alert');
    const first = p.locator('.alert');
    assert.equal(await first.locator('.alert-title').textContent(), '<b><img src=x onerror=alert(1)></b> — 100\u00a0₽ {foo}');
    assert.equal(await first.locator('.alert-title img, .alert-title i, .alert-message i').count(), 0);
    assert.equal(await first.locator('.alert-message').textContent(), '<i>привет</i>');
    assert.equal(await first.locator(':scope > img').count(), 1); // the base picture
    assert.equal(await first.locator('.alert-title .accent').count(), 2);
    await p.clock.runFor(1000);
    assert.deepEqual(await p.evaluate(() => window.__tones.slice(0, 3)), [880, 1318.5, 1760]);
    await p.clock.runFor(6000);
    assert.equal(await p.locator('.alert').count(), 1);
    assert.deepEqual(await view.shown(), ['<b><img src=x onerror=alert(1)></b> — 100\u00a0₽ {foo}']);
    await p.clock.runFor(1500);
    await p.waitForFunction(() => window.__shown.length === 2);
    // The 1000 tier: no picture although the base has one, its own size.
    assert.equal(await p.locator('.alert > img').count(), 0);
    assert.equal(await p.locator('.alert').evaluate((el) => el.style.getPropertyValue('--alert-font')), '48px');
    await p.clock.runFor(9000);
    await p.waitForFunction(() => !document.querySelector('.alert'));

    // The same alert twice (a reconnect repeating it) is shown once.
    const replay = (data) => view.sockets[0].ws.send(JSON.stringify({ event: 'donate:alert', data }));
    const again = overlay.of('donate:alert').find((a) => a.id === 'donatex:a1');
    replay(again);
    replay(again);
    await p.waitForFunction(() => window.__shown.length === 3);
    await p.clock.runFor(9000);
    await p.clock.runFor(9000);
    assert.equal((await view.shown()).length, 3);

    // Sixty alerts during one: one showing, fifty waiting, ten dropped.
    for (let i = 0; i < 60; i++) replay({ id: `burst-${i}`, user: `u${i}`, amountText: '1', sum: '1', symbol: '₽' });
    await p.waitForFunction(() => window.__shown.length === 4);
    for (let i = 0; i < 60; i++) await p.clock.runFor(9000);
    const names = (await view.shown()).slice(3).map((t) => /^<b>(u\d+)<\/b>/.exec(t)?.[1]);
    assert.deepEqual(names, ['u0', ...Array.from({ length: 50 }, (_, i) => `u${i + 10}`)]);

    // Layouts and a notice, for the eye.
    await p.addStyleTag({ content: 'html{background:#2b2d42}' });
    for (const layout of ['top', 'bottom', 'center']) {
      const c = await call('GetDonateConfig');
      c.alerts.layout = layout;
      c.alerts.imageUrl = '';
      c.alerts.title = '{user} — {amount}';
      await call('SaveDonateConfig', c);
      await p.waitForFunction((l) => document.getElementById('stage').dataset.layout === l, layout);
      await call('PreviewDonationAlert', 'Лиса', layout === 'center' ? 1500 : 300, 'Спасибо за стрим!');
      await p.waitForSelector('.alert');
      await p.clock.runFor(600);
      await p.screenshot({ path: artifactPath(`donate-alert-${layout}.png`) });
      await p.clock.runFor(9000);
      await p.waitForFunction(() => !document.querySelector('.alert'));
    }
    const tonesBefore = await p.evaluate(() => window.__tones.length);
    // A notice of the statistics (a new all-time record) with its sound.
    const pushed = await dx.control('push', { donations: [{ id: 'r1', username: 'Рекорд', message: '', amount: 50000, currency: 'RUB', timestamp: at() }] });
    assert.equal(pushed.sent, 1);
    await until('the record on the socket', () => overlay.of('donate:alert').some((a) => a.id === 'donatex:r1'), 20000).catch((e) => {
      console.log('socket events', JSON.stringify(overlay.events.map((e) => e.event)));
      throw e;
    });
    // The statistics record it before the alerts see it: the notice plays
    // first, then the donation's own alert.
    await p.waitForSelector('.alert.notice', { timeout: 20000 });
    await p.clock.runFor(600);
    assert.ok((await p.locator('.alert.notice .alert-title').textContent()).includes('Рекорд'));
    assert.ok((await p.evaluate(() => window.__tones.length)) > tonesBefore);
    await p.screenshot({ path: artifactPath('donate-alert-notice.png') });
    await p.clock.runFor(9000);
    await until('the record alert', async () => (await view.shown()).some((t) => t.startsWith('Рекорд')));
    await view.context.close();

    // ---- preview inside a frame ----
    const parent = `http://127.0.0.1:${frames.port}`;
    const foreign = `http://127.0.0.1:${frames.second}`;
    const src = `${base}/overlay/donate/alerts?preview=1&previewOrigin=${encodeURIComponent(parent)}`;
    const framedAt = async (origin) => {
      const v = await alertPage(`${origin}/frame?src=${encodeURIComponent(src)}`, { clock: false });
      const f = await until('the frame', () => v.page.frames().find((fr) => fr.url().startsWith(`${base}/overlay/donate/alerts`)));
      await f.waitForFunction(() => document.getElementById('stage').dataset.layout);
      return { ...v, frame: f };
    };
    const msg = { type: 'donate-preview-alert', alert: { user: 'Превью', amountText: '500\u00a0₽', sum: '500', symbol: '₽' } };
    const good = await framedAt(parent);
    await call('PreviewDonationAlert', 'Настоящий', 100, '');
    await good.page.evaluate((m) => window.postFromSibling(m), msg);
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(await good.frame.locator('.alert').count(), 0); // neither the real alert nor the sibling's
    await good.page.evaluate((m) => window.post(m), msg);
    await good.frame.waitForSelector('.alert');
    assert.ok((await good.frame.locator('.alert-title').textContent()).startsWith('Превью'));
    await good.context.close();
    const bad = await framedAt(foreign);
    await bad.page.evaluate((m) => window.post(m), msg);
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(await bad.frame.locator('.alert').count(), 0);
    await bad.context.close();
    // Outside a frame preview=1 changes nothing.
    const plain = await alertPage(src, { clock: false });
    await plain.page.waitForFunction(() => document.getElementById('stage').dataset.layout);
    await until('the page socket', () => plain.sockets.length > 0);
    await new Promise((r) => setTimeout(r, 300));
    await call('PreviewDonationAlert', 'Вне рамки', 100, '');
    await plain.page.waitForSelector('.alert');
    await plain.context.close();
  } finally {
    overlay.close();
    await prog.stop();
  }
});

