// The statistics widgets of the real program (QELM_E2E_PROGRAM): their routes
// over HTTP, and their page in Chromium with donations stored in the
// program's database, for every design.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, callProgram, dataRoot, freePort, here, overlayClient, programWalks, screenshot, startPeer, startProgram, until } from './harness.mjs';
import { menu, skipWelcome } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

const look = (extra = {}) => ({
  textColor: '#FFFFFF',
  accentColor: '#FFC24B',
  bgColor: '#101522',
  bgOpacity: 80,
  fontFamily: '',
  fontSize: 28,
  align: 'left',
  showAmounts: true,
  amountFormat: 'full',
  showTitle: true,
  showMessage: false,
  tickerSpeed: 80,
  animate: true,
  ...extra,
});
const widget = (id, type, period, design, count = 5, extra = {}) => ({
  id,
  name: id,
  type,
  period,
  count,
  design,
  slides: [],
  slideSec: 8,
  texts: { title: '', row: '', empty: 'Пока никого — будь первым!' },
  look: look(),
  ...extra,
});

const WIDGETS = [
  widget('top-stream', 'top', 'stream', 'list'),
  widget('top-all', 'top', 'all', 'list'),
  widget('podium-all', 'top', 'all', 'podium'),
  widget('ticker-all', 'recent', 'all', 'ticker', 6),
  widget('carousel', 'carousel', 'all', 'card', 5, {
    slides: [
      { type: 'biggest', period: 'all' },
      { type: 'total', period: 'all' },
    ],
    slideSec: 2,
  }),
];

/** Starts the program with the widgets above and a free overlay port. */
async function start(port) {
  port ??= await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const dir = join(dataRoot(home), 'config');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort: port }) + '\n');
      writeFileSync(join(dir, 'donate-stats.json'), JSON.stringify({ widgets: WIDGETS }, null, 2) + '\n');
    },
  });
  prog.port = port;
  prog.base = `http://127.0.0.1:${port}`;
  prog.db = join(dataRoot(prog.home), 'data', 'app.db');
  return prog;
}

// Donations written straight into the running program's database, as a
// long history would have left them.
function store(prog, rows) {
  const q = (s) => `'${String(s).replaceAll("'", "''")}'`;
  const sql = rows
    .map(([id, user, amount, minutesAgo, message = '']) => {
      const at = new Date(Date.now() - minutesAgo * 60000).toISOString().replace(/\.\d+Z$/, 'Z');
      return (
        `INSERT INTO donations (id, provider, user, user_key, message, amount, currency, amount_main, created_at, received_at, source) ` +
        `VALUES (${q(id)}, 'donationalerts', ${q(user)}, ${q(user.toLowerCase())}, ${q(message)}, ${amount}, 'RUB', ${amount}, ${q(at)}, ${q(at)}, 'live');`
      );
    })
    .join('\n');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', prog.db, sql]);
}

const DONORS = [
  ['donationalerts:1', 'Лиса', 12500, 50, 'Спасибо за стрим!'],
  ['donationalerts:2', 'Сова', 5000, 40, 'Привет'],
  ['donationalerts:3', 'Медведь', 3000, 30],
  ['donationalerts:4', 'Очень длинное имя донатера', 1500, 20],
  ['donationalerts:5', 'Ёж', 700, 10],
];

