// The chat overlay page in Chromium against the real program: chat from the
// scripted Twitch peer and test donations in "classic" and "bubbles", the
// hide rules, moderation, default event texts, viewer text kept as text,
// the preview link with its parent on another loopback port (and a foreign
// origin it ignores), the voice hand-over and the fallback without settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { callProgram, freePort, programWalks, screenshot, until } from './harness.mjs';
import { chatJSON, privmsg, startChatProgram, startHelixPeer, startIrcPeer } from './chat.mjs';

// Twitch's emote pictures, served to the page by the test.
const EMOTE_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="28" height="28"><circle cx="14" cy="14" r="12" fill="#9147ff"/></svg>';

const walks = programWalks({
  prepare: (browser) =>
    browser.context.route('https://static-cdn.jtvnw.net/**', (route) =>
      route.fulfill({ status: 200, contentType: 'image/svg+xml', body: EMOTE_SVG }),
    ),
});
const { PROGRAM, skip } = walks;

const withOverlay = (behavior) =>
  chatJSON((c) => {
    c.overlay = { style: 'classic', fields: {}, behavior: { ...behavior } };
    c.donations = { showInOverlay: true, minAmount: 0 };
    c.tts = { enabled: false };
  });

// Records dialogs (a script run from viewer text would raise one), socket
// opens, and every item the voice player is handed.
async function openPage(url) {
  const page = await walks.browser.context.newPage();
  page.__dialogs = [];
  page.on('dialog', (d) => {
    page.__dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.addInitScript(() => {
    window.__taken = [];
    const Real = window.WebSocket;
    window.__wsOpen = 0;
    window.WebSocket = class extends Real {
      constructor(...a) {
        super(...a);
        this.addEventListener('open', () => (window.__wsOpen += 1));
      }
    };
  });
  await page.goto(url);
  return page;
}

// The page is connected once a clip announced by the program reaches its
// voice player (or, in preview, the page's socket is open and the
// announcement has gone by).
async function spyVoice(frame) {
  await frame.waitForFunction(() => window.QelmVoice && window.__wsOpen >= 1);
  await frame.evaluate(() => {
    const take = QelmVoice.take;
    QelmVoice.take = (item) => {
      window.__taken.push(item.id);
      take(item);
    };
  });
}

// The page is transparent, as OBS shows it: the shot puts a stream-like
// dark backdrop behind it, at the overlay's own size.
async function overlayShot(page, name) {
  await page.setViewportSize({ width: 420, height: 720 });
  await page.evaluate(() => (document.body.style.background = '#2b3140'));
  await screenshot(page, name);
  await page.evaluate(() => (document.body.style.background = ''));
}

const log = (page) => page.locator('#log');
const texts = (page) => log(page).locator(':scope > div').allInnerTexts();

test('classic: chat, badges, colours, events, hide rules, moderation and viewer text kept as text', { skip }, async () => {
  const irc = await startIrcPeer();
  // The stream is live with 42 viewers, and Twitch has pictures for the
  // broadcaster and subscriber badges.
  const badge = (set, version, title) => ({
    set_id: set,
    versions: [
      { id: version, title, image_url_1x: '', image_url_2x: '', image_url_4x: `https://static-cdn.jtvnw.net/badges/v1/${set}${version}/3` },
    ],
  });
  const helix = await startHelixPeer([
    { method: 'GET', path: '/helix/chat/badges/global', body: { data: [badge('broadcaster', '1', 'Broadcaster')] }, times: 0 },
    // The channel's own subscriber badge, by months.
    { method: 'GET', path: '/helix/chat/badges', body: { data: [badge('subscriber', '12', 'Подписчик 1 год')] }, times: 0 },
    {
      method: 'GET',
      path: '/helix/streams',
      body: { data: [{ id: '1', type: 'live', title: 'Стрим', game_name: 'Игра', viewer_count: 42, started_at: '2026-01-01T10:00:00Z' }] },
      times: 0,
    },
  ]);
  const prog = await startChatProgram(PROGRAM, irc, withOverlay({ hideCommands: true, ignoredUsers: 'A, b;C' }), { helix });
  await until('the stream poll', () => /"path":"\/helix\/streams"/.test(helix.output()), { detail: () => `\n${helix.output()}` });
  const page = await openPage(`${prog.base}/overlay/chat`);
  try {
    assert.equal(await page.evaluate(() => QelmChat.getConfig().style), 'classic');
    await spyVoice(page);
    const said = await callProgram(prog.url, 'TestChatTTS', ['Зритель', 'проверка', true]);
    assert.equal(said.ok, true, said.error);
    await page.waitForFunction((id) => window.__taken.includes(id), said.result.id);

    await irc.send(
      privmsg('Streamer', 'Привет, чат! Kappa', {
        'badges': 'broadcaster/1,subscriber/12',
        'color': '#FF4500',
        'emotes': '25:13-17',
      }),
    );
    await irc.send(privmsg('Viewer', '<b>x</b> & "кавычки"', { color: 'red' }));
    await irc.send(privmsg('Viewer', '  !cmd скрыто'));
    for (const who of ['a', 'B', 'c']) await irc.send(privmsg(who, `от ${who}`));
    await irc.send(privmsg('Mod', '\u0001ACTION машет рукой\u0001', { badges: 'moderator/1', color: '#00FF7F', mod: '1' }));
    // Chat comes through the peer; the donation is sent once chat is shown.
    await until('three messages', async () => (await texts(page)).length === 3, { detail: async () => `log: ${await texts(page)}\n${prog.output()}` });
    const donated = await callProgram(prog.url, 'SendTestDonation', ['<img src=x onerror=alert(1)>', 500, 'держи <i>!</i>']);
    assert.equal(donated.ok, true, donated.error);
    await until('four messages', async () => (await texts(page)).length === 4, { detail: async () => `log: ${await texts(page)}\n${prog.output()}` });

    const lines = await texts(page);
    assert.match(lines[0], /^Streamer: Привет, чат!/);
    assert.equal(lines[1], 'Viewer: <b>x</b> & "кавычки"');
    assert.equal(lines[2], 'Mod машет рукой');
    assert.match(lines[3], /^<img src=x onerror=alert\(1\)> — Донат 500.*: держи <i>!<\/i>$/);
    // Each chat line brings the chat state, read by the stream poll.
    assert.equal(await page.locator('#stats').innerText(), '42 зрителей');
    const first = log(page).locator('.msg').first();
    const badges = first.locator('img.badge');
    assert.deepEqual(await badges.evaluateAll((l) => l.map((b) => [b.alt, b.complete && b.naturalWidth > 0])), [
      ['Broadcaster', true],
      ['Подписчик 1 год', true],
    ]);
    assert.equal(await first.locator('.name').evaluate((e) => getComputedStyle(e).color), 'rgb(255, 69, 0)');
    assert.equal(await first.locator('img.emote').getAttribute('src'), 'https://static-cdn.jtvnw.net/emoticons/v2/25/default/dark/3.0');
    assert.equal(await first.locator('img.emote').evaluate((e) => e.complete && e.naturalWidth > 0), true);
    // A colour that is no plain hex colour reaches nobody's style.
    assert.equal(await log(page).locator('.msg').nth(1).locator('.name').evaluate((e) => getComputedStyle(e).color), 'rgb(255, 255, 255)');
    assert.equal(await log(page).locator('.msg').nth(2).locator('.text').evaluate((e) => getComputedStyle(e).color), 'rgb(0, 255, 127)');
    const amount = log(page).locator('.event .amount');
    assert.equal(await amount.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 215, 0)');
    assert.ok(Number(await amount.evaluate((e) => getComputedStyle(e).fontWeight)) >= 700);
    assert.equal(await log(page).locator('b, i, img[src="x"]').count(), 0, 'viewer text made no markup');

    await overlayShot(page, 'chat-overlay-classic.png');

    // "ban" of a login takes only that login's messages; "clear" takes all.
    await irc.send('@room-id=99;target-user-id=1 :tmi.twitch.tv CLEARCHAT #chan :viewer');
    await until('the banned viewer’s messages removed', async () => (await texts(page)).length === 3, {
      detail: async () => `log: ${await log(page).evaluate((l) => [...l.children].map((c) => c.dataset.login + '|' + c.innerText))}`,
    });
    assert.ok((await texts(page)).every((t) => !t.startsWith('Viewer')));
    await irc.send('@room-id=99 :tmi.twitch.tv CLEARCHAT #chan');
    await until('the log cleared', async () => (await texts(page)).length === 0);

    // "bubbles" from the same feed: Twitch's badge picture for the
    // broadcaster; the moderator, whose badge has no picture here, gets our
    // sword (the crown without pictures: the preview walk).
    const bubbles = await openPage(`${prog.base}/overlay/chat?style=bubbles`);
    await spyVoice(bubbles);
    const again = await callProgram(prog.url, 'TestChatTTS', ['Зритель', 'пузыри', true]);
    await bubbles.waitForFunction((id) => window.__taken.includes(id), again.result.id);
    await irc.send(privmsg('Streamer', 'Я тут главный', { badges: 'broadcaster/1', color: '#FF4500' }));
    await irc.send(privmsg('Viewer', '<b>x</b> как текст'));
    await irc.send(privmsg('Mod', 'Слежу за порядком', { badges: 'moderator/1', mod: '1' }));
    await until('three bubbles', async () => (await texts(bubbles)).length === 3, { detail: async () => `bubbles: ${await texts(bubbles)}` });
    const don = await callProgram(prog.url, 'SendTestDonation', ['<img src=x onerror=alert(1)>', 300, 'пузырь']);
    assert.equal(don.ok, true, don.error);
    await until('four bubbles', async () => (await texts(bubbles)).length === 4, { detail: async () => `bubbles: ${await texts(bubbles)}` });
    const head = bubbles.locator('.bubble').first().locator('.head');
    assert.equal(await head.locator('img.role').count(), 0);
    assert.equal(await head.locator('img.badge').evaluate((e) => e.alt + ' ' + (e.complete && e.naturalWidth > 0)), 'Broadcaster true');
    assert.equal((await texts(bubbles))[1].replace(/\s+/g, ' ').trim(), 'Viewer <b>x</b> как текст');
    const sword = bubbles.locator('.bubble').nth(2).locator('img.role');
    assert.match(await sword.getAttribute('src'), /\/overlay\/chat\/styles\/bubbles\/img\/sword\.svg$/);
    assert.equal(await sword.evaluate((e) => e.complete && e.naturalWidth > 0), true);
    assert.match((await texts(bubbles))[3], /^<img src=x onerror=alert\(1\)> Донат 300.*: пузырь$/);
    assert.equal(await bubbles.locator('#log b, #log img[src="x"]').count(), 0);
    await overlayShot(bubbles, 'chat-overlay-bubbles.png');
    assert.deepEqual(bubbles.__dialogs, []);
    await bubbles.close();

    assert.deepEqual(page.__dialogs, []);
    assert.doesNotMatch(helix.output(), /violation/);
  } finally {
    await page.close();
    await prog.stop();
    irc.stop();
    helix.stop();
  }
});

test('hideAfterSec removes each message after its time; a missing settings answer falls back to classic', { skip }, async () => {
  const irc = await startIrcPeer();
  const prog = await startChatProgram(PROGRAM, irc, withOverlay({ hideAfterSec: 2 }));
  const page = await openPage(`${prog.base}/overlay/chat`);
  try {
    await spyVoice(page);
    const said = await callProgram(prog.url, 'TestChatTTS', ['Зритель', 'связь', true]);
    await page.waitForFunction((id) => window.__taken.includes(id), said.result.id);
    await irc.send(privmsg('Viewer', 'исчезну'));
    await until('the message', async () => (await texts(page)).length === 1, { everyMs: 25 });
    const shown = Date.now();
    await until('the message to go', async () => (await texts(page)).length === 0, { timeoutMs: 5000, everyMs: 25 });
    const after = Date.now() - shown;
    assert.ok(after >= 1700 && after < 3500, `removed after ${after} ms`);

    // Without the settings answer: the built-in classic design with its
    // default fields, still connected.
    const bare = await walks.browser.context.newPage();
    await bare.route('**/overlay/chat/config', (route) => route.fulfill({ status: 500, body: 'no' }));
    await bare.addInitScript(() => {
      window.__taken = [];
      const Real = window.WebSocket;
      window.__wsOpen = 0;
      window.WebSocket = class extends Real {
        constructor(...a) {
          super(...a);
          this.addEventListener('open', () => (window.__wsOpen += 1));
        }
      };
    });
    await bare.goto(`${prog.base}/overlay/chat?style=bubbles`);
    await spyVoice(bare);
    const cfg = await bare.evaluate(() => QelmChat.getConfig());
    assert.equal(cfg.style, 'classic');
    assert.deepEqual(cfg.fields, { messagesLimit: '20', showStats: 'true' });
    const again = await callProgram(prog.url, 'TestChatTTS', ['Зритель', 'снова', true]);
    await bare.waitForFunction((id) => window.__taken.includes(id), again.result.id);
    await irc.send(privmsg('Viewer', 'на запасном'));
    await until('a message on the fallback page', async () => (await texts(bare)).length === 1);
    assert.equal(await bare.locator('.classic').count(), 1);
    await bare.close();
  } finally {
    await page.close();
    await prog.stop();
    irc.stop();
  }
});

test('bubbles and the preview link: crown, default texts, other origins ignored, no voice', { skip }, async () => {
  const irc = await startIrcPeer();
  const prog = await startChatProgram(
    PROGRAM,
    irc,
    withOverlay({ eventTemplates: { follow: 'Привет, {nobody}! {user|a|b}' } }),
  );
  // The settings page stand-in: a parent page on another loopback port.
  // Opened as "localhost" it is the same server under another origin.
  const parentPort = await freePort();
  const parent = createServer((req, res) => {
    const u = new URL(req.url, `http://${req.headers.host}`);
    const src = `${prog.base}/overlay/chat?style=${u.searchParams.get('style')}&preview=1&previewOrigin=${encodeURIComponent(
      u.searchParams.get('origin'),
    )}`;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><meta charset="utf-8"><body style="margin:0;background:#223">
<iframe id="f" src="${src}" style="width:420px;height:720px;border:0"></iframe>
<script>window.ready = 0; addEventListener('message', (e) => { if (e.data && e.data.type === 'chat-preview-ready') window.ready += 1; });</script>`);
  });
  await new Promise((r) => parent.listen(parentPort, '127.0.0.1', r));
  const own = `http://127.0.0.1:${parentPort}`;
  const items = [
    { event: 'chat:message', data: { id: 'p1', user: 'Стример', login: 'streamer', message: 'из превью', badges: { broadcaster: 1 } } },
    { event: 'chat:message', data: { id: 'p2', user: 'Модер', login: 'mod', message: 'меч', badges: { moderator: 1 }, color: 'bad' } },
    {
      event: 'chat:message',
      data: {
        id: 'p3',
        user: 'Зритель',
        message: 'Kappa <b>x</b>',
        emotes: [{ id: '25', name: 'Kappa', start: 0, end: 4, url: 'http://static-cdn.jtvnw.net/x.png', provider: 'twitch' }],
        badgeList: [{ type: 'vip', version: '1', url: 'http://insecure/badge.png' }],
      },
    },
    { event: 'chat:event', data: { kind: 'resub', user: 'Вася', months: 22, message: 'ура' } },
    { event: 'chat:event', data: { kind: 'raid', user: 'Рейдер', viewers: 11 } },
    { event: 'chat:event', data: { kind: 'cheer', user: 'Один', amount: 1 } },
    { event: 'chat:event', data: { kind: 'cheer', user: 'Много', amount: 111 } },
    { event: 'chat:event', data: { kind: 'follow', user: 'Новичок' } },
    { event: 'chat:event', data: { kind: 'poll', system: 'Опрос: лучший цвет?' } },
    { event: 'chat:stats', data: { live: true, viewers: 42 } },
    { event: 'tts:speak', data: { id: 'voice-from-preview', voice: '/overlay/tts/voice/none' } },
  ];
  const page = await walks.browser.context.newPage();
  try {
    const frameOf = async (style, origin) => {
      await page.goto(`${own}/?style=${style}&origin=${encodeURIComponent(origin)}`);
      const frame = page.frameLocator('#f');
      await frame.locator('#log').waitFor({ state: 'attached' });
      return page.frames().find((f) => f.url().includes('/overlay/chat'));
    };
    const send = (list, target) =>
      page.evaluate(([l, t]) => document.getElementById('f').contentWindow.postMessage({ type: 'chat-preview', items: l }, t), [
        list,
        target,
      ]);

    // A parent whose origin is not the page's previewOrigin gets no
    // "ready" and its items are ignored.
    let frame = await frameOf('bubbles', `http://localhost:${parentPort}`);
    await send(items, prog.base);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.ready), 0);
    assert.equal(await frame.locator('#log > div').count(), 0);

    // The right parent: "ready", then the items drawn; voice stays silent.
    frame = await frameOf('bubbles', own);
    await page.waitForFunction(() => window.ready === 1);
    await frame.evaluate(() => {
      window.__taken = [];
      const take = QelmVoice.take;
      QelmVoice.take = (i) => {
        window.__taken.push(i.id);
        take(i);
      };
    });
    await send(items, prog.base);
    await until('eight lines', async () => (await frame.locator('#log > div').count()) === 8, { detail: () => frame.locator('#log').innerText() });
    const bubbles = await frame.locator('#log > div').allInnerTexts();
    assert.deepEqual(
      bubbles.map((t) => t.replace(/\s+/g, ' ').trim()),
      [
        'Стример из превью',
        'Модер меч',
        'Зритель Kappa <b>x</b>',
        'Вася Подписка уже 22 месяца: ура',
        'Рейдер Рейд: 11 зрителей',
        'Один 1 бит',
        'Много 111 битов',
        'Новичок Привет, {nobody}! {user|a|b}',
      ],
      'the poll shows nothing in bubbles',
    );
    assert.match(await frame.locator('.bubble').first().locator('img.role').getAttribute('src'), /\/overlay\/chat\/styles\/bubbles\/img\/crown\.svg$/);
    assert.equal(await frame.locator('.bubble').first().locator('img.role').evaluate((e) => e.complete && e.naturalWidth > 0), true);
    assert.match(await frame.locator('.bubble').nth(1).locator('img.role').getAttribute('src'), /sword\.svg$/);
    assert.equal(await frame.locator('.bubble').nth(1).locator('.name').evaluate((e) => getComputedStyle(e).color), 'rgb(145, 175, 255)');
    assert.equal(await frame.locator('.bubble').nth(2).locator('img').count(), 0, 'no http emote or badge is drawn');
    assert.equal(await frame.locator('#log b').count(), 0);
    const said = await callProgram(prog.url, 'TestChatTTS', ['Зритель', 'в превью тихо', true]);
    assert.equal(said.ok, true, said.error);
    await page.waitForTimeout(500);
    assert.deepEqual(await frame.evaluate(() => window.__taken), [], 'the preview plays no voice');
    await screenshot(page, 'chat-overlay-preview-bubbles.png');

    // The same items in classic: the poll's kind and text, the stats line.
    frame = await frameOf('classic', own);
    await page.waitForFunction(() => window.ready === 1);
    const badged = {
      event: 'chat:message',
      data: {
        id: 'p4',
        user: 'Значок',
        message: 'с бейджем',
        color: '#1E90FF',
        badgeList: [{ type: 'vip', version: '1', url: 'https://static-cdn.jtvnw.net/badges/v1/vip/1', title: 'VIP' }],
      },
    };
    await send([...items, badged], prog.base);
    await until('ten lines', async () => (await frame.locator('#log > div').count()) === 10, { detail: () => frame.locator('#log').innerText() });
    const lines = (await frame.locator('#log > div').allInnerTexts()).map((t) => t.trim());
    assert.equal(lines[0], 'Стример: из превью');
    assert.equal(lines[3], 'Вася — Подписка уже 22 месяца: ура');
    assert.equal(lines[4], 'Рейдер — Рейд: 11 зрителей');
    assert.equal(lines[5], 'Один — 1 бит');
    assert.equal(lines[6], 'Много — 111 битов');
    assert.equal(lines[8], 'poll: Опрос: лучший цвет?');
    assert.equal(lines[9], 'Значок: с бейджем');
    const badge = frame.locator('.msg').last().locator('img.badge');
    assert.equal(await badge.evaluate((e) => e.complete && e.naturalWidth > 0), true);
    assert.equal(await frame.locator('#stats').innerText(), '42 зрителей');
    await screenshot(page, 'chat-overlay-preview-classic.png');
    await send([{ event: 'chat:stats', data: { live: false, viewers: 42 } }], prog.base);
    await until('the stats hidden while offline', async () => (await frame.locator('#stats').innerText()) === '');
  } finally {
    await page.close();
    parent.close();
    await prog.stop();
    irc.stop();
  }
});
