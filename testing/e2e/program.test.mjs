// The front end in Chromium against the real program in its browser back end
// (QELM_E2E_PROGRAM names the built program). Each test starts its own program
// with a throw-away data folder; what the page must show is read from the
// program's own answers, so the checks hold whichever plugins it registers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataRoot, freePort, here, programWalks, screenshot, startProgram } from './harness.mjs';
import {
  BETA,
  DONAT,
  callFromPage,
  menu,
  menuPlugins,
  pluginLabel,
  searchFor,
  settingsWalk,
  skipWelcome,
  tourWalk,
} from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;
// Screenshots of these runs sit beside the mock back end's under their own names.
const SHOTS = 'program-';

test('the menu, the home page, the Info page and the search follow the program', { skip }, async (t) => {
  const prog = await startProgram(PROGRAM);
  try {
    const page = await walks.browser.newPage();
    await page.goto(prog.url);
    await skipWelcome(page);
    assert.equal(await page.title(), 'qelm-app');

    // The menu names what the program registered, in its order.
    const listed = await callFromPage(page, 'GetServices');
    assert.equal(listed.ok, true, listed.error);
    const services = listed.result;
    const labels = services.map((s) => pluginLabel(s.name));
    await page.waitForFunction(
      (want) =>
        [...document.querySelectorAll('nav .nav-item.plugin > span:not(.dot):not(.badge)')].map((e) => e.textContent).join('\n') === want,
      labels.join('\n'),
      { timeout: 10000 },
    );
    assert.deepEqual(await menuPlugins(page), labels);
    assert.equal(await menu(page).locator('.nav-item.plugin .badge').count(), services.filter((s) => BETA.has(s.name)).length);
    assert.equal(await menu(page).getByText('Нет плагинов').count(), services.length ? 0 : 1);
    const home = page.locator('[data-page="home"]');
    for (const label of labels) await home.getByText(label, { exact: true }).first().waitFor();
    await screenshot(page, `${SHOTS}home.png`);

    // Each plugin's page names it and shows the state the program reports.
    for (const [i, s] of services.entries()) {
      await menu(page).locator('.nav-item.plugin').nth(i).click();
      const head = page.locator(`[data-page="plugin:${s.name}"] .plugin-head`);
      assert.equal(await head.locator('h2').textContent(), labels[i]);
      const state = s.lastError ? 'Ошибка' : s.running ? 'Включён' : 'Выключен';
      await head.locator('.row > .badge').first().filter({ hasText: state }).waitFor({ timeout: 5000 });
    }

    const info = await callFromPage(page, 'GetBuildInfo');
    await page.getByRole('button', { name: 'Информация' }).click();
    await t.test('the Info page and the menu show the version from GetBuildInfo', async () => {
      assert.equal(info.ok, true, info.error);
      const { version, development, dirty } = info.result;
      const dev = development ? ' · Разработка' : '';
      await page.locator('.build-version').waitFor();
      assert.equal((await page.locator('.build-version').textContent()).trim(), `${version}${dev}`);
      // The version line sits under the menu's sections, outside its nav.
      const line = page.locator('aside.menu > .version');
      await line.filter({ hasNotText: '…' }).waitFor();
      assert.equal((await line.textContent()).trim(), `QELM ${version}${dev}${dirty ? ' *' : ''}`);
    });

    assert.deepEqual(await searchFor(page, 'донат'), DONAT);
    // The chat screen is built, so its tabs are offered.
    assert.deepEqual(await searchFor(page, 'рейд'), ['Чат · события']);
    await page.getByLabel('Поиск по настройкам').fill('нет такой настройки');
    await page.locator('.search-results', { hasText: 'Раздел не найден' }).waitFor();
  } finally {
    await prog.stop();
  }
});

test('a start-up failure: no plugins, and the error reaches the banner', { skip }, async (t) => {
  // An app.json that is not JSON stops the start-up before any plugin exists.
  const prog = await startProgram(PROGRAM, {}, {
    waitReady: false,
    prepare(home) {
      const dir = join(dataRoot(home), 'config');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'app.json'), '{"twitchChannel": ');
    },
  });
  try {
    const page = await walks.browser.newPage();
    // The tour is marked as seen before the first load, not by a reload: the
    // events sent before any page was open go to the first page only. The
    // page is shared by the tests, so only this program's address does so.
    await page.addInitScript((url) => {
      if (location.href.startsWith(url)) localStorage.setItem('qelm.tour.v2', '{"done":[]}');
    }, prog.url);
    await page.goto(prog.url);
    const services = await callFromPage(page, 'GetServices');
    assert.deepEqual(services, { ok: false, error: 'app is not initialized', kind: 'not_ready' });
    await menu(page).locator('.nav-empty', { hasText: 'Нет плагинов' }).waitFor();
    const home = page.locator('[data-page="home"]');
    await home.getByText('Плагины ещё не загружены.').waitFor();
    await home.getByText('app is not initialized').first().waitFor();
    await screenshot(page, `${SHOTS}startup-error.png`);
    assert.ok(prog.running(), 'the program keeps running to show the failure');
    // The failure is logged with the text the banner is to show, labelled as
    // the application's own (no toolkit runs in this back end).
    const log = readFileSync(join(dataRoot(prog.home), 'logs', 'qelm.log'), 'utf8');
    assert.match(log, /level=ERROR msg="load app config: parse [^"]*app\.json[^\n]*" src=app\n/);
    assert.doesNotMatch(log, /src=gtk/);

    await t.test('the start-up error shows in the error banner with the file and what to do', async () => {
      // Sent before the page connected: the window layer keeps it for the first page.
      const banner = page.getByRole('alert').filter({ hasText: 'app.json' });
      await banner.waitFor({ timeout: 10000 });
      const text = await banner.textContent();
      const file = join(dataRoot(prog.home), 'config', 'app.json');
      assert.ok(text.includes(`файл настроек ${file} повреждён, QELM оставил его как был`), text);
      assert.match(text, /Исправьте его или переименуйте .* и перезапустите QELM/);
      assert.match(text, /Причина: load app config: parse .*app\.json: parse error at line 1, column \d+/);
      await screenshot(page, `${SHOTS}startup-error-banner.png`);
      assert.equal(readFileSync(file, 'utf8'), '{"twitchChannel": ', 'the damaged file is kept as it was');
      await banner.getByRole('button', { name: 'Закрыть' }).click();
      await banner.waitFor({ state: 'detached' });
    });
  } finally {
    await prog.stop();
  }
});

