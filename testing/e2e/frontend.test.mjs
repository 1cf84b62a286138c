// End-to-end checks of the front end in Chromium. By default the page runs
// against the mock back end (QELM_FRONTEND_DIST names the built dist/); with
// QELM_E2E_PROGRAM set to the program's path it runs against the real program
// in its browser back end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot, startProgram } from './harness.mjs';
import { startMock } from './mock-backend.mjs';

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
