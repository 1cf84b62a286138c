// The achievements page against the real program in Chromium, as a
// streamer uses it: a damaged achievements.json that the page must leave
// alone (and the grants in app.db with it), then over a seeded database the
// autosave of the look, a switch, the editor and its checks, the recount
// from history, a viewer's profile found by a search, the site card, and a
// screenshot of every tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, launchChromium, programWalks, screenshot, startProgram, until } from './harness.mjs';
import { menu, skipWelcome } from './pages.mjs';
import { privmsg, startIrcPeer } from './chat.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

// Every bound operation the page calls, with its arguments, as it leaves the page.
function recordCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    if (req.method() !== 'POST' || !req.url().endsWith('/call')) return;
    try {
      calls.push(JSON.parse(req.postData() || '{}'));
    } catch {}
  });
  return { all: calls, named: (name) => calls.filter((c) => c.name === name) };
}

async function openAchievements(page, url) {
  await page.goto(url);
  await skipWelcome(page);
  await menu(page).locator('.nav-item.plugin', { hasText: 'Достижения' }).click();
  const screen = page.locator('.achievements-screen');
  await screen.waitFor();
  return screen;
}

/** Gives each document a promise settled once its event socket is open. */
function watchEvents() {
  let opened;
  window.__eventsOpen = new Promise((res) => (opened = res));
  const Real = window.WebSocket;
  window.WebSocket = class extends Real {
    constructor(...a) {
      super(...a);
      if (String(a[0]).endsWith('/events')) this.addEventListener('open', () => opened());
    }
  };
}

const tab = (screen, name) => screen.getByRole('tab', { name, exact: true });
const panel = (screen, name) => screen.getByRole('tabpanel', { name, exact: true });
const dbTime = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
const nameKey = (s) => s.trim().replace(/\s+/g, ' ').toLowerCase().replaceAll('ё', 'е');
// A 1 × 1 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const sq = (s) => `'${String(s).replaceAll("'", "''")}'`;

/** Rows straight into the program's database, as earlier runs would have left them. */
function seed(home, statements) {
  const db = join(dataRoot(home), 'data', 'app.db');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, statements.join(';\n') + ';']);
}
const query = (home, sql) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(dataRoot(home), 'data', 'app.db'), sql]).toString().trim();

const viewerRow = (subject, login, name, at) =>
  `INSERT INTO ach_viewers (subject, user_id, login, name, name_key, first_seen, last_seen) VALUES (${sq(subject)}, ${sq(subject)}, ${sq(login)}, ${sq(name)}, ${sq(nameKey(name))}, ${sq(at)}, ${sq(at)})`;
const grantRow = (subject, id, name, at) =>
  `INSERT INTO ach_granted (subject, achievement_id, name, granted_at, stream_id, notified) VALUES (${sq(subject)}, ${sq(id)}, ${sq(name)}, ${sq(at)}, 0, 1)`;

test('achievements page: a damaged achievements.json is shown at the top and never saved over', { skip, timeout: 120000 }, async () => {
  const damaged = '{\n  "achievements": [{"id": "c-mine", "name": "Моё", "metric": "messages", "threshold": 5}\n';
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: await freePort(), twitchChannel: 'chan' }) + '\n');
      writeFileSync(join(cfg, 'achievements.json'), damaged);
    },
  });
  const file = join(dataRoot(prog.home), 'config', 'achievements.json');
  try {
    const at = dbTime(Date.now() - 86400000);
    seed(prog.home, [viewerRow('501', 'anna', 'Анна', at), grantRow('501', 'c-mine', 'Анна', at), grantRow('501', 'chatter-1', 'Анна', at)]);
    const grants = () => query(prog.home, 'SELECT subject, achievement_id FROM ach_granted ORDER BY achievement_id');
    const before = grants();
    assert.equal(before, '501|c-mine\n501|chatter-1');

    const page = await walks.browser.newPage({ viewport: { width: 1280, height: 900 } });
    const calls = recordCalls(page);
    const screen = await openAchievements(page, prog.url);
    const error = screen.locator('[data-achievements-error]');
    await error.getByText(/^achievements\.json: /).waitFor({ timeout: 10000 });
    // Above the tabs, and the page says it has no settings yet.
    assert.ok(await error.evaluate((e) => !!(e.compareDocumentPosition(document.querySelector('.achievements-screen [role="tablist"]')) & Node.DOCUMENT_POSITION_FOLLOWING)));
    await screen.getByText('Загружаем настройки…').waitFor();
    assert.equal(await screen.getByRole('button', { name: 'Пересчитать по истории' }).isDisabled(), true);

    // Whatever is clicked or typed on the tabs that edit the settings.
    for (const [name, shot] of [['Список', 'list'], ['Чат', 'chat'], ['Оформление', 'look']]) {
      await tab(screen, name).click();
      const controls = panel(screen, name).locator('input, select, textarea, button');
      const n = await controls.count();
      for (let i = 0; i < n; i++) assert.equal(await controls.nth(i).isDisabled(), true, `${name}: control ${i} is enabled`);
      if (n) await controls.first().click({ force: true, timeout: 2000 });
      await page.keyboard.type('5');
      await screenshot(page, `program-achievements-screen-damaged-${shot}.png`);
    }
    await screen.getByRole('button', { name: 'Пересчитать по истории' }).click({ force: true, timeout: 2000 }).catch(() => {});
    await page.waitForTimeout(1500);
    assert.deepEqual(calls.named('SaveAchievementsConfig'), []);
    assert.deepEqual(calls.named('RecountAchievements'), []);
    assert.equal(readFileSync(file, 'utf8'), damaged);
    assert.equal(grants(), before);
  } finally {
    await prog.stop();
  }
});

