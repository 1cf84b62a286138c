// What the browser tests share, whichever back end serves the page: finding
// things on the page, calling the back end as the page does, and the settings
// and tour walks that run against the mock back end and the real program alike.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { screenshot, until } from './harness.mjs';

// The menu's names for the plugins the program may register.
export const PLUGIN_LABELS = {
  chat: 'Чат',
  gacha: 'Гача',
  donations: 'Донаты',
  counters: 'Счётчики',
  credits: 'Титры',
  achievements: 'Достижения',
  dade: 'Duva',
  schedule: 'Расписание',
  zareriva: 'Dedidaza',
};
export const BETA = new Set(['achievements', 'dade', 'schedule', 'zareriva']);
export const pluginLabel = (name) => PLUGIN_LABELS[name] ?? name.charAt(0).toUpperCase() + name.slice(1);

/**
 * What the settings search lists for "донат", in its order, in this build:
 * a plugin's entries come once its screen is built (the chat's and the gacha's are).
 */
export const DONAT = ['Настройки · донат-сервисы', 'Чат · донаты в оверлее', 'Гача · крутки за донат'];
/** Steps of "Основы" in this build, the OBS docks card among them. */
export const BASICS_STEPS = 10;

export const menu = (page) => page.locator('nav[aria-label="Разделы приложения"]');
export const menuPlugins = (page) =>
  menu(page).locator('.nav-item.plugin > span:not(.dot):not(.badge)').allTextContents();

export async function searchFor(page, text) {
  await page.getByLabel('Поиск по настройкам').fill(text);
  const list = page.locator('.search-results');
  await list.waitFor();
  return (await list.locator('button').allTextContents()).map((t) => t.trim());
}

/** Marks the tour as seen before, so no welcome card covers the page. */
export async function skipWelcome(page) {
  await page.evaluate(() => localStorage.setItem('qelm.tour.v2', '{"done":[]}'));
  await page.reload();
}

