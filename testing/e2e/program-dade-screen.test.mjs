// The Dade page against the real program in Chromium, as a streamer uses
// it, with the AI services peer: a request of the streamer's own refused by
// the stream budget and one accepted, approving it while the queue reload is
// held (both buttons stay disabled, the card reaches the overlay page), the
// writing helper, the money meters and the log; then the settings tabs:
// typing saves dade.json once, banned words, the dollar rate, a key stored
// in the file that the page never receives, the model list and the test;
// reference photos and saving pictures through the scripted file dialogs;
// the chat retold and foreign messages translated in the helper.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, launchChromium, programWalks, screenshot, startPeer, startProgram, until } from './harness.mjs';
import { chatJSON, privmsg, startIrcPeer, writeChatJSON } from './chat.mjs';
import { menu, skipWelcome } from './pages.mjs';

const walks = programWalks({ launch: launchChromium });
const { PROGRAM, skip } = walks;

// The desktop's folder opener, standing in: it writes down what it was asked to open.
function opener() {
  const bin = mkdtempSync(join(tmpdir(), 'dade-opener-'));
  const log = join(bin, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { bin, log };
}

async function start(settings, env = {}) {
  const ai = await startPeer('ai_services.js');
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {
    QELM_ENDPOINT_OPENROUTER: `${ai.base}/openrouter/api/v1`,
    QELM_ENDPOINT_OPENAI: `${ai.base}/openai/v1`,
    ...env,
  }, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port }) + '\n');
      writeFileSync(join(cfg, 'dade.json'), JSON.stringify(settings) + '\n');
    },
  });
  return { ai, prog, base: `http://127.0.0.1:${port}`, file: join(dataRoot(prog.home), 'config', 'dade.json') };
}

const answer = (content) => ({ choices: [{ message: { content } }] });
const chat = '/openai/v1/chat/completions';

// Every bound operation the page calls, by name, with what came back.
function recordCalls(page) {
  const calls = [];
  const byRequest = new Map();
  page.on('request', (req) => {
    if (req.method() !== 'POST' || !req.url().endsWith('/call')) return;
    let name = '';
    try {
      name = JSON.parse(req.postData() || '{}').name;
    } catch {}
    const c = { name, body: '' };
    calls.push(c);
    byRequest.set(req, c);
  });
  page.on('response', async (res) => {
    const c = byRequest.get(res.request());
    if (c) c.body = await res.text().catch(() => '');
  });
  return calls;
}

async function openDade(page, url) {
  await page.goto(url);
  await skipWelcome(page);
  await menu(page).locator('.nav-item.plugin', { hasText: 'Duva' }).click();
  const screen = page.locator('.dade-screen');
  await screen.waitFor();
  return screen;
}

const tab = (screen, name) => screen.getByRole('tab', { name: new RegExp('^' + name) });
const panel = (screen) => screen.getByRole('tabpanel');

