// End-to-end checks of the front end in Chromium against the mock back end
// (QELM_FRONTEND_DIST names the built dist/). The same page against the real
// program is program.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot, until } from './harness.mjs';
import { startMock } from './mock-backend.mjs';
import { DONAT, menuPlugins, searchFor, settingsWalk, skipWelcome, tourWalk } from './pages.mjs';

const DIST = process.env.QELM_FRONTEND_DIST || new URL('../../frontend/dist', import.meta.url).pathname;

const LABELS = ['Чат', 'Гача', 'Донаты', 'Счётчики', 'Титры', 'Достижения', 'Duva', 'Расписание', 'Dedidaza'];
const NAMES = ['chat', 'gacha', 'donations', 'counters', 'credits', 'achievements', 'dade', 'schedule', 'zareriva'];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('mock back end: the frame before and after the plugins exist', async () => {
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
    await until('the page socket', () => mock.clients() > 0, { everyMs: 20 });

    services = NAMES.map((name, i) => ({ name, running: i === 0, lastError: '' }));
    mock.emit('service:status', { name: 'chat', running: true });
    await page.locator('.nav-item.plugin').nth(8).waitFor();
    assert.deepEqual(await menuPlugins(page), LABELS);
    assert.equal(await page.locator('.nav-item.plugin .badge').count(), 4);

    mock.emit('app:error', {
      error: 'start plugin "chat": twitch channel is not configured',
      kind: 'plugin_start',
      subject: 'chat',
      reason: 'twitch channel is not configured',
    });
    await page.getByRole('alert').filter({ hasText: 'twitch channel is not configured' }).waitFor();
    // The overlay server's failures the real program cannot be made to show
    // here (running as root, every port can be bound), by their kinds.
    for (const [e, shown, shot] of [
      [
        { error: 'listen tcp 127.0.0.1:80: bind: Permission denied', kind: 'port_unavailable', subject: '127.0.0.1:80' },
        'Сервер оверлеев не запустился на 127.0.0.1:80: порт недоступен. ',
        'banner-port-unavailable.png',
      ],
      [
        { error: 'accept: Too many open files', kind: 'server_stopped' },
        'Сервер оверлеев перестал принимать подключения; перезапустите QELM. Причина: accept: Too many open files',
        'banner-server-stopped.png',
      ],
    ]) {
      mock.emit('app:error', e);
      await page.locator('.app-error span', { hasText: shown }).waitFor();
      await screenshot(page, shot);
    }
    mock.emit('app:error', {
      error: 'start plugin "chat": twitch channel is not configured',
      kind: 'plugin_start',
      subject: 'chat',
      reason: 'twitch channel is not configured',
    });
    await page.getByRole('alert').filter({ hasText: 'Плагин «Чат» не запустился' }).waitFor();

    await screenshot(page, 'home.png');

    assert.deepEqual(await searchFor(page, 'донат'), DONAT);
    // The chat screen is built, so its tabs are offered.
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
    GetOBSSettings: () => ({ host: '', port: 0, password: '', localFound: true, localEnabled: false, localPort: 4455, localHasPassword: true }),
    GetDonationSettings: () => ({
      providers: [
        { id: 'donationalerts', label: 'DonationAlerts', enabled: false, connected: false, state: 'off' },
        { id: 'donatepay', label: 'DonatePay', enabled: true, connected: true, state: 'connected', account: 'streamer' },
        { id: 'donatex', label: 'DonateX', enabled: false, connected: false, state: 'off' },
      ],
    }),
    GetDockPanels: () => ({
      panels: [
        { id: '', title: 'QELM — Пульт', hint: 'Всё сразу: Duva, Dedidaza, счётчики и таймеры', url: 'http://127.0.0.1:8080/dock?key=0f', inObs: true },
        { id: 'dade', title: 'QELM — Duva', hint: 'Одобрить или отклонить картинки и ответы', url: 'http://127.0.0.1:8080/dock/dade?key=0f', inObs: false },
      ],
      obsFound: true,
      obsRunning: false,
    }),
  };
  return { saves, handlers };
}

/** The mock back end for the settings and tour walks; savedConfig() gives what was last saved, or null. */
async function startBackend() {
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

/** Runs one of the shared walks against a back end of its own. */
const walkOn = (walk) => async () => {
  const be = await startBackend();
  try {
    await walk(browser, be);
  } finally {
    await be.close();
  }
};

test('settings page: the channel saves after 600 ms, a bad gateway address saves nothing', walkOn(settingsWalk));
test('help tour: welcome on first start, the right arrow walks the basics', walkOn(tourWalk));
