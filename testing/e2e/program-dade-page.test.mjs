// The AI cards page as OBS shows it, against the real program and the AI
// services peer: the panel's requests approved one by one (a picture, an
// answer holding markup, a fact, each a screenshot), the picture route
// before and after, the demo cards, a skip, the queue of waiting cards
// while one is on screen, and an approval racing a rejection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gradientPNG } from './png.mjs';
import { callProgram, dataRoot, freePort, launchChromium, programWalks, screenshot, startPeer, startProgram, until } from './harness.mjs';

const walks = programWalks({ launch: launchChromium });
const { PROGRAM, skip } = walks;

const MARKUP = '<img src=x onerror="window.__pwned=1"><b>жирный</b> & «ко»';

const dadeSettings = {
  keys: { openrouter: 'or-key' },
  text: { provider: 'openrouter', model: 'openai/gpt-4.1-mini' },
  image: { provider: 'openrouter', model: 'google/gemini-2.5-flash-image' },
  safety: { maxQueue: 50 },
  features: { ask: { toScreen: true } },
  look: { durationSec: 600, sound: false },
};

async function start() {
  const ai = await startPeer('ai_services.js');
  const port = await freePort();
  const prog = await startProgram(PROGRAM, { QELM_ENDPOINT_OPENROUTER: `${ai.base}/openrouter/api/v1` }, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port }) + '\n');
      writeFileSync(join(cfg, 'dade.json'), JSON.stringify(dadeSettings) + '\n');
    },
  });
  return { ai, prog, base: `http://127.0.0.1:${port}` };
}

const answer = (content) => ({ choices: [{ message: { content } }] });

async function call(prog, name, args = []) {
  const r = await callProgram(prog.url, name, args);
  assert.equal(r.ok, true, `${name}: ${r.error}`);
  return r.result;
}

// A panel request, once it waits for the streamer.
async function pending(prog, feature, prompt) {
  const row = await call(prog, 'DadePanelRequest', [feature, prompt]);
  assert.equal(row.status, 'generating', JSON.stringify(row));
  let item;
  await until(`${feature} request pending`, async () => {
    item = (await call(prog, 'GetDadeQueue')).find((q) => q.request.id === row.id);
    return !!item;
  });
  return item;
}

async function overlay(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await until('the page on the overlay socket', () => page.evaluate(() => window.DadeOverlay?.connected()));
  return page;
}

const card = (page) => page.locator('#stage .card');
const settled = (page) => until('the card faded in', () => page.evaluate(() => {
  const c = document.querySelector('#stage .card');
  return !!c && getComputedStyle(c).opacity === '1';
}));

