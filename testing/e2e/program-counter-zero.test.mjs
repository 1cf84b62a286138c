// A countdown's page in Chromium against the real program, on real time:
// the streamer starts a two-second countdown, the page counts it down, and
// at zero the program's own timer watcher turns it into the zero text and
// the chime, once; the fired countdown then starts again from its start
// time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, offline, programWalks, screenshot, startProgram } from './harness.mjs';
import { waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

/** Records the tones a page's audio context plays. */
function stubAudio() {
  window.__tones = [];
  window.AudioContext = class {
    constructor() {
      this.currentTime = 0;
      this.destination = {};
    }
    createGain() {
      const noop = () => {};
      return { gain: { setValueAtTime: noop, linearRampToValueAtTime: noop, exponentialRampToValueAtTime: noop }, connect() {} };
    }
    createOscillator() {
      const tone = { frequency: { value: 0 }, connect() {}, start() {}, stop() {} };
      window.__tones.push(tone);
      return tone;
    }
  };
}

test('a countdown at zero on its page: the zero text and the chime from the program', { skip, timeout: 120000 }, async () => {
  const port = await freePort();
  // The plugin holds the chat bus, so it needs a channel; no chat is read.
  const prog = await startProgram(PROGRAM, offline(await freePort()), {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port, twitchChannel: '#chan' }) + '\n');
    },
  });
  const page = await walks.browser.context.newPage();
  try {
    const cfg = (await callProgram(prog.url, 'GetCountersConfig')).result;
    const timer = {
      ...cfg.counters[0],
      id: 'round',
      name: 'Раунд',
      command: 'раунд',
      kind: 'timer',
      timer: {
        mode: 'countdown',
        startSec: 2,
        format: 'ms',
        onZero: { sound: true, soundFile: '', chat: '', scene: '', text: 'Время вышло!' },
        followStream: false,
      },
    };
    const saved = await callProgram(prog.url, 'SaveCountersConfig', [{ ...cfg, counters: [...cfg.counters, timer] }]);
    assert.equal(saved.ok, true, JSON.stringify(saved));
    // The watcher runs while the plugin does.
    const run = await callProgram(prog.url, 'StartService', ['counters']);
    assert.equal(run.ok, true, JSON.stringify(run));

    await page.setViewportSize({ width: 480, height: 140 });
    await page.addInitScript(stubAudio);
    await page.goto(`http://127.0.0.1:${port}/overlay/counter/round`);
    await page.locator('#stage:not([hidden]) .number', { hasText: '00:02' }).waitFor();

    const started = await callProgram(prog.url, 'ControlCounterTimer', ['round', 'start']);
    assert.equal(started.ok, true, JSON.stringify(started));
    await page.locator('.number', { hasText: '00:01' }).waitFor({ timeout: 5000 });
    // Zero is reached after 2 s and seen by the next tick, within 500 ms.
    await page.locator('#stage.is-zero .zero', { hasText: 'Время вышло!' }).waitFor({ timeout: 5000 });
    await waitFor(() => page.evaluate(() => window.__tones.length === 4), 5000, 'the chime');
    await screenshot(page, 'counter-zero.png');

    const view = (await callProgram(prog.url, 'GetCounterTimer', ['round'])).result;
    assert.equal(view.ms, 0);
    assert.equal(view.running, false);
    assert.equal(view.zero, 'Время вышло!');
    const log = (await callProgram(prog.url, 'GetCounterLog', ['round', 10])).result;
    assert.deepEqual(log.map((e) => e.reason), ['таймер дошёл до нуля']);

    // Later ticks chime no more; a start begins again from 2 s.
    await page.waitForTimeout(1500);
    assert.equal(await page.evaluate(() => window.__tones.length), 4);
    assert.equal((await callProgram(prog.url, 'ControlCounterTimer', ['round', 'start'])).result.ms, 2000);
    await page.locator('#stage:not(.is-zero) .number', { hasText: /00:0[12]/ }).waitFor({ timeout: 5000 });
  } finally {
    await page.close().catch(() => {});
    await prog.stop();
  }
});
