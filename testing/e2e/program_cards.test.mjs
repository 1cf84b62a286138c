// The settings page's OBS and donation services cards, the home page's
// "Добавить в OBS" and a taken overlay port, in Chromium against the real
// program (QELM_E2E_PROGRAM) in its browser back end. OBS is the local
// obs-websocket peer with a fixture of OBS's own settings folder; what a card
// does is read back from app.json, OBS's settings file, the peer's record and
// an overlay page's socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dataRoot, freePort, programWalks, screenshot, startProgram } from './harness.mjs';
import { callFromPage, searchFor, skipWelcome, waitFor } from './pages.mjs';

const require = createRequire(import.meta.url);
const obsPeer = require('../peers/obs_websocket.js');
const WebSocket = require('ws');

const walks = programWalks();
const { PROGRAM, skip } = walks;
const SHOTS = 'program-';
const OBS_PASSWORD = 'peer-secret-pw';

// Every outside service the program could reach points at a loopback port
// nobody listens on, so a test never leaves the machine.
async function offlineEnv() {
  const closed = await freePort();
  const http = `http://127.0.0.1:${closed}`;
  const ws = `ws://127.0.0.1:${closed}`;
  return {
    closed,
    env: {
      QELM_ENDPOINT_TWITCH_OAUTH: http,
      QELM_ENDPOINT_HELIX: http,
      QELM_ENDPOINT_EVENTSUB: ws,
      QELM_ENDPOINT_IRC: `irc://127.0.0.1:${closed}`,
      QELM_ENDPOINT_BTTV_API: http,
      QELM_ENDPOINT_SEVENTV_API: http,
      QELM_ENDPOINT_DONATIONALERTS_API: http,
      QELM_ENDPOINT_DONATIONALERTS_SOCKET: ws,
      QELM_ENDPOINT_DONATEPAY_API: http,
      QELM_ENDPOINT_DONATEPAY_SOCKET: ws,
      QELM_ENDPOINT_DONATEX_API: http,
    },
  };
}

const obsSettingsFile = (home) => join(home, '.config', 'obs-studio', 'plugin_config', 'obs-websocket', 'config.json');
const appJSON = (home) => join(dataRoot(home), 'config', 'app.json');
const readJSON = (path) => JSON.parse(readFileSync(path, 'utf8'));

/** app.json with the chat plugin on (it runs without signing in) and the overlay server on the given port. */
function writeAppJSON(home, httpPort) {
  mkdirSync(join(dataRoot(home), 'config'), { recursive: true });
  writeFileSync(appJSON(home), JSON.stringify({ httpPort, twitchChannel: 'teststreamer', enabledPlugins: ['chat'] }) + '\n');
}

/** OBS's own WebSocket settings as OBS writes them, with the server off. */
function writeOBSSettings(home, port) {
  const path = obsSettingsFile(home);
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(
    path,
    JSON.stringify({ alerts_enabled: false, auth_required: true, first_load: false, server_enabled: false, server_password: OBS_PASSWORD, server_port: port }, null, 4),
  );
}

async function openSettings(page) {
  await page.getByRole('button', { name: 'Настройки', exact: true }).click();
  const settings = page.locator('[data-page="settings"]');
  await settings.getByRole('heading', { name: 'OBS', exact: true }).waitFor();
  return settings;
}

/**
 * A program named obs that keeps its settings in a folder of its own, as a
 * second OBS (another account's, another test's) would: the program's "is
 * OBS running" checks must not take it for the OBS whose settings it changes.
 */