test('widget routes answer as the overlay server does', { skip }, async () => {
  const prog = await start();
  try {
    const page = async (path, init) => fetch(prog.base + path, init);
    for (const path of ['/overlay/donate/stats/top-stream', '/overlay/donate/stats/top-stream/', '/overlay/donate/stats/top-stream/index.html']) {
      const r = await page(path, { redirect: 'manual' });
      assert.equal(r.status, 200, path);
      assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.match(await r.text(), /<title>QELM — донаты<\/title>/);
    }
    const data = await page('/overlay/donate/stats/top-stream/data');
    assert.equal(data.status, 200);
    assert.equal(data.headers.get('content-type'), 'application/json; charset=utf-8');
    assert.equal(data.headers.get('cache-control'), 'no-cache');
    const doc = await data.json();
    assert.deepEqual(Object.keys(doc), ['id', 'name', 'type', 'design', 'look', 'slideSec', 'slides']);
    assert.equal(doc.id, 'top-stream');
    assert.equal(Object.keys(doc.look).length, 13);
    assert.equal(doc.slides.length, 1);
    for (const path of ['/overlay/donate/stats/top-stream/x', '/overlay/donate/stats/nope', '/overlay/donate/stats/nope/data']) {
      const r = await page(path);
      assert.equal(r.status, 404, path);
      assert.equal(await r.text(), '404 page not found\n');
    }
    const post = await page('/overlay/donate/stats/top-stream', { method: 'POST' });
    assert.equal(post.status, 405);
    assert.equal(await post.text(), 'method not allowed\n');
    const css = await page('/overlay/donate/stats/_/stats.css');
    assert.equal(css.status, 200);
    assert.equal(css.headers.get('content-type'), 'text/css; charset=utf-8');
    assert.equal(css.headers.get('cache-control'), 'no-cache');
    // Every widget's address answers with its page.
    for (const w of WIDGETS) {
      const r = await page(`/overlay/donate/stats/${w.id}`);
      assert.equal(r.status, 200, w.id);
    }
  } finally {
    await prog.stop();
  }
});

test('the widget page draws every design from the stored donations', { skip }, async () => {
  const prog = await start();
  try {
    store(prog, DONORS);
    const page = await walks.browser.newPage();
    const shots = [];
    for (const [id, size] of [
      ['top-all', [560, 280]],
      ['podium-all', [840, 290]],
      ['ticker-all', [1290, 70]],
      ['carousel', [510, 170]],
    ]) {
      await page.setViewportSize({ width: size[0], height: size[1] });
      await page.goto(`${prog.base}/overlay/donate/stats/${id}`);
      await page.locator('.slide').first().waitFor();
      assert.equal(await page.title(), 'QELM — донаты');
      // The ticker enters from the right edge: let it run into view.
      if (id === 'ticker-all') await page.waitForTimeout(4000);
      shots.push(await screenshot(page, `donstats-${id}.png`));
    }
    // The list: places in order, the biggest first, and no sum broken.
    await page.setViewportSize({ width: 560, height: 280 });
    await page.goto(`${prog.base}/overlay/donate/stats/top-all`);
    const rows = page.locator('.list .row');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 5);
    const first = await rows.first().textContent();
    assert.match(first, /^1\. Лиса — 12\u00a0500\u00a0₽$/);
    // The load after the socket opened redraws the slide; measure after it.
    await page.waitForTimeout(600);
    const lines = await page.evaluate(() => {
      const amount = [...document.querySelector('.list .row').querySelectorAll('.accent')].pop();
      return [amount.getClientRects().length, amount.textContent];
    });
    assert.equal(lines[0], 1, `the sum stays on one line: ${lines.join(' ')}`);

    // A card narrower than its text wraps between words, never inside the sum.
    await page.setViewportSize({ width: 260, height: 170 });
    await page.goto(`${prog.base}/overlay/donate/stats/carousel`);
    await page.locator('.card .big').waitFor();
    await page.waitForTimeout(600);
    const card = await page.evaluate(() => {
      const big = document.querySelector('.card .big');
      const amount = [...big.querySelectorAll('.accent')].pop();
      return { lines: Math.round(big.getBoundingClientRect().height / parseFloat(getComputedStyle(big).lineHeight)), rects: amount.getClientRects().length, text: amount.textContent };
    });
    assert.ok(card.lines >= 2, `the card wraps (${card.lines} lines)`);
    assert.equal(card.rects, 1, `"${card.text}" is on one line`);
    assert.equal(card.text, '12\u00a0500\u00a0₽');
    await screenshot(page, 'donstats-card-narrow.png');

    // The podium: second, first and third side by side, the rest below.
    await page.setViewportSize({ width: 840, height: 290 });
    await page.goto(`${prog.base}/overlay/donate/stats/podium-all`);
    await page.locator('.podium').waitFor();
    assert.deepEqual(await page.locator('.step .name').allTextContents(), ['Сова', 'Лиса', 'Медведь']);
    assert.equal(await page.locator('.podium .list .row').count(), 2);
  } finally {
    await prog.stop();
  }
});