test('dade page: the queue, approval, the helper and money as a streamer uses them', { skip, timeout: 170000 }, async () => {
  const open = opener();
  const { ai, prog, base } = await start({
    keys: { openrouter: 'or-key', openai: 'oa-key' },
    text: { provider: 'openai', model: 'gpt-4.1-mini' },
    image: { provider: 'openrouter', model: 'google/gemini-2.5-flash-image' },
    safety: { maxQueue: 50, budgetStream: 300 },
    prices: { text: 95, image: 400 },
    features: { ask: { toScreen: true } },
    look: { durationSec: 600, sound: false },
  }, { PATH: `${open.bin}:${process.env.PATH}` });
  const context = await walks.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  try {
    const page = await context.newPage();
    const calls = recordCalls(page);
    // The queue's reloads can be held, to see the buttons while one waits.
    let hold = null;
    await page.route('**/call', async (route) => {
      const name = JSON.parse(route.request().postData() || '{}').name;
      if (name === 'GetDadeQueue' && hold) await hold.promise;
      await route.continue();
    });
    const screen = await openDade(page, prog.url);
    const queue = panel(screen);
    await queue.getByText('Очередь пуста. Запросы зрителей появятся здесь сами.').waitFor();

    // A picture costs more than the stream's budget: refused, the text stays.
    const field = queue.getByRole('textbox', { name: /^Запрос/ });
    await field.fill('кот в шляпе');
    await queue.getByRole('button', { name: 'Отправить' }).click();
    await queue.getByText('Не принято: бюджет стрима исчерпан').waitFor();
    assert.equal(await field.inputValue(), 'кот в шляпе');
    await screenshot(page, 'program-dade-screen-denied.png');

    // A question fits: sent with Enter, it waits for the streamer.
    await ai.control('script', { answers: [{ path: chat, body: answer('Из-за рассеяния света.') }] });
    await queue.getByRole('combobox', { name: /^Что сделать/ }).selectOption('ask');
    await field.fill('почему небо голубое');
    await field.press('Enter');
    await queue.getByText('Запрос отправлен — результат появится в очереди.').waitFor();
    assert.equal(await field.inputValue(), '');
    const entry = queue.locator('article.entry:not(.working)');
    await entry.waitFor();
    await entry.getByText('Из-за рассеяния света.').waitFor();
    await screen.getByRole('tab').first().locator('[aria-label="ждут: 1"]').waitFor();
    assert.match(await entry.textContent(), /панель · \d\d\.\d\d, \d\d:\d\d · 95 ₽ \(оценка\)/);
    await screenshot(page, 'program-dade-screen-queue.png');

    // "Показать": both buttons stay disabled until the queue has reloaded,
    // and the card is on the overlay page.
    const overlay = await context.newPage();
    await overlay.goto(`${base}/overlay/dade`);
    await until('the page on the overlay socket', () => overlay.evaluate(() => window.DadeOverlay?.connected()));
    let release;
    hold = { promise: new Promise((r) => (release = r)) };
    await entry.getByRole('button', { name: 'Показать' }).click();
    await overlay.locator('#stage .card').waitFor();
    assert.equal(await entry.getByRole('button', { name: 'Показать' }).isDisabled(), true);
    assert.equal(await entry.getByRole('button', { name: 'Отклонить' }).isDisabled(), true);
    hold = null;
    release();
    await queue.getByText('Очередь пуста. Запросы зрителей появятся здесь сами.').waitFor();
    assert.match(await overlay.locator('#stage .card').textContent(), /Из-за рассеяния света/);

    // The helper: two paid texts, each answer with its copy button.
    await tab(screen, 'Помощник').click();
    const helper = panel(screen);
    const topic = helper.getByRole('textbox', { name: 'О чём стрим (или что было в клипе)' });
    const title = helper.getByRole('button', { name: 'Название стрима' });
    assert.equal(await title.isDisabled(), true);
    await topic.fill('Проходим Elden Ring впервые');
    await ai.control('script', { answers: [{ path: chat, body: answer('Первый раз в Междуземье') }] });
    await title.click();
    await helper.getByText('Первый раз в Междуземье').waitFor();
    await ai.control('script', { answers: [{ path: chat, body: answer('Сегодня впервые идём в Elden Ring!') }] });
    await helper.getByRole('button', { name: 'Пост для соцсетей' }).click();
    await helper.getByText('Сегодня впервые идём в Elden Ring!').waitFor();
    await screenshot(page, 'program-dade-screen-helper.png');

    // Money: 285 of 300 spent is 95 %, hot, 15 left; the log lists the refusal.
    await tab(screen, 'Запросы и деньги').click();
    const money = panel(screen);
    const stream = money.locator('[data-spend="stream"]');
    await stream.getByRole('meter').waitFor();
    assert.equal(await stream.getByRole('meter').getAttribute('aria-valuenow'), '95');
    assert.match(await stream.getByRole('meter').getAttribute('class'), /\bhot\b/);
    assert.match((await stream.textContent()).replace(/\s+/g, ' '), /285 ₽.*из 300 ₽ · осталось 15 ₽/);
    const log = money.locator('table.log tbody tr');
    await until('four rows in the log', async () => (await log.count()) === 4);
    const denied = money.locator('tr', { hasText: 'кот в шляпе' });
    assert.match(await denied.textContent(), /Не принято.*бюджет стрима исчерпан/);
    await money.getByRole('combobox', { name: /^Состояние/ }).selectOption('denied');
    assert.equal(await log.count(), 1);
    await money.getByRole('combobox', { name: /^Состояние/ }).selectOption('');
    await screenshot(page, 'program-dade-screen-money.png');

    // Pictures: none shown yet; the folder opens through the desktop's opener.
    await tab(screen, 'Картинки').click();
    const pictures = panel(screen);
    await pictures.getByText('Показанных картинок пока нет.').waitFor();
    await pictures.getByRole('button', { name: 'Открыть папку' }).click();
    await until('the opener ran', () => existsSync(open.log));
    const opened = readFileSync(open.log, 'utf8').trim();
    assert.match(opened, /dade/);
    assert.ok(existsSync(opened), `${opened} was not made`);
    await screenshot(page, 'program-dade-screen-pictures.png');
    assert.ok(calls.some((c) => c.name === 'GetDadeLog'));
  } finally {
    await context.close();
    await prog.stop();
    await ai.stop();
  }
});

