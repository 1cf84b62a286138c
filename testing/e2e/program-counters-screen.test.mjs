// The Counters page against the real program in Chromium, as a streamer
// uses it: the first counter added to an empty list, its command typed,
// its value changed from the value box and seen in the history, a rule over
// donations edited and switched to raids, a design chosen and the OBS
// source box following its size, the chat-command settings; then a timer
// with the scene list of Debian's OBS Studio, OBS stopped for the text field,
// the timer box started and set, and a zero sound imported through the
// file dialog. Each card and tab is saved as a screenshot.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import OBSWebSocket from 'obs-websocket-js';
import { artifactPath, callProgram, dataRoot, freePort, offline, programWalks, screenshot, startProgram, until } from './harness.mjs';
import { obsUnavailable, startOBS, writeGlobalIni } from './obs-studio.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

// Roles a streamer operates; each needs a name.
const CONTROL = /^\s*- (button|textbox|checkbox|radio|combobox|spinbutton|slider|switch|tab|link|searchbox|listbox)(?: \[[^\]]*\])?(?::.*)?$/;

// What the page saves and the program answers comes on the machine's time:
// a save waits 600 ms for the last key, then goes to the program and its
// file, and on a loaded machine that takes seconds. The waits for it end only
// a save or an answer that never comes; the waits on a running timer's
// display keep their few seconds, as the timer does not wait for them.
const HANG_MS = 30000;

const COMMANDS = { enabled: true, role: 'mod', showValue: true, cooldownSec: 10, reply: true, template: '{name}: {value}' };

async function startCounters(counters, { app = {}, env = {}, prepare = async () => {} } = {}) {
  const httpPort = await freePort();
  const prog = await startProgram(PROGRAM, env, {
    async prepare(home) {
      const dir = join(dataRoot(home), 'config');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort, enabledPlugins: ['counters'], ...app }) + '\n');
      writeFileSync(join(dir, 'counters.json'), JSON.stringify({ counters, commands: COMMANDS }, null, 2) + '\n');
      await prepare(home);
    },
  });
  const config = join(dataRoot(prog.home), 'config');
  // A file the program has not written yet reads as empty.
  const read = (name) => {
    try {
      return JSON.parse(readFileSync(join(config, name), 'utf8'));
    } catch (err) {
      if (err.code === 'ENOENT') return {};
      throw err;
    }
  };
  return { prog, httpPort, counters: () => read('counters.json'), values: () => read('counter-values.json') };
}

async function openCounters(page, url) {
  await page.goto(url);
  await skipWelcome(page);
  await menu(page).locator('.nav-item.plugin', { hasText: 'Счётчики' }).click();
  const screen = page.locator('.counters-screen');
  await screen.waitFor();
  return screen;
}

const card = (screen, tour) => screen.locator(`[data-tour="${tour}"]`);
/** Opens a closed card by its head. */
async function openCard(screen, tour) {
  const c = card(screen, tour);
  if ((await c.getAttribute('data-collapsible')) === 'closed') await c.locator('.group-toggle').click();
  return c;
}
/** One card as a picture: the window's scrolling main area grows for it, so nothing of the card is cut off. */
async function shoot(locator, name) {
  const page = locator.page();
  const grow = (on) =>
    page.evaluate((on) => {
      const shell = document.querySelector('.shell');
      const main = document.querySelector('.main');
      if (!shell || !main) return;
      shell.style.height = on ? 'auto' : '';
      main.style.overflow = on ? 'visible' : '';
    }, on);
  await grow(true);
  try {
    await locator.screenshot({ path: artifactPath(name) });
  } finally {
    await grow(false);
  }
}

