// The quote book's page against the real program in Chromium, as a streamer
// uses it: the quotes with their pager, search, moderation and editor (the
// preview frame playing the draft being edited), the viewers' command, the
// reward bindings with their refusals, the general look with a picture
// imported through the scripted file dialog, and the playback queue fed by
// paid rewards over the gateway peer: pause, skip, show again, and a show
// playing on an overlay page. Each step is checked against zareriva.json or
// the database, and each tab is photographed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, programWalks, screenshot, startPeer, startProgram, until } from './harness.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

const REWARDS = [
  { id: 'rw-1', title: 'Мяу на стриме', cost: 100, isEnabled: true, manageable: true },
  { id: 'rw-2', title: 'Цитату!', cost: 200, isEnabled: true, isUserInputRequired: true, manageable: true },
];
// A 1 × 1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

async function startQuoteBook({ channel = '#Chan' } = {}) {
  const irc = await startPeer('twitch-irc-peer.js', ['--token', 'tok']);
  const gateway = await startPeer('gateway.js', ['--responses', JSON.stringify([{ method: 'GET', path: '/v1/rewards', times: 0, body: { rewards: REWARDS } }])], {
    controlPath: '_ctl',
  });
  const port = await freePort();
  const prog = await startProgram(
    PROGRAM,
    { QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}` },
    {
      prepare: async (home) => {
        const dir = join(dataRoot(home), 'config');
        mkdirSync(dir, { recursive: true });
        const app = { httpPort: port, gatewayUrl: gateway.base, gatewayToken: 'gw-token', enabledPlugins: ['zareriva'] };
        if (channel) Object.assign(app, { twitchChannel: channel, twitchUser: 'streamer', twitchOAuth: 'oauth:tok' });
        writeFileSync(join(dir, 'app.json'), JSON.stringify(app) + '\n', { mode: 0o600 });
      },
    },
  );
  prog.port = port;
  prog.gateway = gateway;
  // The window answers before the overlay server has taken its port, and
  // the preview frame loads from there once.
  await until('the overlay server', async () => (await fetch(`http://127.0.0.1:${port}/overlay/zareriva/config`).catch(() => null))?.ok, 10000);
  prog.file = join(dataRoot(prog.home), 'config', 'zareriva.json');
  prog.entry = () => (existsSync(prog.file) ? JSON.parse(readFileSync(prog.file, 'utf8')).channels[0] : null);
  prog.call = async (name, args = []) => {
    const r = await callProgram(prog.url, name, args);
    assert.ok(r.ok, `${name}: ${r.error}`);
    return r.result;
  };
  let n = 0;
  prog.redeem = async (rewardId, input = '') => {
    const data = { id: `red-${++n}`, user: 'Ann', login: 'ann', userId: '42', rewardId, rewardTitle: rewardId, cost: 10, status: 'unfulfilled', input, redeemedAt: new Date().toISOString() };
    await fetch(`${gateway.base}/_ctl/push`, { method: 'POST', body: JSON.stringify({ event: 'chat:reward', data }) });
  };
  return prog;
}

async function openQuoteBook(page, url) {
  await page.goto(url);
  await skipWelcome(page);
  await menu(page).locator('.nav-item.plugin', { hasText: 'Dedidaza' }).click();
  const screen = page.locator('.zareriva-screen');
  await screen.getByRole('tablist', { name: 'Разделы Zudizuzu' }).waitFor();
  return screen;
}

const tab = (screen, name) => screen.getByRole('tab', { name, exact: true });
const panel = (screen, name) => screen.getByRole('tabpanel', { name, exact: true });
const frameText = (page) => page.frameLocator('iframe[title="Предпросмотр Zudizuzu"]').locator('#text');

test('quote book page: quotes, viewers, bindings, look and queue as the streamer uses them', { skip, timeout: 170000 }, async () => {
  const prog = await startQuoteBook();
  try {
    await until('the gateway link', () => prog.gateway.output().includes('ws open'), 15000, () => prog.gateway.output());
    // Sixty quotes from the panel and one a viewer sent, waiting for review.
    for (let i = 1; i <= 60; i++) await prog.call('SaveZarerivaQuote', [{ id: '', text: `Цитата номер ${i}`, author: i % 2 ? 'Стример' : '', look: {} }]);
    const waiting = await prog.call('SaveZarerivaQuote', [{ id: '', text: 'Прислал зритель', author: '', look: {} }]);
    await prog.call('SaveZarerivaQuote', [{ ...waiting, status: 'pending' }]);

    const page = await walks.browser.newPage();
    const screen = await openQuoteBook(page, prog.url);
    assert.deepEqual((await screen.getByRole('tab').allTextContents()).map((t) => t.trim()), ['Очередь', 'Цитатник', 'Награды', 'Оформление']);
    assert.equal(await tab(screen, 'Очередь').getAttribute('aria-selected'), 'true');
    const queue = panel(screen, 'Очередь');
    await queue.getByText('Очередь пуста. Купленные медианаграды и случайные цитаты появятся здесь сами.').waitFor();
    // The preview plays the general look as the service samples it.
    await until('the general look in the preview', async () => (await frameText(page).textContent().catch(() => '')) === 'Так выглядит цитата стримера', 10000);

    // Quotes: 61 in pages of 25, newest first; a search returns to page one.
    await tab(screen, 'Цитатник').click();
    const quotes = panel(screen, 'Цитатник');
    await quotes.locator('li.quote').first().waitFor();
    assert.equal(await quotes.locator('[data-quotes-line]').textContent(), '1 на проверке · 61 всего. Случайная цитата выбирает только одобренные.');
    const pager = quotes.locator('nav.pagination span');
    assert.equal(await pager.textContent(), '1 / 3 · 61 запись');
    assert.equal(await quotes.locator('li.quote').count(), 25);
    assert.match(await quotes.locator('li.quote').first().textContent(), /Прислал зритель/);
    const search = quotes.getByRole('searchbox', { name: 'Поиск цитат' });
    await search.fill('цитата НОМЕР');
    assert.equal(await pager.textContent(), '1 / 3 · 60 записей');
    await quotes.getByRole('button', { name: 'Далее' }).click();
    assert.equal(await pager.textContent(), '2 / 3 · 60 записей');
    await search.fill('цитата номер 1');
    assert.equal(await pager.count(), 0, 'eleven matches need no pager');
    assert.equal(await quotes.locator('li.quote').count(), 11);
    await search.fill('');
    await quotes.getByRole('combobox', { name: 'Статус цитат' }).selectOption('pending');
    assert.equal(await quotes.locator('li.quote').count(), 1);

    // Moderation: the viewer's quote approved.
    const pendingItem = quotes.locator('li.quote', { hasText: 'Прислал зритель' });
    assert.match(await pendingItem.textContent(), /На проверке/);
    await pendingItem.getByRole('button', { name: 'Одобрить' }).click();
    await waitFor(async () => (await prog.call('GetZarerivaQuotes')).find((q) => q.id === waiting.id).status === 'approved', 5000, 'the approval stored');
    await quotes.getByRole('combobox', { name: 'Статус цитат' }).selectOption('');

    // The viewers' command: the switch saves at once, the word 600 ms after the last key.
    const viewers = quotes.locator('[data-tour="zareriva-viewer-quotes"]');
    await viewers.getByRole('switch', { name: 'Одобрять заявки автоматически' }).click();
    await waitFor(() => prog.entry()?.autoApprove === true, 5000, 'autoApprove saved');
    await viewers.getByLabel('Команда без !').fill('цит');
    await waitFor(() => prog.entry()?.command === 'цит', 5000, 'the command saved');
    assert.match(await viewers.textContent(), /!цит · без проверки/);
    assert.match(await viewers.textContent(), /!цит текст цитаты · одна заявка на зрителя за 30 секунд\./);

    // A new quote in the editor plays in the preview as it is typed, markup
    // and line breaks as text, whatever is chosen for the preview meanwhile.
    await quotes.getByRole('button', { name: 'Добавить цитату' }).click();
    const editor = quotes.getByRole('group', { name: 'Добавление цитаты' });
    const words = 'Первая строка\nВторая <b>жирная</b> <img src=x onerror="window.__xss=1">';
    await editor.getByLabel('Текст цитаты').fill(words);
    await editor.getByLabel('Автор цитаты (необязательно)').fill('Стример');
    await until('the draft in the preview', async () => (await frameText(page).textContent()) === words, 5000);
    const frame = page.frameLocator('iframe[title="Предпросмотр Zudizuzu"]');
    assert.equal(await frame.locator('#text b').count(), 0, 'markup stays text');
    assert.equal(await frame.locator('#author').textContent(), '— Стример');
    await screen.getByText('Показан черновик: цитата из редактора. Закройте редактор, чтобы выбрать другое.').waitFor();
    await quotes.locator('li.quote', { hasText: 'Цитата номер 60' }).getByRole('button', { name: 'Предпросмотр' }).click();
    await page.waitForTimeout(1200);
    assert.equal(await frameText(page).textContent(), words, 'the draft keeps the frame');
    // Its own text size over the general look, in the closed group "Показ".
    const show = editor.locator('[data-settings-group]', { hasText: 'Расположение медиа' });
    assert.equal(await show.locator('.group-summary').textContent(), 'как в общем');
    await show.locator('.group-toggle').click();
    await editor.getByRole('checkbox', { name: 'Общее значение: Размер текста' }).uncheck();
    await editor.getByRole('spinbutton', { name: 'Размер текста' }).fill('60');
    await until('the draft at 60 px', async () => (await frame.locator('#textbox').evaluate((e) => e.style.fontSize)) === '60px', 5000);
    assert.equal(await show.locator('.group-summary').textContent(), 'медиа над текстом · 8 с · текст 60 px');
    await screenshot(page, 'program-zareriva-screen-quotes.png');
    await editor.getByRole('button', { name: 'Сохранить цитату' }).click();
    await editor.waitFor({ state: 'detached' });
    const saved = (await prog.call('GetZarerivaQuotes')).find((q) => q.text === words.trim());
    assert.ok(saved, 'the quote stored');
    assert.deepEqual(saved.look, { fontSize: 60 });
    assert.equal(saved.source, 'panel');
    // Closed, the preview plays what was chosen.
    await until('the chosen quote in the preview', async () => (await frameText(page).textContent()) === 'Цитата номер 60', 5000);

    // Deleting asks first.
    const doomed = quotes.locator('li.quote', { hasText: 'Цитата номер 59' });
    await doomed.getByRole('button', { name: 'Удалить цитату' }).click();
    await page.getByRole('dialog').getByText('Цитата исчезнет из цитатника. Уже поставленные в очередь показы сохранят свой текст.').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Удалить цитату' }).click();
    await waitFor(async () => !(await prog.call('GetZarerivaQuotes')).some((q) => q.text === 'Цитата номер 59'), 5000, 'the quote deleted');

    // Rewards: a binding needs a reward, one no other binding holds, and
    // what the service refuses stays in the editor.
    await tab(screen, 'Награды').click();
    const rewards = panel(screen, 'Награды');
    await rewards.getByText('Привяжите существующую награду Twitch или создайте новую прямо отсюда.').waitFor();
    await rewards.getByRole('button', { name: 'Привязать награду' }).click();
    let binding = rewards.getByRole('group', { name: 'Настройка награды Zudizuzu' });
    const before = readFileSync(prog.file, 'utf8');
    await binding.getByRole('button', { name: 'Сохранить привязку' }).click();
    await binding.getByText('Выберите награду Twitch', { exact: true }).waitFor();
    const picker = binding.locator('.reward-picker select');
    await until('the channel rewards', async () => (await picker.locator('option').count()) === 3, 10000);
    await picker.selectOption('rw-1');
    await binding.getByRole('button', { name: 'Сохранить привязку' }).click();
    await binding.getByText('добавьте текст или медиа к награде').waitFor();
    assert.equal(readFileSync(prog.file, 'utf8'), before, 'refused bindings write nothing');
    await binding.getByLabel('Текст награды').fill('Мяу!');
    await binding.getByRole('button', { name: 'Сохранить привязку' }).click();
    await binding.waitFor({ state: 'detached' });
    let entry = prog.entry();
    assert.deepEqual(entry.rewards.map((r) => [r.rewardId, r.title, r.action, r.textMode, r.text]), [['rw-1', 'Мяу на стриме', 'media', 'fixed', 'Мяу!']]);
    assert.match(entry.rewards[0].id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await rewards.getByText('Текст: «Мяу!»').waitFor();

    // A second binding is not offered the bound reward; a list gone stale
    // that still offers it is refused.
    await rewards.getByRole('button', { name: 'Привязать награду' }).click();
    binding = rewards.getByRole('group', { name: 'Настройка награды Zudizuzu' });
    await binding.getByRole('combobox').first().selectOption('addQuote');
    await until('the free rewards', async () => (await binding.locator('.reward-picker select option').count()) === 2, 5000);
    assert.deepEqual(await binding.locator('.reward-picker select option').evaluateAll((os) => os.map((o) => o.value)), ['', 'rw-2']);
    await binding.locator('.reward-picker select').evaluate((s) => s.add(new Option('Мяу на стриме', 'rw-1')));
    await binding.locator('.reward-picker select').selectOption('rw-1');
    await binding.getByRole('button', { name: 'Сохранить привязку' }).click();
    await binding.getByText('Эта награда уже привязана к другому действию').waitFor();
    await binding.locator('.reward-picker select').selectOption('rw-2');
    await binding.getByRole('button', { name: 'Сохранить привязку' }).click();
    await binding.waitFor({ state: 'detached' });
    entry = prog.entry();
    assert.deepEqual(entry.rewards.map((r) => [r.rewardId, r.action]), [['rw-1', 'media'], ['rw-2', 'addQuote']]);
    await rewards.getByText('Цитата уходит на проверку в цитатник').waitFor();
    await rewards.locator('li.binding', { hasText: 'Мяу на стриме' }).getByRole('button', { name: 'Изменить' }).click();
    await until('the binding draft in the preview', async () => (await frameText(page).textContent()) === 'Мяу!', 5000);
    await screenshot(page, 'program-zareriva-screen-rewards.png');
    await rewards.getByRole('group', { name: 'Настройка награды Zudizuzu' }).getByRole('button', { name: 'Отмена' }).click();

    // The general look: numbers 600 ms after the last key, choices at once,
    // a picture through the file dialog (cancelled first: nothing changes).
    await tab(screen, 'Оформление').click();
    const look = panel(screen, 'Оформление');
    await look.getByRole('spinbutton', { name: 'Размер текста' }).fill('48');
    await waitFor(() => prog.entry()?.look.fontSize === 48, 5000, 'the text size saved');
    await look.getByRole('combobox', { name: 'Расположение медиа' }).selectOption('background');
    await waitFor(() => prog.entry()?.look.layout === 'background', 5000, 'the layout saved');
    const media = look.locator('.media-picker').first();
    await media.getByRole('radio', { name: 'Файл' }).click();
    page.once('dialog', (d) => d.dismiss());
    await media.getByRole('button', { name: 'Выбрать файл…' }).click();
    await until('the cancelled dialog', async () => (await media.getByRole('button', { name: 'Выбрать файл…' }).isEnabled()), 5000);
    assert.equal(prog.entry().look.visual, '');
    const picture = join(prog.home, 'Кот на стриме.png');
    writeFileSync(picture, PNG);
    let asked = '';
    page.once('dialog', async (d) => {
      asked = d.message();
      await d.accept(picture);
    });
    await media.getByRole('button', { name: 'Выбрать файл…' }).click();
    await waitFor(() => prog.entry()?.look.visual.startsWith('/media/zareriva/'), 5000, 'the picture in the look');
    assert.match(asked, /Выберите медиа для Zudizuzu/);
    const stored = prog.entry().look.visual;
    assert.match(stored, /^\/media\/zareriva\/[0-9a-f]{64}\.png$/);
    assert.deepEqual(await prog.call('GetZarerivaMedia'), [{ url: stored, name: 'Кот на стриме.png', kind: 'image' }]);
    assert.deepEqual(readdirSync(join(dataRoot(prog.home), 'media', 'zareriva')), [stored.split('/').pop()]);
    await look.getByRole('combobox', { name: 'Уже загруженные: картинки и видео' }).waitFor();
    assert.match(await look.locator('[data-settings-group]').first().textContent(), /Кот на стриме\.png · без звука/);
    await screenshot(page, 'program-zareriva-screen-look.png');

    // The media binding takes the uploaded picture for its own look.
    await tab(screen, 'Награды').click();
    await rewards.locator('li.binding', { hasText: 'Мяу на стриме' }).getByRole('button', { name: 'Изменить' }).click();
    binding = rewards.getByRole('group', { name: 'Настройка награды Zudizuzu' });
    await binding.getByRole('combobox', { name: 'Уже загруженные: картинки и видео' }).selectOption(stored);
    await screen.getByText('Показан черновик: награда из редактора. Закройте редактор, чтобы выбрать другое.').waitFor();
    await until('the binding draft in the preview', async () => (await frame.locator('#picture img').getAttribute('src').catch(() => '')) === stored, 5000);
    await binding.getByRole('button', { name: 'Сохранить привязку' }).click();
    await binding.waitFor({ state: 'detached' });
    assert.equal(prog.entry().rewards[0].look.visual, stored);

    // The queue: two paid shows wait while no overlay page asks for them.
    await tab(screen, 'Очередь').click();
    await prog.redeem('rw-1');
    await prog.redeem('rw-1');
    await queue.getByRole('heading', { name: 'Очередь показов · 2' }).waitFor({ timeout: 10000 });
    assert.equal(await queue.getByRole('button', { name: 'Пропустить' }).count(), 2);
    assert.match(await queue.locator('li.job').first().textContent(), /В очереди[\s\S]*Медиа[\s\S]*Ann[\s\S]*«Мяу!»/);
    await queue.getByRole('button', { name: 'Пауза' }).click();
    await queue.getByText('На паузе').waitFor();
    assert.equal((await prog.call('GetZarerivaQueue')).paused, true);
    await queue.getByRole('button', { name: 'Пропустить' }).first().click();
    await queue.getByRole('heading', { name: 'Очередь показов · 1' }).waitFor();
    const history = queue.locator('[data-settings-group]', { hasText: 'Недавние показы' });
    await history.getByRole('button', { name: 'Показать ещё раз' }).click();
    await queue.getByRole('heading', { name: 'Очередь показов · 2' }).waitFor();
    const jobs = (await prog.call('GetZarerivaQueue')).jobs;
    assert.deepEqual(jobs.map((j) => j.status), ['skipped', 'queued', 'queued']);
    assert.equal(jobs[2].redemptionId, '', 'a show repeated is never paid again');

    // Resumed with a page in OBS, the first show plays there.
    const obs = await walks.browser.context.newPage();
    await obs.goto(`http://127.0.0.1:${prog.port}/overlay/zareriva`);
    await queue.getByRole('button', { name: 'Продолжить' }).click();
    await queue.getByRole('button', { name: 'Убрать с экрана' }).waitFor({ timeout: 10000 });
    assert.match(await queue.locator('li.job', { hasText: 'Воспроизводится' }).textContent(), /Мяу!/);
    await queue.locator('li.job img').first().waitFor();
    await screenshot(page, 'program-zareriva-screen-queue.png');
    // "Предпросмотр" on a show plays it in the frame.
    await queue.locator('li.job').first().getByRole('button', { name: 'Предпросмотр' }).click();
    await until('the show in the preview', async () => (await frameText(page).textContent()) === 'Мяу!', 5000);
    assert.equal(await screen.getByRole('combobox', { name: 'Что показать' }).inputValue(), 'job');
    await obs.close();
    await page.close();
  } finally {
    await prog.stop();
  }
});

test('quote book page without a channel: the banner, and nothing to add', { skip, timeout: 60000 }, async () => {
  const prog = await startQuoteBook({ channel: '' });
  try {
    const page = await walks.browser.newPage();
    const screen = await openQuoteBook(page, prog.url);
    await screen.getByText('Подключите Twitch-канал в «Настройках», чтобы сохранять цитаты и награды.').waitFor();
    await tab(screen, 'Цитатник').click();
    assert.equal(await panel(screen, 'Цитатник').getByRole('button', { name: 'Добавить цитату' }).isDisabled(), true);
    await panel(screen, 'Цитатник').getByText('В цитатнике пока пусто. Добавьте первую цитату или включите заявки зрителей.').waitFor();
    await tab(screen, 'Награды').click();
    assert.equal(await panel(screen, 'Награды').getByRole('button', { name: 'Привязать награду' }).isDisabled(), true);
    // The preview works all the same: "Показать здесь" plays the general look.
    await screen.getByRole('textbox', { name: 'Текст зрителя для предпросмотра' }).fill('Без канала');
    await screen.getByRole('button', { name: 'Показать здесь' }).click();
    await until('the sample in the preview', async () => (await frameText(page).textContent().catch(() => '')) === 'Без канала', 10000);
    await screenshot(page, 'program-zareriva-screen-no-channel.png');
    await page.close();
  } finally {
    await prog.stop();
  }
});
