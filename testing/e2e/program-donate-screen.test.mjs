// The Donations page against the real program in Chromium, as a streamer
// edits it: the alert title and a tier saved into donate.json, a refused
// link leaving the file alone, a picture imported through the file dialog,
// the built-in signal played, a Piper voice downloaded from a local
// download host, a test alert in the preview and in OBS (a /ws client of
// kind "donate"), a Twitch event switched on and tried, and the goal's
// collected sum, look fields, gradient rows and preview fill.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, ftruncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactsDir, callProgram, dataRoot, freePort, here, overlayClient, programWalks, screenshot, startPeer, startProgram } from './harness.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

const PEERS = join(here, '..', 'peers');
// A 1×1 PNG, so the picker's own load of the picture succeeds.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

// The speech download host with the stand-in Piper voices; its log says
// which archives the program fetched.
async function voiceHost() {
  const dir = mkdtempSync(join(tmpdir(), 'qelm-voices-'));
  execFileSync('/usr/bin/python3', [join(PEERS, 'speech_fixtures.py'), 'piper', dir]);
  const peer = await startPeer('archive_host.py', [dir]);
  const base = peer.base;
  return {
    // Each 64 KiB waits 20 ms, so the download lasts long enough to be seen.
    voices: `${base}/slow/20`,
    asked: async () => (await (await fetch(`${base}/_log`)).text()).split('\n').filter(Boolean),
    stop: () => {
      peer.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('donations page: alerts, tiers, voices, Twitch events and the goal, as a streamer edits them', { skip, timeout: 170000 }, async () => {
  const port = await freePort();
  const host = await voiceHost();
  const prog = await startProgram(PROGRAM, { QELM_ENDPOINT_PIPER_VOICES: host.voices }, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port, enabledPlugins: ['donations'] }) + '\n');
      // The Piper program and the voice "denis" are in place; others download.
      execFileSync('/usr/bin/python3', [join(PEERS, 'speech_fixtures.py'), 'piper-installed', join(dataRoot(home), 'tts')]);
    },
  });
  const donatePath = join(dataRoot(prog.home), 'config', 'donate.json');
  const donate = () => JSON.parse(readFileSync(donatePath, 'utf8'));
  const obs = overlayClient(port, 'donate');
  try {
    await obs.opened;
    const page = await walks.browser.newPage({ viewport: { width: 1400, height: 1000 } });
    // The tones the window's audio plays, to hear the built-in signal.
    await page.addInitScript(() => {
      window.__tones = [];
      const make = AudioContext.prototype.createOscillator;
      AudioContext.prototype.createOscillator = function () {
        const osc = make.call(this);
        const start = osc.start.bind(osc);
        osc.start = (...a) => (window.__tones.push(osc.frequency.value), start(...a));
        return osc;
      };
    });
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

    // The title saves 600 ms after the last key: one save for the whole
    // burst of keys, none before the pause.
    const saves = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/call') && r.postDataJSON()?.name === 'SaveDonateConfig') saves.push(Date.now());
    });
    const title = alertsTab.locator('input[name="alertTitle"]');
    await title.fill('');
    await title.pressSequentially('Спасибо, {user}!', { delay: 20 });
    const lastKey = Date.now();
    await waitFor(() => {
      try {
        return donate().alerts.title === 'Спасибо, {user}!';
      } catch {
        return false;
      }
    }, 5000, 'the title in donate.json');
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(saves.length, 1, `saves at ${saves.map((t) => t - lastKey)} ms after the last key`);
    assert.ok(saves[0] - lastKey >= 500, `saved ${saves[0] - lastKey} ms after the last key`);

    // An ftp picture link is refused by the picker; the file stays.
    const before = readFileSync(donatePath, 'utf8');
    const media = await openGroup('Картинка и звук');
    const image = media.locator('[data-media="image"]');
    await image.getByRole('radio', { name: 'Без картинки' }).waitFor();
    assert.equal(await image.getByRole('radio', { name: 'Без картинки' }).getAttribute('aria-checked'), 'true');
    await image.getByText('Оповещение только с текстом').waitFor();
    await image.getByRole('radio', { name: 'Ссылка' }).click();
    await image.locator('input[type="url"]').fill('ftp://example.com/a.png');
    await image.getByText('Нужна прямая ссылка на файл, она начинается с https:// или http://.').waitFor({ timeout: 5000 });
    await new Promise((r) => setTimeout(r, 900));
    assert.equal(readFileSync(donatePath, 'utf8'), before);

    // A picture through the file dialog: stored, checked and shown.
    const pic = join(prog.home, 'Моя картинка.png');
    writeFileSync(pic, PNG);
    let asked = '';
    page.once('dialog', async (d) => {
      asked = d.message();
      await d.accept(pic);
    });
    await image.getByRole('radio', { name: 'Файл' }).click();
    await image.getByRole('button', { name: 'Выбрать файл…' }).click();
    await waitFor(() => /^\/media\/donate\/image-[0-9a-f]{16}--moya-kartinka\.png$/.test(donate().alerts.imageUrl), 5000, 'the picture saved');
    assert.match(asked, /^Выберите картинку оповещения/);
    const addr = donate().alerts.imageUrl;
    const stored = join(dataRoot(prog.home), 'media', addr.slice('/media/'.length));
    assert.equal(statSync(stored).mode & 0o777, 0o644);
    await image.getByText('moya-kartinka.png').waitFor();
    await image.getByText('картинка · 1×1').waitFor({ timeout: 10000 });
    assert.equal(await image.locator('img.thumb').getAttribute('src'), `http://127.0.0.1:${port}${addr}`);

    // A sound above 20 MB is refused.
    const big = join(prog.home, 'big.mp3');
    const fd = openSync(big, 'w');
    ftruncateSync(fd, 21 * 1000 * 1000);
    closeSync(fd);
    const sound = media.locator('[data-media="sound"]');
    await sound.getByRole('radio', { name: 'Файл' }).click();
    page.once('dialog', (d) => d.accept(big));
    await sound.getByRole('button', { name: 'Выбрать файл…' }).click();
    await sound.getByText('файл больше 20 МБ').waitFor({ timeout: 5000 });
    // The built-in signal plays its three tones.
    await sound.getByRole('radio', { name: 'Встроенный сигнал' }).click();
    await sound.getByText('Короткий сигнал, который QELM играет сам').waitFor();
    await sound.getByRole('button', { name: '▶ Прослушать' }).click();
    await waitFor(async () => (await page.evaluate(() => window.__tones.length)) === 3, 5000, 'the signal played');
    assert.deepEqual(await page.evaluate(() => window.__tones), [880, 1318.5, 1760]);
    await screenshot(page, 'program-donate-screen-media.png');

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
    await waitFor(() => obs.of('donate:alert').some((a) => a.amount === 300), 5000, 'the test alert on the /ws client');
    await alertsTab.getByText('Тестовый донат отправлен в OBS.', { exact: false }).waitFor();

    // The voice: a Piper voice downloaded from the download host, with the
    // progress shown while the options are polled.
    const voice = await openGroup('Озвучка');
    await voice.getByRole('switch', { name: 'Читать сообщения вслух' }).click();
    await voice.locator('select[name="engine"]').selectOption('piper');
    const piper = voice.locator('.piper-panel');
    await piper.getByText('Голос скачан и готов.').waitFor({ timeout: 5000 });
    await piper.locator('select').selectOption('irina');
    await piper.getByRole('button', { name: 'Скачать голос' }).click();
    await piper.getByText(/Скачивается… \d+%|Распаковывается…/).waitFor({ timeout: 5000 });
    await piper.getByText('Голос скачан и готов.').waitFor({ timeout: 30000 });
    assert.match(await piper.locator('select option[value="irina"]').innerText(), /^Ирина \(женский\)$/);
    await piper.getByText('Лицензия голоса: лицензия датасета не указана.').waitFor();
    assert.ok((await host.asked()).some((p) => p.endsWith('/vits-piper-ru_RU-irina-medium.tar.bz2')), 'the voice archive was fetched');
    assert.ok(existsSync(join(dataRoot(prog.home), 'tts', 'voices', 'irina', 'voice.onnx')));
    await waitFor(() => donate().alerts.voice.engine === 'piper' && donate().alerts.voice.piperVoice === 'irina', 5000, 'the voice saved');
    await voice.screenshot({ path: join(artifactsDir, 'program-donate-screen-voice.png') });

    // Twitch events: "Рейд" switched on shows its head with the sample.
    await screen.getByRole('tab', { name: 'События Twitch' }).click();
    const eventsTab = screen.getByRole('tabpanel', { name: 'События Twitch' });
    const raid = eventsTab.locator('.event[data-kind="raid"]');
    await raid.getByRole('switch', { name: 'Рейд: показывать оповещение' }).click();
    await waitFor(async () => /Зритель/.test(await raid.locator('.group-summary').innerText()) && /42/.test(await raid.locator('.group-summary').innerText()), 5000, 'the raid head');
    await waitFor(() => donate().events.raid.enabled === true, 5000, 'the raid saved');
    // Its media default to the donation alert's, named and shown.
    await raid.locator('.group-toggle').click();
    const raidImage = raid.locator('[data-media="image"]');
    await raidImage.getByText('moya-kartinka.png').waitFor();
    await waitFor(async () => (await raidImage.locator('img.thumb').getAttribute('src')) === `http://127.0.0.1:${port}${addr}`, 5000, 'the default preview');
    await raid.locator('[data-media="sound"]').getByText('встроенный сигнал').waitFor();
    await raid.getByRole('button', { name: 'Тест', exact: true }).click();
    const eventPreview = page.frameLocator('iframe[title="Предпросмотр оповещения о событии"]');
    await eventPreview.locator('.alert-title').first().waitFor({ timeout: 10000 });
    assert.match(await eventPreview.locator('.alert-title').first().innerText(), /Зритель/);
    await screenshot(page, 'program-donate-screen-events.png');
    // A test sent to OBS right after an edit carries the edit: the pending
    // save goes first.
    const renamed = 'Набег! {user} привёл {amount}';
    await raid.locator('input[name="eventTitle"]').fill(renamed);
    await raid.getByRole('button', { name: 'Отправить тест в OBS' }).click();
    await waitFor(() => obs.of('donate:alert').some((a) => a.kind === 'raid'), 5000, 'the raid test on the /ws client');
    assert.deepEqual(obs.of('donate:alert').filter((a) => a.kind === 'raid').map((a) => a.look?.title), [renamed]);
    await eventsTab.getByText('Тестовое оповещение отправлено в OBS.').waitFor();
    assert.equal(donate().events.raid.title, renamed);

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
    const refused = goalTab.getByText('Собранная сумма — число не меньше нуля.');
    await refused.waitFor();
    // Said right under the field, where the streamer is typing.
    assert.equal(await collected.getAttribute('aria-invalid'), 'true');
    const [fieldBox, refusedBox] = [await collected.boundingBox(), await refused.boundingBox()];
    assert.ok(refusedBox.y > fieldBox.y && refusedBox.y - (fieldBox.y + fieldBox.height) < 40, JSON.stringify({ fieldBox, refusedBox }));
    assert.equal((await callProgram(prog.url, 'GetGoalState')).result.current, 1500.5);
    // A valid sum takes the refusal away again.
    await collected.fill('1500,5');
    await collected.press('Enter');
    await refused.waitFor({ state: 'detached', timeout: 5000 });
    assert.equal(await collected.getAttribute('aria-invalid'), 'false');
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
    // Row by row: the last colour moved up, then a copy of the last added.
    const gradient = colors.locator('[data-gradient="fillGradient"]');
    await gradient.getByRole('button', { name: 'Цвет 5 выше' }).click();
    await gradient.getByRole('button', { name: 'Добавить цвет' }).click();
    await waitFor(
      () => donate().goal.looks?.['bar-h']?.fillGradient === '#1E73BA #2DA6D6 #6DCFFE #C0EBFC #9CE3FF #9CE3FF',
      5000,
      'the rows stored',
    );
    await gradient.getByText('Цветов в градиенте: 6.', { exact: false }).waitFor();
    // Every field names its help.
    const help = colors.getByRole('button', { name: 'Подсказка: Градиент заливки' });
    await help.hover();
    await page.getByRole('tooltip').filter({ hasText: 'Добавляйте и удаляйте цвета' }).waitFor();
    await page.mouse.move(0, 0);
    // The group alone, to see the rows at full size.
    await colors.screenshot({ path: join(artifactsDir, 'program-donate-screen-gradient.png') });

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
    host.stop();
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
    const page = await walks.browser.newPage();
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