test('counters page: the first counter, its command, value, history, a rule, its look and the chat commands', { skip, timeout: 150000 }, async () => {
  const { prog, counters, values } = await startCounters([]);
  try {
    const page = await walks.browser.newPage();
    const screen = await openCounters(page, prog.url);
    await screen.getByText('Счётчиков пока нет. Добавьте первый: например, смерти в игре или таймер сабатона.').waitFor();

    // The first counter: saved at once, selected, its page in the OBS source box.
    await screen.getByRole('button', { name: '+ Добавить счётчик' }).click();
    await waitFor(() => counters().counters?.length === 1, HANG_MS, 'the new counter saved');
    const made = counters().counters[0];
    assert.match(made.id, /^c[0-9a-z]+$/);
    assert.equal(made.name, 'Новый счётчик');
    assert.equal(made.kind, 'number');
    assert.equal(made.timer.startSec, 600);
    assert.equal(made.timer.onZero.sound, true);
    const obsBox = screen.locator('.obs-link');
    await obsBox.locator('.address').getByText(`/overlay/counter/${made.id}`).waitFor({ timeout: HANG_MS });
    await obsBox.getByText(/^Размер источника: 480 × 140/).waitFor();
    const preview = screen.locator('.preview iframe');
    assert.match(await preview.getAttribute('src'), new RegExp(`/overlay/counter/${made.id}\\?preview=1`));

    // The command as typed is stored cleaned, and the examples follow it.
    const settings = card(screen, 'counter-settings');
    await settings.locator('input[name="counterCommand"]').fill('!Смерти ');
    await waitFor(() => counters().counters[0].command === 'смерти', HANG_MS, 'the command saved');
    assert.equal(await settings.locator('input[name="counterCommand"]').inputValue(), 'смерти');
    assert.deepEqual(await settings.locator('.examples code').allTextContents(), [
      '!смерти', '!смерти+', '!смерти-', '!смерти +5', '!смерти =10', '!смерти сброс',
    ]);
    await settings.locator('input[name="counterName"]').fill('Смерти');
    await screen.locator(`[data-counter="${made.id}"]`).getByText('Смерти', { exact: true }).waitFor();

    // The value box: a step, a typed value, a refused entry and zeroing after asking.
    const box = screen.locator('.value-box');
    await box.getByRole('button', { name: '+ 1' }).click();
    await box.locator('[data-value]').getByText('1', { exact: true }).waitFor();
    await box.locator('input[name="setValue"]').fill('1.5');
    await box.getByRole('button', { name: 'Задать' }).click();
    await box.getByText('Введите целое число.').waitFor();
    await box.locator('input[name="setValue"]').fill('10');
    await box.locator('input[name="setValue"]').press('Enter');
    await box.locator('[data-value]').getByText('10', { exact: true }).waitFor();
    assert.equal(values().values?.[made.id], 10);
    await box.getByRole('button', { name: 'Обнулить' }).click();
    const ask = page.locator('dialog[open]');
    await ask.getByText('Значение «Смерти» станет 0.').waitFor();
    await ask.getByRole('button', { name: 'Обнулить' }).click();
    await box.locator('[data-value]').getByText('0', { exact: true }).waitFor();
    assert.equal(values().values?.[made.id], 0);
    await screen.locator(`[data-counter="${made.id}"] .row-detail`).getByText('0 · !смерти').waitFor();
    // Each change reached the history, newest first, from the panel.
    const history = screen.locator('.history');
    await waitFor(async () => (await history.locator('li').count()) === 3, HANG_MS, 'three changes in the history');
    assert.deepEqual(
      (await history.locator('li .change').allTextContents()).map((t) => t.trim()),
      ['−10', '+9', '+1'],
    );
    assert.deepEqual(await history.locator('li .why').allTextContents(), ['панель', 'панель', 'панель']);
    await shoot(screen.locator('.plugin-side'), 'program-counters-screen-side.png');
    await shoot(settings, 'program-counters-screen-card-counter.png');

    // A rule: added at once, its keyword typed, then switched to raids.
    const rules = await openCard(screen, 'counter-rules');
    await rules.getByText('Пока счётчик меняется только вручную и командами чата.', { exact: false }).waitFor();
    await rules.getByRole('button', { name: 'Добавить привязку' }).click();
    await waitFor(() => counters().counters[0].rules.length === 1, HANG_MS, 'the rule saved');
    const rule = counters().counters[0].rules[0];
    assert.match(rule.id, /^r[0-9a-z]{5,}$/);
    assert.deepEqual({ ...rule, id: '' }, {
      id: '', enabled: true, source: 'donation', mode: 'each', per: 100, delta: 1, minAmount: 0, maxAmount: 0, keyword: '', reward: '', tests: false,
    });
    await rules.locator('input[name="ruleKeyword"]').fill('смерть');
    await rules.locator('input[name="ruleMin"]').fill('100');
    await rules.getByRole('switch', { name: 'Учитывать тестовые донаты' }).click();
    await rules.locator('[data-summary]').getByText('Донат от 100 ₽ со словом «смерть» → +1').waitFor();
    await waitFor(() => counters().counters[0].rules[0].keyword === 'смерть' && counters().counters[0].rules[0].tests, HANG_MS, 'the keyword saved');
    await rules.locator('input[name="ruleMax"]').fill('50');
    await rules.getByText('«От» больше, чем «до»: привязка не сохранится.').waitFor();
    // The program refuses that rule: the page says so and keeps the entry.
    await screen.locator('.save-indicator.error').getByText('Не удалось сохранить: «Смерти»: «от» больше «до» в правиле').waitFor({ timeout: HANG_MS });
    await shoot(rules, 'program-counters-screen-card-rules.png');
    await rules.locator('input[name="ruleMax"]').fill('');
    await waitFor(() => !counters().counters[0].rules[0].maxAmount && counters().counters[0].rules[0].minAmount === 100, HANG_MS, 'the range mended');
    await rules.locator('select[name="ruleSource"]').selectOption({ label: 'Рейд' });
    await waitFor(() => counters().counters[0].rules[0].source === 'raid', HANG_MS, 'the source saved');
    const raid = counters().counters[0].rules[0];
    assert.equal(raid.per, 10);
    assert.equal(raid.keyword, '');
    assert.equal(raid.tests, false);
    assert.equal(raid.minAmount, 0);
    assert.equal(await rules.locator('input[name="ruleKeyword"]').count(), 0);
    assert.equal(await card(screen, 'counter-rules').locator('.group-summary').textContent(), '1 привязка');

    // The look: another design, and the OBS source box takes its size.
    const look = await openCard(screen, 'counter-look');
    await look.locator('select[name="lookDesign"]').selectOption('big');
    await waitFor(() => counters().counters[0].look.design === 'big', HANG_MS, 'the design saved');
    await obsBox.getByText(/^Размер источника: 360 × 240/).waitFor({ timeout: HANG_MS });
    assert.equal(await preview.getAttribute('width'), '360');
    await look.getByRole('button', { name: '🏆' }).click();
    await waitFor(() => counters().counters[0].look.icon === '🏆', HANG_MS, 'the icon saved');
    await look.locator('input[name="accentColor"]').fill('#FFC94');
    await look.getByText('Цвет в формате #RRGGBB или #RRGGBBAA.').waitFor();
    await look.locator('input[name="accentColor"]').fill('#FFC940');
    await waitFor(() => counters().counters[0].look.accentColor === '#FFC940', HANG_MS, 'the colour saved');
    await screen.locator('.save-indicator.error').waitFor({ state: 'detached', timeout: HANG_MS });
    // The preview shows the page in its new look.
    const frame = page.frameLocator('.preview iframe');
    await frame.locator('.d-big').waitFor({ timeout: 10000 });
    await shoot(look, 'program-counters-screen-card-look.png');
    // With every card open: each control has a name a screen reader says, and nothing reads "undefined".
    const tree = await screen.ariaSnapshot();
    assert.deepEqual(tree.split('\n').filter((l) => CONTROL.test(l)), []);
    assert.equal((await screen.textContent()).includes('undefined'), false);
    await screenshot(page, 'program-counters-screen-list.png');

    // The chat-command settings of every counter.
    await screen.getByRole('tab', { name: 'Команды чата' }).click();
    const commands = screen.getByRole('tabpanel', { name: 'Команды чата' });
    await commands.locator('select[name="commandsRole"]').selectOption({ label: 'Все зрители' });
    await waitFor(() => counters().commands.role === 'everyone', HANG_MS, 'the role saved');
    await commands.getByRole('switch', { name: 'Любой зритель может узнать значение командой без знака' }).click();
    await waitFor(() => counters().commands.showValue === false, HANG_MS, 'showValue saved');
    assert.equal(await commands.locator('input[name="commandsCooldown"]').isDisabled(), true);
    await commands.locator('input[name="commandsTemplate"]').fill('{name} сейчас {value}');
    await waitFor(() => counters().commands.template === '{name} сейчас {value}', HANG_MS, 'the template saved');
    await commands.getByText('Ваши команды:').waitFor();
    await commands.locator('.own').getByText('!смерти').waitFor();
    await screenshot(page, 'program-counters-screen-commands.png');

    // Deleting asks first; the list is empty again and the file says so.
    await screen.getByRole('tab', { name: 'Счётчики' }).click();
    await settings.getByRole('button', { name: 'Удалить счётчик' }).click();
    await page.locator('dialog[open]').getByText('Удалить счётчик «Смерти»? Его ссылка в OBS перестанет работать.').waitFor();
    await page.locator('dialog[open]').getByRole('button', { name: 'Удалить' }).click();
    await waitFor(() => counters().counters.length === 0, HANG_MS, 'the counter deleted');
    await screen.getByText('Счётчиков пока нет.', { exact: false }).waitFor();
  } finally {
    await prog.stop();
  }
});