// Seven viewer achievements of the streamer's own, every built-in off: the
// first is reached by any chat message, the other six never.
const OWN = [
  { id: 'c-first', name: 'Первое слово', description: 'Написать в чат', metric: 'messages', threshold: 1 },
  ...[1, 2, 3, 4, 5, 6].map((i) => ({ id: `c-w${i}`, name: `Стена ${i}`, description: `Стена номер ${i}`, metric: 'messages', threshold: 1000000 + i })),
].map((a) => ({ icon: '🧱', tier: '', secret: false, enabled: true, ...a }));

test('achievements page: autosave, editor, recount, viewers, look and the site card', { skip, timeout: 170000 }, async () => {
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: await freePort(), twitchChannel: 'chan', twitchUser: 'chan' }) + '\n');
    },
  });
  const file = join(dataRoot(prog.home), 'config', 'achievements.json');
  const stored = () => JSON.parse(readFileSync(file, 'utf8'));
  const appJSON = () => JSON.parse(readFileSync(join(dataRoot(prog.home), 'config', 'app.json'), 'utf8'));
  try {
    // The settings the streamer had: the built-ins off, the seven own ones on.
    const start = (await callProgram(prog.url, 'GetAchievementsConfig')).result;
    const builtins = start.achievements.map((a) => ({ ...a, enabled: false }));
    const saved = await callProgram(prog.url, 'SaveAchievementsConfig', [{ ...start, achievements: [...OWN, ...builtins] }]);
    assert.equal(saved.ok, true, saved.error);

    // History: one stream with three messages from two viewers, and a
    // viewer from before holding three of the seven.
    const now = Date.now();
    const old = dbTime(now - 30 * 86400000);
    seed(prog.home, [
      `INSERT INTO streams (started_at, ended_at, last_seen_at) VALUES (${sq(dbTime(now - 4 * 3600000))}, ${sq(dbTime(now - 3600000))}, ${sq(dbTime(now - 3600000))})`,
      ...[['anna', '501'], ['anna', '501'], ['boris', '502']].map(
        ([u, id], i) => `INSERT INTO chat_messages (user, user_id, text, badges_json, created_at) VALUES (${sq(u)}, ${sq(id)}, 'привет', '{}', ${sq(dbTime(now - 3 * 3600000 + i * 1000))})`,
      ),
      viewerRow('900', 'ezhik_vasya', 'Ёжик Вася', old),
      ...['c-w1', 'c-w2', 'c-w3'].map((id) => grantRow('900', id, 'Ёжик Вася', old)),
    ]);

    const page = await walks.browser.newPage({ viewport: { width: 1280, height: 900 } });
    const calls = recordCalls(page);
    const screen = await openAchievements(page, prog.url);
    const list = panel(screen, 'Список');
    await list.locator('[data-achievement="c-first"]').waitFor();
    await screen.getByText('При первом включении плагин сам пересчитает историю', { exact: false }).waitFor();
    assert.equal(await list.getByRole('radio', { name: /^Зрителей \(/ }).textContent(), `Зрителей (${OWN.length + 35})`);
    await screenshot(page, 'program-achievements-screen-list.png');

    // The site card: the plugin is stopped, so the site hides the achievements.
    const site = page.locator('.site-card');
    await site.getByText('скрыты, пока плагин выключен').waitFor();
    await site.getByRole('button', { name: /Достижения на сайте/ }).click();
    await site.getByText('Сейчас достижения скрыты, потому что плагин выключен.', { exact: false }).waitFor();
    await site.getByText('Последняя отправка: ещё не было').waitFor();
    // Without a gateway link there is nothing to send to.
    await site.getByRole('button', { name: 'Отправить достижения на сайт' }).click();
    await site.getByRole('alert').getByText('сервер QELM не подключён').waitFor();
    await screenshot(page, 'program-achievements-screen-site.png');
    await site.getByRole('switch', { name: 'Показывать достижения на сайте' }).click();
    await site.getByText('Достижения скрыты: зрители увидят на сайте', { exact: false }).waitFor();
    await until('the flag in app.json', () => appJSON().achievementsSiteHidden === true);
    await site.getByRole('switch', { name: 'Показывать достижения на сайте' }).click();
    await until('the flag gone from app.json', () => !('achievementsSiteHidden' in appJSON()));
    await site.getByText('скрыты, пока плагин выключен').waitFor();

    // A switch saves at once.
    const saves = () => calls.named('SaveAchievementsConfig').length;
    await list.locator('[data-achievement="c-w6"]').getByRole('switch').click();
    await until('c-w6 off on disk', () => stored().achievements.find((a) => a.id === 'c-w6')?.enabled === false);
    assert.equal(saves(), 1);
    await list.locator('[data-achievement="c-w6"]').getByRole('switch').click();
    await until('c-w6 on again', () => stored().achievements.find((a) => a.id === 'c-w6')?.enabled === true);
    assert.equal(saves(), 2);

    // The editor keeps its changes until its button; threshold 0 is refused.
    await list.getByRole('button', { name: 'Добавить своё' }).click();
    const editor = list.locator('[data-editor="new"]');
    await editor.getByPlaceholder('Например, «Кофеман»').pressSequentially('Кофеман', { delay: 30 });
    await editor.getByPlaceholder('Написать 500 сообщений в чат').fill('Сто сообщений');
    const threshold = editor.getByLabel(/^Порог/);
    await threshold.fill('0');
    await page.waitForTimeout(1000);
    assert.equal(saves(), 2);
    await editor.getByRole('button', { name: 'Добавить достижение' }).click();
    await editor.getByText('Порог должен быть больше нуля.').waitFor();
    await page.waitForTimeout(800);
    assert.equal(saves(), 2);
    await screenshot(page, 'program-achievements-screen-editor.png');

    // Spins entered, then a streamer metric chosen: saved without a reward.
    await threshold.fill('3');
    const spins = editor.getByLabel('Бесплатные крутки гачи');
    const hasCollections = (await spins.count()) > 0;
    if (hasCollections) {
      await spins.fill('4');
      await editor.getByLabel('В коллекции').selectOption({ index: 1 });
    }
    const streamerMetric = (await callProgram(prog.url, 'GetAchievementMetrics')).result.find((m) => m.for === 'streamer');
    await editor.getByLabel('Что считать').selectOption(streamerMetric.id);
    await editor.getByRole('button', { name: 'Добавить достижение' }).click();
    await until('the new achievement on disk', () => stored().achievements.some((a) => a.name === 'Кофеман'));
    const added = stored().achievements.find((a) => a.name === 'Кофеман');
    assert.match(added.id, /^c-[0-9a-z]+$/);
    assert.ok(Math.abs(parseInt(added.id.slice(2), 36) - Date.now()) < 120000, added.id);
    assert.deepEqual([added.metric, added.threshold, added.builtin, added.reward], [streamerMetric.id, 3, false, { spins: 0, collection: '' }]);
    assert.equal(saves(), 3);
    assert.ok(hasCollections, 'the default gacha collections were offered as rewards');

    // A picture for an icon, through the file dialog, kept only with the editor's button.
    const picture = join(prog.home, 'стена.png');
    writeFileSync(picture, Buffer.from(PNG, 'base64'));
    const wall = list.locator('[data-achievement="c-w1"]');
    await wall.getByRole('button', { name: 'Изменить' }).click();
    const wallEditor = wall.locator('[data-editor="c-w1"]');
    await wallEditor.getByRole('radio', { name: 'Файл' }).click();
    let asked = '';
    page.once('dialog', async (d) => {
      asked = d.message();
      await d.accept(picture);
    });
    await wallEditor.getByRole('button', { name: 'Выбрать файл…' }).click();
    await wallEditor.locator('.editor-head .tile img').waitFor();
    assert.match(asked, /Выберите картинку достижения/);
    assert.equal(saves(), 3);
    await wallEditor.getByRole('button', { name: 'Сохранить' }).click();
    await until('the picture icon on disk', () => /^img:icon-\d+\.png$/.test(stored().achievements.find((a) => a.id === 'c-w1').icon));
    const icon = stored().achievements.find((a) => a.id === 'c-w1').icon.slice(4);
    assert.ok(statSync(join(dataRoot(prog.home), 'overlays', 'achievements', icon)).size > 0);
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-achievement="c-w1"] .tile img');
      return img && img.complete && img.naturalWidth > 0;
    });

    // The recount over the seeded history.
    await screen.getByRole('button', { name: 'Пересчитать по истории' }).click();
    const line = screen.locator('[data-recount-line]');
    await line.waitFor({ timeout: 30000 });
    assert.equal(
      await line.textContent(),
      'Выдано 2 достижения без всплывашек. Прочитано: 3 сообщения, 0 событий, 0 круток, 1 стрим; зрителей: 3.',
    );
    assert.equal(await screen.getByText('При первом включении плагин сам пересчитает историю', { exact: false }).count(), 0);
    await list.locator('[data-achievement="c-first"]').getByText('Есть у 2 зрителей · 66,7%', { exact: false }).waitFor();
    await screenshot(page, 'program-achievements-screen-recount.png');

    // Viewers: a search in capitals with "Ё" finds the old viewer; 3 of 7 is 43 %.
    await tab(screen, 'Зрители').click();
    const viewers = panel(screen, 'Зрители');
    await viewers.locator('[data-viewer]').first().waitFor();
    // The search waits for a pause in typing, measured on the page's own
    // clock: held still while the keys go in, however long the machine
    // takes over them, and moved on only by the walk.
    await page.clock.install();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const searched = () => calls.named('SearchAchievementViewers').map((c) => c.args[0]);
    const typedSearches = () => searched().filter((t) => t);
    const nick = viewers.getByPlaceholder('Ник в чате');
    await nick.pressSequentially('ЁЖ');
    await page.clock.runFor(250);
    await nick.pressSequentially('ИК');
    // 500 ms since the first keys, 250 since the last: still typing.
    await page.clock.runFor(250);
    assert.deepEqual(typedSearches(), []);
    await page.clock.runFor(100);
    await until('the search after the last key', () => searched().at(-1) === 'ЁЖИК');
    // One search, for the whole word: none for the part typed before.
    assert.deepEqual(typedSearches(), ['ЁЖИК']);
    await page.clock.resume();
    await until('only the viewer listed', async () => (await viewers.locator('[data-viewer]').count()) === 1);
    await viewers.locator('[data-viewer="900"]').click();
    const profile = viewers.locator('[data-profile="900"]');
    await profile.waitFor();
    assert.equal(await profile.locator('[data-granted]').textContent(), '3');
    assert.equal(await profile.locator('[data-of]').textContent(), 'из 7 достижений · 43%');
    await profile.getByText('@ezhik_vasya · в QELM с', { exact: false }).waitFor();
    await screenshot(page, 'program-achievements-screen-viewers.png');

    await tab(screen, 'Стример').click();
    await panel(screen, 'Стример').getByText('Профиль стримера').waitFor();
    await screenshot(page, 'program-achievements-screen-streamer.png');

    // Chat: the command loses "!" and blanks as it is typed.
    await tab(screen, 'Чат').click();
    const chat = panel(screen, 'Чат');
    const commandSwitch = chat.getByRole('switch', { name: 'Отвечать на команду в чате' });
    if ((await commandSwitch.getAttribute('aria-checked')) !== 'true') await commandSwitch.click();
    const command = chat.locator('input[name="command"]');
    await command.fill('');
    await command.pressSequentially('!Мои Ачивки', { delay: 20 });
    assert.equal(await command.inputValue(), 'моиачивки');
    await until('the command on disk', () => stored().chat.command === 'моиачивки');
    await screenshot(page, 'program-achievements-screen-chat.png');

    // Look: the title typed key by key is written once, 600 ms after the last key.
    await tab(screen, 'Оформление').click();
    const look = panel(screen, 'Оформление');
    await look.locator('iframe[title="Предпросмотр достижения"]').waitFor();
    assert.match(await look.locator('iframe').getAttribute('src'), /\/overlay\/achievements\?demo=1&r=\d+/);
    await until('nothing pending', () => page.locator('.save-indicator').count().then((n) => n === 0));
    const before = saves();
    const mtime = statSync(file).mtimeMs;
    const title = look.locator('input[name="title"]');
    // Typed on a held clock, as the search above: the keys are 100 ms apart
    // on the page's time, whatever the machine's.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await title.fill('');
    for (const key of 'Ачивка!') {
      await title.pressSequentially(key);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(400);
    assert.equal(saves(), before, 'saved before 600 ms had passed');
    assert.notEqual(stored().look.title, 'Ачивка!', 'written before 600 ms had passed');
    await page.clock.runFor(100);
    await until('the title on disk', () => stored().look.title === 'Ачивка!');
    await page.clock.resume();
    await page.waitForTimeout(1000);
    assert.equal(saves() - before, 1, 'one save for the typed title');
    assert.notEqual(statSync(file).mtimeMs, mtime);
    // A colour that is no colour is shown as such and not written.
    const bg = look.getByRole('textbox', { name: 'Фон карточки', exact: true });
    const bgBefore = stored().look.background;
    await bg.fill('#12');
    await look.getByText('Цвет в формате #RRGGBB или #RRGGBBAA.').waitFor();
    await page.waitForTimeout(900);
    assert.equal(stored().look.background, bgBefore);
    await bg.fill('#112233');
    await until('the colour on disk', () => stored().look.background === '#112233');
    await look.getByRole('button', { name: 'Показать пример в OBS' }).click();
    await look.getByText('Пример отправлен на страницу OBS.').waitFor();
    await screenshot(page, 'program-achievements-screen-look.png');
  } finally {
    await prog.stop();
  }
});

