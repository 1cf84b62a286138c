// End-to-end checks of the front end in Chromium. By default the page runs
// against the mock back end (QELM_FRONTEND_DIST names the built dist/); with
// QELM_E2E_PROGRAM set to the program's path it runs against the real program
// in its browser back end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot, startProgram } from './harness.mjs';
import { startMock } from './mock-backend.mjs';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const PROGRAM = process.env.QELM_E2E_PROGRAM || '';
const DIST = process.env.QELM_FRONTEND_DIST || new URL('../../frontend/dist', import.meta.url).pathname;

const LABELS = ['Чат', 'Гача', 'Донаты', 'Счётчики', 'Титры', 'Достижения', 'Duva', 'Расписание', 'Dedidaza'];
const NAMES = ['chat', 'gacha', 'donations', 'counters', 'credits', 'achievements', 'dade', 'schedule', 'zareriva'];
const DONAT = ['Настройки · донат-сервисы', 'Чат · донаты в оверлее', 'Гача · крутки за донат'];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const menuPlugins = (page) =>
  page.locator('nav[aria-label="Разделы приложения"] .nav-item.plugin > span:not(.dot):not(.badge)').allTextContents();

async function searchFor(page, text) {
  await page.getByLabel('Поиск по настройкам').fill(text);
  const list = page.locator('.search-results');
  await list.waitFor();
  return (await list.locator('button').allTextContents()).map((t) => t.trim());
}

/** Marks the tour as seen before, so no welcome card covers the page. */
async function skipWelcome(page) {
  await page.evaluate(() => localStorage.setItem('qelm.tour.v2', '{"done":[]}'));
  await page.reload();
}

/** Calls one operation the way the page does, to compare against what it shows. */
const callFromPage = (page, name) =>
  page.evaluate(async (n) => {
    const key = location.pathname.split('/')[2];
    const r = await fetch(`/app/${key}/call`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: n, args: [] }) });
    return r.json();
  }, name);

test('mock back end: the frame before and after the plugins exist', { skip: !!PROGRAM }, async () => {
  let services = [];
  const mock = await startMock(DIST, {
    GetServices: () => services,
    GetOverlayURLs: () => ({
      chat: 'http://127.0.0.1:8080/overlay/chat',
      gacha: 'http://127.0.0.1:8080/overlay/gacha',
      pages: [
        { id: 'chat', plugin: 'chat', label: 'Чат', url: 'http://127.0.0.1:8080/overlay/chat', width: 400, height: 600, recommendedWidth: 400, recommendedHeight: 600 },
        { id: 'counters', plugin: 'counters', label: 'Счётчик', url: 'http://127.0.0.1:8080/overlay/counters', width: 300, height: 120, recommendedWidth: 300, recommendedHeight: 120 },
      ],
    }),
    GetUpdateStatus: () => ({ error: 'Приложение ещё запускается' }),
    GetBuildInfo: () => ({ version: '1.5.4', commit: '0123456789abcdef0123', builtAt: '2026-12-01T10:00:00Z', development: true }),
    GetAppConfig: () => ({ twitchChannel: '' }),
    GetAuthStatus: () => ({ gatewayConnected: false }),
    SetUnsavedChanges: () => null,
  });
  try {
    const page = await browser.newPage();
    await page.goto(mock.url);
    await skipWelcome(page);
    await assert.doesNotReject(page.locator('.nav-empty', { hasText: 'Нет плагинов' }).waitFor());
    await page.getByText('Плагины ещё не загружены.').waitFor();
    await page.waitForFunction(() => document.title === 'qelm-app');
    while (mock.clients() === 0) await new Promise((r) => setTimeout(r, 20));

    services = NAMES.map((name, i) => ({ name, running: i === 0, lastError: '' }));
    mock.emit('service:status', { name: 'chat', running: true });
    await page.locator('.nav-item.plugin').nth(8).waitFor();
    assert.deepEqual(await menuPlugins(page), LABELS);
    assert.equal(await page.locator('.nav-item.plugin .badge').count(), 4);

    mock.emit('app:error', 'start plugin "chat": twitch channel is not configured');
    await page.getByRole('alert').filter({ hasText: 'twitch channel is not configured' }).waitFor();

    await screenshot(page, 'home.png');

    assert.deepEqual(await searchFor(page, 'донат'), DONAT);
    assert.deepEqual(await searchFor(page, 'рейд'), ['Чат · события']);
    await page.getByLabel('Поиск по настройкам').fill('');

    const main = page.locator('main');
    await main.evaluate((m) => (m.scrollTop = 200));
    await page.getByRole('button', { name: 'Информация' }).click();
    await page.locator('.build-version').waitFor();
    assert.equal(await main.evaluate((m) => m.scrollTop), 0);
    assert.equal((await page.locator('.build-version').textContent()).trim(), '1.5.4 · Разработка');
    assert.match(await page.locator('.version').textContent(), /QELM 1\.5\.4 · Разработка/);
    await screenshot(page, 'info.png');
    await page.getByRole('button', { name: 'Главная' }).click();
    await page.waitForFunction(() => document.querySelector('main').scrollTop === 200);
  } finally {
    await mock.close();
  }
});