test('dade page: the settings tabs write dade.json and keep the keys out of the page', { skip, timeout: 170000 }, async (t) => {
  const { ai, prog, file } = await start({
    text: { provider: 'openrouter', model: '' },
    image: { provider: 'openrouter', model: '' },
    safety: { bannedWords: ['кот'] },
  });
  const context = await walks.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  try {
    if (!(await callProgram(prog.url, 'GetDadeConfig')).ok) {
      t.skip('the program binds no settings operations yet');
      return;
    }
    const page = await context.newPage();
    const calls = recordCalls(page);
    const screen = await openDade(page, prog.url);
    const stored = () => JSON.parse(readFileSync(file, 'utf8'));
    const saves = () => calls.filter((c) => c.name === 'SaveDadeConfig').length;

    // Features: a command typed key by key is saved once, normalised.
    await tab(screen, 'Возможности').click();
    const features = panel(screen);
    await features.getByRole('switch', { name: 'Картинки', exact: true }).click();
    await until('the switch saved', () => stored().features?.draw?.enabled === true);
    const before = saves();
    const command = features.getByRole('textbox', { name: 'Команда' }).first();
    await command.fill('');
    await command.pressSequentially('! Рисуй Кота', { delay: 40 });
    assert.equal(await command.inputValue(), 'рисуйкота');
    await until('the command saved', () => stored().features?.draw?.command === 'рисуйкота');
    await page.waitForTimeout(800);
    assert.equal(saves() - before, 1);

    // Banned words: one new word of three.
    await features.getByRole('button', { name: /^Безопасность/ }).click();
    const word = features.getByRole('textbox', { name: 'Слово или фраза' });
    await word.fill('Кот, кот , ПЁС');
    await features.getByRole('button', { name: 'Добавить', exact: true }).click();
    // (the program keeps its words with «е» for «ё»)
    await until('the words saved', () => /^\["кот","п[её]с"\]$/.test(JSON.stringify(stored().safety?.bannedWords)));
    await features.getByRole('button', { name: 'Убрать «пёс»' }).waitFor();
    await screenshot(page, 'program-dade-screen-features.png');

    // Providers: a key reaches the file, never the page.
    await tab(screen, 'Нейросети').click();
    const providers = panel(screen);
    await providers.getByText('сохранено 0 из 5').waitFor();
    const secret = 'sk-or-secret-12345';
    await providers.getByLabel('Ключ OpenRouter').fill(secret);
    await providers.locator('[data-key="openrouter"]').getByRole('button', { name: 'Сохранить ключ' }).click();
    await providers.getByText('Ключ сохранён.').waitFor();
    await providers.getByText('сохранено 1 из 5').waitFor();
    assert.equal(stored().keys.openrouter, secret);
    assert.ok(calls.every((c) => !c.body.includes(secret)), 'a key came back to the page');
    // A settings save afterwards keeps it (the page's copy holds none).
    const savedBefore = saves();
    await providers.getByRole('textbox', { name: /^Адрес сервера/ }).fill('http://127.0.0.1:1234/v2');
    await until('the address saved', () => stored().custom?.baseUrl === 'http://127.0.0.1:1234/v2');
    assert.ok(saves() > savedBefore);
    assert.equal(stored().keys.openrouter, secret);

    const text = providers.getByRole('region', { name: 'Для текста' });
    await text.getByRole('button', { name: 'Загрузить список моделей' }).click();
    await text.getByText(/^Моделей: \d+\. Выберите из списка в поле «Модель»\.$/).waitFor();
    await text.getByRole('combobox', { name: /^Модель/ }).fill('openai/gpt-4.1-mini');
    await text.locator('[data-model-info]').waitFor();
    await until('the model saved', () => stored().text?.model === 'openai/gpt-4.1-mini');
    await text.getByRole('button', { name: 'Проверить', exact: true }).click();
    await text.locator('[data-test-result]').waitFor();
    assert.match(await text.locator('[data-test-result]').textContent(), /Стоило/);
    await screenshot(page, 'program-dade-screen-providers.png');

    // Money: the dollar rate reads "abc" as 100 and 0 as 1.
    await tab(screen, 'Запросы и деньги').click();
    const rate = panel(screen).getByRole('textbox', { name: 'Курс доллара, ₽' });
    await rate.fill('abc');
    await until('the rate 100', () => stored().prices?.usdRate === 100);
    await rate.fill('0');
    await until('the rate 1', () => stored().prices?.usdRate === 1);
    await screenshot(page, 'program-dade-screen-money-settings.png');

    await tab(screen, 'Оформление').click();
    await page.getByTitle('Предпросмотр «Dadi»').waitFor().catch(() => {});
    await screenshot(page, 'program-dade-screen-look.png');

    // The section's tour finds every marker of the page: no step is skipped,
    // and each tab it names is the one open.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.locator('.plugin-head').getByRole('button', { name: 'Обучение по разделу' }).click();
    const label = page.locator('.tour-card .label');
    const seen = [];
    const tabs = { 1: 'Очередь', 2: 'Нейросети', 3: 'Возможности', 5: 'Очередь', 6: 'Картинки', 7: 'Возможности', 8: 'Запросы и деньги', 9: 'Оформление', 10: 'Помощник' };
    for (let i = 0; i < 12; i++) {
      await page.waitForFunction(() => document.querySelector('.tour-card .label') && !document.querySelector('.tour-card.moving'), null, { timeout: 10000 });
      const [, n, of] = /шаг (\d+) из (\d+)/.exec(await label.textContent());
      seen.push(Number(n));
      if (tabs[n]) assert.equal(await tab(screen, tabs[n]).getAttribute('aria-selected'), 'true', `step ${n}`);
      if (n === '6') await screenshot(page, 'program-dade-screen-tour.png');
      if (n === of) break;
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((k) => !document.querySelector('.tour-card .label')?.textContent.includes(`шаг ${k} `), n);
    }
    assert.deepEqual(seen, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    await page.keyboard.press('Escape');
    await page.emulateMedia({ reducedMotion: null });
  } finally {
    await context.close();
    await prog.stop();
    await ai.stop();
  }
});

// Pictures made on the spot, as a streamer's own photos would be.
function photos(n) {
  const dir = mkdtempSync(join(tmpdir(), 'dade-photos-'));
  const colours = ['red', 'green', 'blue', 'orange', 'purple', 'teal'];
  const files = [];
  for (let i = 0; i < n; i++) {
    const file = join(dir, `фото-${i + 1}.${i % 2 ? 'jpg' : 'png'}`);
    execFileSync('convert', ['-size', '64x48', `xc:${colours[i % colours.length]}`, file]);
    files.push(file);
  }
  const text = join(dir, 'заметка.png');
  writeFileSync(text, 'это не картинка\n');
  return { dir, files, text };
}

// Answers the next file dialog the program raises: a path, or null to close it.
function answerDialog(page, path) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const message = d.message();
      if (path == null) await d.dismiss();
      else await d.accept(path);
      resolve(message);
    });
  });
}