test('names from donors are shown as text and never run', { skip }, async () => {
  const prog = await start();
  try {
    store(prog, [['donationalerts:x', '<img src=x onerror=alert(1)>', 900, 5, '<script>alert(2)</script>']]);
    const page = await walks.browser.newPage();
    let dialogs = 0;
    page.on('dialog', (d) => {
      dialogs++;
      d.dismiss();
    });
    await page.setViewportSize({ width: 900, height: 280 });
    await page.goto(`${prog.base}/overlay/donate/stats/top-all`);
    const row = page.locator('.list .row').first();
    await row.waitFor();
    // Cut to the name length, shown as typed.
    assert.match(await row.textContent(), /^1\. <img src=x onerror=aler…/);
    assert.equal(await page.locator('.slide img').count(), 0);
    await page.waitForTimeout(300);
    assert.equal(dialogs, 0);
    await screenshot(page, 'donstats-escaped-name.png');
  } finally {
    await prog.stop();
  }
});

test('after a restart of the program the page loads again soon after reconnecting', { skip }, async () => {
  const port = await freePort();
  let prog = await start(port);
  try {
    const page = await walks.browser.newPage();
    const loads = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/top-all/data')) loads.push(Date.now());
    });
    const opens = [];
    page.on('websocket', (ws) => {
      ws.on('framereceived', () => {});
      opens.push(Date.now());
    });
    await page.goto(`${prog.base}/overlay/donate/stats/top-all`);
    await page.locator('.slide').waitFor();
    await prog.stop();
    const before = loads.length;
    prog = await start(port);
    await until('the data asked again', () => loads.length > before, { timeoutMs: 10000, throws: false });
    assert.ok(loads.length > before, 'the page asked for its data again');
    const open = opens[opens.length - 1];
    assert.ok(loads[loads.length - 1] - open < 700, `loaded ${loads[loads.length - 1] - open} ms after the socket`);
  } finally {
    await prog.stop();
  }
});

// The page's socket passes through the test, which can add events of its own
// to what the server sends.
async function relayedSocket(page) {
  let toPage = null;
  await page.routeWebSocket(/\/ws/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => ws.send(m));
    toPage = ws;
  });
  return {
    send: (event, data) => toPage.send(JSON.stringify({ event, data })),
    ready: () => toPage !== null,
  };
}

test('events reload the page once per burst, only for this widget', { skip }, async () => {
  const prog = await start();
  try {
    store(prog, DONORS);
    const page = await walks.browser.newPage();
    const loads = [];
    page.on('request', (r) => {
      if (r.url().includes('/overlay/donate/stats/top-all/data')) loads.push(Date.now());
    });
    // Waits for the loads that must come (a loaded machine may be slow), not
    // for the ones that must not.
    const loadsReach = (n) => until(`${n} loads`, () => loads.length >= n, { timeoutMs: 5000, throws: false });
    const sock = await relayedSocket(page);
    await page.setViewportSize({ width: 560, height: 280 });
    await page.goto(`${prog.base}/overlay/donate/stats/top-all`);
    await page.locator('.list .row').first().waitFor();
    await until('the relayed socket', () => sock.ready(), { timeoutMs: 5000, everyMs: 20, throws: false });
    await page.waitForTimeout(600); // the load after the socket opened is done

    // Ten events at once: one load, not before 250 ms after the last. They
    // are sent without pauses so that a loaded machine cannot stretch the
    // burst past the page's quiet time and make two bursts of it.
    const before = loads.length;
    for (let i = 0; i < 10; i++) sock.send('donate:stats', { changed: true });
    const last = Date.now();
    await loadsReach(before + 1);
    await page.waitForTimeout(700);
    const burst = loads.slice(before);
    assert.equal(burst.length, 1, `loads after the burst: ${burst.length}`);
    const delay = burst[0] - last;
    assert.ok(delay >= 200, `loaded ${delay} ms after the last event`);

    // Settings of another widget change nothing; of all widgets, reload.
    const mark = loads.length;
    sock.send('donate:stats-config', { id: 'podium-all' });
    sock.send('donate:stats', { unrelated: true, event: 'ignored' });
    sock.send('donate:other', {});
    await loadsReach(mark + 1);
    await page.waitForTimeout(600);
    assert.equal(loads.length, mark + 1, 'only the statistics event loads');
    sock.send('donate:stats-config', { id: 'podium-all' });
    await page.waitForTimeout(600);
    assert.equal(loads.length, mark + 1, 'another widget’s settings load nothing');
    sock.send('donate:stats-config', { id: '' });
    await loadsReach(mark + 2);
    assert.equal(loads.length, mark + 2);
  } finally {
    await prog.stop();
  }
});