test('real program: menu, Info version and settings search', { skip: !PROGRAM }, async () => {
  const prog = await startProgram(PROGRAM);
  try {
    const page = await browser.newPage();
    await page.goto(prog.url);
    await skipWelcome(page);
    await page.waitForFunction(() => document.title === 'qelm-app');
    await page.locator('.nav-item.plugin').nth(8).waitFor({ timeout: 15000 });
    assert.deepEqual(await menuPlugins(page), LABELS);
    await screenshot(page, 'home-program.png');

    const info = await callFromPage(page, 'GetBuildInfo');
    assert.equal(info.ok, true);
    await page.getByRole('button', { name: 'Информация' }).click();
    await page.locator('.build-version').waitFor();
    assert.match(await page.locator('.build-version').textContent(), new RegExp('^' + info.result.version.replace(/\./g, '\\.')));

    assert.deepEqual(await searchFor(page, 'донат'), DONAT);
  } finally {
    await prog.stop();
  }
});

// The settings page and the tour run the same steps against the mock back end
// and, with QELM_E2E_PROGRAM set, against the real program, where the saved
// settings are read back from app.json.
function settingsMock() {
  let cfg = { twitchChannel: 'oldchan', gatewayUrl: 'https://gateway.qelm.example', httpPort: 8080, autostart: false, startMinimized: false, enabledPlugins: ['chat'] };
  const saves = [];
  const handlers = {
    GetServices: () => NAMES.map((name, i) => ({ name, running: i < 2, lastError: '' })),
    GetOverlayURLs: () => ({ oauth: 'http://localhost:8080/oauth/callback', pages: [] }),
    GetUpdateStatus: () => ({}),
    GetBuildInfo: () => ({ version: '1.5.4' }),
    GetAppConfig: () => cfg,
    SaveAppConfig: (c) => {
      saves.push({ at: Date.now(), cfg: c });
      cfg = c;
      return null;
    },
    GetChatState: () => ({ transport: '', gatewayOk: false }),
    GetAuthStatus: () => ({ gatewayConnected: false, botIsModerator: false, needsRelogin: false }),
    SetUnsavedChanges: () => null,
  };
  return { saves, handlers };
}

/** Starts the back end; savedConfig() gives what was last saved, or null before any save. */
async function startBackend() {
  if (PROGRAM) {
    const prog = await startProgram(PROGRAM);
    const file = () => findFile(prog.home, 'app.json');
    let first = null;
    return {
      url: prog.url,
      close: () => prog.stop(),
      // The program writes app.json at its first start; a save is a change of it.
      async savedConfig() {
        const path = file();
        if (!path) return null;
        const text = readFileSync(path, 'utf8');
        if (first === null) first = text;
        return text === first ? null : JSON.parse(text);
      },
      snapshot() {
        const path = file();
        first = path ? readFileSync(path, 'utf8') : '';
      },
    };
  }
  const { saves, handlers } = settingsMock();
  const mock = await startMock(DIST, handlers);
  let seen = 0;
  return {
    url: mock.url,
    close: () => mock.close(),
    savedConfig: async () => (saves.length > seen ? saves.at(-1).cfg : null),
    snapshot() {
      seen = saves.length;
    },
  };
}

