// The counters' overlay pages in Chromium against the real program: the
// five designs and a "custom" one over a background imported through the
// program's file dialog, a change of three bumping the number with "+3"
// (and nothing moving with reduced motion), a running countdown stepping
// every 250 ms down to 00:00:00, and the chime at zero.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { rgbPNG } from './png.mjs';
import { artifactPath, callProgram, dataRoot, freePort, launchChromium, programWalks, screenshot, startProgram, until } from './harness.mjs';
import { callFromPage, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

/** A sunset-coloured gradient as a PNG of w × h. */
const sunsetPNG = (w, h) =>
  rgbPNG(w, h, (x, y) => [255, Math.round(120 + (100 * y) / h), Math.round(60 + 140 * (1 - y / h) * (x / w))]);

function counter(id, name, design, extra = {}) {
  return {
    id,
    name,
    kind: 'number',
    command: '',
    step: 1,
    look: { design, label: '', showLabel: true, icon: '💀', textColor: '#FFFFFF', accentColor: '#FF5C7A', fontSize: 72, animate: true, width: 600, height: 300, numberX: 50, numberY: 50, strokeColor: '#000000', strokeWidth: 4, ...extra },
  };
}

/** Records the tones a page's audio context plays. */
function stubAudio() {
  window.__tones = [];
  window.AudioContext = class {
    constructor() {
      this.currentTime = 0;
      this.destination = {};
    }
    createGain() {
      const ramps = [];
      return { gain: { ramps, setValueAtTime: (v, t) => ramps.push(['set', v, t]), linearRampToValueAtTime: (v, t) => ramps.push(['lin', v, t]), exponentialRampToValueAtTime: (v, t) => ramps.push(['exp', v, t]) }, connect() {} };
    }
    createOscillator() {
      const tone = { frequency: { value: 0 }, connect() {}, start: (t) => (tone.startAt = t), stop: (t) => (tone.stopAt = t) };
      window.__tones.push(tone);
      return tone;
    }
  };
}

test('counter pages in Chromium', { skip, timeout: 170000 }, async () => {
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port }) + '\n');
    },
  });
  const base = `http://127.0.0.1:${port}/overlay/counter/`;
  const pages = [];
  try {
    // The window page answers the program's file dialog (a prompt in the
    // browser back end) with the picture's path.
    const win = await walks.browser.context.newPage();
    pages.push(win);
    await win.goto(prog.url);
    const picture = join(prog.home, 'Sunset.PNG');
    writeFileSync(picture, sunsetPNG(640, 240));
    win.on('dialog', (d) => void d.accept(d.type() === 'prompt' ? picture : undefined));
    const imported = await callFromPage(win, 'ImportCounterAsset', ['scene', 'background']);
    assert.equal(imported.ok, true, JSON.stringify(imported));
    assert.match(imported.result.file, /^background-\d+--sunset\.png$/);
    assert.equal(imported.result.width, 640);
    assert.equal(imported.result.height, 240);
    // Not served until the settings name it.
    assert.equal((await fetch(`${base}scene/asset/${imported.result.file}`)).status, 404);

    const counters = [
      counter('deaths', 'Смерти', 'plate'),
      counter('wins', 'Победы', 'big', { icon: '🏆', accentColor: '#FFC940' }),
      counter('hype', 'Хайп', 'neon', { icon: '⚡', accentColor: '#31E1FF' }),
      counter('score', 'Счёт', 'board', { icon: '🎯', accentColor: '#7CFF6B' }),
      counter('scene', 'Закаты', 'custom', { background: imported.result.file, width: 640, height: 240, numberY: 55, accentColor: '#FFE66B' }),
      counter('plain', 'Без фона', 'custom', { width: 640, height: 240 }),
    ];
    const cfg = (await callProgram(prog.url, 'GetCountersConfig')).result;
    const saved = await callProgram(prog.url, 'SaveCountersConfig', [{ ...cfg, counters }]);
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.equal((await fetch(`${base}scene/asset/${imported.result.file}`)).status, 200);
    for (const [id, v] of [['deaths', 7], ['wins', 12], ['hype', 99], ['score', 1450], ['scene', 3]]) {
      assert.equal((await callProgram(prog.url, 'SetCounter', [id, v])).ok, true);
    }

    const sizes = { plate: [480, 140], big: [360, 240], neon: [480, 180], board: [420, 170], custom: [640, 240] };
    for (const c of counters) {
      const page = await walks.browser.context.newPage();
      pages.push(page);
      const [w, h] = sizes[c.look.design];
      await page.setViewportSize({ width: w, height: h });
      // With and without the final "/".
      await page.goto(base + c.id + (c.id === 'wins' ? '/' : ''));
      await page.locator('#stage:not([hidden]) .number').waitFor();
      assert.ok(await page.locator(`#stage.d-${c.look.design}`).count(), c.id);
      if (c.id === 'scene') {
        await waitFor(() => page.locator('#stage img.bg').evaluate((i) => i.complete && i.naturalWidth === 640), 5000, 'the background');
      } else {
        assert.equal(await page.locator('#stage img.bg').count(), 0, c.id);
      }
      if (c.id === 'score') assert.equal(await page.locator('.number .tile').count(), 4);
      await screenshot(page, `counter-${c.id}-${c.look.design}.png`);
    }
    // Every page fits its canvas: nothing spills past the stage.
    for (const page of pages.slice(1)) {
      const fits = await page.evaluate(() => {
        const s = document.getElementById('stage').getBoundingClientRect();
        const c = document.querySelector('.content').getBoundingClientRect();
        return c.left >= s.left - 1 && c.right <= s.right + 1 && c.top >= s.top - 1 && c.bottom <= s.bottom + 1;
      });
      assert.ok(fits, page.url());
    }

    // A change of three bumps the number and floats "+3".
    const deaths = pages[1];
    assert.equal((await callProgram(prog.url, 'AddCounter', ['deaths', 3])).result, 10);
    await deaths.locator('.number', { hasText: '10' }).waitFor();
    await deaths.locator('.tag', { hasText: '+3' }).waitFor();
    assert.ok(await deaths.locator('.number.bump').count());
    // The shot with the tag held where it has faded in.
    await deaths.evaluate(() => {
      const tag = document.querySelector('.tag');
      tag.style.animationDelay = '-400ms';
      tag.style.animationPlayState = 'paused';
    });
    await deaths.screenshot({ path: artifactPath('counter-deaths-bump.png') });
    await deaths.locator('.tag').waitFor({ state: 'detached', timeout: 3000 });

    // With reduced motion nothing moves.
    await deaths.emulateMedia({ reducedMotion: 'reduce' });
    await deaths.reload();
    await deaths.locator('#stage:not([hidden]) .number', { hasText: '10' }).waitFor();
    await callProgram(prog.url, 'AddCounter', ['deaths', 3]);
    await deaths.locator('.number', { hasText: '13' }).waitFor();
    assert.equal(await deaths.locator('.tag').count(), 0);
    assert.equal(await deaths.locator('.number.bump').count(), 0);

    // A running countdown and the zero sound, on the page's own clock; the
    // view arrives as the timers send it.
    const timerPage = await walks.browser.context.newPage();
    pages.push(timerPage);
    await timerPage.setViewportSize({ width: 480, height: 140 });
    await timerPage.addInitScript(stubAudio);
    const at = Date.parse('2026-03-01T12:00:00Z');
    // Paused before the page loads: a running clock lets the load's own
    // seconds pass first, and the first view would show those too.
    await timerPage.clock.install({ time: at - 20000 });
    await timerPage.clock.pauseAt(at - 10000);
    let sock;
    await timerPage.routeWebSocket(/\/ws/, (ws) => {
      sock = ws;
      ws.connectToServer();
    });
    await timerPage.route(`${base}deaths/config`, async (route) => {
      const real = await (await route.fetch()).json();
      real.kind = 'timer';
      real.timer = { mode: 'countdown', running: true, ms: 1500, at, format: 'hms' };
      await route.fulfill({ json: real });
    });
    await timerPage.goto(base + 'deaths');
    await timerPage.locator('#stage:not([hidden]) .number').waitFor();
    // Ten seconds before the view's time the countdown still shows them.
    assert.equal(await timerPage.locator('.number').textContent(), '00:00:11');
    await timerPage.clock.pauseAt(at);
    const seen = [];
    for (let i = 0; i < 8; i++) {
      await timerPage.clock.runFor(250);
      seen.push(await timerPage.locator('.number').textContent());
    }
    // Each step of 250 ms ticks once: above 1 s it shows 00:00:01, then
    // 00:00:00, and never less.
    assert.deepEqual(seen, ['00:00:01', '00:00:01', '00:00:00', '00:00:00', '00:00:00', '00:00:00', '00:00:00', '00:00:00']);
    await screenshot(timerPage, 'counter-timer-zero.png');

    assert.ok(sock, 'the page opened its socket');
    sock.send(JSON.stringify({ event: 'counter:zero', data: { id: 'deaths', sound: false, soundUrl: '' } }));
    sock.send(JSON.stringify({ event: 'counter:zero', data: { id: 'other', sound: true, soundUrl: '' } }));
    sock.send(JSON.stringify({ event: 'counter:zero', data: { id: 'deaths', sound: true, soundUrl: '' } }));
    await waitFor(() => timerPage.evaluate(() => window.__tones.length === 4), 5000, 'four tones');
    const tones = await timerPage.evaluate(() => window.__tones.map((t) => [t.frequency.value, t.startAt, t.stopAt]));
    assert.deepEqual(
      tones.map(([f, s, e]) => [f, Math.round(s * 100) / 100, Math.round(e * 100) / 100]),
      [[1318.5, 0, 0.55], [1046.5, 0.18, 0.73], [784, 0.36, 0.91], [1046.5, 0.54, 1.09]],
    );
  } finally {
    for (const p of pages) await p.close().catch(() => {});
    await prog.stop();
  }
});

