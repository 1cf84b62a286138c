// The donation services against the real program (QELM_E2E_PROGRAM) and the
// local peers of DonationAlerts, DonatePay and DonateX: the DonationAlerts
// sign-in through the settings card in Chromium, donations pushed by each
// peer reaching an overlay page, missed ones recovered after a reconnect,
// and no token in the log or in any page event.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { callProgram, dataRoot, filesHolding, freePort, here, overlayClient, programWalks, screenshot, startPeer, startProgram, until } from './harness.mjs';
import { skipWelcome } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

const daTime = (ms) => new Date(ms).toISOString().slice(0, 19).replace('T', ' ');

test('pushes of all three services reach an overlay page; missed ones come after a reconnect; no token leaks', { skip, timeout: 120000 }, async () => {
  const da = await startPeer('donationalerts.js', ['--token', 'da-e2e-token-1']);
  const dp = await startPeer('donatepay.js', ['--token', 'dp-e2e-key-22']);
  const dx = await startPeer('donatex.js', ['--token', 'dx-e2e-token-333']);
  const secrets = ['da-e2e-token-1', 'dp-e2e-key-22', 'dx-e2e-token-333'];
  const httpPort = await freePort();
  const prog = await startProgram(
    PROGRAM,
    {
      QELM_ENDPOINT_DONATIONALERTS_API: da.base,
      QELM_ENDPOINT_DONATIONALERTS_SOCKET: `ws://127.0.0.1:${da.port}/connection/websocket`,
      QELM_ENDPOINT_DONATEPAY_API: dp.base,
      QELM_ENDPOINT_DONATEPAY_SOCKET: `ws://127.0.0.1:${dp.port}/connection/websocket`,
      QELM_ENDPOINT_DONATEX_API: `${dx.base}/api`,
    },
    {
      prepare: async (home) => {
        const dir = join(dataRoot(home), 'config');
        mkdirSync(dir, { recursive: true });
        const donations = {
          donationAlerts: { enabled: true, accessToken: secrets[0], account: 'streamer_da' },
          donatePay: { enabled: true, token: secrets[1] },
          donateX: { enabled: true, token: secrets[2], account: 'dx_streamer' },
        };
        writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort, donations }) + '\n', { mode: 0o600 });
      },
    },
  );
  const page = overlayClient(httpPort);
  try {
    await page.opened;
    await until('three connected services', async () => {
      const r = await callProgram(prog.url, 'GetDonationSettings');
      return r.ok && r.result.providers.every((p) => p.state === 'connected' && !p.error);
    });

    await da.control('push', { data: { id: 9001, username: 'Аня', message_type: 'text', message: 'привет', amount: 100, currency: 'RUB' } });
    await dp.control('push', { notification: { id: 77, type: 'donation', vars: { name: 'Оля', comment: 'dp', sum: 50, currency: 'RUB' } } });
    await dx.control('push', { donations: [{ id: 'x-1', username: 'Ира', message: 'dx', amount: 25, currency: 'RUB', timestamp: new Date().toISOString() }] });
    const live = await until('three live donations', () => {
      const ids = page.of('donation:new').map((d) => d.id);
      return ['donationalerts:9001', 'donatepay:n77', 'donatex:x-1'].every((id) => ids.includes(id)) && ids;
    });
    assert.equal(live.length, 3);

    // Offline meanwhile: each service lists a donation the sockets never pushed.
    const now = Date.now();
    await da.control('config', { donations: [{ id: 9002, username: 'Пропущенный', amount: 10, currency: 'RUB', created_at: daTime(now - 60000) }] });
    await dp.control('config', {
      transactions: [{ id: 600, what: 'Пропущенный', sum: 20, currency: 'RUB', type: 'donation', status: 'success', created_at: daTime(now - 20 * 60000), vars: { name: 'Пропущенный', comment: '' } }],
    });
    await dx.control('config', { donations: [{ id: 'x-2', username: 'Пропущенный', amount: 30, currency: 'RUB', timestamp: new Date().toISOString() }] });
    await da.control('drop');
    await dp.control('drop');
    await dx.control('drop');
    const missed = await until(
      'the missed donations',
      () => {
        const got = page.of('donation:new').filter((d) => d.missed).map((d) => d.id).sort();
        return got.length === 3 && got;
      },
      40000,
      () => JSON.stringify(page.events.filter((e) => e.event.startsWith('donation:')), null, 1),
    );
    assert.deepEqual(missed, ['donatepay:600', 'donatex:x-2', 'donationalerts:9002']);
    // Nothing came twice.
    const ids = page.of('donation:new').map((d) => d.id);
    assert.equal(new Set(ids).size, ids.length);

    const seen = JSON.stringify(page.events);
    for (const s of secrets) assert.ok(!seen.includes(s), `an overlay page saw ${s}`);
    // app.json keeps the tokens by design.
    assert.deepEqual(filesHolding(prog.home, secrets, ['app.json']), []);
    const mode = statSync(join(dataRoot(prog.home), 'config', 'app.json')).mode & 0o777;
    assert.equal(mode, 0o600);
  } finally {
    page.close();
    await prog.stop();
  }
});