function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

async function waitFor(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

test('settings page: the channel saves after 600 ms, a bad gateway address saves nothing', async () => {
  const be = await startBackend();
  try {
    const page = await browser.newPage();
    await page.goto(be.url);
    await skipWelcome(page);
    await page.getByRole('button', { name: 'Настройки', exact: true }).click();
    const settings = page.locator('[data-page="settings"]');
    await settings.getByRole('heading', { name: 'Подключение Twitch' }).waitFor();
    await settings.getByRole('button', { name: /Дополнительно/ }).click();
    const channel = settings.getByLabel('Канал Twitch');
    await page.waitForFunction(() => document.querySelector('.mode-line')?.textContent.startsWith('Режим: '));
    await page.waitForFunction(() => !document.querySelector('[role="switch"]').disabled);
    await be.snapshot();

    await channel.fill('newchannel');
    const typed = Date.now();
    const saved = await waitFor(() => be.savedConfig(), 5000, 'the channel to be saved');
    const waited = Date.now() - typed;
    assert.equal(saved.twitchChannel, 'newchannel');
    assert.ok(waited >= 550, `saved after ${waited} ms`);
    await page.getByText('Сохранено').waitFor();

    await be.snapshot();
    const gateway = settings.getByLabel('URL сервиса бота');
    await gateway.fill('не адрес');
    await settings.getByText('Проверьте значения полей').waitFor();
    await new Promise((r) => setTimeout(r, 900));
    assert.equal(await be.savedConfig(), null, 'nothing saved while the address is malformed');
    await screenshot(page, 'settings.png');

    await gateway.fill('https://gateway.example.test');
    const fixed = await waitFor(() => be.savedConfig(), 5000, 'the corrected address to be saved');
    assert.equal(fixed.gatewayUrl, 'https://gateway.example.test');
    assert.equal(fixed.twitchChannel, 'newchannel');
  } finally {
    await be.close();
  }
});

test('help tour: welcome on first start, the right arrow walks the basics', async (t) => {
  const be = await startBackend();
  try {
    const page = await browser.newPage();
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.goto(be.url);
    // The tour waits for the plugin list; a program that registers none shows no tour.
    const services = await callFromPage(page, 'GetServices');
    if (PROGRAM && services.ok && services.result?.length === 0) {
      t.skip('the program registers no plugins yet');
      return;
    }
    const card = page.getByRole('dialog', { name: 'Добро пожаловать в QELM' });
    await card.waitFor({ timeout: 15000 });
    assert.match(await card.textContent(), /10 шагов/);
    await card.getByRole('button', { name: 'Начать: Основы' }).click();

    const label = page.locator('.tour-card .label');
    await page.waitForFunction(() => document.querySelector('.tour-card .label')?.textContent === 'Основы · шаг 1 из 10');
    await page.locator('.spotlight').waitFor();
    assert.equal(await page.locator('.spotlight').evaluate((e) => getComputedStyle(e).transitionProperty), 'none');
    const seen = [];
    for (let i = 0; i < 12; i++) {
      await page.waitForFunction(() => !document.querySelector('.tour-card.moving'), null, { timeout: 10000 });
      const text = await label.textContent();
      seen.push(Number(/шаг (\d+)/.exec(text)[1]));
      if (text.endsWith('шаг 10 из 10')) break;
      if (seen.at(-1) === 4) await screenshot(page, 'tour-step.png');
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((n) => !document.querySelector('.tour-card .label')?.textContent.includes(`шаг ${n} `), seen.at(-1));
    }
    assert.equal(seen.at(-1), 10, `steps shown: ${seen}`);
    assert.ok(seen.every((n, i) => i === 0 || n > seen[i - 1]), `steps go forward: ${seen}`);
    assert.equal(await page.evaluate(() => document.querySelector('[data-page="info"]')?.hidden), false);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('qelm.tour.v2')));
    assert.deepEqual(stored.done, ['basics']);

    await page.keyboard.press('Escape');
    await page.locator('.tour-card').waitFor({ state: 'detached' });
    await page.emulateMedia({ reducedMotion: null });
  } finally {
    await be.close();
  }
});
