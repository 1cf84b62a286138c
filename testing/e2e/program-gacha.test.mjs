// The gacha overlay page in Chromium against the real program: pulls from
// the streamer's panel (SpinGacha) and channel-point redemptions that reach
// the program over the gateway peer's link. The page runs "inside OBS"
// (window.obsstudio), its visibility is switched by the test, and
// Playwright drives its clock, so timings are measured in the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, here, launchBrowser, programWalks, screenshot, startPeer, startProgram, until } from './harness.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;
const SHOTS = 'gacha-';

// The gateway peer: prints "listening <port>" and every request; push()
// sends one event down every open link.
async function startGateway() {
  const peer = await startPeer('gateway.js', [], { controlPath: '_ctl' });
  return { ...peer, push: (event, data) => peer.control('push', { event, data }) };
}

// The program seeds gacha.json and its card pictures on its first run; the
// test then changes the settings through the panel's save.
async function startGacha(edit, packages = {}) {
  const gw = await startGateway();
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      for (const [id, files] of Object.entries(packages)) {
        const dir = join(dataRoot(home), 'overlays', 'gacha', id);
        mkdirSync(dir, { recursive: true });
        for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
      }
      writeFileSync(
        join(cfg, 'app.json'),
        JSON.stringify({
          httpPort: port,
          twitchChannel: 'chan',
          gatewayUrl: `http://127.0.0.1:${gw.port}`,
          gatewayToken: 'gw-token',
          enabledPlugins: ['gacha'],
        }) + '\n',
      );
    },
  });
  const base = `http://127.0.0.1:${port}`;
  const cfg = await callProgram(prog.url, 'GetGachaConfig');
  assert.equal(cfg.ok, true, cfg.error);
  edit(cfg.result);
  const saved = await callProgram(prog.url, 'SaveGachaConfig', [cfg.result]);
  assert.equal(saved.ok, true, saved.error);
  // The viewer speaks in chat, so the panel may pull for them.
  // (again until the chatter list has them: the gateway link may still be opening).
  const inChat = async () => {
    const st = await callProgram(prog.url, 'GetChatState');
    return st.ok && (st.result.chatters || []).some((c) => c.id === '42');
  };
  for (let i = 0; i < 60 && !(await inChat()); i++) {
    await gw.push('chat:message', { id: `m${i}`, user: 'Ann <b>', userId: '42', login: 'ann', message: 'привет' });
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.ok(await inChat(), 'the viewer is in the chatter list');
  return { prog, gw, base, spin: (...args) => callProgram(prog.url, 'SpinGacha', args) };
}

// A page of the overlay; inOBS defines window.obsstudio. The page records
// when each play started and ended (performance.now()) and every socket
// message it sent.
async function openOverlay(base, { inOBS = true, query = '', styles = ['cards', 'figurines', 'items'] } = {}) {
  const page = await walks.browser.context.newPage();
  page.on('pageerror', (err) => console.error('overlay page error:', err.message));
  await page.addInitScript((obs) => {
    if (obs) window.obsstudio = {};
    window.__hidden = false;
    Object.defineProperty(Document.prototype, 'visibilityState', { get: () => (window.__hidden ? 'hidden' : 'visible') });
    Object.defineProperty(Document.prototype, 'hidden', { get: () => window.__hidden });
    window.__plays = [];
    window.__styles = [];
    const Real = window.WebSocket;
    window.WebSocket = class extends Real {
      constructor(...a) {
        super(...a);
        window.__ws = this;
      }
    };
    window.__sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (text) {
      try {
        window.__sent.push(JSON.parse(text));
      } catch (e) {}
      return send.call(this, text);
    };
    let real;
    Object.defineProperty(window, 'GachaOverlay', {
      configurable: true,
      get: () => real,
      set: (g) => {
        const register = g.registerStyle;
        g.registerStyle = (style) => {
          window.__styles.push(style.id);
          const play = style.play;
          style.play = (root, ctx) => {
            const rec = { id: ctx.data.animationId || '', item: ctx.data.item.id, style: style.id, start: performance.now() };
            window.__plays.push(rec);
            return Promise.resolve(play.call(style, root, ctx)).then((v) => {
              rec.end = performance.now();
              return v;
            });
          };
          return register(style);
        };
        real = g;
      },
    });
  }, inOBS);
  await page.clock.install();
  // A backdrop for the screenshots; OBS shows the page over the scene.
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      document.documentElement.style.background = '#2b3040';
    });
  });
  await page.goto(`${base}/overlay/gacha${query}`);
  await until('the styles registered', () => page.evaluate((n) => window.__styles.length === n, styles.length), { tries: 100, throws: false });
  assert.deepEqual((await page.evaluate(() => window.__styles)).sort(), styles);
  await until('the page socket', () => page.evaluate(() => !!window.__ws && window.__ws.readyState === 1), { tries: 100, throws: false });
  // From here the page's time moves only when the test moves it.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.clock.runFor(500);
  return page;
}

