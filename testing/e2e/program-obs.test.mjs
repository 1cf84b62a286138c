// «Добавить в OBS» as a new streamer meets it, in Chromium against the real
// program (QELM_E2E_PROGRAM): with Debian's OBS Studio 29 (settings in
// global.ini, no browser source), with the obs-websocket peer (which can
// make browser sources), and a walk over every screen with the OBS, speech
// and counting faults provoked that looks for English sentences.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, offline, programWalks, screenshot, startProgram, until } from './harness.mjs';
import { callFromPage, menu, skipWelcome } from './pages.mjs';
import { obsUnavailable, startOBS, writeGlobalIni } from './obs-studio.mjs';

const require = createRequire(import.meta.url);
const obsPeer = require('../peers/obs_websocket.js');

const walks = programWalks();
const { PROGRAM, skip } = walks;

/** app.json with the plugins on (chat runs without signing in) and the overlay server on a free port. */
async function writeAppJSON(home, plugins) {
  const dir = join(dataRoot(home), 'config');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort: await freePort(), twitchChannel: 'teststreamer', enabledPlugins: plugins }) + '\n');
}

async function start(plugins, prepare = async () => {}) {
  const prog = await startProgram(PROGRAM, offline(await freePort()), {
    async prepare(home) {
      await writeAppJSON(home, plugins);
      await prepare(home);
    },
  });
  await until('the plugins running', async () => {
    const services = (await callProgram(prog.url, 'GetServices')).result ?? [];
    return plugins.every((name) => services.find((x) => x.name === name)?.running);
  });
  const page = await walks.browser.newPage();
  await page.goto(prog.url);
  await skipWelcome(page);
  return { prog, page };
}

async function obsCard(page) {
  await page.getByRole('button', { name: 'Настройки', exact: true }).first().click();
  const card = page.locator('[data-page="settings"] .obs-card');
  await card.getByRole('heading', { name: 'OBS', exact: true }).waitFor();
  return card;
}

async function overlayPages(page) {
  const urls = await callFromPage(page, 'GetOverlayURLs');
  assert.equal(urls.ok, true, urls.error);
  return urls.result.pages;
}

test('OBS 29: the card finds port and password itself; the proof, then «Добавить в OBS» on the chat page, ends in the no-browser-source text', {
  skip: skip || obsUnavailable() || false,
  timeout: 170000,
}, async () => {
  const obsPort = await freePort();
  const password = randomBytes(8).toString('hex');
  const { prog, page } = await start(['chat'], async (home) => writeGlobalIni(join(home, '.config'), obsPort, password));
  let obs;
  try {
    obs = await startOBS(join(prog.home, '.config'), obsPort);
    const card = await obsCard(page);
    await card
      .locator('.local-status')
      .getByText(`OBS на этом компьютере: сервер WebSocket включён, порт ${obsPort}, пароль задан. Пустые поля берутся оттуда.`)
      .waitFor();
    for (const field of ['Адрес', 'Порт', 'Пароль WebSocket']) assert.equal(await card.getByLabel(field).inputValue(), '', `${field} is typed by nobody`);
    await card.getByRole('button', { name: 'Проверить подключение' }).click();
    await card.getByText(/^Подключено: OBS 29\.0\.2, obs-websocket 5\.1\.\d+\.$/).waitFor({ timeout: 15000 });

    // The chat page's own add button, with no «Сохранить» pressed.
    const chatPage = (await overlayPages(page)).find((p) => p.id === 'chat');
    await menu(page).locator('.nav-item.plugin', { hasText: 'Чат' }).click();
    const chat = page.locator('.chat-screen');
    await chat.getByRole('tab', { name: 'Оверлей', exact: true }).click();
    await chat.getByRole('button', { name: 'Добавить в OBS' }).first().click();
    const told = chat.locator('.add-obs-message.error');
    await told.filter({ hasText: 'В этом OBS нет источника «Браузер»' }).waitFor({ timeout: 15000 });
    assert.equal(
      (await told.textContent()).trim(),
      'В этом OBS нет источника «Браузер»: не установлен его плагин браузера (obs-browser), поэтому оверлей в него не добавить. ' +
        'Установите OBS Studio с этим плагином, затем нажмите «Добавить в OBS» ещё раз или добавьте источник вручную: «+» → «Браузер», ' +
        `адрес ${chatPage.url}, ширина ${chatPage.width}, высота ${chatPage.height}.`,
    );
    await told.scrollIntoViewIfNeeded();
    await screenshot(page, 'program-obs29-no-browser-source.png');
  } finally {
    await obs?.stop();
    await prog.stop();
  }
});