/** Calls one operation the way the page does, to compare against what it shows: { ok, result, error }. */
export const callFromPage = (page, name, args = []) =>
  page.evaluate(
    async ([n, a]) => {
      const key = location.pathname.split('/')[2];
      const r = await fetch(`/app/${key}/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: n, args: a }),
      });
      return r.json();
    },
    [name, args],
  );

/** The harness's until with the arguments in the page walks' order, asking every 25 ms. */
export const waitFor = (fn, timeoutMs, what) => until(what, fn, { timeoutMs, everyMs: 25 });

export function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

/**
 * The settings page: the channel saves 600 ms after the edit, a malformed
 * gateway address shows the field error and saves nothing, and fixing it
 * saves again. be is a back end as startBackend in the test files gives it:
 * { url, savedConfig(), snapshot(), close() }; shots prefixes the screenshots.
 */
export async function settingsWalk(browser, be, shots = '') {
  const page = await browser.newPage();
  await page.goto(be.url);
  await skipWelcome(page);
  await page.getByRole('button', { name: 'Настройки', exact: true }).click();
  const settings = page.locator('[data-page="settings"]');
  await settings.getByRole('heading', { name: 'Подключение Twitch' }).waitFor();
  await settings.getByRole('button', { name: /Дополнительно/ }).click();
  const channel = settings.getByLabel('Канал Twitch');
  await page.waitForFunction(() => document.querySelector('.mode-line')?.textContent.startsWith('Режим: '));
  await page.waitForFunction(() => !document.querySelector('[role="switch"]').disabled);
  await be.snapshot();

  // Taken before typing: a fill that returns late under load must not make
  // the wait look shorter than it was.
  const typed = Date.now();
  await channel.fill('newchannel');
  const saved = await waitFor(() => be.savedConfig(), 5000, 'the channel to be saved');
  const waited = Date.now() - typed;
  assert.equal(saved.twitchChannel, 'newchannel');
  assert.ok(waited >= 550, `saved after ${waited} ms`);
  await page.getByText('Сохранено').waitFor();

  await be.snapshot();
  const gateway = settings.getByLabel('URL сервиса бота');
  await gateway.fill('не адрес');
  const fault = 'Не удалось сохранить: Проверьте значения полей: «URL сервиса бота» — нужен адрес, который начинается с https://';
  const indicator = settings.locator('.save-indicator');
  await indicator.getByText(fault).waitFor();
  // The field at fault is marked where the eye sees it, the port that cannot change looks so.
  assert.equal(await gateway.getAttribute('aria-invalid'), 'true');
  assert.equal(await gateway.evaluate((e) => getComputedStyle(e).borderTopColor), 'rgb(255, 171, 171)');
  assert.equal(await settings.getByLabel('HTTP-порт').evaluate((e) => getComputedStyle(e).borderTopStyle), 'dashed');
  await new Promise((r) => setTimeout(r, 900));
  assert.equal(await be.savedConfig(), null, 'nothing saved while the address is malformed');
  // "Повторить" checks the fields again, says what is wrong and goes to the field.
  await channel.focus();
  await indicator.getByRole('button', { name: 'Повторить' }).click();
  await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'gatewayUrl');
  assert.equal(await indicator.locator('span').textContent(), fault);
  assert.equal(await be.savedConfig(), null, 'a retry of a malformed form saves nothing');
  await screenshot(page, `${shots}settings.png`);

  await gateway.fill('https://gateway.example.test');
  const fixed = await waitFor(() => be.savedConfig(), 5000, 'the corrected address to be saved');
  assert.equal(fixed.gatewayUrl, 'https://gateway.example.test');
  assert.equal(fixed.twitchChannel, 'newchannel');
}

/**
 * The help tour on empty storage: the welcome card, then the right arrow walks
 * the steps of "Основы" forward and the topic is stored as done.
 */
export async function tourWalk(browser, be, shots = '') {
  const page = await browser.newPage();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  try {
    await page.goto(be.url);
    const card = page.getByRole('dialog', { name: 'Добро пожаловать в QELM' });
    await card.waitFor({ timeout: 15000 });
    assert.match(await card.textContent(), new RegExp(`${BASICS_STEPS} шагов`));
    await card.getByRole('button', { name: 'Начать: Основы' }).click();

    const label = page.locator('.tour-card .label');
    await page.waitForFunction((n) => document.querySelector('.tour-card .label')?.textContent === `Основы · шаг 1 из ${n}`, BASICS_STEPS);
    await page.locator('.spotlight').waitFor();
    assert.equal(await page.locator('.spotlight').evaluate((e) => getComputedStyle(e).transitionProperty), 'none');
    const seen = [];
    for (let i = 0; i < 12; i++) {
      await page.waitForFunction(() => !document.querySelector('.tour-card.moving'), null, { timeout: 10000 });
      const text = await label.textContent();
      seen.push(Number(/шаг (\d+)/.exec(text)[1]));
      if (text.endsWith(`шаг ${BASICS_STEPS} из ${BASICS_STEPS}`)) break;
      if (seen.at(-1) === 4) await screenshot(page, `${shots}tour-step.png`);
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((n) => !document.querySelector('.tour-card .label')?.textContent.includes(`шаг ${n} `), seen.at(-1));
    }
    assert.equal(seen.at(-1), BASICS_STEPS, `steps shown: ${seen}`);
    assert.ok(seen.every((n, i) => i === 0 || n > seen[i - 1]), `steps go forward: ${seen}`);
    assert.equal(await page.evaluate(() => document.querySelector('[data-page="info"]')?.hidden), false);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('qelm.tour.v2')));
    assert.deepEqual(stored.done, ['basics']);

    await page.keyboard.press('Escape');
    await page.locator('.tour-card').waitFor({ state: 'detached' });
  } finally {
    await page.emulateMedia({ reducedMotion: null });
  }
}