const realWait = (ms) => new Promise((r) => setTimeout(r, ms));

const setHidden = (page, hidden) =>
  page.evaluate((h) => {
    window.__hidden = h;
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

// Asks again after moving the page's clock on by 100 ms, at most `tries`
// times; the last answer is given, for the test's own assertion.
const onClock = (page, tries = 200) => ({ step: () => page.clock.runFor(100), tries, throws: false });

test('gacha page: pulls play one after another, stored ones are reported until acknowledged', { skip }, async () => {
  const started = await startGacha((s) => {
    s.collections[0].rewards = [{ rewardId: 'rw3', spins: 3 }];
    s.collections[0].reveal = 'reel';
    s.collections.push({
      id: 'loot',
      name: 'Трофеи',
      style: 'items',
      reveal: 'confetti',
      rarityWeights: { legendary: 1 },
      items: [{ id: 'loot_1', name: 'Кубок', rarity: 'legendary' }],
    });
    s.collections.push({
      id: 'shelf',
      name: 'Полка',
      style: 'figurines',
      reveal: 'spotlight',
      rarityWeights: { common: 1 },
      items: [
        { id: 'fig_1', name: 'Рыцарь', rarity: 'common' },
        { id: 'fig_2', name: 'Дракон', rarity: 'common' },
      ],
    });
    s.overlay.title.size = 100;
    s.overlay.title.color = 'white';
    s.overlay.title.colorMode = 'custom';
  });
  const { prog, gw, base, spin } = started;
  try {
    const page = await openOverlay(base);
    // The first flip: a new card, no stamp.
    let r = await spin('stream_pack', '42', 1);
    for (let i = 0; i < 50 && !r.ok; i++) {
      await new Promise((res) => setTimeout(res, 100));
      r = await spin('stream_pack', '42', 1);
    }
    assert.equal(r.ok, true, r.error);
    assert.ok(await until('the first play', () => page.evaluate(() => window.__plays.length === 1), onClock(page)));
    assert.ok(await until('the landed card', () => page.evaluate(() => !!document.querySelector('.gc-landed')), onClock(page)));
    await realWait(2200);
    const reel = page.locator('.gc-cell');
    assert.equal(await reel.count(), 36, 'a catalog of 12 cards: three copies make 36 cells');
    assert.equal(await page.locator('.gc-cell.gc-win').count(), 1);
    const winner = await page.evaluate(() => [...document.querySelectorAll('.gc-cell')].findIndex((c) => c.classList.contains('gc-win')));
    assert.equal(winner, 18);
    // The viewer name's markup is shown as text.
    assert.match(await page.locator('.gc-reel-caption .gc-rs').textContent(), /^Ann <b>/);
    // A title size of 100 is drawn at 48 px; a colour name becomes white.
    const vars = await page.evaluate(() => {
      const st = getComputedStyle(document.getElementById('stage'));
      return [st.getPropertyValue('--gacha-title-size').trim(), st.getPropertyValue('--gacha-title-color').trim()];
    });
    assert.deepEqual(vars, ['48px', '#ffffff']);
    await screenshot(page, `${SHOTS}cards-reel.png`);
    await page.clock.runFor(3000);
    assert.ok(await until("the first play's end", () => page.evaluate(() => window.__plays[0].end > 0), onClock(page)));

    // Two results within one presentation: the second starts 280 ms after
    // the first resolved.
    assert.equal((await spin('loot', '42', 2)).ok, true);
    assert.ok(await until('the second play', () => page.evaluate(() => window.__plays.length >= 2), onClock(page)));
    await page.clock.runFor(700);
    await realWait(500);
    assert.equal(await page.locator('.gacha-stamp').count(), 0, 'the first copy is new');
    await screenshot(page, `${SHOTS}items-new.png`);
    assert.ok(await until("the third play's start", () => page.evaluate(() => window.__plays.length >= 3 && window.__plays[2].start > 0), onClock(page)));
    const gap = await page.evaluate(() => window.__plays[2].start - window.__plays[1].end);
    assert.ok(gap >= 280 && gap < 400, `gap ${gap}`);
    await page.clock.runFor(600);
    await realWait(400);
    assert.equal(await page.locator('.gi-piece').count(), 30, 'rarity order 3 throws 12 + 18 pieces');
    assert.equal(await page.locator('.gacha-stamp').count(), 1, 'the second copy is stamped');
    await screenshot(page, `${SHOTS}items-duplicate.png`);
    await page.clock.runFor(5000);

    assert.equal((await spin('shelf', '42', 1)).ok, true);
    assert.ok(await until('the fourth play', () => page.evaluate(() => window.__plays.length === 4), onClock(page)));
    await page.clock.runFor(1500);
    await realWait(1300);
    assert.equal(await page.locator('.gf-slot').count(), 2);
    await screenshot(page, `${SHOTS}figurines.png`);
    await page.clock.runFor(7000);

    // A redemption of three pulls: stored presentations, each reported
    // with "gacha:played" until acknowledged, and only then fulfilled.
    await gw.push('chat:reward', {
      id: 'red-1', user: 'Ann', login: 'ann', userId: '42', rewardId: 'rw3', rewardTitle: 'Гача', cost: 10,
      status: 'unfulfilled', redeemedAt: new Date(Date.now() + 2000).toISOString(),
    });
    assert.ok(await until('a play of a redemption', () => page.evaluate(() => window.__plays.filter((p) => p.id).length >= 1), onClock(page)));
    // Hidden halfway through the first stored play: not reported, played again.
    await page.clock.runFor(1000);
    await setHidden(page, true);
    await page.clock.runFor(6000);
    const firstID = await page.evaluate(() => window.__plays.find((p) => p.id).id);
    assert.equal(await page.evaluate((id) => window.__sent.filter((m) => m.event === 'gacha:played' && m.data.animationId === id).length, firstID), 0);
    assert.equal(gw.output().includes('/v1/rewards/fulfill'), false);
    await setHidden(page, false);
    assert.ok(
      await until('three plays reported', () => page.evaluate(() => new Set(window.__sent.filter((m) => m.event === 'gacha:played').map((m) => m.data.animationId)).size === 3), onClock(page, 400)),
      'all three reported',
    );
    assert.ok(await page.evaluate((id) => window.__plays.filter((p) => p.id === id).length === 2, firstID), 'the hidden one played again');
    // The others came live and again in the pending answer: each played once.
    const counts = await page.evaluate(() => {
      const c = {};
      for (const p of window.__plays) if (p.id) c[p.id] = (c[p.id] || 0) + 1;
      return Object.values(c).sort();
    });
    assert.deepEqual(counts, [1, 1, 2]);
    await until('the fulfilment', () => gw.output().includes('"redemptionId":"red-1"'), { timeoutMs: 15000, throws: false });
    assert.ok(gw.output().includes('"redemptionId":"red-1"'), 'fulfilled after the third play');
    await page.close();
  } finally {
    gw.stop();
    await prog.stop();
  }
});

test('gacha page: a style filter, a missing package script, and outside OBS nothing is reported', { skip }, async () => {
  const started = await startGacha((s) => {
    s.collections.push({
      id: 'pkg', name: 'Пакет', style: 'ghost-pack', rarityWeights: { common: 1 },
      items: [{ id: 'pkg_1', name: 'Призрак', rarity: 'common' }],
    });
    s.collections.push({
      id: 'neonc', name: 'Неон', style: 'neon', overlayFields: { glow: '3' }, rarityWeights: { rare: 1 },
      items: [{ id: 'neon_1', name: 'Лампа', rarity: 'rare' }],
    });
  }, {
    // A package copied into the overlay folder by hand.
    neon: {
      'manifest.json': JSON.stringify({ name: 'Неон', width: 800, height: 600 }),
      'widget.css': '.neon{position:absolute;left:40px;top:40px;padding:24px 32px;border-radius:16px;' +
        'background:#111;color:#0ff;font:700 40px sans-serif;box-shadow:0 0 24px #0ff}',
      'widget.js': `GachaOverlay.registerStyle({ id: 'neon', play(root, ctx) {
        const d = ctx.data;
        root.innerHTML = '<div class="neon" data-size="' + d.width + 'x' + d.height + '" data-glow="' +
          ctx.escapeHtml((d.fields || {}).glow || '') + '">' + ctx.escapeHtml(d.item.name) + '</div>';
        return GachaOverlay.wait(1500);
      } });`,
    },
  });
  const { prog, gw, base, spin } = started;
  try {
    let r = await spin('stream_pack', '42', 1);
    for (let i = 0; i < 50 && !r.ok; i++) {
      await new Promise((res) => setTimeout(res, 100));
      r = await spin('stream_pack', '42', 1);
    }
    const withNeon = ['cards', 'figurines', 'items', 'neon'];
    const items = await openOverlay(base, { query: '?style=items', styles: withNeon });
    const plain = await openOverlay(base, { inOBS: false, styles: withNeon });
    assert.equal((await spin('stream_pack', '42', 1)).ok, true);
    assert.equal((await spin('pkg', '42', 1)).ok, true);
    assert.ok(await until('the first play', () => plain.evaluate(() => window.__plays.length === 1), onClock(plain)));
    await plain.clock.runFor(1200);
    await realWait(900);
    await screenshot(plain, `${SHOTS}cards-flip.png`);
    await plain.clock.runFor(3300);
    assert.ok(await until('the second play', () => plain.evaluate(() => window.__plays.length === 2), onClock(plain)));
    assert.equal(await plain.evaluate(() => window.__plays[1].style), 'items', 'a package without its script plays as items');
    await plain.clock.runFor(800);
    await realWait(500);
    await screenshot(plain, `${SHOTS}package-as-items.png`);
    assert.equal(await plain.evaluate(() => window.__sent.length), 0, 'outside OBS nothing is sent');

    // The package's own script plays its collection with its fields and canvas.
    assert.equal((await spin('neonc', '42', 1)).ok, true);
    assert.ok(await until("the package's own play", () => plain.evaluate(() => window.__plays.some((p) => p.style === 'neon')), onClock(plain)));
    await plain.clock.runFor(300);
    await realWait(300);
    const neon = plain.locator('.neon');
    assert.equal(await neon.getAttribute('data-size'), '800x600');
    assert.equal(await neon.getAttribute('data-glow'), '3');
    assert.equal(await neon.textContent(), 'Лампа');
    await screenshot(plain, `${SHOTS}package-neon.png`);
    await items.clock.runFor(6000);
    assert.equal(await items.evaluate(() => window.__plays.length), 0, 'cards and package results are filtered out');
    const asked = await items.evaluate(() => window.__sent.filter((m) => m.event === 'gacha:pending').map((m) => m.data.style));
    assert.ok(asked.length >= 1 && asked.every((s) => s === 'items'), JSON.stringify(asked));
    await items.close();
    await plain.close();
  } finally {
    gw.stop();
    await prog.stop();
  }
});

// A zip made by python's zipfile (the package tests' maker).
function makeZip(path, entries) {
  const spec = path + '.json';
  writeFileSync(spec, JSON.stringify(entries));
  const r = spawnSync('python3', [join(here, '..', '..', 'src', 'services', 'gacha', 'testdata', 'make_zip.py'), path, spec]);
  assert.equal(r.status, 0, String(r.stderr));
}

test('gacha page: a zip imported through the program plays its collection through its own script', { skip }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'qelm-gacha-zip-'));
  const zip = join(work, 'Glow Pack.zip');
  makeZip(zip, [
    { name: 'glow-pack/', dir: true },
    { name: 'glow-pack/README.md', data: 'not part of the package' },
    { name: 'glow-pack/dist/manifest.json', data: JSON.stringify({ id: 'GlowZip', name: '', width: 640, height: 360 }) },
    { name: 'glow-pack/dist/fields.json', data: JSON.stringify({ tint: { type: 'color', label: 'Цвет', value: '#ff00ff' } }) },
    { name: 'glow-pack/dist/widget.css', data: '.glow{position:absolute;left:60px;top:60px;padding:28px 36px;border-radius:18px;' +
      'background:#160b1f;font:700 44px sans-serif;box-shadow:0 0 32px currentColor}' },
    { name: 'glow-pack/dist/widget.js', data: `GachaOverlay.registerStyle({ id: 'glowzip', play(root, ctx) {
      const d = ctx.data;
      const tint = (d.fields || {}).tint || '';
      root.innerHTML = '<div class="glow" data-size="' + d.width + 'x' + d.height + '" data-tint="' + ctx.escapeHtml(tint) +
        '" style="color:' + ctx.escapeHtml(tint) + '">' + ctx.escapeHtml(d.item.name) + '</div>';
      return GachaOverlay.wait(1500);
    } });` },
    { name: 'glow-pack/dist/../../evil.exe', data: 'MZ' },
  ]);
  const started = await startGacha((s) => {
    s.collections.push({
      id: 'glowc', name: 'Свечение', style: 'glowzip', overlayFields: { tint: '#ff00ff' }, rarityWeights: { rare: 1 },
      items: [{ id: 'glow_1', name: 'Фонарь', rarity: 'rare' }],
    });
  });
  const { prog, base, gw, spin } = started;
  let uiBrowser;
  try {
    // The streamer's window answers the program's file dialog. It runs in
    // a browser of its own: the overlay pages' paused clock belongs to the
    // shared one and would hold the window's timers.
    uiBrowser = await launchBrowser();
    const ui = await uiBrowser.context.newPage();
    const asked = [];
    ui.on('dialog', (d) => {
      asked.push(d.message());
      d.accept(zip).catch(() => {});
    });
    await ui.goto(prog.url);
    await ui.waitForLoadState('networkidle');
    const imported = await callProgram(prog.url, 'ImportGachaOverlay');
    assert.equal(imported.ok, true, imported.error);
    assert.equal(imported.result.id, 'glowzip');
    assert.equal(imported.result.label, 'glowzip');
    assert.match(asked[0] || '', /Выберите пакет оверлея/);
    const styles = await (await fetch(`${base}/overlay/gacha/styles.json`)).json();
    assert.deepEqual(styles.map((st) => st.id), ['cards', 'items', 'figurines', 'glowzip']);
    assert.equal((await fetch(`${base}/overlay/gacha/custom/glowzip/evil.exe`)).status, 404);
    assert.equal((await fetch(`${base}/overlay/gacha/custom/glowzip/README.md`)).status, 404);

    const page = await openOverlay(base, { inOBS: false, styles: ['cards', 'figurines', 'glowzip', 'items'] });
    assert.equal((await spin('glowc', '42', 1)).ok, true);
    assert.ok(await until("the imported package's play", () => page.evaluate(() => window.__plays.some((p) => p.style === 'glowzip')), onClock(page)));
    await page.clock.runFor(300);
    await realWait(300);
    const glow = page.locator('.glow');
    assert.equal(await glow.getAttribute('data-size'), '640x360');
    assert.equal(await glow.getAttribute('data-tint'), '#ff00ff');
    assert.equal(await glow.textContent(), 'Фонарь');
    await screenshot(page, `${SHOTS}package-zip.png`);
    await page.close();
  } finally {
    await uiBrowser?.close();
    gw.stop();
    await prog.stop();
    if (existsSync(work)) rmSync(work, { recursive: true, force: true });
  }
});
