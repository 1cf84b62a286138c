// The donation goal against the real program: the goal event stream over
// plain HTTP, and the three built-in design pages in Chromium following it
// (fill and runner geometry read from the page), dimming on the idle
// state, and taking a preview percentage only from their parent window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { artifactPath, callProgram, launchChromium, programWalks, startPeer, startProgram, streamHead, until } from './harness.mjs';

const walks = programWalks({ launch: launchChromium });
const { PROGRAM, skip } = walks;

test('goal pages follow the goal stream and the preview', { skip, timeout: 150000 }, async () => {
  const frames = await startPeer('preview_frame.js');
  // The web-font service is a local address nobody answers: the pages fall
  // back to the system fonts.
  const prog = await startProgram(PROGRAM, { QELM_ENDPOINT_WEBFONTS: 'http://127.0.0.1:9' });
  const call = async (name, ...args) => {
    const r = await callProgram(prog.url, name, args);
    assert.ok(r.ok, `${name}: ${r.error}`);
    return r.result;
  };
  const port = Number(new URL((await call('GetOverlayURLs')).pages.find((p) => p.id === 'donate-goal').url).port);
  const base = `http://127.0.0.1:${port}`;
  try {
    await call('StartService', 'donations');
    assert.equal((await callProgram(prog.url, 'SetGoalCollected', [-1])).error, 'сумма не может быть отрицательной');
    await call('SetGoalCollected', 12.345);
    const head = await streamHead(port, '/overlay/goal/d/bar-h/events', '"current"');
    assert.equal(head.type, 'text/event-stream');
    assert.ok(head.body.startsWith(': connected\n\ndata: {"type":"progressUpdate","title":"Сбор на стрим","current":12.35,"target":10000,'), head.body);
    assert.equal((await call('GetGoalState')).current, 12.35);
    assert.equal((await streamHead(port, '/overlay/goal/d/nope/events', '')).status, 404);
    const look = await call('GetGoalLook', 'bar-h');
    assert.equal(look.fields.length, 24);

    const context = await walks.browser.newContext({ viewport: { width: 800, height: 600 } });
    const pages = {};
    for (const id of ['bar-h', 'bar-v', 'bar-c']) {
      const page = await context.newPage();
      page.on('pageerror', (e) => console.error(`${id} page error:`, e.message));
      await page.goto(`${base}/overlay/goal/d/${id}`);
      pages[id] = page;
    }
    await call('SetGoalCollected', 2500);
    // bar-h: a 280 px track, 278 inside; the 22 px runner sits in the fill.
    const h = pages['bar-h'];
    await h.waitForFunction(() => document.querySelector('.fill')?.dataset.length === String(22 + (256 * 25) / 100));
    assert.equal(await h.locator('.runner').getAttribute('data-along'), String(17 + (86 - 11)));
    assert.equal(await h.locator('.goal-amounts').textContent(), '2\u00a0500 / 10\u00a0000\u00a0₽');
    assert.equal(await h.locator('.goal-percent').textContent(), '25%');
    assert.equal(await h.locator('.goal-title').textContent(), 'Сбор на стрим');
    assert.equal(await h.locator('.widget.waiting').count(), 0);
    const v = pages['bar-v'];
    await v.waitForFunction(() => document.querySelector('.fill')?.style.height === `${22 + (256 * 25) / 100}px`);
    const c = pages['bar-c'];
    await c.waitForFunction(() => Math.abs(Number(document.querySelector('.ring-fill')?.dataset.percent) - 25) < 0.01);
    const dash = await c.locator('.ring-fill').getAttribute('stroke-dasharray');
    assert.ok(Math.abs(Number(dash.split(' ')[0]) - (2 * Math.PI * 102) / 4) < 0.01, dash);
    // The runner on the ring at a quarter: right of the centre (its default
    // place is "center", on the ring).
    const x = Number(await c.locator('.runner').getAttribute('data-x'));
    const y = Number(await c.locator('.runner').getAttribute('data-y'));
    assert.ok(Math.abs(x - (28 + 110 + 102)) < 0.01 && Math.abs(y - (28 + 110)) < 0.01, `${x},${y}`);
    for (const id of ['bar-h', 'bar-v', 'bar-c']) {
      await pages[id].waitForTimeout(700);
      await pages[id].addStyleTag({ content: 'html{background:#2b2d42}' });
      await pages[id].screenshot({ path: artifactPath(`donate-goal-${id}.png`) });
    }

    // The widget source with no widget yet: every page dims.
    const cfg = await call('GetDonateConfig');
    cfg.goal.source = 'widget';
    await call('SaveDonateConfig', cfg);
    await h.waitForSelector('.widget.waiting');
    await c.waitForSelector('.widget.waiting');
    cfg.goal.source = 'donations';
    await call('SaveDonateConfig', cfg);
    await h.waitForSelector('.widget:not(.waiting)');

    // A title change reaches every page through its configuration.
    cfg.goal.title = 'На новый микрофон';
    await call('SaveDonateConfig', cfg);
    await v.waitForFunction(() => document.querySelector('.goal-title').textContent === 'На новый микрофон');
    // A design change reloads the pages on other designs.
    cfg.goal.design = 'bar-c';
    await call('SaveDonateConfig', cfg);
    await h.waitForEvent('load', { timeout: 10000 });
    await context.close();

    // ---- the preview inside the window's frame ----
    const parent = `http://127.0.0.1:${frames.port}`;
    const src = `${base}/overlay/goal/d/bar-h/?goalPreview=1`;
    const pctx = await walks.browser.newContext({ viewport: { width: 900, height: 500 } });
    const pp = await pctx.newPage();
    await pp.goto(`${parent}/frame?src=${encodeURIComponent(src)}`);
    const f = await until('the goal frame', () => pp.frames().find((fr) => fr.url().startsWith(`${base}/overlay/goal`)));
    await f.waitForFunction(() => document.querySelector('.fill')?.dataset.length !== undefined);
    const lengthAt = (p) => String(22 + (256 * p) / 100);
    await f.waitForFunction((want) => document.querySelector('.fill').dataset.length === want, lengthAt(25));
    await pp.evaluate(() => window.postFromSibling({ type: 'goal-preview-progress', percent: 80 }));
    await pp.evaluate(() => window.post({ type: 'goal-preview-progress', percent: '90' }));
    await pp.waitForTimeout(500);
    assert.equal(await f.locator('.fill').getAttribute('data-length'), lengthAt(25));
    await pp.evaluate(() => window.post({ type: 'goal-preview-progress', percent: 80 }));
    await f.waitForFunction((want) => document.querySelector('.fill').dataset.length === want, lengthAt(80));
    assert.equal(await f.locator('.widget.waiting').count(), 0);
    await pp.evaluate(() => window.post({ type: 'goal-preview-progress', percent: null }));
    await f.waitForFunction((want) => document.querySelector('.fill').dataset.length === want, lengthAt(25));
    await pctx.close();
  } finally {
    await prog.stop();
  }
});
