// The Donations page against the real program in Chromium, as a streamer
// edits it: the alert title and a tier saved into donate.json, a refused
// link leaving the file alone, a picture imported through the file dialog,
// a test alert in the preview and in OBS (a /ws client of kind "donate"),
// a Twitch event switched on and tried, and the goal's collected sum, look
// field and preview fill.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, mkdirSync, openSync, readFileSync, statSync, ftruncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { callProgram, dataRoot, freePort, launchBrowser, screenshot, startProgram } from './harness.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const PROGRAM = process.env.QELM_E2E_PROGRAM || '';
const skip = PROGRAM ? false : 'QELM_E2E_PROGRAM names no program';

let browser;
before(async () => {
  if (PROGRAM) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function overlayClient(port) {
  const events = [];
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?overlay=donate`);
  ws.on('message', (data) => {
    try {
      events.push(JSON.parse(data.toString()));
    } catch {}
  });
  const opened = new Promise((r) => ws.once('open', r));
  return { opened, close: () => ws.close(), alerts: () => events.filter((e) => e.event === 'donate:alert').map((e) => e.data) };
}

test('donations page: alerts, tiers, Twitch events and the goal, as a streamer edits them', { skip, timeout: 170000 }, async () => {
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port, enabledPlugins: ['donations'] }) + '\n');
    },
  });
  const donatePath = join(dataRoot(prog.home), 'config', 'donate.json');
  const donate = () => JSON.parse(readFileSync(donatePath, 'utf8'));
  const obs = overlayClient(port);
  try {
    await obs.opened;
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    await page.goto(prog.url);
    await skipWelcome(page);
    await menu(page).locator('.nav-item.plugin', { hasText: 'Донаты' }).click();
    const screen = page.locator('.donate-screen');
    await screen.waitFor();
    const tabs = await screen.getByRole('tab').allTextContents();
    assert.deepEqual(tabs.map((t) => t.trim()), ['Оповещения', 'События Twitch', 'Цель сбора', 'Топы и рекорды', 'Статистика']);
    const alertsTab = screen.getByRole('tabpanel', { name: 'Оповещения' });
    const group = (name) => alertsTab.locator('.settings-group', { has: page.locator('.group-title', { hasText: name }) });
    const openGroup = async (name) => {
      const g = group(name);
      if ((await g.getAttribute('data-collapsible')) === 'closed') await g.locator('.group-toggle').click();
      return g;
    };

    // The title saves 600 ms after the last key.
    const title = alertsTab.locator('input[name="alertTitle"]');
    await title.fill('');
    await title.pressSequentially('Спасибо, {user}!', { delay: 20 });
    await waitFor(() => {
      try {
        return donate().alerts.title === 'Спасибо, {user}!';
      } catch {
        return false;
      }
    }, 5000, 'the title in donate.json');

    // An ftp picture link is refused in the save line; the file stays.
    const before = readFileSync(donatePath, 'utf8');
    const media = await openGroup('Картинка и звук');
    const picture = media.locator('[data-media="image"] input[name="imageUrl"]');
    await picture.fill('ftp://example.com/a.png');
    await screen
      .getByText('Картинка оповещения: выберите файл или вставьте прямую ссылку http:// или https://')
      .waitFor({ timeout: 5000 });
    assert.equal(readFileSync(donatePath, 'utf8'), before);

    // A picture through the file dialog.
    const pic = join(prog.home, 'Моя картинка.png');
    writeFileSync(pic, Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'));
    let asked = '';
    page.once('dialog', async (d) => {
      asked = d.message();
      await d.accept(pic);
    });
    await media.locator('[data-media="image"]').getByRole('button', { name: 'Выбрать файл' }).click();
    await waitFor(async () => /^\/media\/donate\/image-[0-9a-f]{16}--moya-kartinka\.png$/.test(await picture.inputValue()), 5000, 'the address in the field');
    assert.match(asked, /^Выберите картинку оповещения/);
    const addr = await picture.inputValue();
    const stored = join(dataRoot(prog.home), 'media', addr.slice('/media/'.length));
    assert.equal(statSync(stored).mode & 0o777, 0o644);
    await waitFor(() => donate().alerts.imageUrl === addr, 5000, 'the picture saved');

    // A sound above 20 MB is refused.
    const big = join(prog.home, 'big.mp3');
    const fd = openSync(big, 'w');
    ftruncateSync(fd, 21 * 1000 * 1000);
    closeSync(fd);
    page.once('dialog', (d) => d.accept(big));
    await media.locator('[data-media="sound"]').getByRole('button', { name: 'Выбрать файл' }).click();
    await media.getByText('файл больше 20 МБ').waitFor({ timeout: 5000 });

    // Tiers: the first is tier1 from 1000; two of one minimum both warn.
    const tiers = await openGroup('Уровни по сумме');
    await tiers.getByRole('button', { name: 'Добавить уровень' }).click();
    await waitFor(() => donate().alerts.tiers?.[0]?.id === 'tier1' && donate().alerts.tiers[0].minAmount === 1000, 5000, 'tier1 saved');
    await tiers.getByRole('button', { name: 'Добавить уровень' }).click();
    const min = tiers.locator('input[name="tierMin"]');
    await min.fill('1000');
    await tiers.locator('.tier').nth(0).locator('.tier-head button.link').click();
    await tiers.getByText('Уровень с такой суммой уже есть.').waitFor();
    await tiers.locator('.tier').nth(1).locator('.tier-head button.link').click();
    await tiers.getByText('Уровень с такой суммой уже есть.').waitFor();
    // Tiers from 100 (with its own title) and 500; a 300 test shows the 100 look.
    await min.fill('500');
    await tiers.locator('.tier').nth(0).locator('.tier-head button.link').click();
    await min.fill('100');
    await tiers.getByRole('button', { name: '+ Заголовок' }).click();
    await tiers.locator('input[name="tierTitle"]').fill('Малый уровень {user}');
    await screenshot(page, 'program-donate-screen-tiers.png');
    await alertsTab.locator('input[name="testAmount"]').fill('300');
    await alertsTab.getByRole('button', { name: 'Показать здесь' }).click();
    const preview = page.frameLocator('iframe[title="Предпросмотр"]');
    await preview.locator('.alert-title', { hasText: 'Малый уровень Зритель' }).waitFor({ timeout: 10000 });
    await waitFor(() => donate().alerts.tiers.map((t) => t.minAmount).join() === '100,500', 5000, 'the tiers saved');
    assert.equal(donate().alerts.tiers[0].title, 'Малый уровень {user}');
    await screenshot(page, 'program-donate-screen-alerts.png');
    await alertsTab.getByRole('button', { name: 'Отправить в OBS' }).click();
    await waitFor(() => obs.alerts().some((a) => a.amount === 300), 5000, 'the test alert on the /ws client');
    await alertsTab.getByText('Тестовый донат отправлен в OBS.', { exact: false }).waitFor();

    // Twitch events: "Рейд" switched on shows its head with the sample.
    await screen.getByRole('tab', { name: 'События Twitch' }).click();
    const eventsTab = screen.getByRole('tabpanel', { name: 'События Twitch' });
    const raid = eventsTab.locator('.event[data-kind="raid"]');
    await raid.getByRole('switch', { name: 'Рейд: показывать оповещение' }).click();
    await waitFor(async () => /Зритель/.test(await raid.locator('.group-summary').innerText()) && /42/.test(await raid.locator('.group-summary').innerText()), 5000, 'the raid head');
    await waitFor(() => donate().events.raid.enabled === true, 5000, 'the raid saved');
    await raid.getByRole('button', { name: 'Тест' }).click();
    const eventPreview = page.frameLocator('iframe[title="Предпросмотр оповещения о событии"]');
    await eventPreview.locator('.alert-title').first().waitFor({ timeout: 10000 });
    assert.match(await eventPreview.locator('.alert-title').first().innerText(), /Зритель/);
    await screenshot(page, 'program-donate-screen-events.png');

    // The goal: "1500,5" is sent as 1500.5; a negative sum is refused.
    await screen.getByRole('tab', { name: 'Цель сбора' }).click();
    const goalTab = screen.getByRole('tabpanel', { name: 'Цель сбора' });
    const collected = goalTab.locator('input[name="goalCollected"]');
    await collected.fill('1500,5');
    await collected.press('Enter');
    await waitFor(async () => (await callProgram(prog.url, 'GetGoalState')).result?.current === 1500.5, 5000, 'the collected sum');
    await goalTab.locator('.goal-line', { hasText: 'Собрано 15%.' }).waitFor();
    await collected.fill('-3');
    await collected.press('Enter');
    await goalTab.getByText('Собранная сумма — число не меньше нуля.').waitFor();
    assert.equal((await callProgram(prog.url, 'GetGoalState')).result.current, 1500.5);
    const goalTitle = goalTab.locator('input[name="goalTitle"]');
    await goalTitle.fill('На новый микрофон');
    await waitFor(() => donate().goal.title === 'На новый микрофон', 5000, 'the goal title saved');
    assert.equal(donate().goal.collected, 1500.5);

    // A look field is sent once, 300 ms after the last key.
    const sent = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/call')) {
        const body = r.postDataJSON();
        if (body?.name === 'SetGoalLookField') sent.push(body.args);
      }
    });
    const field = 'titleFontSize';
    const lookInput = goalTab.locator(`.look-field input[name="${field}"]`);
    await lookInput.waitFor();
    await lookInput.fill('');
    await lookInput.pressSequentially('14', { delay: 40 });
    await waitFor(() => donate().goal.looks?.['bar-h']?.[field] === 14, 5000, 'the look field stored');
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(sent.length, 1, JSON.stringify(sent));
    assert.deepEqual(sent[0], ['bar-h', field, '14']);

    // A palette fills a gradient field with its five colours.
    const colors = goalTab.locator('.settings-group', { has: page.locator('.group-title', { hasText: 'Цвета' }) }).last();
    await colors.locator('.group-toggle').click();
    await colors.locator('.look-field[data-field="fillGradient"]').getByLabel('Готовая палитра').selectOption('Синий');
    // The program stores colours in upper case.
    await waitFor(() => donate().goal.looks?.['bar-h']?.fillGradient === '#1E73BA #2DA6D6 #6DCFFE #9CE3FF #C0EBFC', 5000, 'the palette stored');

    // The test fill reaches the preview; "Настоящая сумма" brings the real one back.
    const goalPreview = page.frameLocator('iframe[title="Предпросмотр цели"]');
    const length = (p) => String(22 + (256 * p) / 100);
    await goalPreview.locator('.fill').waitFor({ state: 'attached', timeout: 10000 });
    await waitFor(async () => (await goalPreview.locator('.fill').getAttribute('data-length')) !== null, 5000, 'the real fill drawn');
    const real = await goalPreview.locator('.fill').getAttribute('data-length');
    for (const p of [0, 50, 100]) {
      await goalTab.getByRole('button', { name: `${p}%`, exact: true }).click();
      await waitFor(async () => (await goalPreview.locator('.fill').getAttribute('data-length')) === length(p), 5000, `fill ${p}%`);
    }
    await goalTab.getByRole('button', { name: 'Настоящая сумма' }).click();
    await waitFor(async () => (await goalPreview.locator('.fill').getAttribute('data-length')) === real, 5000, 'the real fill');
    await screenshot(page, 'program-donate-screen-goal.png');
  } finally {
    obs.close();
    await prog.stop();
  }
});

test('donations page: a damaged donate.json shows its error above the tabs and is never saved', { skip, timeout: 60000 }, async () => {
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: await freePort(), enabledPlugins: ['donations'] }) + '\n');
      writeFileSync(join(cfg, 'donate.json'), '{"alerts": ');
    },
  });
  const donatePath = join(dataRoot(prog.home), 'config', 'donate.json');
  try {
    const page = await browser.newPage();
    await page.goto(prog.url);
    await skipWelcome(page);
    await menu(page).locator('.nav-item.plugin', { hasText: 'Донаты' }).click();
    const screen = page.locator('.donate-screen');
    await screen.locator('.error', { hasText: 'donate.json повреждён' }).waitFor({ timeout: 10000 });
    await screen.getByText('Загружаем настройки…').waitFor();
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(readFileSync(donatePath, 'utf8'), '{"alerts": ');
  } finally {
    await prog.stop();
  }
});