test('a donation added through the program changes the widget on screen', { skip }, async () => {
  const prog = await start();
  try {
    store(prog, DONORS.slice(1));
    const page = await walks.browser.newPage();
    await page.setViewportSize({ width: 560, height: 280 });
    await page.goto(`${prog.base}/overlay/donate/stats/top-all`);
    const first = page.locator('.list .row').first();
    await first.waitFor();
    assert.match(await first.textContent(), /^1\. Сова/);
    await screenshot(page, 'donstats-before-donation.png');
    const r = await callProgram(prog.url, 'SaveManualDonation', [{ user: 'Лиса', amount: 12500, currency: 'RUB', message: 'с днём рождения' }]);
    assert.equal(r.ok, true, r.error);
    await page.waitForFunction(() => /^1\. Лиса/.test(document.querySelector('.list .row')?.textContent || ''), null, { timeout: 3000 });
    assert.equal(await page.locator('.list .row').count(), 5);
    await page.waitForTimeout(700); // the new leader's highlight has played
    await screenshot(page, 'donstats-after-donation.png');
  } finally {
    await prog.stop();
  }
});

// ---- live donations through the DonationAlerts peer ----

const daPeer = join(here, '..', 'peers', 'donationalerts.js');
const skipLive = skip || (existsSync(daPeer) ? false : 'no DonationAlerts peer in the tree');

