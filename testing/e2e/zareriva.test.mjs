// The quote book's overlay page in Chromium on the real program: its routes,
// a text-only show that appears at once, keeps its markup as text and is
// reported played after its duration (the report sent again every 2 s until
// the server acknowledges it), a second page that stays empty meanwhile, and
// a video that does not load within 20 s reported with its problem line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, programWalks, screenshot, startPeer, startProgram, until } from './harness.mjs';

// Two overlay pages share one browser, so one of them is a background tab,
// whose timers Chromium would bunch up to save power; OBS runs each page in
// view. Without these flags the 2 s readies of the hidden page drift.
const walks = programWalks({
  args: ['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'],
});
const { PROGRAM, skip } = walks;

const LOOK = { visual: '', audio: '', layout: 'top', durationSec: 2, videoVolume: 70, audioVolume: 70, fontSize: 40 };

// The program over the chat and gateway peers, with one "media" reward that
// shows the viewer's text and one whose picture is a video at `video`.
async function startQuoteBook(video) {
  const irc = await startPeer('twitch-irc-peer.js', ['--token', 'tok']);
  const gateway = await startPeer('gateway.js');
  let port;
  const prog = await startProgram(
    PROGRAM,
    { QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}` },
    {
      prepare: async (home) => {
        const dir = join(dataRoot(home), 'config');
        mkdirSync(dir, { recursive: true });
        port = await freePort();
        writeFileSync(
          join(dir, 'app.json'),
          JSON.stringify({
            httpPort: port,
            twitchChannel: '#Chan',
            twitchUser: 'streamer',
            twitchOAuth: 'oauth:tok',
            gatewayUrl: gateway.base,
            gatewayToken: 'gw-token',
            enabledPlugins: ['zareriva'],
          }) + '\n',
          { mode: 0o600 },
        );
        const rewards = [
          { id: 'b1', rewardId: 'text', title: 'Текст', action: 'media', textMode: 'viewer', text: '', look: LOOK },
          { id: 'b2', rewardId: 'video', title: 'Видео', action: 'media', textMode: 'fixed', text: 'Видео', look: { ...LOOK, visual: video } },
        ];
        const entry = { channel: 'chan', autoApprove: false, commandEnabled: true, command: 'цитата', look: LOOK, rewards };
        writeFileSync(join(dir, 'zareriva.json'), JSON.stringify({ channels: [entry] }, null, 2));
      },
    },
  );
  prog.port = port;
  prog.gateway = gateway;
  await until('the gateway link', () => gateway.output().includes('ws open'), 15000, () => gateway.output());
  let n = 0;
  prog.redeem = async (rewardId, input) => {
    const data = { id: `red-${++n}`, user: 'Ann', login: 'ann', userId: '42', rewardId, rewardTitle: rewardId, cost: 10, status: 'unfulfilled', input, redeemedAt: new Date().toISOString() };
    await fetch(`${gateway.base}/_ctl/push`, { method: 'POST', body: JSON.stringify({ event: 'chat:reward', data }) });
    return data.id;
  };
  return prog;
}

// An overlay page as OBS shows it, with what its socket sent and received;
// acknowledgements kept back while holdAcks() says so, until release().
async function openPage(port, holdAcks = () => false) {
  const page = await walks.browser.context.newPage();
  const sent = [];
  const got = [];
  const held = [];
  let toPage = null;
  await page.routeWebSocket(/\/ws/, (ws) => {
    const server = ws.connectToServer();
    toPage = ws;
    ws.onMessage((m) => {
      sent.push({ at: Date.now(), ...JSON.parse(m) });
      server.send(m);
    });
    server.onMessage((m) => {
      const env = JSON.parse(m);
      got.push({ at: Date.now(), ...env });
      if (env.event === 'zareriva:ack' && holdAcks()) return held.push(m);
      ws.send(m);
    });
  });
  await page.goto(`http://127.0.0.1:${port}/overlay/zareriva`);
  const release = () => {
    for (const m of held.splice(0)) toPage.send(m);
  };
  return { page, sent, got, release };
}

test('the page routes answer as OBS and curl see them', { skip }, async () => {
  const prog = await startQuoteBook('');
  try {
    const base = `http://127.0.0.1:${prog.port}/overlay/zareriva`;
    // The window answers before the overlay server has taken its port.
    await until('the overlay server', async () => (await fetch(`${base}/config`).catch(() => null))?.ok, 10000);
    const curl = (...args) => execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %header{cache-control}', ...args]).toString();
    assert.equal(curl(base), '200 no-cache');
    assert.equal(curl(`${base}/`), '200 no-cache');
    assert.equal(curl(`${base}/zareriva.html`), '404 no-cache');
    assert.equal(curl('-X', 'POST', base), '405 ');
    assert.equal(curl('-I', `${base}/zareriva.js`), '200 no-cache');
    const size = JSON.parse(execFileSync('curl', ['-s', `${base}/config`]).toString());
    assert.deepEqual(size, { width: 960, height: 540 });
  } finally {
    await prog.stop();
  }
});

test('a text show plays on one page, as text, and its report is sent until acknowledged', { skip }, async () => {
  const prog = await startQuoteBook('');
  let hold = true;
  try {
    const p1 = await openPage(prog.port, () => hold);
    const p2 = await openPage(prog.port, () => hold);
    await until('both pages asking', () => [p1, p2].every((p) => p.sent.some((m) => m.event === 'zareriva:ready')), 10000);

    const text = 'Первая строка\nВторая <b>жирная</b> <img src=x onerror="window.__xss=1">';
    await prog.redeem('text', text);
    // Whichever page asked first holds the show; the other stays empty.
    const a = await until('a page taking the show', () => [p1, p2].find((p) => p.got.some((m) => m.event === 'zareriva:show' && m.data)), 10000);
    const b = a === p1 ? p2 : p1;
    await a.page.waitForSelector('#stage:not([hidden])', { timeout: 10000 });
    const shownAt = a.got.find((m) => m.event === 'zareriva:show' && m.data).at;
    assert.equal(await a.page.textContent('#text'), text);
    assert.equal(await a.page.$('#text b'), null, 'markup stays text');
    assert.equal(await a.page.evaluate(() => window.__xss), undefined);
    assert.equal(await b.page.isHidden('#stage'), true, 'the second page stays empty');
    assert.ok(b.got.filter((m) => m.event === 'zareriva:show').every((m) => m.data === null));
    await screenshot(a.page, 'zareriva-text-show.png');

    const played = await until('the played report', () => a.sent.find((m) => m.event === 'zareriva:played'), 10000);
    const after = played.at - shownAt;
    assert.ok(after >= 1950 && after < 3500, `played ${after} ms after the show reached the page`);
    // With the acknowledgement held back the page reports again with each
    // of its 2 s readies.
    await until('two more reports', () => a.sent.filter((m) => m.event === 'zareriva:played').length >= 3, 8000);
    const reports = a.sent.filter((m) => m.event === 'zareriva:played');
    // Once per ready, not at once and not never: a loaded machine may hold
    // one tick of the page's 2 s interval back, which shortens the next gap.
    const gap = reports[2].at - reports[1].at;
    assert.ok(gap >= 1000 && gap <= 3000, `reported again after ${gap} ms`);
    assert.equal(reports[2].data.attempt, reports[0].data.attempt);
    hold = false;
    a.release();
    await until('the acknowledgement reaching the page', () => a.page.evaluate(() => window.ZarerivaOverlay.pending() === null), 6000);
    const count = a.sent.filter((m) => m.event === 'zareriva:played').length;
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(a.sent.filter((m) => m.event === 'zareriva:played').length, count, 'no report after the ack');
    const queue = await callProgram(prog.url, 'GetZarerivaQueue');
    assert.equal(queue.result.jobs[0].status, 'played');
    await until('the fulfilment', () => prog.gateway.output().includes('"redemptionId":"red-1"'), 10000, () => prog.gateway.output());
    await a.page.close();
    await b.page.close();
  } finally {
    await prog.stop();
  }
});

test('a video that does not load within 20 s is reported with its problem line', { skip, timeout: 90000 }, async () => {
  // A host that takes the request and never answers.
  const sockets = [];
  const silent = createServer(() => {});
  silent.on('connection', (s) => sockets.push(s));
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const prog = await startQuoteBook(`http://127.0.0.1:${silent.address().port}/clip.webm`);
  try {
    const a = await openPage(prog.port);
    await until('the first ready', () => a.sent.some((m) => m.event === 'zareriva:ready'), 10000);
    await prog.redeem('video', '');
    const report = await until('the error report', () => a.sent.find((m) => m.event === 'zareriva:error'), 30000);
    assert.equal(report.data.error, 'Превышено время загрузки медиа');
    assert.equal(await a.page.textContent('#problem'), 'Не удалось воспроизвести медиа: Превышено время загрузки медиа');
    assert.equal(await a.page.isHidden('#stage'), true);
    await screenshot(a.page, 'zareriva-load-timeout.png');
    const queue = await callProgram(prog.url, 'GetZarerivaQueue');
    assert.equal(queue.result.jobs[0].status, 'error');
    assert.equal(queue.result.jobs[0].error, 'Медиа не воспроизводится: Превышено время загрузки медиа; награда не выполнена');
    await a.page.close();
  } finally {
    await prog.stop();
    for (const s of sockets) s.destroy();
    silent.close();
  }
});