test('dade page: reference photos through the file dialog, the model check, saving shown pictures', { skip, timeout: 170000 }, async () => {
  const guests = Array.from({ length: 11 }, (_, i) => ({ id: `guest${i}`, name: `Гость ${i + 1}`, words: [`гость${i + 1}`] }));
  const { ai, prog, file } = await start({
    keys: { openrouter: 'or-key' },
    text: { provider: 'openrouter', model: 'openai/gpt-4.1-mini' },
    image: { provider: 'openrouter', model: 'google/gemini-2.5-flash-image' },
    safety: { maxQueue: 50, budgetStream: 5000 },
    prices: { text: 95, image: 400 },
    features: { draw: { enabled: true } },
    references: guests,
  });
  const context = await walks.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  const pics = photos(5);
  try {
    const page = await context.newPage();
    const screen = await openDade(page, prog.url);
    const stored = () => JSON.parse(readFileSync(file, 'utf8'));
    const refsDir = join(dataRoot(prog.home), 'config', 'dade-refs');

    await tab(screen, 'Возможности').click();
    const features = panel(screen);
    await features.getByRole('button', { name: /^Референсы для картинок/ }).click();
    const group = features.locator('[data-tour="dade-references"]');
    // The image model's own check, on its own once the group is there.
    const check = group.locator('[data-ref-check]');
    await check.waitFor();
    assert.equal(
      await check.textContent(),
      'OpenRouter: модель принимает картинки на вход — фото будут отправлены вместе с запросом.',
    );

    // The twelfth reference is the last one the add button makes.
    const addRef = group.getByRole('button', { name: 'Добавить человека или персонажа' });
    assert.equal(await addRef.isDisabled(), false);
    await addRef.click();
    await until('twelve references saved', () => stored().references?.length === 12);
    assert.equal(await addRef.isDisabled(), true);
    const ref = group.locator('details.ref').last();
    const name = ref.getByRole('textbox', { name: 'Имя' });
    await name.fill('Стример');
    await until('the name saved', () => stored().references[11].name === 'Стример');

    // Photos through the file dialog: a closed dialog adds nothing, a text
    // file is refused with its reason, and four photos fill the reference.
    const addPhoto = ref.getByRole('button', { name: 'Добавить фото…' });
    const asked = answerDialog(page, null);
    await addPhoto.click();
    assert.match(await asked, /^Фото для референса\nКартинки/);
    await until('the dialog closed', async () => !(await addPhoto.isDisabled()));
    assert.equal(await group.getByRole('alert').count(), 0);
    assert.deepEqual(stored().references[11].images, []);

    const refused = answerDialog(page, pics.text);
    await addPhoto.click();
    await refused;
    await group.getByRole('alert').getByText(/это не картинка PNG, JPEG, WebP или GIF/).waitFor();
    assert.deepEqual(stored().references[11].images, []);

    for (let i = 0; i < 4; i++) {
      const done = answerDialog(page, pics.files[i]);
      await addPhoto.click();
      await done;
      await until(`photo ${i + 1} saved`, () => stored().references[11].images.length === i + 1);
    }
    assert.equal(await group.getByRole('alert').count(), 0);
    assert.equal(await addPhoto.isDisabled(), true);
    await ref.getByText('4 из 4 фото').waitFor();
    await until('the four photos shown', async () => (await ref.locator('.photo img').count()) === 4);
    const names = stored().references[11].images;
    assert.equal(new Set(names).size, 4);
    for (const n of names) assert.match(n, /^ref-\d+(-\d+)?\.(png|jpg)$/);
    assert.deepEqual(readdirSync(refsDir).sort(), [...names].sort());
    // The other eleven came through untouched.
    assert.deepEqual(stored().references.slice(0, 11).map((r) => r.name), guests.map((g) => g.name));

    // A change of the count checks the model again; the button does too.
    await group.getByRole('button', { name: 'Проверить модель' }).click();
    await check.waitFor();
    assert.match(await check.textContent(), /^OpenRouter: модель принимает картинки/);
    await screenshot(page, 'program-dade-screen-references.png');

    // A picture of the streamer's own, shown, so the pictures tab has one.
    await tab(screen, 'Очередь').click();
    const queue = panel(screen);
    await queue.getByRole('textbox', { name: /^Запрос/ }).fill('кот в шляпе');
    await queue.getByRole('button', { name: 'Отправить' }).click();
    await queue.getByText('Запрос отправлен — результат появится в очереди.').waitFor();
    const entry = queue.locator('article.entry:not(.working)');
    await entry.getByRole('button', { name: 'Показать' }).click();
    await queue.getByText('Очередь пуста. Запросы зрителей появятся здесь сами.').waitFor();

    await tab(screen, 'Картинки').click();
    const pictures = panel(screen);
    const shown = pictures.locator('details.group');
    await shown.getByText('1 картинка').waitFor();
    const picture = shown.locator('[data-picture]');
    await picture.locator('img').waitFor();
    const save = picture.getByRole('button', { name: 'Сохранить', exact: true });
    const saveAll = shown.getByRole('button', { name: 'Сохранить все…' });
    const out = mkdtempSync(join(tmpdir(), 'dade-saved-'));

    // Closing either dialog saves nothing and says nothing.
    let dialog = answerDialog(page, null);
    await save.click();
    assert.match(await dialog, /^Сохранить картинку\nКартинки/);
    dialog = answerDialog(page, null);
    await saveAll.click();
    assert.match(await dialog, /^Куда сохранить картинки/);
    await until('the buttons back', async () => !(await saveAll.isDisabled()));
    assert.equal(await pictures.getByRole('alert').count(), 0);
    assert.equal(await pictures.getByRole('status').count(), 0);
    assert.deepEqual(readdirSync(out), []);

    // One picture to a chosen file, then the whole group to a folder.
    const one = join(out, 'кот.png');
    dialog = answerDialog(page, one);
    await save.click();
    await dialog;
    await pictures.getByRole('status').getByText('Сохранено: ' + one).waitFor();
    const png = readFileSync(one);
    assert.deepEqual([...png.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
    const folder = join(out, 'стрим');
    dialog = answerDialog(page, folder);
    await saveAll.click();
    await dialog;
    await pictures.getByRole('status').getByText('Сохранено картинок: 1').waitFor();
    const copies = readdirSync(folder);
    assert.equal(copies.length, 1);
    assert.deepEqual(readFileSync(join(folder, copies[0])), png);
    assert.equal(await pictures.getByRole('alert').count(), 0);
    await screenshot(page, 'program-dade-screen-pictures-saved.png');
    rmSync(out, { recursive: true, force: true });
  } finally {
    await context.close();
    await prog.stop();
    await ai.stop();
    rmSync(pics.dir, { recursive: true, force: true });
  }
});

test('dade page: the helper retells the chat and feeds the translations of foreign messages', { skip, timeout: 170000 }, async () => {
  const irc = await startIrcPeer();
  const ai = await startPeer('ai_services.js');
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {
    QELM_ENDPOINT_OPENAI: `${ai.base}/openai/v1`,
    QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}`,
  }, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({
        httpPort: port, twitchChannel: '#chan', twitchUser: 'streamer', twitchOAuth: 'oauth:tok', enabledPlugins: ['chat', 'dade'],
      }) + '\n');
      writeChatJSON(home, chatJSON());
      writeFileSync(join(cfg, 'dade.json'), JSON.stringify({
        keys: { openai: 'oa-key' },
        text: { provider: 'openai', model: 'gpt-4.1-mini' },
        features: { translate: { enabled: true, toChat: false } },
      }) + '\n');
    },
  });
  await until('both joins', () => /join streamer #chan/.test(irc.output()) && /join justinfan\d+ #chan/.test(irc.output()));
  const context = await walks.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  try {
    const page = await context.newPage();
    const screen = await openDade(page, prog.url);
    await tab(screen, 'Помощник').click();
    const helper = panel(screen);
    const retell = helper.getByRole('button', { name: 'Пересказать' });

    // An empty chat is said so, with no paid request.
    await retell.click();
    await helper.locator('[data-answer="summary"]').getByText('За последние 15 мин. в чате никто не писал.').waitFor();

    // A foreign message reaches the feed translated, the original beside it.
    await ai.control('script', { answers: [{ path: chat, body: answer('Привет всем, как дела у стримера?') }] });
    await irc.send(privmsg('Viewer', 'Hello everyone, how is the streamer doing today?'));
    const feed = helper.locator('ul.feed li');
    await feed.first().getByText('Привет всем, как дела у стримера?').waitFor();
    assert.match(await feed.first().textContent(), /Viewer:.*Привет всем, как дела у стримера\?\s*Hello everyone, how is the streamer doing today\?/s);
    assert.equal(await feed.count(), 1);

    // The chat retold: the model reads the chat's lines, the page shows its
    // answer. The chat reaches the history a moment after the plugins.
    await until('the message in the history', async () =>
      JSON.stringify(await callProgram(prog.url, 'QueryChatHistory', [{}])).includes('Hello everyone'));
    await ai.control('reset');
    await ai.control('script', { answers: [{ path: chat, body: answer('Зрители здоровались со стримером.') }] });
    await retell.click();
    await helper.locator('[data-answer="summary"]').getByText('Зрители здоровались со стримером.').waitFor();
    const asked = (await ai.control('requests')).filter((r) => r.url.endsWith('/chat/completions'));
    assert.equal(asked.length, 1);
    assert.match(JSON.stringify(asked[0].body), /Hello everyone, how is the streamer doing today/);
    await screenshot(page, 'program-dade-screen-helper-feed.png');
  } finally {
    await context.close();
    await prog.stop();
    await ai.stop();
    irc.stop();
  }
});