test('approved requests show on the page as OBS would', { skip, timeout: 170000 }, async () => {
  const { ai, prog, base } = await start();
  const context = await walks.browser.newContext({ viewport: { width: 1280, height: 720 }, reducedMotion: 'reduce' });
  try {
    // A picture: 404 while it waits, the card once approved, 200 then.
    const big = gradientPNG(640, 360, 90).toString('base64');
    await ai.control('script', {
      answers: [{ path: '/openrouter/api/v1/chat/completions', body: { choices: [{ message: { content: '', images: [{ type: 'image_url', image_url: { url: `data:image/png;base64,${big}` } }] } }] } }],
    });
    const pic = await pending(prog, 'draw', 'кот <b>в</b> шляпе');
    assert.match(pic.preview, /^data:image\/png;base64,/);
    const imgURL = `${base}/overlay/dade/img/${pic.request.image}`;
    assert.equal((await fetch(imgURL)).status, 404);

    const page = await overlay(context, `${base}/overlay/dade`);
    await call(prog, 'ApproveDade', [pic.request.id]);
    await card(page).waitFor();
    await settled(page);
    assert.equal(await page.locator('.card.image .caption').textContent(), '«кот <b>в</b> шляпе» — Панель');
    assert.equal(await page.locator('.card.image img').evaluate((i) => i.naturalWidth), 640);
    const r = await fetch(imgURL);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('cache-control'), 'max-age=86400');
    await screenshot(page, 'dade-card-image.png');

    // An answer whose question and text hold markup: shown as text.
    await call(prog, 'SkipDade');
    await until('the picture hidden', async () => (await card(page).count()) === 0);
    await ai.control('script', { answers: [{ path: '/openrouter/api/v1/chat/completions', body: answer(MARKUP) }] });
    const ask = await pending(prog, 'ask', MARKUP);
    await call(prog, 'ApproveDade', [ask.request.id]);
    await page.locator('.card.bubble').waitFor();
    await settled(page);
    assert.equal(await page.locator('.bubble .answer').textContent(), MARKUP);
    assert.equal(await page.locator('.bubble .question').textContent(), 'Панель спрашивает: ' + MARKUP);
    assert.equal(await page.locator('.bubble .label').textContent(), 'мнение нейросети');
    assert.equal(await page.locator('#stage img, #stage b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'dade-card-answer.png');

    // A fact judged false: the red verdict.
    await call(prog, 'SkipDade');
    await until('the answer hidden', async () => (await card(page).count()) === 0);
    await ai.control('script', { answers: [{ path: '/openrouter/api/v1/chat/completions', body: answer('НЕВЕРНО\nМарс почти вдвое больше Луны.') }] });
    const fact = await pending(prog, 'fact', 'Луна больше Марса');
    assert.equal(fact.verdictLabel, 'Неверно');
    await call(prog, 'ApproveDade', [fact.request.id]);
    await page.locator('.bubble .verdict').waitFor();
    await settled(page);
    assert.equal(await page.locator('.bubble .verdict').textContent(), 'Неверно');
    assert.equal(await page.locator('.bubble .verdict').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(255, 107, 107)');
    assert.equal(await page.locator('.bubble .answer').textContent(), 'Марс почти вдвое больше Луны.');
    await screenshot(page, 'dade-card-fact.png');

    // Twenty-five cards during one card's time: the first stays on screen,
    // the 20 newest wait.
    await call(prog, 'SkipDade');
    await until('the fact hidden', async () => (await card(page).count()) === 0);
    for (let i = 0; i < 25; i++) await call(prog, 'ShowDadeAgain', [i % 2 ? ask.request.id : fact.request.id]);
    await until('25 taken in', async () => (await page.evaluate(() => window.DadeOverlay.waiting().length)) === 20);
    assert.equal(await page.evaluate(() => window.DadeOverlay.showing().id), fact.request.id);
    const waiting = await page.evaluate(() => window.DadeOverlay.waiting().map((c) => c.id));
    // Cards 6 to 25 of the 25: odd ones the answer, even ones the fact.
    assert.deepEqual(waiting, Array.from({ length: 20 }, (_, i) => ((i + 5) % 2 ? ask.request.id : fact.request.id)));

    // The picture's reject: its route answers 404 and the queue is empty.
    await ai.control('script', {
      answers: [{ path: '/openrouter/api/v1/chat/completions', body: { choices: [{ message: { content: '', images: [{ type: 'image_url', image_url: { url: `data:image/png;base64,${big}` } }] } }] } }],
    });
    const gone = await pending(prog, 'draw', 'лишнее');
    await call(prog, 'RejectDade', [gone.request.id]);
    assert.equal((await fetch(`${base}/overlay/dade/img/${gone.request.image}`)).status, 404);

    // An approval and a rejection of one row at one moment: one wins.
    const raced = await pending(prog, 'ask', 'гонка');
    const [a, b] = await Promise.all([
      callProgram(prog.url, 'ApproveDade', [raced.request.id]),
      callProgram(prog.url, 'RejectDade', [raced.request.id]),
    ]);
    assert.equal([a, b].filter((x) => x.ok).length, 1, JSON.stringify([a, b]));
    assert.equal([a, b].find((x) => !x.ok).error, 'запрос уже разобран');
    assert.deepEqual(await call(prog, 'GetDadeQueue'), []);
    await page.close();
  } finally {
    await context.close();
    await prog.stop();
    ai.stop();
  }
});

test('the demo cards, a skip and the source size', { skip, timeout: 120000 }, async () => {
  const { ai, prog, base } = await start();
  const context = await walks.browser.newContext({ viewport: { width: 1920, height: 1080 }, reducedMotion: 'reduce' });
  try {
    for (const kind of ['image', 'answer', 'fact', 'comment']) {
      const page = await overlay(context, `${base}/overlay/dade?demo=${kind}`);
      await card(page).waitFor();
      await settled(page);
      // The font follows the source's height: 30 at 720 is 45 at 1080.
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--size').trim()), '45px');
      if (kind === 'comment') assert.equal(await page.locator('.bubble .question').textContent(), 'Щедрый_зритель — донат');
      if (kind === 'image') assert.equal(await page.locator('.caption').textContent(), '«закат над горами в стиле аниме» — Зритель');
      // A skip hides the sample too.
      await call(prog, 'SkipDade');
      await until('the sample hidden', async () => (await card(page).count()) === 0);
      await page.goto(`${base}/overlay/dade?demo=${kind}`);
      await card(page).waitFor();
      await settled(page);
      await screenshot(page, `dade-card-demo-${kind}.png`);
      await page.close();
    }
  } finally {
    await context.close();
    await prog.stop();
    ai.stop();
  }
});
