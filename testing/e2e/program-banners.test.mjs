// The error banner of the window against the real program, for each failure
// the program reports with a kind: an enabled plugin that cannot start, a
// start-up step that fails (a damaged app.json), and the overlay port held by
// another program. The banner's words come from the kind the program sends;
// the cause after "Причина:" is the program's own text. Each banner is saved
// as testing/artifacts/banner-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, offline, programWalks, screenshot, startProgram } from './harness.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

/** app.json as the streamer's program left it (text: written as it stands). */
function writeAppJSON(home, text) {
  mkdirSync(join(dataRoot(home), 'config'), { recursive: true });
  writeFileSync(join(dataRoot(home), 'config', 'app.json'), text);
}

/** Opens the window's page past the welcome tour and gives the banner's text. */
async function bannerOf(url) {
  const page = await walks.browser.newPage();
  await page.addInitScript((u) => {
    if (location.href.startsWith(u)) localStorage.setItem('qelm.tour.v2', '{"done":[]}');
  }, url);
  await page.goto(url);
  const banner = page.locator('.app-error');
  await banner.waitFor({ timeout: 15000 });
  return { page, text: (await banner.locator('span').textContent()).trim() };
}

test('each reported failure shows the banner of its kind', { skip }, async (t) => {
  const env = offline(await freePort());

  await t.test('an enabled plugin that cannot start', async () => {
    // The chat plugin is on, but no channel is set.
    const port = await freePort();
    const prog = await startProgram(PROGRAM, env, {
      prepare: (home) => writeAppJSON(home, JSON.stringify({ httpPort: port, enabledPlugins: ['chat'] }) + '\n'),
    });
    try {
      const { page, text } = await bannerOf(prog.url);
      assert.equal(text, 'Плагин «Чат» не запустился. Причина: twitch channel is not configured');
      await screenshot(page, 'banner-plugin.png');
      await page.close();
    } finally {
      await prog.stop();
    }
  });

  await t.test('a start-up step that fails', async () => {
    // A settings file cut off in the middle: start-up stops at reading it.
    const prog = await startProgram(PROGRAM, env, {
      prepare: (home) => writeAppJSON(home, '{"httpPort": 8'),
      waitReady: false,
    });
    try {
      const { page, text } = await bannerOf(prog.url);
      // A damaged settings file is the streamer's to mend: the banner names it.
      assert.match(text, /^QELM не смог запуститься: файл настроек \S+app\.json повреждён, QELM оставил его как был\. .*Причина: \S/);
      // Every operation says the program is not ready, by kind.
      const r = await callProgram(prog.url, 'GetServices');
      assert.equal(r.ok, false);
      assert.equal(r.kind, 'not_ready');
      await screenshot(page, 'banner-startup.png');
      await page.close();
    } finally {
      await prog.stop();
    }
  });

  await t.test('the overlay port held by another program', async () => {
    const holder = createServer();
    await new Promise((r) => holder.listen(0, '127.0.0.1', r));
    const taken = holder.address().port;
    const prog = await startProgram(PROGRAM, env, {
      prepare: (home) => writeAppJSON(home, JSON.stringify({ httpPort: taken }) + '\n'),
    });
    try {
      const { page, text } = await bannerOf(prog.url);
      assert.match(text, new RegExp(`^Сервер оверлеев не запустился на 127\\.0\\.0\\.1:${taken}: порт занят другой программой\\. `));
      assert.match(text, new RegExp(`Причина: listen tcp 127\\.0\\.0\\.1:${taken}: bind: `));
      await screenshot(page, 'banner-port-taken.png');
      await page.close();
    } finally {
      await prog.stop();
      await new Promise((r) => holder.close(r));
    }
  });
});