// The block sits in the donation services card's DonationAlerts slot; the
// walk runs once the front end fills that slot with it.
const slots = join(here, '..', '..', 'frontend', 'src', 'screens', 'donations', 'slots.ts');
const cardBuilt = existsSync(slots) && readFileSync(slots, 'utf8').includes('DonationAlertsSignIn.svelte');
const skipSignIn = skip || (cardBuilt ? false : 'the DonationAlerts block is not in the card slot yet');

test('DonationAlerts sign-in from the settings card', { skip: skipSignIn, timeout: 90000 }, async () => {
  const da = await startPeer('donationalerts.js', ['--token', 'da-signin-token', '--name', 'streamer_da']);
  const httpPort = await freePort();
  // The program opens the sign-in address through the desktop's opener;
  // this one writes it down for the test to follow.
  const bin = join(await import('node:os').then((os) => os.tmpdir()), `qelm-opener-${process.pid}`);
  mkdirSync(bin, { recursive: true });
  const opened = join(bin, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const prog = await startProgram(
    PROGRAM,
    {
      PATH: `${bin}:${process.env.PATH}`,
      QELM_ENDPOINT_DONATIONALERTS_API: da.base,
      QELM_ENDPOINT_DONATIONALERTS_SOCKET: `ws://127.0.0.1:${da.port}/connection/websocket`,
    },
    {
      prepare: async (home) => {
        const dir = join(dataRoot(home), 'config');
        mkdirSync(dir, { recursive: true });
        writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort }) + '\n');
      },
    },
  );
  const events = overlayClient(httpPort);
  try {
    await events.opened;
    const page = await walks.browser.newPage();
    await page.goto(prog.url);
    await skipWelcome(page);
    await page.getByRole('button', { name: 'Настройки', exact: true }).click();
    const block = page.locator('[data-provider="donationalerts"]');
    await block.waitFor({ timeout: 15000 });
    const id = block.getByLabel('ID приложения DonationAlerts');
    await id.fill('https://example.test/callback');
    await block.getByText('Нужен числовой ID приложения со страницы DonationAlerts, а не адрес.').waitFor();
    assert.equal(await block.getByRole('button', { name: 'Подключить DonationAlerts' }).isDisabled(), true);
    await id.fill('12345');
    await block.getByRole('button', { name: 'Подключить DonationAlerts' }).click();
    await block.getByText('В браузере разрешите доступ DonationAlerts. После этого вкладку можно закрыть.').waitFor();

    const url = await until('the opened sign-in address', () => existsSync(opened) && readFileSync(opened, 'utf8').trim());
    assert.ok(url.startsWith(`${da.base}/oauth/authorize?client_id=12345&redirect_uri=http%3A%2F%2Flocalhost%3A${httpPort}%2Foauth%2Fcallback&response_type=token&scope=oauth-user-show+oauth-donation-subscribe+oauth-donation-index&state=`), url);

    // The streamer allows access in the browser.
    const tab = await walks.browser.context.newPage();
    await tab.goto(url);
    await block.getByText('DonationAlerts подключён: streamer_da').waitFor({ timeout: 15000 });
    await until('the connected state', async () => (await block.textContent()).includes('streamer_da') && (await block.getByRole('button', { name: /Отключить/ }).count()) === 1);
    await screenshot(page, 'donations-donationalerts-connected.png');
    await tab.close();

    const cfgPath = join(dataRoot(prog.home), 'config', 'app.json');
    assert.equal(statSync(cfgPath).mode & 0o777, 0o600);
    const stored = JSON.parse(readFileSync(cfgPath, 'utf8')).donations.donationAlerts;
    assert.equal(stored.enabled, true);
    assert.equal(stored.clientId, '12345');
    assert.equal(stored.accessToken, 'da-signin-token');
    assert.equal(stored.account, 'streamer_da');
    const ahead = Date.parse(stored.expiresAt) - Date.now();
    assert.ok(ahead > 3590000 && ahead <= 3600000, `expiresAt ${stored.expiresAt}`);

    const oauth = events.events.filter((e) => e.event === 'twitch:oauth').map((e) => e.data);
    assert.deepEqual(oauth, [{ kind: 'donationalerts', ok: true, login: 'streamer_da', error: '' }]);
    await until('"connected" to reach the page', () =>
      events.events.some((e) => e.event === 'donation:status' && e.data.provider === 'donationalerts' && e.data.state === 'connected'),
    );
    const log = await da.log();
    assert.deepEqual(log.frames[0], { id: 1, params: { token: log.socketToken } });
    assert.equal(log.frames[1].params.channel, '$alerts:donation_4242');
    assert.equal(log.frames[1].params.token, 'chan-$alerts:donation_4242-client-1');
  } finally {
    events.close();
    await prog.stop();
  }
});
