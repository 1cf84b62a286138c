// A walk through the screens as a streamer opens them, against the real
// program: the home page, every card of the settings page, the dock panels,
// each tab of the chat and donations screens. Each view is saved as a
// picture under testing/artifacts/sweep-*.png for a person to look at, and
// each is checked for what a picture hides or a glance misses: a control
// with no name for a screen reader, fields that run into each other or out
// of their card, an unfilled value shown as "undefined", a page wider than
// the window, a script error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, callProgram, dataRoot, freePort, offline, programWalks, screenshot, startProgram, until } from './harness.mjs';
import { menu, skipWelcome } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

// Roles a streamer operates; each needs a name a screen reader can say.
const CONTROL = /^\s*- (button|textbox|checkbox|radio|combobox|spinbutton|slider|switch|tab|link|searchbox|listbox)(?: \[[^\]]*\])?(?::.*)?$/;

/** The controls of the element that have no accessible name, as their accessibility-tree lines. */
async function nameless(locator) {
  const tree = await locator.ariaSnapshot();
  return tree.split('\n').filter((l) => CONTROL.test(l));
}

/** Whether the page scrolls sideways in its window (something wider than the window). */
const widerThanWindow = (page) =>
  page.evaluate(() => {
    const main = document.querySelector('.main') ?? document.documentElement;
    return main.scrollWidth > main.clientWidth + 1 ? `${main.scrollWidth} > ${main.clientWidth}` : '';
  });

/** Form controls that run into each other or past the card that holds them. */
const crowded = (scope) =>
  scope.evaluate((root) => {
    const seen = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden' && getComputedStyle(el).opacity !== '0';
    };
    const name = (el) =>
      el.getAttribute('name') || el.getAttribute('aria-label') || el.closest('label')?.querySelector('.label')?.textContent?.trim() || el.tagName;
    const controls = [...root.querySelectorAll('input, select, textarea')].filter(seen);
    const out = [];
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      const card = el.closest('.card');
      if (card && r.right > card.getBoundingClientRect().right + 1) out.push(`${name(el)} runs past its card`);
    }
    for (let i = 0; i < controls.length; i++)
      for (let j = i + 1; j < controls.length; j++) {
        const a = controls[i].getBoundingClientRect();
        const b = controls[j].getBoundingClientRect();
        const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w > 2 && h > 2) out.push(`${name(controls[i])} overlaps ${name(controls[j])}`);
      }
    return out;
  });

test('screens of the program: pictures of each view, every control named, nothing crowded or wider than the window', { skip, timeout: 170000 }, async () => {
  const closed = await freePort();
  let httpPort;
  const prog = await startProgram(PROGRAM, offline(closed), {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      httpPort = await freePort();
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort, twitchChannel: '#chan', enabledPlugins: ['chat', 'donations'] }) + '\n');
    },
  });
  const faults = [];
  const errors = [];
  try {
    // The services answer before start-up has started the enabled plugins.
    await until('the plugins running', async () => {
      const services = (await callProgram(prog.url, 'GetServices')).result ?? [];
      return ['chat', 'donations'].every((name) => services.find((x) => x.name === name)?.running);
    });
    const page = await walks.browser.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(prog.url);
    await skipWelcome(page);
    const look = async (name, scope = page.locator('body')) => {
      await page.waitForTimeout(300);
      for (const line of await nameless(scope)) faults.push(`${name}: nameless ${line.trim()}`);
      const wide = await widerThanWindow(page);
      if (wide) faults.push(`${name}: wider than the window (${wide})`);
      for (const f of await crowded(scope)) faults.push(`${name}: ${f}`);
      // A value the page failed to fill shows as the script's own word for nothing.
      const raw = /\b(undefined|NaN|null)\b|\[object Object\]/.exec(await scope.innerText());
      if (raw) faults.push(`${name}: shows "${raw[0]}"`);
    };

    // The home page.
    const home = page.locator('[data-page="home"]');
    await home.locator('.plugin-card').nth(1).waitFor();
    await look('home', home);
    await screenshot(page, 'sweep-home.png');

    // The settings page, card by card.
    await page.getByRole('button', { name: 'Настройки', exact: true }).first().click();
    const settings = page.locator('[data-page="settings"]');
    await settings.locator('section.docks li').first().waitFor();
    await look('settings', settings);
    await screenshot(page, 'sweep-settings.png');
    const cards = settings.locator('section.card');
    const n = await cards.count();
    assert.ok(n >= 5, `settings cards: ${n}`);
    for (let i = 0; i < n; i++) {
      const title = ((await cards.nth(i).locator('h2').first().textContent()) ?? '').trim();
      mkdirSync(artifactsDir, { recursive: true });
      await cards.nth(i).screenshot({ path: join(artifactsDir, `sweep-settings-${i + 1}.png`) });
      assert.ok(title, `settings card ${i + 1} has a heading`);
    }

    // The information page.
    await page.getByRole('button', { name: 'Информация', exact: true }).first().click();
    const info = page.locator('[data-page="info"]');
    await info.locator('section.card').first().waitFor();
    await look('info', info);
    await screenshot(page, 'sweep-info.png');

    // The chat screen, tab by tab.
    await menu(page).locator('.nav-item.plugin', { hasText: 'Чат' }).click();
    const chat = page.locator('.chat-screen');
    await chat.waitFor();
    for (const [i, tab] of ['Оверлей', 'Команды', 'Таймеры', 'События', 'Озвучка', 'История'].entries()) {
      await chat.getByRole('tab', { name: tab, exact: true }).click();
      await look(`chat: ${tab}`, chat);
      await screenshot(page, `sweep-chat-${i + 1}.png`);
    }

    // The donations screen, tab by tab.
    await menu(page).locator('.nav-item.plugin', { hasText: 'Донаты' }).click();
    const donate = page.locator('.donate-screen');
    await donate.waitFor();
    for (const [i, tab] of ['Оповещения', 'События Twitch', 'Цель сбора', 'Топы и рекорды', 'Статистика'].entries()) {
      await donate.getByRole('tab', { name: tab, exact: true }).click();
      // The widget preview draws once its page has loaded.
      if (tab === 'Топы и рекорды') await donate.frameLocator('iframe[title^="Предпросмотр: "]').locator('#stage .slide').waitFor();
      await look(`donations: ${tab}`, donate);
      await screenshot(page, `sweep-donations-${i + 1}.png`);
    }

    // The dock panels, each at a dock's usual width.
    const key = JSON.parse(readFileSync(join(dataRoot(prog.home), 'config', 'app.json'), 'utf8')).dockKey;
    assert.match(key ?? '', /^[0-9a-f]{36}$/, 'the docks card made a key');
    const panel = await walks.browser.context.newPage();
    panel.on('pageerror', (e) => errors.push(`dock: ${e.message}`));
    await panel.setViewportSize({ width: 420, height: 760 });
    for (const path of ['dock', 'dock/dade', 'dock/zareriva', 'dock/counters']) {
      await panel.goto(`http://127.0.0.1:${httpPort}/${path}?key=${key}`);
      await panel.locator('section').first().waitFor();
      await panel.waitForTimeout(500);
      for (const line of await nameless(panel.locator('body'))) faults.push(`${path}: nameless ${line.trim()}`);
      await panel.screenshot({ path: join(artifactsDir, `sweep-${path.replace('/', '-')}.png`), fullPage: true });
    }
    await panel.close();
  } finally {
    await prog.stop();
  }
  assert.deepEqual(errors, [], 'script errors');
  assert.deepEqual(faults, []);
});