test('the obs-websocket peer: the proven connection adds every page of the home page, a second click updates and creates none', { skip, timeout: 120000 }, async () => {
  const peerLog = [];
  const password = 'peer-' + randomBytes(6).toString('hex');
  const peer = await obsPeer.start({ password, log: (line) => peerLog.push(line) });
  const creates = () => peerLog.filter((l) => /^recv \d+ .*"requestType":"CreateInput"/.test(l)).length;
  const { prog, page } = await start(['chat', 'gacha', 'donations']);
  try {
    const card = await obsCard(page);
    await card.getByLabel('Порт').fill(String(peer.port));
    await card.getByLabel('Пароль WebSocket').fill(password);
    await card.getByRole('button', { name: 'Проверить подключение' }).click();
    await card.getByText('Подключено: OBS 30.0.0, obs-websocket 5.1.0.').waitFor();

    const pages = await overlayPages(page);
    await page.getByRole('button', { name: 'Главная' }).click();
    const home = page.locator('[data-page="home"]');
    await home.getByRole('button', { name: 'Добавить в OBS' }).first().waitFor();
    // By the page each button adds, not by name or place: a button reads
    // «Добавляю…» while its call runs, and the cards may reorder as the
    // plugins' states come in, so a list by name or place shifts under the
    // next click.
    const buttons = home.locator('.add-obs > button.primary');
    const n = await buttons.count();
    assert.equal(n, 11, `eleven pages to add: ${pages.map((p) => p.id).join(', ')}`);
    const ids = await home.locator('.add-obs:has(> button.primary)').evaluateAll((els) => els.map((e) => e.dataset.pageId));
    assert.equal(new Set(ids).size, n, `a button for each of eleven pages: ${ids.join(', ')}`);
    for (const [i, id] of ids.entries()) {
      const button = home.locator(`.add-obs[data-page-id="${id}"] > button.primary`);
      await button.click();
      await until(`source ${i + 1} (${id}) created`, async () => creates() === i + 1, { timeoutMs: 20000 }, async () =>
        (await home.locator('.add-obs-message').allTextContents()).join('\n'),
      );
      await until(`answer ${i + 1} shown`, async () => (await button.textContent()) === 'Добавить в OBS');
    }
    const added = home.locator('.add-obs-message');
    await until('eleven answers', async () => (await added.allTextContents()).filter((t) => t.startsWith('Добавлено в сцену «Scene» как «QELM — ')).length === 11);
    assert.equal(await home.locator('.add-obs-message.error').count(), 0);

    // Again on the chat page's card: the source is there, nothing is made.
    const chat = pages.find((p) => p.id === 'chat');
    // The chat plugin has one page, so its card holds the one button.
    const chatRow = home.locator('.plugin-card').filter({ has: page.getByRole('heading', { name: 'Чат' }) });
    await chatRow.getByRole('button', { name: 'Добавить в OBS' }).click();
    await chatRow
      .getByText(`Источник «QELM — ${chat.label}» уже есть в сцене «Scene», ссылка и размер обновлены.`)
      .waitFor({ timeout: 10000 });
    assert.equal(creates(), 11, 'no twelfth source');
    await screenshot(page, 'program-obs-peer-every-source.png');
  } finally {
    await prog.stop();
    await peer.close();
  }
});

// Runs of three or more Latin words: an English sentence or phrase of the
// program's own, unless it is one of the names the streamer sees as they
// are (product names, OBS's own labels).
const NAMES = [/^Browser Source$/, /^OBS Studio$/, /^Vosk TTS$/, /^Yandex SpeechKit$/, /^TV, BTTV, FFZ$/];
// English texts whose wording other parts of the program rely on word for
// word (the Twitch reward connection's refusal before sign-in): they stay.
const KEPT = ['authorize as the channel owner for EventSub rewards'];
function englishRuns(text) {
  const out = [];
  for (const m of text.matchAll(/[A-Za-z][A-Za-z'’]*(?:[ ,:;!?-]+[A-Za-z][A-Za-z'’]*){2,}/g)) {
    const run = m[0].trim();
    if (!NAMES.some((re) => re.test(run)) && !KEPT.includes(run)) out.push(run);
  }
  return out;
}