async function foreignOBS() {
  const dir = mkdtempSync(join(tmpdir(), 'qelm-foreign-obs-'));
  const obs = join(dir, 'obs');
  copyFileSync('/bin/sleep', obs);
  // setpriv ends it with this test even when the test is killed.
  const child = spawn('/usr/bin/setpriv', ['--pdeathsig', 'KILL', '--', obs, '600'], {
    env: { HOME: dir, XDG_CONFIG_HOME: join(dir, '.config') },
    stdio: 'ignore',
  });
  const gone = new Promise((r) => child.once('exit', r));
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });
  const exe = () => {
    try {
      return readlinkSync(`/proc/${child.pid}/exe`);
    } catch {
      return '';
    }
  };
  await waitFor(() => exe() === obs, 5000, 'the second obs running');
  return {
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await gone;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('OBS card and "Добавить в OBS" against the obs-websocket peer', { skip }, async () => {
  const other = await foreignOBS();
  const peerLog = [];
  const peer = await obsPeer.start({ password: OBS_PASSWORD, log: (line) => peerLog.push(line) });
  // What the program sent the peer, message by message.
  const received = () => peerLog.map((l) => /^recv \d+ (.*)$/.exec(l)?.[1]).filter(Boolean).map((t) => JSON.parse(t));
  const { closed, env } = await offlineEnv();
  // OBS's settings name a port where no OBS answers yet: OBS is "closed".
  const prog = await startProgram(PROGRAM, env, {
    async prepare(home) {
      writeAppJSON(home, await freePort());
      writeOBSSettings(home, closed);
    },
  });
  try {
    const page = await walks.browser.newPage();
    await page.goto(prog.url);
    await skipWelcome(page);

    // The card reads OBS's own settings: the server is off.
    const settings = await openSettings(page);
    const card = settings.locator('.obs-card');
    const status = card.locator('.local-status');
    await status.filter({ hasText: 'выключен' }).waitFor();
    assert.equal(
      (await status.textContent()).trim(),
      `OBS на этом компьютере: сервер WebSocket выключен, порт ${closed}, пароль задан. Пустые поля берутся оттуда.`,
    );
    assert.equal(await card.getByLabel('Порт').getAttribute('placeholder'), String(closed));
    assert.equal(await card.getByLabel('Пароль WebSocket').getAttribute('placeholder'), 'как в OBS');
    assert.equal(await card.getByLabel('Адрес').getAttribute('placeholder'), '127.0.0.1');

    // "Включить сервер в OBS" switches OBS's server on in its settings file.
    await card.getByRole('button', { name: 'Включить сервер в OBS' }).click();
    await card.getByText('Сервер WebSocket в OBS включён. Запустите OBS и нажмите «Добавить в OBS».').waitFor();
    let obsFile = readJSON(obsSettingsFile(prog.home));
    assert.equal(obsFile.server_enabled, true);
    assert.equal(obsFile.server_password, OBS_PASSWORD, 'the password OBS had stays');
    await status.filter({ hasText: 'включён' }).waitFor();
    assert.equal(await card.getByRole('button', { name: 'Включить сервер в OBS' }).count(), 0);

    // The streamer turns it off in OBS again: the home page's button meets the server off.
    writeOBSSettings(prog.home, closed);
    await page.getByRole('button', { name: 'Главная' }).click();
    const chatCard = page.locator('[data-page="home"] .plugin-card').filter({ has: page.getByRole('heading', { name: 'Чат' }) });
    const add = chatCard.getByRole('button', { name: 'Добавить в OBS' });
    assert.equal(await add.getAttribute('title'), 'Создать источник «Браузер» в текущей сцене OBS');
    await add.click();
    await chatCard.getByText(/^В OBS выключен сервер WebSocket\. Нажмите «Включить сервер в OBS»/).waitFor();
    await chatCard.getByRole('button', { name: 'Включить сервер в OBS' }).click();
    await chatCard.getByText('Сервер WebSocket в OBS включён. Запустите OBS и нажмите «Добавить в OBS».').waitFor();
    assert.equal(readJSON(obsSettingsFile(prog.home)).server_enabled, true);
    assert.equal(await chatCard.getByRole('button', { name: 'Включить сервер в OBS' }).count(), 0);

    // OBS now runs (the peer): the form's values are tested, not the saved ones.
    await page.getByRole('button', { name: 'Настройки', exact: true }).click();
    await card.getByLabel('Адрес').fill('127.0.0.1');
    await card.getByLabel('Порт').fill(String(peer.port));
    await card.getByLabel('Пароль WebSocket').fill(OBS_PASSWORD);
    await card.getByRole('button', { name: 'Проверить подключение' }).click();
    await card.getByText('Подключено: OBS 30.0.0, obs-websocket 5.1.0.').waitFor();
    assert.ok(received().some((m) => m.op === 1 && m.d?.authentication), 'the peer was identified with a password');
    // The connection just proved is the one «Добавить в OBS» uses: it is stored.
    assert.deepEqual(readJSON(appJSON(prog.home)).obs, { host: '127.0.0.1', port: peer.port, password: OBS_PASSWORD });

    await card.getByRole('button', { name: 'Сохранить' }).click();
    await card.getByText('Сохранено.').waitFor();
    const saved = readJSON(appJSON(prog.home));
    assert.deepEqual(saved.obs, { host: '127.0.0.1', port: peer.port, password: OBS_PASSWORD });
    assert.equal(statSync(appJSON(prog.home)).mode & 0o777, 0o600);

    // Nobody on the port: the not-responding text names the address, and a
    // failed proof stores nothing.
    await card.getByLabel('Порт').fill(String(closed));
    await card.getByRole('button', { name: 'Проверить подключение' }).click();
    await card.getByText(`OBS не отвечает на 127.0.0.1:${closed}. Запустите OBS`, { exact: false }).waitFor({ timeout: 15000 });
    assert.equal(await card.getByRole('button', { name: 'Проверить подключение' }).textContent(), 'Проверить подключение');
    assert.equal(readJSON(appJSON(prog.home)).obs.port, peer.port);
    await screenshot(page, `${SHOTS}settings-obs.png`);

    // "Добавить в OBS" on the home page with the saved link: the peer gets the browser source.
    const urls = await callFromPage(page, 'GetOverlayURLs');
    assert.equal(urls.ok, true, urls.error);
    const chatPage = urls.result.pages.find((p) => p.id === 'chat');
    await page.getByRole('button', { name: 'Главная' }).click();
    await add.click();
    const added = `Добавлено в сцену «Scene» как «QELM — Чат», ${chatPage.width} × ${chatPage.height}.`;
    await chatCard.getByText(added).waitFor({ timeout: 15000 });
    const create = received().find((m) => m.d?.requestType === 'CreateInput');
    assert.ok(create, `the peer saw no CreateInput:\n${peerLog.join('\n')}`);
    assert.deepEqual(create.d.requestData, {
      sceneName: 'Scene',
      inputName: 'QELM — Чат',
      inputKind: 'browser_source',
      inputSettings: { url: chatPage.url, width: chatPage.width, height: chatPage.height },
      sceneItemEnabled: true,
    });
    await screenshot(page, `${SHOTS}home-obs-added.png`);
  } finally {
    await prog.stop();
    await peer.close();
    await other.stop();
  }
});

test('donation services card: the test donation reaches a chat page, a DonatePay key reaches app.json', { skip }, async () => {
  const { env } = await offlineEnv();
  const httpPort = await freePort();
  const prog = await startProgram(PROGRAM, env, { prepare: (home) => writeAppJSON(home, httpPort) });
  let overlay;
  try {
    // An overlay page of the chat kind, connected before the donation is sent.
    const received = [];
    overlay = new WebSocket(`ws://127.0.0.1:${httpPort}/ws?overlay=chat`);
    overlay.on('message', (m) => received.push(m.toString()));
    await new Promise((resolve, reject) => {
      overlay.once('open', resolve);
      overlay.once('error', reject);
    });

    const page = await walks.browser.newPage();
    await page.goto(prog.url);
    await skipWelcome(page);
    // The settings search leads to the card.
    assert.deepEqual(await searchFor(page, 'donatepay'), ['Настройки · донат-сервисы']);
    await page.locator('.search-results button', { hasText: 'Настройки · донат-сервисы' }).click();
    const settings = page.locator('[data-page="settings"]');
    await settings.locator('[data-tour="donation-services"].settings-match').waitFor();
    const card = settings.locator('.donation-services');
    await card.getByRole('heading', { name: 'Донат-сервисы' }).waitFor();
    assert.deepEqual(await card.locator('.provider h3').allTextContents(), ['DonationAlerts', 'DonatePay', 'DonateX']);
    assert.deepEqual(await card.locator('.provider .badge').allTextContents(), ['Не подключён', 'Не подключён', 'Не подключён']);
    // DonationAlerts signs in through the browser: this build carries no
    // application id of its own, so the block asks for the streamer's.
    const da = card.locator('[data-tour="donation-donationalerts"]');
    assert.deepEqual(await da.getByRole('button').allTextContents(), ['Подключить DonationAlerts']);
    assert.equal(await da.getByRole('button', { name: 'Подключить DonationAlerts' }).isDisabled(), true);
    await da.getByLabel('ID приложения DonationAlerts').waitFor();
    await da.getByText(`http://localhost:${httpPort}/oauth/callback`).waitFor();

    await card.getByRole('button', { name: 'Проверить без настоящего доната' }).click();
    const test = card.locator('[data-tour="donation-test"]');
    await test.getByLabel('Имя').fill('Зритель из теста');
    await test.getByLabel('Сумма, ₽').fill('0');
    assert.equal(await test.getByRole('button', { name: 'Отправить тестовый донат' }).isDisabled(), true);
    await test.getByLabel('Сумма, ₽').fill('150');
    await test.getByRole('button', { name: 'Отправить тестовый донат' }).click();
    await test.getByText('Тестовый донат отправлен в плагины.').waitFor();
    const line = await waitFor(() => received.find((m) => m.includes('Зритель из теста')), 5000, 'the test donation on the chat page');
    const msg = JSON.parse(line);
    assert.equal(msg.event, 'chat:event');
    assert.match(JSON.stringify(msg.data), /донат 150/);

    // A DonatePay key: stored trimmed in app.json (readable by the user only), the field emptied.
    const dp = card.locator('[data-tour="donation-donatepay"]');
    assert.equal(await dp.getByRole('button', { name: 'Подключить DonatePay' }).isDisabled(), true);
    await dp.getByLabel('Ключ API').fill('  dp-key-from-test  ');
    await dp.getByRole('button', { name: 'Подключить DonatePay' }).click();
    await dp.getByText('Ключ сохранён, подключаемся.').waitFor();
    const cfg = readJSON(appJSON(prog.home));
    assert.equal(cfg.donations.donatePay.token, 'dp-key-from-test');
    assert.equal(cfg.donations.donatePay.enabled, true);
    assert.equal(statSync(appJSON(prog.home)).mode & 0o777, 0o600);
    // Connected now: the key field gave way to the switch and the disconnect button.
    await dp.getByRole('switch', { name: 'Получать донаты DonatePay' }).waitFor();
    assert.equal(await dp.getByLabel('Ключ API').count(), 0);

    // The badge follows "donation:status": it settles on what the program reports.
    const BADGE = { connected: 'Подключён', error: 'Ошибка' };
    const reported = await waitFor(async () => {
      const r = await callFromPage(page, 'GetDonationSettings');
      const view = r.result.providers.find((p) => p.id === 'donatepay');
      return view.state === 'connecting' ? null : view;
    }, 10000, 'DonatePay to leave "connecting"');
    await dp.locator('.badge', { hasText: BADGE[reported.state] ?? 'Подключается' }).waitFor();
    if (reported.error) await dp.locator('.status-error', { hasText: reported.error }).waitFor();
    await screenshot(page, `${SHOTS}settings-donations.png`);

    // Switched off: the runner stops, the key stays.
    await dp.getByRole('switch', { name: 'Получать донаты DonatePay' }).click();
    await dp.locator('.badge', { hasText: 'Выключен' }).waitFor();
    const off = readJSON(appJSON(prog.home)).donations.donatePay;
    assert.equal(off.enabled ?? false, false);
    assert.equal(off.token, 'dp-key-from-test');
  } finally {
    overlay?.terminate();
    await prog.stop();
  }
});

test('a taken overlay port: logged with its address, banner on a page opened late, no address on the home card', { skip }, async () => {
  const holder = createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  const taken = holder.address().port;
  const { env } = await offlineEnv();
  const prog = await startProgram(PROGRAM, env, { prepare: (home) => writeAppJSON(home, taken) });
  try {
    const log = readFileSync(join(dataRoot(prog.home), 'logs', 'qelm.log'), 'utf8');
    assert.match(log, new RegExp(`level=ERROR msg="overlay server is not listening" address=127\\.0\\.0\\.1:${taken} error="listen tcp 127\\.0\\.0\\.1:${taken}: `));

    // The streamer opens the window a while later: the error is still there for the first page.
    await new Promise((r) => setTimeout(r, 10000));
    const page = await walks.browser.newPage();
    await page.addInitScript((url) => {
      if (location.href.startsWith(url)) localStorage.setItem('qelm.tour.v2', '{"done":[]}');
    }, prog.url);
    await page.goto(prog.url);
    const banner = page.locator('.app-error');
    await banner.waitFor({ timeout: 10000 });
    const text = (await banner.locator('span').textContent()).trim();
    assert.match(text, new RegExp(`^Сервер оверлеев не запустился на 127\\.0\\.0\\.1:${taken}: порт занят другой программой\\. `));
    assert.match(text, new RegExp(`Причина: listen tcp 127\\.0\\.0\\.1:${taken}: bind: `));

    const home = page.locator('[data-page="home"]');
    const chatCard = home.locator('.plugin-card').filter({ has: page.getByRole('heading', { name: 'Чат' }) });
    await chatCard.locator('.server-down').waitFor();
    assert.doesNotMatch(await home.textContent(), new RegExp(`127\\.0\\.0\\.1:${taken}/`));
    assert.equal(await chatCard.getByRole('button', { name: 'Добавить в OBS' }).count(), 0);
    await screenshot(page, `${SHOTS}port-taken.png`);
  } finally {
    await prog.stop();
    await new Promise((r) => holder.close(r));
  }
});