// The daily rates feed: one dollar is 90.456 roubles.
function ratesFeed() {
  return new Promise((resolve) => {
    let asked = 0;
    const srv = createServer((req, res) => {
      asked++;
      res.writeHead(200, { 'Content-Type': 'application/javascript' });
      res.end(JSON.stringify({ Date: new Date().toISOString(), Valute: { USD: { Nominal: 1, Value: 90.456 }, KZT: { Nominal: 100, Value: 18.5 } } }));
    });
    srv.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${srv.address().port}/daily_json.js`, asked: () => asked, close: () => srv.close() }));
  });
}

const NBSP = '\u00a0';

test('live donations are recorded, converted and announced', { skip: skipLive, timeout: 120000 }, async () => {
  const da = await startPeer('donationalerts.js', ['--token', 'da-stats-token']);
  const feed = await ratesFeed();
  const port = await freePort();
  const prog = await startProgram(
    PROGRAM,
    {
      QELM_ENDPOINT_DONATIONALERTS_API: da.base,
      QELM_ENDPOINT_DONATIONALERTS_SOCKET: `ws://127.0.0.1:${da.port}/connection/websocket`,
      QELM_ENDPOINT_RATES: feed.url,
    },
    {
      prepare: async (home) => {
        const dir = join(dataRoot(home), 'config');
        mkdirSync(dir, { recursive: true });
        const donations = { donationAlerts: { enabled: true, accessToken: 'da-stats-token', account: 'streamer_da' } };
        writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort: port, donations }) + '\n', { mode: 0o600 });
        writeFileSync(join(dir, 'donate-stats.json'), JSON.stringify({ widgets: WIDGETS }, null, 2) + '\n');
      },
    },
  );
  const db = join(dataRoot(prog.home), 'data', 'app.db');
  const sql = (q) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, q]).toString().trim();
  const overlay = overlayClient(port, 'donate');
  await overlay.opened;
  const named = (n) => overlay.events.filter((e) => e.event === n);
  try {
    await until('the DonationAlerts connection', async () => {
      const r = await callProgram(prog.url, 'GetDonationSettings');
      return r.ok && r.result.providers.some((p) => p.id === 'donationalerts' && p.state === 'connected');
    });
    const push = (data) => da.control('push', { data: { message_type: 'text', message: '', currency: 'RUB', ...data } });

    await push({ id: 501, username: 'Fox', amount: 500 });
    await until('the first row', () => sql('SELECT COUNT(*) FROM donations') === '1');
    await until('donate:stats', () => named('donate:stats').length >= 1);
    assert.equal(named('donate:notice').length, 0, 'the first donation sets no record');

    // Ten dollars without a converted sum: the feed's rate, whole kopecks;
    // it beats the biggest so far.
    await push({ id: 502, username: 'Owl', amount: 10, currency: 'USD' });
    const notice = await until('the record notice', () => named('donate:notice')[0]);
    assert.equal(notice.data.kind, 'record-all');
    assert.equal(notice.data.text, `Новый рекорд за всё время: Owl — 904,56${NBSP}₽!`);
    assert.equal(sql("SELECT amount_main || ' ' || currency || ' ' || source FROM donations WHERE id = 'donationalerts:502'"), '904.56 USD live');
    assert.equal(feed.asked(), 1);

    // A donor's name stays as written in the text.
    await push({ id: 503, username: '{total}', amount: 2000 });
    await until('the second notice', () => named('donate:notice').length === 2);
    assert.equal(named('donate:notice')[1].data.text, `Новый рекорд за всё время: {total} — 2${NBSP}000${NBSP}₽!`);

    // A test donation is not stored.
    const t = await callProgram(prog.url, 'SendTestDonation', ['Тест', 99999, '']);
    assert.equal(t.ok, true, t.error);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(sql('SELECT COUNT(*) FROM donations'), '3');

    // Missed while offline: stored, marked, announced to the widgets only.
    const stats = named('donate:stats').length;
    const at = new Date(Date.now() - 60000).toISOString().slice(0, 19).replace('T', ' ');
    await da.control('config', { donations: [{ id: 504, username: 'Late', amount: 90000, currency: 'RUB', created_at: at }] });
    await da.control('drop');
    await until('the missed donation', () => sql("SELECT missed FROM donations WHERE id = 'donationalerts:504'") === '1', 40000);
    await until('its donate:stats', () => named('donate:stats').length > stats);
    assert.equal(named('donate:notice').length, 2, 'a missed donation raises no notice');
    assert.equal(sql("SELECT COUNT(*) FROM donations WHERE source = 'live'"), '4');

    // Every donation is one row; the widget shows them.
    const doc = await (await fetch(`http://127.0.0.1:${port}/overlay/donate/stats/top-all/data`)).json();
    assert.deepEqual(
      doc.slides[0].rows.map((r) => r.name),
      ['Late', '{total}', 'Owl', 'Fox'],
    );
  } finally {
    overlay.close();
    da.stop();
    feed.close();
    await prog.stop();
  }
});

// ---- the statistics tabs of the front end ----

const dpPeer = join(here, '..', 'peers', 'donatepay.js');
const skipTabs = skipLive || (existsSync(dpPeer) ? false : 'no DonatePay peer in the tree');
const dbTime = (ms) => new Date(ms).toISOString().slice(0, 19).replace('T', ' ');