test('every screen with the OBS, speech and counting faults provoked shows no English sentence', { skip, timeout: 170000 }, async () => {
  const silent = await obsPeer.start({ silent: true });
  const refusing = await obsPeer.start({
    answers: { CreateInput: { requestStatus: { result: false, code: 702, comment: 'Failed to create the input.' } } },
  });
  const noBrowser = await obsPeer.start({ kinds: ['image_source', 'color_source'] });
  const { prog, page } = await start(['chat', 'gacha', 'donations']);
  const seen = [];
  const foreign = [];
  const check = async (where, scope) => {
    const text = await scope.innerText();
    seen.push(where);
    for (const run of englishRuns(text)) foreign.push(`${where}: ${run}`);
    return text;
  };
  try {
    const card = await obsCard(page);
    const status = card.locator('.local-status');
    await status.getByText('Настройки WebSocket OBS на этом компьютере не найдены').waitFor();
    const closed = await freePort();
    const attempt = async (port, want, timeout = 10000) => {
      await card.getByLabel('Порт').fill(String(port));
      await card.getByRole('button', { name: 'Проверить подключение' }).click();
      await card.locator('.message, .error').getByText(want).waitFor({ timeout });
      await check(`OBS card, port ${port}`, card);
    };
    await attempt(closed, `OBS не отвечает на 127.0.0.1:${closed}. Настройки сервера WebSocket OBS на этом компьютере не найдены, поэтому QELM пробовал порт из настроек QELM без пароля.`);
    await attempt(silent.port, `OBS на 127.0.0.1:${silent.port} не ответил за 6 с`, 15000);

    // A proven connection whose OBS then refuses, and one without the browser source.
    const home = page.locator('[data-page="home"]');
    const addChat = async (want) => {
      await page.getByRole('button', { name: 'Главная' }).click();
      const chatCard = home.locator('.plugin-card').filter({ has: page.getByRole('heading', { name: 'Чат' }) });
      await chatCard.getByRole('button', { name: 'Добавить в OBS' }).first().click();
      await chatCard.locator('.add-obs-message').getByText(want).first().waitFor({ timeout: 10000 });
      await check(`home after «Добавить в OBS»: ${want}`, home);
      await obsCard(page);
    };
    await attempt(refusing.port, 'Подключено: OBS 30.0.0, obs-websocket 5.1.0.');
    await addChat('OBS не смог добавить источник: OBS не смог обработать запрос. Посмотрите журнал OBS (Справка → Файлы журнала) и повторите (код 702).');
    await attempt(noBrowser.port, 'Подключено: OBS 30.0.0, obs-websocket 5.1.0.');
    await addChat('В этом OBS нет источника «Браузер»');
    await screenshot(page, 'program-obs-faults-home.png');

    // Every screen: home, settings, information, each tab of chat, donations and gacha.
    await page.getByRole('button', { name: 'Главная' }).click();
    await check('home', home);
    await check('settings', await (async () => (await obsCard(page), page.locator('[data-page="settings"]')))());
    await page.getByRole('button', { name: 'Информация', exact: true }).first().click();
    await page.locator('[data-page="info"] section.card').first().waitFor();
    await check('info', page.locator('[data-page="info"]'));

    await menu(page).locator('.nav-item.plugin', { hasText: 'Чат' }).click();
    const chat = page.locator('.chat-screen');
    for (const tab of ['Оверлей', 'Команды', 'Таймеры', 'События', 'Озвучка', 'История']) {
      await chat.getByRole('tab', { name: tab, exact: true }).click();
      if (tab === 'Озвучка') {
        // This build has no Piper digest: the panel says so and offers no download.
        await chat.locator('.piper-unpinned').waitFor();
        assert.equal(await chat.getByRole('button', { name: 'Скачать голос' }).count(), 0);
        await screenshot(page, 'program-obs-speech-unpinned.png');
      }
      await page.waitForTimeout(200);
      await check(`chat: ${tab}`, chat);
    }

    await menu(page).locator('.nav-item.plugin', { hasText: 'Донаты' }).click();
    const donate = page.locator('.donate-screen');
    for (const tab of ['Оповещения', 'События Twitch', 'Цель сбора', 'Топы и рекорды', 'Статистика']) {
      await donate.getByRole('tab', { name: tab, exact: true }).click();
      await page.waitForTimeout(200);
      await check(`donations: ${tab}`, donate);
    }

    await menu(page).locator('.nav-item.plugin', { hasText: 'Гача' }).click();
    const gacha = page.locator('.gacha-screen');
    for (const tab of ['Запуск', 'Коллекции', 'Зрители', 'Награды и донаты', 'Команды', 'Общие настройки', 'История']) {
      await gacha.getByRole('tab', { name: tab, exact: true }).click();
      await page.waitForTimeout(200);
      const text = await check(`gacha: ${tab}`, gacha);
      if (tab === 'Коллекции') {
        // The count of a collection's cards in its noun's form.
        const counts = await gacha.locator('button.entry[data-collection] > span.muted').allTextContents();
        assert.ok(counts.length > 0, text);
        for (const c of counts) {
          const n = Number(/^(\d+) /.exec(c)?.[1]);
          const form = n % 100 >= 11 && n % 100 <= 14 ? 'предметов' : n % 10 === 1 ? 'предмет' : n % 10 >= 2 && n % 10 <= 4 ? 'предмета' : 'предметов';
          assert.equal(c.trim(), `${n} ${form}`);
        }
        await screenshot(page, 'program-obs-gacha-collections.png');
      }
    }
  } finally {
    await prog.stop();
    await Promise.all([silent.close(), refusing.close(), noBrowser.close()]);
  }
  console.log(`screens checked: ${seen.length}\n${seen.join('\n')}`);
  assert.deepEqual(foreign, [], 'English on the screens');
});
