// The card "Панели в OBS" and the dock panels against the real program:
// the key lands in app.json, adding panels writes OBS's dock list (a fixture
// global.ini with a byte order mark and CRLF line ends), a second add changes
// nothing, a new key retires the old addresses, and the panel pages answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataRoot, freePort, programWalks, screenshot, startProgram } from './harness.mjs';
import { skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

const BOM = '\ufeff';
const INI = `${BOM}[General]\r\nName=Untitled\r\n\r\n[BasicWindow]\r\nDockState=AAAA\r\n`;

test('dock panels: the card adds them to OBS, a new key retires old links, each panel page answers', { skip }, async () => {
  let port;
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      port = await freePort();
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port }) + '\n');
      const obs = join(home, '.config', 'obs-studio');
      mkdirSync(obs, { recursive: true });
      writeFileSync(join(obs, 'global.ini'), INI);
    },
  });
  const iniPath = join(prog.home, '.config', 'obs-studio', 'global.ini');
  const appJSON = () => JSON.parse(readFileSync(join(dataRoot(prog.home), 'config', 'app.json'), 'utf8'));
  try {
    const page = await walks.browser.newPage();
    await page.goto(prog.url);
    await skipWelcome(page);
    await page.getByRole('button', { name: 'Настройки', exact: true }).first().click();
    const card = page.locator('section.docks');
    await card.waitFor();
    await card.locator('li').nth(3).waitFor();

    // The list made the key and saved it.
    const key = appJSON().dockKey;
    assert.match(key, /^[0-9a-f]{36}$/);
    const titles = await card.locator('.title').allTextContents();
    assert.deepEqual(titles, ['QELM — Пульт', 'QELM — Duva', 'QELM — Dedidaza', 'QELM — Счётчики']);
    const urls = await card.locator('code.url').allTextContents();
    assert.equal(urls[0], `http://127.0.0.1:${port}/dock?key=${key}`);
    assert.equal(urls[1], `http://127.0.0.1:${port}/dock/dade?key=${key}`);
    // Only the combined panel is ticked at first.
    const ticks = await card.locator('input[type=checkbox]').evaluateAll((l) => l.map((i) => i.checked));
    assert.deepEqual(ticks, [true, false, false, false]);

    await card.getByRole('button', { name: 'Добавить в OBS' }).click();
    await card.locator('.message').filter({ hasText: 'Готово. Запустите OBS' }).waitFor();
    const ini = readFileSync(iniPath, 'utf8');
    assert.ok(ini.startsWith(BOM), 'the byte order mark stays');
    assert.ok(!/[^\r]\n/.test(ini), 'every line still ends in CRLF');
    assert.ok(ini.includes(urls[0]) && ini.includes('QELM — Пульт'), ini);
    await card.locator('li').first().locator('.badge', { hasText: 'Есть в OBS' }).waitFor();
    assert.equal(await card.getByRole('button', { name: 'Скопировано' }).count(), 0);
    await screenshot(page, 'program-dock-card.png');

    await card.getByRole('button', { name: 'Добавить в OBS' }).click();
    await card.locator('.message').filter({ hasText: 'Эти панели уже есть в OBS.' }).waitFor();
    assert.equal(readFileSync(iniPath, 'utf8'), ini, 'a second add changes nothing');

    // The panel page with the current key: of the three plugins only the
    // quote book exists yet, and it is off.
    const panel = await walks.browser.context.newPage();
    await panel.goto(urls[0]);
    await waitFor(async () => (await panel.locator('section').count()) === 3, 10000, 'three sections');
    const texts = await panel.locator('section').allInnerTexts();
    for (const t of texts)
      assert.ok(
        t.startsWith('Dedidaza') ? t.includes('Плагин выключен. Включите «Dedidaza» в QELM.') : t.includes('Плагин недоступен в этой версии QELM.'),
        t,
      );
    await screenshot(panel, 'program-dock-panel.png');

    // A new key: the old address is refused and no longer marked as in OBS.
    await card.getByRole('button', { name: 'Сменить ключ' }).click();
    await card.getByRole('button', { name: 'Точно сменить?' }).click();
    await card.locator('.message').filter({ hasText: 'Ключ сменён.' }).waitFor();
    const newKey = appJSON().dockKey;
    assert.match(newKey, /^[0-9a-f]{36}$/);
    assert.notEqual(newKey, key);
    await waitFor(async () => (await card.locator('.badge').count()) === 0, 5000, 'no panel marked after the new key');
    const old = await fetch(`http://127.0.0.1:${port}/dock/api/state?key=${key}`);
    assert.equal(old.status, 403);
    assert.equal(await old.text(), 'Ссылка панели устарела: добавьте панель из QELM заново\n');
    const fresh = await fetch(`http://127.0.0.1:${port}/dock/api/state?key=${newKey}`);
    assert.equal(fresh.status, 200);
    assert.deepEqual((await fresh.json()).plugins, { zareriva: false });
    await panel.waitForFunction(() => document.getElementById('banner').textContent.includes('Ссылка панели устарела'));
    await panel.close();
  } finally {
    await prog.stop();
  }
});