test('a read-only data folder: the window says where it cannot write and what to do', { skip }, async () => {
  // As root a folder's mode stops no write: the folder is mounted read-only
  // for the program alone instead.
  const asRoot = process.getuid() === 0;
  const binary = asRoot ? join(here, 'readonly-data.sh') : PROGRAM;
  const prog = await startProgram(binary, asRoot ? { QELM_READONLY_PROGRAM: PROGRAM } : {}, {
    waitReady: false,
    async prepare(home) {
      const dir = join(dataRoot(home), 'config');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort: await freePort() }) + '\n');
      if (!asRoot) for (const d of [dir, dataRoot(home)]) chmodSync(d, 0o555);
    },
  });
  try {
    const page = await walks.browser.newPage();
    await page.addInitScript((url) => {
      if (location.href.startsWith(url)) localStorage.setItem('qelm.tour.v2', '{"done":[]}');
    }, prog.url);
    await page.goto(prog.url);
    const banner = page.getByRole('alert').filter({ hasText: 'QELM не смог запуститься' });
    await banner.waitFor({ timeout: 10000 });
    const text = await banner.textContent();
    assert.match(text, new RegExp(`нет записи в ${dataRoot(prog.home).replace(/[.]/g, '\\.')}`), text);
    assert.match(text, /Разрешите запись в папку данных QELM и перезапустите QELM\. Причина: /);
    await screenshot(page, `${SHOTS}startup-error-readonly.png`);
    assert.ok(prog.running(), 'the program keeps running to show the failure');
  } finally {
    if (!asRoot) for (const d of [join(dataRoot(prog.home), 'config'), dataRoot(prog.home)]) chmodSync(d, 0o755);
    await prog.stop();
  }
});

/**
 * The program as a back end for the settings and tour walks: a save is a
 * change of app.json on disk, read back from there.
 */
async function startBackend() {
  const prog = await startProgram(PROGRAM);
  const path = join(dataRoot(prog.home), 'config', 'app.json');
  let before = '';
  return {
    url: prog.url,
    close: () => prog.stop(),
    async savedConfig() {
      const text = readFileSync(path, 'utf8');
      return text === before ? null : JSON.parse(text);
    },
    snapshot() {
      before = readFileSync(path, 'utf8');
    },
  };
}

/** Runs one of the shared walks against a back end of its own. */
const walkOn = (walk) => async () => {
  const be = await startBackend();
  try {
    await walk(walks.browser, be, SHOTS);
  } finally {
    await be.close();
  }
};

test('settings page: the channel lands in app.json after 600 ms, a bad gateway address saves nothing', { skip }, walkOn(settingsWalk));
test('help tour: welcome on first start, the right arrow walks the basics', { skip }, walkOn(tourWalk));

// Without a display the program has no clipboard of its own: "Скопировать
// логи" goes through the page's clipboard, and what lands there is the
// support copy, without the page's key.
test('Info page: copying the logs puts the support copy on the browser clipboard', { skip }, async () => {
  const prog = await startProgram(PROGRAM);
  try {
    const page = await walks.browser.newPage();
    const origin = new URL(prog.url).origin;
    await walks.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await page.goto(prog.url);
    await skipWelcome(page);
    await page.bringToFront();
    await page.getByRole('button', { name: 'Информация' }).click();
    await page.getByRole('button', { name: 'Скопировать логи' }).click();
    await page.getByText('Логи скопированы текстом. Вставьте их (Ctrl+V) в сообщение.').waitFor({ timeout: 15000 });
    await screenshot(page, `${SHOTS}info-logs-copied.png`);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const file = readFileSync(join(dataRoot(prog.home), 'logs', 'qelm-logs.txt'), 'utf8');
    assert.equal(copied, file);
    assert.match(copied, /^QELM .* \(commit .*\), linux\/.*, собрано \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n/);
    assert.match(copied, /QELM запущен/);
    const key = new URL(prog.url).pathname.split('/')[2];
    assert.equal(key.length, 32);
    assert.equal(copied.includes(key), false, 'the page key must not reach the support copy');
  } finally {
    await prog.stop();
  }
});
