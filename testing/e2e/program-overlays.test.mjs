// Every overlay address the running program offers, with every plugin that
// has pages started: each answers with its own page, each page loads in
// Chromium without script errors or failed loads of its own files, and the
// addresses the home page, the plugin screens and "Добавить в OBS" give the
// streamer are the same ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { artifactsDir, callProgram, dataRoot, freePort, offline, programWalks, screenshot, startProgram, until } from './harness.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const require = createRequire(import.meta.url);
const obsPeer = require('../peers/obs_websocket.js');

const walks = programWalks({ args: ['--autoplay-policy=no-user-gesture-required'] });
const { PROGRAM, skip } = walks;
const PLUGINS = ['chat', 'gacha', 'donations'];

// What tells each page apart from every other one the server has: a text of
// its own markup and, where the page has one, the element its script fills.
const OWN = {
  chat: { title: 'QELM — чат', element: '#chat' },
  viewers: { element: '#viewers' },
  tts: { title: 'QELM — озвучка чата' },
  gacha: { title: 'Гача', element: '#stage' },
  'donate-alerts': { title: 'QELM — оповещения о донатах', element: '#stage' },
  'donate-goal': { markup: '<base href="/overlay/goal/d/' },
};
// Every statistics widget is the one statistics page, told by its address.
const ownOf = (id) => OWN[id] ?? (id.startsWith('donstats-') ? { title: 'QELM — донаты', element: '#stage .slide' } : undefined);
const STATS_TYPES = ['top', 'last', 'total', 'recent', 'biggest', 'carousel'];
const STATS_DESIGNS = ['list', 'card', 'line', 'podium', 'ticker'];
// The title and row each kind of widget starts with on the screen.
const STATS_TEXTS = {
  top: { title: 'Топ донатеров {period}', row: '{place}. {user} — {amount}' },
  last: { title: 'Последний донат', row: '{user} — {amount}' },
  total: { title: 'Собрано {period}', row: '{total} · {count} донатов' },
  recent: { title: 'Последние донаты', row: '{user} — {amount}' },
  biggest: { title: 'Самый крупный донат {period}', row: '{user} — {amount}' },
  carousel: { title: '', row: '{place}. {user} — {amount}' },
};

/** Loads one page in Chromium and gives back what went wrong there. */
async function loadInBrowser({ url, width, height }, shot) {
  const page = await walks.browser.context.newPage();
  // The size OBS gives the source.
  await page.setViewportSize({ width, height });
  const problems = [];
  const origin = new URL(url).origin;
  // The browser asks for a site icon by itself, and a page may ask an outside
  // service (a web font) that this machine cannot reach: neither is the page's.
  const own = (u) => u.startsWith(origin) && new URL(u).pathname !== '/favicon.ico';
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const at = m.location()?.url || '';
    if (/^Failed to load resource/.test(m.text()) && !own(at)) return;
    problems.push(`console: ${m.text()} at ${at}`);
  });
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  page.on('requestfailed', (r) => {
    if (own(r.url())) problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on('response', (r) => {
    if (own(r.url()) && r.status() >= 400) problems.push(`${r.status()}: ${r.url()}`);
  });
  // Scripts fetch their settings and data after load; the overlay socket
  // stays open and does not count.
  const main = await page.goto(url, { waitUntil: 'networkidle' });
  await page.waitForTimeout(300);
  await page.addStyleTag({ content: 'html{background:#2b2d42 !important}' });
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, shot) });
  return { status: main?.status(), problems, page };
}