const timerCounter = {
  id: 'clock',
  name: 'Сабатон',
  kind: 'timer',
  command: 'таймер',
  step: 1,
  rules: [{ id: 'r1', enabled: true, source: 'donation', mode: 'per', per: 100, delta: 3600, minAmount: 0, maxAmount: 0, keyword: '', reward: '', tests: false }],
  timer: { mode: 'subathon', startSec: 600, format: 'ms', onZero: { sound: true, soundFile: '', chat: '', scene: 'Старая сцена', text: '' }, followStream: false },
  look: { design: 'board' },
};

test('timer card and box: OBS scenes, OBS stopped, start and set, a zero sound from the file dialog', {
  skip: skip || obsUnavailable() || false,
  timeout: 200000,
}, async () => {
  const obsPort = await freePort();
  const password = randomBytes(8).toString('hex');
  const { prog, httpPort, counters, values } = await startCounters([timerCounter], {
    app: { obs: { host: '127.0.0.1', port: obsPort, password } },
    prepare: async (home) => writeGlobalIni(join(home, '.config'), obsPort, password),
  });
  let obs;
  const client = new OBSWebSocket();
  try {
    obs = await startOBS(join(prog.home, '.config'), obsPort);
    await client.connect(`ws://127.0.0.1:${obsPort}`, password);
    await client.call('CreateScene', { sceneName: 'Игра' });
    await client.call('CreateScene', { sceneName: 'Перерыв' });

    const page = await walks.browser.newPage();
    const screen = await openCounters(page, prog.url);
    const timer = card(screen, 'counter-timer');
    await timer.waitFor();
    // OBS's scenes, with the stored one OBS does not have first.
    const scene = timer.locator('select[name="zeroScene"]');
    await waitFor(async () => (await scene.locator('option').count()) >= 4, 20000, 'the scene list');
    const options = await scene.locator('option').allTextContents();
    assert.deepEqual(options.slice(0, 2), ['Не переключать', 'Старая сцена']);
    assert.ok(options.includes('Игра') && options.includes('Перерыв'), options.join());
    assert.equal(await scene.inputValue(), 'Старая сцена');
    // Every mark the help tour points at is on the page of a timer.
    for (const mark of ['counters-tabs', 'counters-tab-list', 'counters-tab-commands', 'counters-list', 'counters-timer-row', 'counters-commands',
      'counter-settings', 'counter-timer', 'counter-rules', 'counter-look', 'counter-value', 'counter-log']) {
      assert.equal(await screen.locator(`[data-tour="${mark}"]`).count(), 1, mark);
    }
    await scene.selectOption('Перерыв');
    // A wait that ends says what the page made of the save and what the file holds.
    const sceneSaved = (scene, what) =>
      until(what, () => counters().counters[0].timer.onZero.scene === scene, {
        timeoutMs: HANG_MS,
        everyMs: 25,
        detail: async () =>
          `(file: ${JSON.stringify(counters().counters[0].timer.onZero.scene)}, page: ${JSON.stringify(await screen.locator('.save-indicator').allTextContents())})`,
      });
    await sceneSaved('Перерыв', 'the scene saved');
    await shoot(timer, 'program-counters-screen-card-timer.png');
    assert.deepEqual((await timer.ariaSnapshot()).split('\n').filter((l) => CONTROL.test(l)), []);

    // A rule of an hour reads as 1 "часов"; minutes keep the amount.
    const rules = await openCard(screen, 'counter-rules');
    assert.equal(await rules.locator('input[name="ruleAmount"]').inputValue(), '1');
    await rules.locator('select[name="ruleUnit"]').selectOption({ label: 'минут' });
    await waitFor(() => counters().counters[0].rules[0].delta === 60, HANG_MS, 'the unit saved');
    await rules.locator('[data-summary]').getByText('За каждые 100 ₽ доната → +1 мин').waitFor();

    // The timer box: the start time shown, started, then set by a typed time.
    const box = screen.locator('.timer-box');
    await box.locator('[data-time]').getByText('10:00').waitFor({ timeout: HANG_MS });
    await box.getByRole('button', { name: 'Старт' }).click();
    await waitFor(() => values().timers?.clock?.running === true, HANG_MS, 'the timer running');
    await waitFor(async () => /^09:5\d$/.test(await box.locator('[data-time]').textContent()), 5000, 'the box counting down');
    assert.equal(await box.getByRole('button', { name: 'Старт' }).isDisabled(), true);
    await box.locator('input[name="setTime"]').fill('1,5ч');
    await box.getByRole('button', { name: 'Поставить' }).click();
    await box.getByText('Не понял время. Примеры: 10:00, 1:30:00, 1ч 30м, 45с.').waitFor();
    await box.locator('input[name="setTime"]').fill('1ч 30м');
    await box.locator('input[name="setTime"]').press('Enter');
    await waitFor(async () => /^(90:00|89:5\d)$/.test(await box.locator('[data-time]').textContent()), 5000, 'the set time shown');
    const state = values().timers.clock;
    assert.ok(state.baseMs > 5_390_000 && state.baseMs <= 5_400_999, JSON.stringify(state));
    await box.getByRole('button', { name: 'Пауза' }).click();
    await waitFor(() => values().timers.clock.running === false, HANG_MS, 'the timer paused');
    await box.getByRole('button', { name: '+5 мин' }).click();
    await waitFor(async () => /^9[45]:\d\d$/.test(await box.locator('[data-time]').textContent()), 5000, 'five minutes more');
    await screen.locator('.history li .change').first().getByText('+5 мин').waitFor({ timeout: HANG_MS });
    await shoot(screen.locator('.plugin-side'), 'program-counters-screen-timer-side.png');

    // The zero sound through the program's file dialog.
    const zero = timer.locator('[data-media="sound"]');
    const wav = join(prog.home, 'Гонг.wav');
    writeFileSync(wav, Buffer.concat([Buffer.from('RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00data\x00\x00\x00\x00', 'latin1')]));
    let asked = '';
    page.once('dialog', async (d) => {
      asked = d.message();
      await d.accept(wav);
    });
    await zero.getByRole('radio', { name: 'Файл' }).click();
    await zero.getByRole('button', { name: 'Выбрать файл…' }).click();
    await waitFor(() => /^sound-\d+--gong\.wav$/.test(counters().counters[0].timer.onZero.soundFile), HANG_MS, 'the sound saved');
    assert.match(asked, /^Выберите звук/);
    await zero.getByText('gong.wav').waitFor();
    const served = await fetch(`http://127.0.0.1:${httpPort}/overlay/counter/clock/asset/${counters().counters[0].timer.onZero.soundFile}`);
    assert.equal(served.status, 200);

    // OBS stopped: the scene becomes a text field with its hint, the stored scene in it.
    await client.disconnect().catch(() => {});
    await obs.stop();
    obs = undefined;
    await timer.getByRole('button', { name: 'Обновить список сцен' }).click();
    const field = timer.locator('input[name="zeroScene"]');
    await field.waitFor({ timeout: 20000 });
    assert.equal(await field.inputValue(), 'Перерыв');
    await timer.getByText('OBS не подключён, поэтому список сцен недоступен. Впишите название сцены вручную или подключите OBS в настройках.').waitFor();
    await field.fill('Конец стрима');
    await sceneSaved('Конец стрима', 'the typed scene saved');
    await shoot(timer, 'program-counters-screen-card-timer-no-obs.png');
    await screenshot(page, 'program-counters-screen-timer.png');
  } finally {
    await client.disconnect().catch(() => {});
    if (obs) await obs.stop();
    await prog.stop();
  }
});