test('achievements page: a grant in chat shows on the open page, and the site card follows the running plugin', { skip, timeout: 120000 }, async () => {
  const irc = await startIrcPeer();
  const prog = await startProgram(PROGRAM, { QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}` }, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(
        join(cfg, 'app.json'),
        JSON.stringify({
          httpPort: await freePort(),
          twitchChannel: '#chan',
          twitchUser: 'streamer',
          twitchOAuth: 'oauth:tok',
          enabledPlugins: ['chat', 'achievements'],
        }) + '\n',
      );
      const hello = { id: 'c-hello', name: 'Привет', description: 'Первое сообщение', icon: '👋', metric: 'messages', threshold: 1, enabled: true };
      writeFileSync(join(cfg, 'achievements.json'), JSON.stringify({ historyDone: true, achievements: [hello] }) + '\n');
    },
  });
  // A browser of its own: the shared page's clock is held by the walk before
  // this one until it resumes it, and a failure there would hold the grant's
  // reload here for good.
  const browser = await launchChromium();
  try {
    await until('the chat joined', () => /join justinfan\d+ #chan/.test(irc.output()), { detail: () => irc.output() });
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'ru-RU' })).newPage();
    const calls = recordCalls(page);
    await page.addInitScript(watchEvents);
    const screen = await openAchievements(page, prog.url);
    const row = panel(screen, 'Список').locator('[data-achievement="c-hello"]');
    await row.getByText('Пока ни у кого', { exact: false }).waitFor();
    await page.locator('.site-card').getByText('показываются', { exact: true }).waitFor();
    // The grant reaches the page only over its event socket, opened anew by
    // the reload that skipped the welcome card: a grant sent before it is
    // open is never seen.
    await page.evaluate(() => window.__eventsOpen);
    const overviews = calls.named('GetAchievementsOverview').length;

    await irc.send(privmsg('Гость', 'всем привет', { 'user-id': '777' }));
    await row.getByText('Есть у 1 зрителя · 100%', { exact: false }).waitFor({ timeout: 20000 });
    // Nothing was saved: the reload came from the grant's event.
    assert.deepEqual(calls.named('SaveAchievementsConfig'), []);
    assert.ok(calls.named('GetAchievementsOverview').length > overviews);
    assert.equal(query(prog.home, "SELECT COUNT(*) FROM ach_granted WHERE subject = '777' AND achievement_id = 'c-hello'"), '1');
    await screenshot(page, 'program-achievements-screen-live-grant.png');
  } finally {
    await browser.close().catch(() => {});
    irc.stop();
    await prog.stop();
  }
});