test('every overlay address answers with its own page and loads cleanly in Chromium', { skip, timeout: 170000 }, async () => {
  const closed = await freePort();
  const obsLog = [];
  const obs = await obsPeer.start({ log: (l) => obsLog.push(l) });
  const sent = () => obsLog.map((l) => /^recv \d+ (.*)$/.exec(l)?.[1]).filter(Boolean).map((t) => JSON.parse(t));
  let httpPort;
  const prog = await startProgram(PROGRAM, offline(closed), {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      httpPort = await freePort();
      writeFileSync(
        join(cfg, 'app.json'),
        JSON.stringify({
          httpPort,
          twitchChannel: '#chan',
          enabledPlugins: PLUGINS,
          obs: { host: '127.0.0.1', port: obs.port, password: '' },
        }) + '\n',
      );
    },
  });
  const base = `http://127.0.0.1:${httpPort}`;
  try {
    // The services answer before start-up has started the enabled plugins.
    let services = [];
    await until(
      'the plugins running',
      async () => {
        services = (await callProgram(prog.url, 'GetServices')).result ?? [];
        return PLUGINS.every((name) => services.find((x) => x.name === name)?.running);
      },
      15000,
      () => JSON.stringify(services),
    );
    // Every kind of statistics widget in every look, each a page of its own,
    // with donations to show (one from a long name, one with a message).
    const stats = (await callProgram(prog.url, 'GetDonateStatsConfig')).result;
    const [model] = stats.widgets;
    stats.widgets = [];
    for (const type of STATS_TYPES)
      for (const design of STATS_DESIGNS) {
        const slides = type === 'carousel' ? [{ type: 'top', period: 'all' }, { type: 'last', period: 'all' }] : [];
        const texts = { ...STATS_TEXTS[type], empty: model.texts.empty };
        stats.widgets.push({ ...model, id: `w-${type}-${design}`, name: `${type} ${design}`, type, design, period: 'all', slides, texts });
      }
    const saved = await callProgram(prog.url, 'SaveDonateStatsConfig', [stats]);
    assert.ok(saved.ok, saved.error);
    for (const [user, amount, message] of [['Зритель с очень длинным именем для проверки', 1500, ''], ['Аня', 300, 'Спасибо за стрим!']]) {
      const r = await callProgram(prog.url, 'SaveManualDonation', [{ user, amount, currency: 'RUB', message, at: new Date().toISOString() }]);
      assert.ok(r.ok, r.error);
    }

    const urls = (await callProgram(prog.url, 'GetOverlayURLs')).result;
    assert.equal(urls.serverError, undefined);
    const windowPage = await (await fetch(prog.url)).text();

    // The named addresses: the pages among them are the pages' own.
    assert.equal(urls.chat, `${base}/overlay/chat`);
    assert.equal(urls.gacha, `${base}/overlay/gacha`);
    assert.equal(urls.viewers, `${base}/overlay/viewers`);
    for (const id of ['chat', 'gacha', 'viewers'])
      assert.equal(urls.pages.find((p) => p.id === id)?.url, urls[id], `the page list's ${id} address`);
    assert.equal(urls.oauth, `http://localhost:${httpPort}/oauth/callback`);
    const media = await fetch(urls.media);
    assert.equal(media.status, 200);
    const ret = await fetch(urls.oauth);
    assert.equal(ret.status, 200);
    assert.match(await ret.text(), /<title>Вход QELM<\/title>/);
    // The socket address takes an overlay page's connection.
    const ws = new WebSocket(`${urls.ws}?overlay=chat`);
    await new Promise((res, rej) => ws.once('open', res).once('error', rej));
    ws.close();

    // Every page: 200, HTML, its own markup, no other page's.
    const pageIDs = urls.pages.map((p) => p.id);
    for (const id of ['chat', 'viewers', 'tts', 'gacha', 'donate-alerts', 'donate-goal']) assert.ok(pageIDs.includes(id), `${id} is offered`);
    for (const w of stats.widgets) assert.ok(pageIDs.includes(`donstats-${w.id}`), `the widget ${w.id} is offered`);
    assert.equal(new Set(pageIDs).size, pageIDs.length, 'every page id once');
    const bodies = new Map();
    for (const p of urls.pages) {
      assert.ok(p.url.startsWith(`${base}/overlay/`), p.url);
      const r = await fetch(p.url);
      const body = await r.text();
      assert.equal(r.status, 200, `${p.id} ${p.url}`);
      assert.match(r.headers.get('content-type'), /^text\/html/, p.id);
      assert.notEqual(body, windowPage, `${p.id} is not the window's page`);
      const own = ownOf(p.id);
      if (own?.title) assert.ok(body.includes(`<title>${own.title}</title>`), `${p.id}: ${body.slice(0, 300)}`);
      if (own?.markup) assert.ok(body.includes(own.markup), `${p.id}: ${body.slice(0, 300)}`);
      bodies.set(p.id, body);
    }
    // Pages of different kinds never hand out the same markup.
    const seen = new Map();
    for (const [id, body] of bodies) {
      const twin = seen.get(body);
      if (twin) assert.ok(twin.startsWith('donstats-') && id.startsWith('donstats-'), `${id} serves the page of ${twin}`);
      else seen.set(body, id);
    }

    // In Chromium: no script error, nothing of its own that fails to load.
    // A few tabs at once: each waits for its own network to go quiet, and one
    // after another the walk's time grew with every page a plugin offers.
    const failures = [];
    const check = async (p) => {
      const { status, problems, page } = await loadInBrowser(p, `overlay-${p.id}.png`);
      const own = ownOf(p.id);
      if (own?.element && (await page.locator(own.element).count()) === 0) problems.push(`no ${own.element}`);
      await page.close();
      if (status !== 200) problems.push(`status ${status}`);
      return problems.length ? `${p.id} (${p.url}):\n  ${problems.join('\n  ')}` : null;
    };
    for (let i = 0; i < urls.pages.length; i += 4)
      for (const f of await Promise.all(urls.pages.slice(i, i + 4).map(check))) if (f) failures.push(f);
    // Every built-in goal design's own page, as the goal tab's preview and a
    // chosen design serve it.
    const designs = (await callProgram(prog.url, 'GetGoalDesigns')).result;
    assert.ok(designs.length >= 3, JSON.stringify(designs));
    for (const d of designs) {
      const url = `${base}/overlay/goal/d/${d.id}/`;
      const r = await fetch(url);
      assert.equal(r.status, 200, url);
      assert.match(r.headers.get('content-type'), /^text\/html/, url);
      const { problems, page } = await loadInBrowser({ url, width: d.width, height: d.height }, `overlay-goal-${d.id}.png`);
      await page.close();
      if (problems.length) failures.push(`goal design ${d.id} (${url}):\n  ${problems.join('\n  ')}`);
    }
    assert.deepEqual(failures, []);

    // The home page shows these addresses, each plugin its own.
    const win = await walks.browser.newPage();
    await win.goto(prog.url);
    await skipWelcome(win);
    const card = (label) => win.locator('[data-page="home"] .plugin-card').filter({ has: win.getByRole('heading', { name: label, exact: true }) });
    await card('Донаты').locator('.url').first().waitFor();
    assert.deepEqual(await card('Чат').locator('.url').allTextContents(), [urls.chat]);
    assert.deepEqual(await card('Гача').locator('.url').allTextContents(), [urls.gacha]);
    assert.deepEqual(
      await card('Донаты').locator('.url').allTextContents(),
      urls.pages.filter((p) => p.plugin === 'donations').map((p) => p.url),
    );
    await screenshot(win, 'overlays-home.png');

    // "Добавить в OBS" on a donation page's row gives OBS that address: the
    // alert page, the goal and the first statistics widget.
    const rows = card('Донаты').locator('li');
    const donationPages = urls.pages.filter((p) => p.plugin === 'donations');
    for (let i = 0; i < 3; i++) {
      const before = sent().filter((m) => m.d?.requestType === 'CreateInput').length;
      await rows.nth(i).getByRole('button', { name: 'Добавить в OBS' }).click();
      await waitFor(() => sent().filter((m) => m.d?.requestType === 'CreateInput').length > before, 15000, `CreateInput for ${donationPages[i].id}`);
      const create = sent().filter((m) => m.d?.requestType === 'CreateInput').at(-1);
      assert.equal(create.d.requestData.inputSettings.url, donationPages[i].url, donationPages[i].id);
    }

    // The plugin screens' source cards show the same addresses.
    await menu(win).locator('.nav-item.plugin', { hasText: 'Чат' }).click();
    const chatBox = win.locator('.chat-screen .obs-link', { has: win.getByRole('heading', { name: 'Источник в OBS: чат' }) });
    await chatBox.locator('.address').waitFor();
    assert.equal((await chatBox.locator('.address').textContent()).trim(), urls.chat);
    await menu(win).locator('.nav-item.plugin', { hasText: 'Донаты' }).click();
    const screen = win.locator('.donate-screen');
    await screen.waitFor();
    const alertsURL = urls.pages.find((p) => p.id === 'donate-alerts').url;
    const goalURL = urls.pages.find((p) => p.id === 'donate-goal').url;
    for (const [tab, want] of [
      ['Оповещения', alertsURL],
      ['События Twitch', alertsURL],
      ['Цель сбора', goalURL],
    ]) {
      await screen.getByRole('tab', { name: tab, exact: true }).click();
      const panel = screen.getByRole('tabpanel', { name: tab });
      const address = panel.locator('.obs-link .address');
      await address.waitFor();
      assert.equal((await address.textContent()).trim(), want, tab);
    }
  } finally {
    await prog.stop();
    await obs.close();
  }
});