/**
 * Counts the configuration requests the page makes and the answers it has
 * finished with (a task after an answer's body was read, when the page's own
 * handling of it is done), and keeps every socket message the page received.
 */
function watchPage() {
  window.__asked = 0;
  window.__answered = 0;
  window.__seen = [];
  window.__sockets = [];
  const fetch = window.fetch;
  window.fetch = function (url, ...rest) {
    if (String(url).endsWith('/config')) window.__asked++;
    return fetch.call(this, url, ...rest);
  };
  const json = Response.prototype.json;
  Response.prototype.json = function () {
    const url = this.url;
    return json.call(this).then((v) => {
      if (url.endsWith('/config')) {
        // A message is a task no timer clamp or stopped clock holds back.
        const ch = new MessageChannel();
        ch.port1.onmessage = () => window.__answered++;
        ch.port2.postMessage(0);
      }
      return v;
    });
  };
  const WS = window.WebSocket;
  window.WebSocket = class extends WS {
    constructor(...args) {
      super(...args);
      window.__sockets.push(this);
      // Added before the page's own handler, so it runs first in each message.
      this.addEventListener('message', (e) => window.__seen.push(String(e.data)));
    }
  };
}

test('a counter page keeps a change that came while its settings were on their way', { skip, timeout: 90000 }, async () => {
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port }) + '\n');
    },
  });
  const base = `http://127.0.0.1:${port}/overlay/counter/`;
  // A browser of its own: the shared context may carry a clock another walk
  // installed and stopped.
  const browser = await launchChromium();
  try {
    const cfg = (await callProgram(prog.url, 'GetCountersConfig')).result;
    const saved = await callProgram(prog.url, 'SaveCountersConfig', [{ ...cfg, counters: [counter('deaths', 'Смерти', 'plate')] }]);
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.equal((await callProgram(prog.url, 'SetCounter', ['deaths', 10])).ok, true);
    // The page asks for its settings as it starts and again each time its
    // socket opens; only the newest answer counts. The answers held are read
    // from the program before the change and handed over only after the page
    // has received the change.
    const cases = [
      { what: 'before the first answer', hold: [1, 2] },
      { what: 'while the load after the socket opened again is on its way', drop: true, hold: [3] },
    ];
    let value = 10;
    for (const c of cases) {
      const page = await (await browser.newContext()).newPage();
      const handled = (what) =>
        until(`${c.what}: ${what}`, () => page.evaluate(() => window.__asked === window.__answered), {
          timeoutMs: 10000,
          everyMs: 25,
          detail: () => page.evaluate(() => JSON.stringify([window.__asked, window.__answered, document.getElementById('stage').outerHTML])),
        });
      try {
        await page.addInitScript(watchPage);
        const held = [];
        let asked = 0;
        await page.route(`${base}deaths/config`, async (route) => {
          const n = ++asked;
          const answer = await route.fetch();
          if (c.hold.includes(n)) await new Promise((release) => held.push(release));
          await route.fulfill({ response: answer });
        });
        await page.goto(base + 'deaths');
        if (c.drop) {
          // Shown and settled; then the socket closes and the page opens it again.
          await page.locator('#stage:not([hidden]) .number', { hasText: String(value) }).waitFor();
          await handled('the first answers handled');
          await page.evaluate(() => window.__sockets.forEach((s) => s.close()));
        }
        await waitFor(() => held.length === c.hold.length, 10000, `${c.what}: the answers held`);
        value += 3;
        assert.equal((await callProgram(prog.url, 'AddCounter', ['deaths', 3])).result, value);
        await waitFor(
          () => page.evaluate((v) => window.__seen.some((m) => m.includes('"counter:update"') && m.includes(`"value":${v}`)), value),
          10000,
          `${c.what}: the change received`,
        );
        for (const release of held) release();
        // Every answer asked for is in and handled; none is asked for later,
        // as nothing else reaches the page.
        await handled('the answers handled');
        assert.equal(await page.locator('#stage:not([hidden]) .number').textContent(), String(value), c.what);
      } finally {
        await page.context().close().catch(() => {});
      }
    }
  } finally {
    await browser.close().catch(() => {});
    await prog.stop();
  }
});
