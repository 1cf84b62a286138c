// The alert page's delivery against the real program in Chromium: how soon a
// test donation sent from the window is on the page, alerts sent while the
// page waits to reconnect across a restart of the program, and a burst of 60
// to one page under its queue rule. Each page's socket goes through the
// test, which keeps the message log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, programWalks, screenshot, startProgram, until } from './harness.mjs';
import { menu, skipWelcome } from './pages.mjs';

const walks = programWalks({ args: ['--autoplay-policy=no-user-gesture-required'] });
const { PROGRAM, skip } = walks;

// Records each alert box the stage shows, with the time it came.
const OBSERVE = () => {
  window.__shown = [];
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((list) => {
      for (const m of list)
        for (const n of m.addedNodes)
          if (n.classList && n.classList.contains('alert'))
            window.__shown.push({ title: n.querySelector('.alert-title')?.textContent || '', at: Date.now() });
    }).observe(document.getElementById('stage'), { childList: true });
  });
};

async function alertPage(context, url, { clock = false } = {}) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.addInitScript(OBSERVE);
  if (clock) await page.clock.install({ time: new Date() });
  const log = [];
  const arrivals = [];
  let open = 0;
  await page.routeWebSocket(/\/ws/, (ws) => {
    const server = ws.connectToServer();
    open++;
    server.onMessage((m) => {
      try {
        log.push(JSON.parse(m));
        if (log.at(-1).event === 'donate:alert') arrivals.push(Date.now());
      } catch {}
      ws.send(m);
    });
    // A handler of its own stops the close from reaching the page: it is
    // passed on, or the page would never notice the program went away.
    server.onClose(() => {
      open--;
      ws.close();
    });
  });
  await page.goto(url);
  if (clock) await page.clock.pauseAt(new Date(Date.now() + 60000));
  return {
    page,
    alerts: () => log.filter((m) => m.event === 'donate:alert').map((m) => m.data),
    connected: () => open > 0,
    arrivals: () => arrivals.slice(),
    shown: () => page.evaluate(() => window.__shown.slice()),
  };
}

function prepare(port) {
  return async (home) => {
    const cfg = join(dataRoot(home), 'config');
    mkdirSync(cfg, { recursive: true });
    writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port, enabledPlugins: ['donations'] }) + '\n');
  };
}

test('alert page: a test donation on screen at once, alerts kept across a restart, a burst of 60', { skip, timeout: 170000 }, async () => {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let prog = await startProgram(PROGRAM, {}, { prepare: prepare(port) });
  const call = async (name, ...args) => {
    const r = await callProgram(prog.url, name, args);
    assert.ok(r.ok, `${name}: ${r.error}`);
    return r.result;
  };
  const context = walks.browser.context;
  try {
    const cfg = await call('GetDonateConfig');
    cfg.alerts.durationSec = 2;
    await call('SaveDonateConfig', cfg);

    // ---- a test donation from the window ----
    const view = await alertPage(context, `${base}/overlay/donate/alerts`);
    await until('the page socket', () => view.connected());
    const win = await walks.browser.newPage();
    await win.goto(prog.url);
    await skipWelcome(win);
    await menu(win).locator('.nav-item.plugin', { hasText: 'Донаты' }).click();
    const send = win.getByRole('tabpanel', { name: 'Оповещения' }).getByRole('button', { name: 'Отправить в OBS' });
    await send.waitFor();
    // Let the page settle after its load, as a page in OBS has long since.
    await view.page.waitForTimeout(500);
    // The click's own moment, in the window, not when the test asked for it.
    await send.evaluate((b) => b.addEventListener('click', () => (window.__clickedAt = Date.now()), { capture: true }));
    await send.click();
    const [first] = await until('the test alert on the page', async () => (await view.shown()).length > 0 && (await view.shown()));
    const clicked = await win.evaluate(() => window.__clickedAt);
    const ms = first.at - clicked;
    const arrived = view.arrivals()[0] - clicked;
    console.log(`test donation on screen ${ms} ms after the click (on the page's socket after ${arrived} ms)`);
    // 200 ms on a quiet machine; the bound leaves room for a loaded one and
    // still fails the page that made its sound before drawing (0.75 s and more).
    assert.ok(ms < 600, `${ms} ms`);
    await screenshot(view.page, 'program-donate-alert-delivery.png');

    // ---- a restart: the page reconnects every 2 s ----
    // The restarted program has this one's settings: its port and 2 s alerts.
    const saved = mkdtempSync(join(tmpdir(), 'qelm-config-'));
    cpSync(join(dataRoot(prog.home), 'config'), saved, { recursive: true });
    await prog.stop();
    await until('the page noticed the stop', () => !view.connected());
    try {
      prog = await startProgram(PROGRAM, {}, { prepare: async (home) => cpSync(saved, join(dataRoot(home), 'config'), { recursive: true }) });
    } finally {
      rmSync(saved, { recursive: true, force: true });
    }
    const before = (await view.shown()).length;
    const during = ['Первый', 'Второй', 'Третий'];
    for (const name of during) await call('SendTestDonation', name, 100, '');
    await until('the three alerts sent during the restart', async () => (await view.shown()).length >= before + 3, 30000);
    // Once the page has reported all three, one more alert comes behind any
    // repeat the page would have queued.
    await until('the kept alerts handled', async () => (await (await fetch(`${base}/overlay/donate/alerts/kept`)).json()).length === 0);
    await call('SendTestDonation', 'Четвёртый', 100, '');
    await until('the alert after the restart', async () => (await view.shown()).length >= before + 4, 30000);
    const titles = (await view.shown()).slice(before).map((s) => s.title.split(' — ')[0]);
    assert.equal(titles.length, 4, titles.join(', '));
    for (const name of [...during, 'Четвёртый']) assert.equal(titles.filter((t) => t.includes(name)).length, 1, `${name} once in ${titles.join(', ')}`);
    await view.page.close();

    // ---- a burst of 60 to one page ----
    const burst = await alertPage(context, `${base}/overlay/donate/alerts`, { clock: true });
    await until('the burst page socket', () => burst.connected());
    const names = [];
    for (let i = 1; i <= 60; i++) {
      names.push(`Зритель ${i}`);
      await call('SendTestDonation', `Зритель ${i}`, 100 + i, '');
    }
    await until('60 alerts in the message log', () => burst.alerts().length >= 60);
    for (let i = 0; i < 60 && (await burst.shown()).length < 51; i++) await burst.page.clock.runFor(2500);
    await burst.page.clock.runFor(10000);
    const shown = await burst.shown();
    assert.equal(shown.length, 51);
    assert.deepEqual(
      names.filter((name) => !burst.alerts().some((a) => a.user === name)),
      [],
      'no alert missing from the message log',
    );
    // Kept for no page after this one handled them all.
    assert.deepEqual(await (await fetch(`${base}/overlay/donate/alerts/kept`)).json(), []);
  } finally {
    await prog.stop();
  }
});