test('counters page: a damaged counters.json is shown and never saved over', { skip, timeout: 90000 }, async () => {
  const damaged = '{\n  "counters": [{"id": "deaths", "name": "Смерти"\n';
  const httpPort = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    async prepare(home) {
      const dir = join(dataRoot(home), 'config');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort }) + '\n');
      writeFileSync(join(dir, 'counters.json'), damaged);
    },
  });
  try {
    const page = await walks.browser.newPage();
    const screen = await openCounters(page, prog.url);
    await screen.locator('p.error').getByText(/^counters\.json: /).waitFor({ timeout: 10000 });
    await screen.getByText('Загружаем настройки…').waitFor();
    assert.equal(await screen.getByRole('button', { name: '+ Добавить счётчик' }).count(), 0);
    await screenshot(page, 'program-counters-screen-damaged.png');
    await page.keyboard.type('5');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(readFileSync(join(dataRoot(prog.home), 'config', 'counters.json'), 'utf8'), damaged);
  } finally {
    await prog.stop();
  }
});

test('timer box: a countdown reaching zero says "Время вышло." until it is reset', { skip, timeout: 90000 }, async () => {
  const short = {
    ...timerCounter,
    rules: [],
    timer: { mode: 'countdown', startSec: 2, format: 'ms', onZero: { sound: false, soundFile: '', chat: '', scene: '', text: 'Конец!' }, followStream: false },
  };
  // The plugin runs (its watcher fires the zero) on a channel whose chat is out of reach.
  const { prog, values } = await startCounters([short], {
    app: { twitchChannel: '#chan', twitchUser: 'streamer', twitchOAuth: 'oauth:tok' },
    env: offline(await freePort()),
  });
  try {
    await until('the plugin running', async () => (await callProgram(prog.url, 'GetServices')).result?.find((s) => s.name === 'counters')?.running);
    const page = await walks.browser.newPage();
    const screen = await openCounters(page, prog.url);
    const box = screen.locator('.timer-box');
    await box.locator('[data-time]').getByText('00:02').waitFor({ timeout: HANG_MS });
    await box.getByRole('button', { name: 'Старт' }).click();
    await box.getByRole('status').getByText('Время вышло.').waitFor({ timeout: 10000 });
    assert.equal(await box.locator('[data-time]').textContent(), '00:00');
    assert.equal(values().timers.clock.fired, true);
    await screen.locator('.history li .why').getByText('таймер дошёл до нуля').waitFor({ timeout: HANG_MS });
    // The preview's page shows the zero text in place of the time.
    await page.frameLocator('.preview iframe').getByText('Конец!').waitFor({ timeout: 10000 });
    await shoot(screen.locator('.plugin-side'), 'program-counters-screen-timer-zero.png');
    await box.getByRole('button', { name: 'Сброс' }).click();
    await box.locator('[data-time]').getByText('00:02').waitFor({ timeout: HANG_MS });
    assert.equal(await box.getByRole('status').count(), 0);
  } finally {
    await prog.stop();
  }
});
