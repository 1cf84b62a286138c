// The example goal design of docs/goal-designs.md, taken from the document
// itself, imported as a streamer would (Donations → goal tab → "Из папки")
// into the real program: it becomes the active design, its page on the OBS
// address shows the goal and follows the collected sum, a look field the
// manifest labels reaches the page, and "Удалить оформление" removes the
// folder and brings back the built-in bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { callProgram, dataRoot, freePort, here, programWalks, screenshot, startProgram } from './harness.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

// Every "Файл `name`:" line followed by a fenced block in the document's
// example section is one file of the example package, written as it stands.
function examplePackage() {
  const doc = readFileSync(join(here, '..', '..', 'docs', 'goal-designs.md'), 'utf8');
  const section = doc.slice(doc.indexOf('## Пример'));
  const files = {};
  for (const m of section.matchAll(/^Файл `([^`]+)`:\n\n```[a-z]*\n([\s\S]*?)\n```$/gm)) files[m[1]] = m[2] + '\n';
  return files;
}

test('the documented example design imports from a folder, shows the goal and is removed', { skip, timeout: 150000 }, async () => {
  const files = examplePackage();
  assert.deepEqual(Object.keys(files).sort(), ['assets/goal.js', 'default-goal.json', 'goal.manifest.json', 'index.html']);
  const id = JSON.parse(files['goal.manifest.json']).id;

  const port = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port, enabledPlugins: ['donations'] }) + '\n');
    },
  });
  const donatePath = join(dataRoot(prog.home), 'config', 'donate.json');
  const donate = () => (existsSync(donatePath) ? JSON.parse(readFileSync(donatePath, 'utf8')) : {});
  const stored = join(dataRoot(prog.home), 'overlays', 'goal', id);
  try {
    const folder = join(prog.home, 'simple-goal');
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(folder, name)), { recursive: true });
      writeFileSync(join(folder, name), text);
    }

    const page = await walks.browser.newPage();
    await page.setViewportSize({ width: 1400, height: 1000 });
    await page.goto(prog.url);
    await skipWelcome(page);
    await menu(page).locator('.nav-item.plugin', { hasText: 'Донаты' }).click();
    const screen = page.locator('.donate-screen');
    await screen.getByRole('tab', { name: 'Цель сбора' }).click();
    const goalTab = screen.getByRole('tabpanel', { name: 'Цель сбора' });
    await goalTab.getByText('docs/goal-designs.md').waitFor();

    let asked = '';
    page.once('dialog', async (d) => {
      asked = d.message();
      await d.accept(folder);
    });
    await goalTab.getByRole('button', { name: 'Из папки' }).click();
    await waitFor(() => donate().goal?.design === id, 10000, 'the imported design made active');
    assert.match(asked, /^Выберите папку оформления цели/);
    assert.ok(existsSync(join(stored, 'assets', 'goal.js')), 'the package is stored in the goal overlays folder');
    const select = goalTab.locator('select[name="goalDesign"]');
    assert.equal(await select.inputValue(), id);
    assert.match(await select.locator('option:checked').textContent(), /^Простая полоска \(своё\) · 500×120$/);
    // The manifest's labels and groups reach the look editor; goalTitle and
    // cur do not. Only the text group starts open.
    const lookGroup = async (name) => {
      const g = goalTab.locator('.settings-group', { has: page.locator('.group-title', { hasText: name }) }).last();
      await g.locator('.group-toggle').click();
      return g;
    };
    const sizes = await lookGroup('Размеры и расположение');
    await sizes.locator('.look-field', { hasText: 'Ширина полоски (px)' }).waitFor();
    const colors = await lookGroup('Цвета');
    await colors.locator('.look-field', { hasText: 'Цвет полоски' }).waitFor();
    await colors.locator('.look-field', { hasText: 'Цвет текста' }).waitFor();
    await goalTab.locator('.look-field', { hasText: 'Показывать проценты' }).waitFor();
    assert.equal(await goalTab.locator('.look-field input[name="goalTitle"], .look-field input[name="cur"]').count(), 0);

    // The OBS address now serves the example page, and it follows the goal.
    const obs = await walks.browser.context.newPage();
    await obs.setViewportSize({ width: 500, height: 120 });
    await obs.goto(`http://127.0.0.1:${port}/overlay/goal`);
    await obs.locator('#title', { hasText: 'Сбор на стрим' }).waitFor({ timeout: 10000 });
    const collected = await callProgram(prog.url, 'SetGoalCollected', [2500]);
    assert.ok(collected.ok, collected.error);
    await obs.locator('#amounts', { hasText: '2500 / 10000 ₽' }).waitFor({ timeout: 10000 });
    assert.equal(await obs.locator('#percent').textContent(), '25%');
    assert.equal(await obs.locator('#goal.waiting').count(), 0);
    await obs.waitForFunction(() => document.getElementById('fill').style.width === '25%');

    // A look change typed in the editor reaches the open page.
    const width = sizes.locator('.look-field input[name="barWidth"]');
    await width.fill('300');
    await waitFor(() => donate().goal?.looks?.[id]?.barWidth === 300, 5000, 'the look field stored');
    await obs.waitForFunction(() => document.getElementById('track').style.width === '300px', null, { timeout: 10000 });
    await obs.waitForTimeout(700);
    await obs.addStyleTag({ content: 'html{background:#2b2d42}' });
    await screenshot(obs, 'program-goal-designs-example.png');
    await screenshot(page, 'program-goal-designs-tab.png');

    // Removal from the tab: the folder goes, the built-in bar comes back.
    await goalTab.getByRole('button', { name: 'Удалить оформление' }).click();
    await page.getByRole('button', { name: 'Удалить', exact: true }).click();
    await waitFor(() => donate().goal?.design === 'bar-h', 10000, 'bar-h active again');
    assert.ok(!existsSync(stored), 'the design folder is removed');
    assert.equal(donate().goal?.looks?.[id], undefined);
    await waitFor(async () => (await select.inputValue()) === 'bar-h', 5000, 'the list shows bar-h');
    await obs.close();
  } finally {
    await prog.stop();
  }
});