test('the statistics tabs: a manual donation, exclusion, history import, CSV export and widget settings', { skip: skipTabs, timeout: 150000 }, async () => {
  const da = await startPeer('donationalerts.js', ['--token', 'da-tabs-token']);
  const dp = await startPeer('donatepay.js', ['--token', 'dp-tabs-key']);
  const now = Date.now();
  // The history the services hold: two DonationAlerts pages and one DonatePay donation.
  const daDonation = (id, user, amount, hoursAgo) => ({ id, username: user, message_type: 'text', message: '', amount, currency: 'RUB', created_at: dbTime(now - hoursAgo * 3600000) });
  await da.control('config', { historyPages: [[daDonation(801, 'Сова', 700, 2)], [daDonation(800, 'Ёж', 300, 30)]] });
  await dp.control('config', {
    transactions: [{ id: 901, what: 'Медведь', sum: 450, currency: 'RUB', type: 'donation', status: 'success', created_at: dbTime(now - 5 * 3600000), vars: { name: 'Медведь', comment: 'из истории' } }],
  });
  const port = await freePort();
  const prog = await startProgram(
    PROGRAM,
    {
      TZ: 'Europe/Moscow',
      QELM_ENDPOINT_DONATIONALERTS_API: da.base,
      QELM_ENDPOINT_DONATIONALERTS_SOCKET: `ws://127.0.0.1:${da.port}/connection/websocket`,
      QELM_ENDPOINT_DONATEPAY_API: dp.base,
      QELM_ENDPOINT_DONATEPAY_SOCKET: `ws://127.0.0.1:${dp.port}/connection/websocket`,
      QELM_ENDPOINT_RATES: `http://127.0.0.1:${await freePort()}/daily_json.js`,
    },
    {
      prepare: async (home) => {
        const dir = join(dataRoot(home), 'config');
        mkdirSync(dir, { recursive: true });
        const donations = { donationAlerts: { enabled: true, accessToken: 'da-tabs-token', account: 'streamer_da' }, donatePay: { enabled: true, token: 'dp-tabs-key' } };
        writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort: port, donations }) + '\n', { mode: 0o600 });
      },
    },
  );
  const db = join(dataRoot(prog.home), 'data', 'app.db');
  const sql = (q) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, q]).toString().trim();
  const statsFile = join(dataRoot(prog.home), 'config', 'donate-stats.json');
  try {
    const page = await walks.browser.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(prog.url);
    await skipWelcome(page);
    await menu(page).locator('.nav-item.plugin', { hasText: 'Донаты' }).click();
    const card = page.locator('.donate-screen');
    await card.getByRole('tab', { name: 'Статистика', exact: true }).click();
    const stats = card.getByRole('tabpanel', { name: 'Статистика' });

    // The period is remembered.
    await stats.getByRole('button', { name: 'Всё время' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('qelm.donate-stats.period')), 'all');

    // A manual donation: stored with source "manual", shown in the list.
    await stats.getByRole('button', { name: 'Добавить вручную' }).click();
    await stats.getByLabel('Имя').fill('Лиса');
    await stats.getByLabel('Сумма').fill('1500');
    await stats.getByLabel('Сообщение').fill('с днём рождения; ура');
    await stats.getByRole('button', { name: 'Добавить донат' }).click();
    await stats.getByText('Донат добавлен.').waitFor();
    assert.equal(sql("SELECT user || '|' || amount || '|' || source || '|' || provider FROM donations"), 'Лиса|1500.0|manual|manual');
    const row = stats.locator('table.donations tbody tr', { hasText: 'Лиса' });
    await row.waitFor();
    const total = stats.locator('.totals .figure .value').first();
    const totalIs = (text) => until(`the total ${text}`, async () => (await total.textContent()) === text, 5000);
    await totalIs('1\u00a0500\u00a0₽');

    // Not counted any more: excluded in the database, the total back to 0.
    await row.getByRole('checkbox', { name: 'Учитывать донат Лиса' }).uncheck();
    await until('the exclusion', () => sql("SELECT excluded FROM donations WHERE user = 'Лиса'") === '1');
    await totalIs('0\u00a0₽');

    // The history of both services, 90 days preselected.
    const history = stats.locator('[data-tour="donate-stats-import"]');
    await history.getByText('DonationAlerts, DonatePay', { exact: false }).waitFor();
    assert.equal(await history.getByLabel('За 3 месяца').isChecked(), true);
    await history.getByRole('button', { name: 'Загрузить историю' }).click();
    await history.getByText('История загружена.').waitFor({ timeout: 30000 });
    await history.locator('li[data-provider="donationalerts"]', { hasText: 'получено 2, новых 2 — готово' }).waitFor();
    await history.locator('li[data-provider="donatepay"]', { hasText: 'получено 1, новых 1 — готово' }).waitFor();
    assert.equal(sql("SELECT group_concat(id || ':' || missed, ',') FROM (SELECT id, missed FROM donations WHERE source = 'history' ORDER BY id)"), 'donatepay:901:1,donationalerts:800:1,donationalerts:801:1');
    await stats.locator('table.donations tbody tr', { hasText: 'Медведь' }).waitFor();
    await totalIs('1\u00a0450\u00a0₽');
    await screenshot(page, 'donstats-tab-statistics.png');

    // The CSV: the name offered is today's, a path without extension gets ".csv".
    const exportDir = join(prog.home, 'export');
    mkdirSync(exportDir);
    // The page is shared with the earlier tests: only this test answers now.
    page.removeAllListeners('dialog');
    const asked = new Promise((resolve) =>
      page.once('dialog', async (d) => {
        resolve({ message: d.message(), offered: d.defaultValue() });
        await d.accept(join(exportDir, 'donations'));
      }),
    );
    await stats.getByRole('button', { name: 'Скачать CSV' }).click();
    const dialog = await asked;
    const today = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Moscow', year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date());
    assert.equal(dialog.message, 'Сохранить донаты\nТаблица CSV');
    assert.equal(dialog.offered, `donations-${today}.csv`);
    const saved = join(exportDir, 'donations.csv');
    await stats.getByText(`Сохранено: ${saved}`).waitFor();
    const csv = readFileSync(saved);
    assert.deepEqual([...csv.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const lines = csv.subarray(3).toString('utf8').split('\n');
    assert.equal(lines[0], 'Дата;Сервис;Ник;Сумма;Валюта;Сумма в рублях;Сообщение;Исключён;Источник');
    assert.equal(lines.length, 6); // four rows and the final line feed
    assert.match(csv.toString('utf8'), /;manual;Лиса;1500;RUB;1500;"с днём рождения; ура";да;manual\n/);
    assert.equal(statSync(saved).mode & 0o777, 0o644);

    // "Топы и рекорды": a renamed widget and a new threshold reach donate-stats.json.
    await card.getByRole('tab', { name: 'Топы и рекорды' }).click();
    const tops = card.getByRole('tabpanel', { name: 'Топы и рекорды' });
    const name = tops.getByLabel('Название');
    await name.fill('Топ вечера');
    await until('the renamed widget in the file', () => existsSync(statsFile) && JSON.parse(readFileSync(statsFile, 'utf8')).widgets[0].name === 'Топ вечера', 5000);
    await tops.getByRole('tab', { name: 'Пороги' }).click();
    await tops.getByRole('button', { name: 'Добавить порог' }).click();
    // The default threshold stays; the new one follows it.
    const added = await until('the threshold in the file', () => {
      const t = JSON.parse(readFileSync(statsFile, 'utf8')).thresholds;
      return t.length === 2 && t[1];
    }, 5000);
    assert.match(added.id, /^t-[a-z0-9]{6}$/);
    assert.deepEqual({ ...added, id: '' }, { id: '', enabled: true, mode: 'every', amount: 1000, period: 'stream', text: 'За {period} собрано уже {amount}!', chat: false, alert: true, sound: true });
    // A threshold of 0 is refused on screen and never reaches the file.
    const sum = tops.locator(`[data-threshold="${added.id}"]`).getByLabel('Сумма порога, ₽');
    await sum.fill('0');
    await tops.getByText('Сумма каждого порога должна быть больше нуля.').waitFor();
    await page.waitForTimeout(800);
    assert.equal(JSON.parse(readFileSync(statsFile, 'utf8')).thresholds[1].amount, 1000);
    await sum.fill('2500');
    await until('the mended threshold', () => JSON.parse(readFileSync(statsFile, 'utf8')).thresholds[1].amount === 2500, 5000);
    await tops.getByRole('tab', { name: 'Виджеты' }).click();
    // Notice periods are written in the screen's order, whatever the order of ticking.
    await tops.getByRole('tab', { name: 'Рекорды и лидеры' }).click();
    await tops.getByRole('group', { name: 'Периоды: Новый рекорд' }).getByLabel('Неделя').check();
    await until('the record periods', () => JSON.parse(readFileSync(statsFile, 'utf8')).notices.record.periods.join() === 'stream,week,all', 5000);
    await screenshot(page, 'donstats-tab-notices.png');
    await tops.getByRole('tab', { name: 'Виджеты' }).click();
    // The preview is the saved widget's own page.
    await tops.frameLocator('iframe').getByText('Топ донатеров стрима').waitFor();
    await screenshot(page, 'donstats-tab-tops.png');
    // A full-page shot leaves frames unpainted in headless Chromium: the preview on its own.
    await tops.locator('.preview').screenshot({ path: join(artifactsDir, 'donstats-tab-tops-preview.png') });
  } finally {
    da.stop();
    dp.stop();
    await prog.stop();
  }
});
