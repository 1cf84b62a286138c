// The Schedule page against the real program in Chromium, as a streamer
// uses it, with the gateway peer on loopback: a weekly slot with its hours
// typed with a comma, a day cancelled and brought back, the Twitch sync
// pushing the slot to the peer's schedule, a VK token taken out of a pasted
// sign-in address, a Telegram chat linked through the gateway bot within one
// poll, the weekly post sent to every recipient, a message added, and a
// screenshot of every tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataRoot, freePort, programWalks, screenshot, startPeer, startProgram, until } from './harness.mjs';
import { menu, skipWelcome } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

test('schedule page: plan, Twitch sync, recipients, link picker, weekly post and messages', { skip, timeout: 170000 }, async () => {
  const gw = await startPeer('gateway.js', [], { controlPath: '_ctl' });
  const receiver = await startPeer('webhook_receiver.js');
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({
        httpPort: port, twitchChannel: 'chan', gatewayUrl: `http://127.0.0.1:${gw.port}`, gatewayToken: 'gw-token', enabledPlugins: ['schedule'],
      }) + '\n');
    },
  });
  const file = () => JSON.parse(readFileSync(join(dataRoot(prog.home), 'config', 'announce.json'), 'utf8'));
  const stored = (what, fn) => until(what, () => fn(file()), { timeoutMs: 5000 });
  const page = await walks.browser.newPage({ viewport: { width: 1400, height: 1000 } });
  try {
    await page.goto(prog.url);
    await skipWelcome(page);
    await menu(page).locator('.nav-item.plugin', { hasText: 'Расписание' }).click();
    const screen = page.locator('.schedule-screen');
    await screen.waitFor();
    assert.deepEqual((await screen.getByRole('tab').allTextContents()).map((t) => t.trim()),
      ['Расписание', 'Картинка недели', 'Анонсы', 'Куда писать', 'Журнал']);
    const panel = screen.getByRole('tabpanel');
    const group = (title) => panel.locator('.settings-group', { has: page.locator('.group-title', { hasText: title }) });
    const open = async (g) => {
      if ((await g.getAttribute('data-collapsible')) === 'closed') await g.locator('.group-toggle').click();
      return g;
    };

    // Plan: a weekly slot repeats on today's weekday at 19:00 for three hours.
    await panel.getByText('Расписание пустое.').waitFor();
    await panel.getByRole('button', { name: 'Добавить еженедельный стрим' }).click();
    const today = ((new Date().getDay() + 6) % 7) + 1;
    const slot = (await stored('the new slot', (c) => c.schedule.slots.length === 1 && c.schedule.slots[0])) ;
    assert.deepEqual([slot.weekdays, slot.start, slot.durationMin, slot.enabled], [[today], '19:00', 180, true]);
    await group('Стрим без названия').waitFor();
    // The card's title follows the typed one, so find it by its slot.
    const card = panel.locator('.settings-group', { has: page.locator(`[data-slot="${slot.id}"]`) });
    await card.getByLabel('Название').fill('Вечерний');
    const hours = card.getByLabel('Длится, часов');
    await hours.fill('1,5');
    await stored('90 minutes and the title', (c) => c.schedule.slots[0].durationMin === 90 && c.schedule.slots[0].title === 'Вечерний');
    await hours.fill('');
    await stored('an empty length as 180', (c) => c.schedule.slots[0].durationMin === 180);
    assert.equal(await hours.inputValue(), '', 'the emptied field stays empty while the streamer types');
    // A cancel pressed twice leaves none.
    const firstDate = card.locator('.cancels button[data-date]').first();
    const date = await firstDate.getAttribute('data-date');
    await firstDate.click();
    await stored('the cancel', (c) => c.schedule.cancels.some((x) => x.date === date));
    assert.match(await firstDate.textContent(), / · отменён$/);
    await firstDate.click();
    await stored('no cancel', (c) => c.schedule.cancels.length === 0);

    // The Twitch card: switched on and synced now, the peer holds the slot as a recurring segment.
    const twitch = await open(group('Расписание на Twitch'));
    await twitch.getByRole('switch', { name: 'Обновлять расписание на Twitch' }).click();
    await stored('the sync switched on', (c) => c.twitchSync === true);
    await twitch.getByRole('button', { name: 'Обновить на Twitch сейчас' }).click();
    await twitch.getByText(/^Обновлено /).waitFor({ timeout: 20000 });
    const segments = await (await fetch(`${gw.base}/_ctl/twitch`)).json();
    const list = Array.isArray(segments) ? segments : segments.segments ?? [];
    assert.equal(list.length, 1, JSON.stringify(segments));
    assert.equal(list[0].title, 'Вечерний');
    assert.equal(await twitch.locator('.group-summary').textContent(), 'обновляется само');
    await screenshot(page, 'schedule-plan.png');

    // Recipients: a VK token out of a pasted address, nothing else of it.
    await screen.getByRole('tab', { name: 'Куда писать' }).click();
    await panel.getByText('Пока некуда писать.').waitFor();
    await panel.getByRole('button', { name: 'Добавить ВКонтакте' }).click();
    const vk = group('ВКонтакте');
    await vk.getByLabel('Сообщество').fill('club123');
    await vk.getByLabel('Токен доступа').fill('https://oauth.vk.com/blank.html#access_token=vk1.a.SECRET&expires_in=0&user_id=7');
    await stored('only the token', (c) => c.targets[0]?.token === 'vk1.a.SECRET');
    assert.equal(file().targets[0].chatId, 'club123');

    // Telegram through the gateway bot: the code, then the chat shows within one poll.
    await panel.getByRole('button', { name: 'Добавить Telegram' }).click();
    const tg = await open(group('Telegram'));
    await tg.getByText('Ещё не привязан').waitFor({ state: 'attached' });
    await tg.getByRole('button', { name: 'Привязать канал' }).click();
    await tg.getByText('Ждём, когда бота добавят…').waitFor();
    await tg.getByRole('button', { name: 'Открыть @qelm_test_bot' }).waitFor();
    const linked = await gw.control('social/link', { kind: 'telegram', chatId: '-100777', title: 'Мой канал' });
    const linkId = linked.id ?? linked.link?.id;
    const chosen = await until('the new link chosen', () => {
      const t = file().targets.find((x) => x.kind === 'telegram');
      return t?.linkId === linkId && t;
    }, { timeoutMs: 4500 });
    assert.equal(chosen.via, 'qelm');
    assert.equal(await tg.getByLabel('Канал или группа').inputValue(), String(linkId));
    assert.equal(await tg.locator('.group-summary').textContent(), 'Telegram · подключено');
    await screenshot(page, 'schedule-targets.png');

    // The weekly post: a box off and on again stores the empty list (every target).
    await screen.getByRole('tab', { name: 'Картинка недели' }).click();
    const post = await open(group('Выкладка'));
    const boxes = post.getByRole('checkbox');
    assert.equal(await boxes.count(), 2);
    await boxes.nth(1).uncheck();
    await stored('one recipient', (c) => c.publish.targets.length === 1);
    await boxes.nth(1).check();
    await stored('every recipient', (c) => c.publish.targets.length === 0);
    await panel.getByLabel('Размер').selectOption({ label: 'Сторис 9:16 (1080×1920)' });
    await stored('the story size', (c) => c.image.width === 1080 && c.image.height === 1920);
    await screenshot(page, 'schedule-picture.png');

    // Messages: a start message with the stream frame; its add button goes.
    await screen.getByRole('tab', { name: 'Анонсы' }).click();
    const before = file().messages.length;
    if (await panel.getByRole('button', { name: 'Добавить начало стрима' }).count()) {
      await panel.getByRole('button', { name: 'Добавить начало стрима' }).click();
      await stored('the start message', (c) => c.messages.length === before + 1);
    }
    assert.equal(await panel.getByRole('button', { name: 'Добавить начало стрима' }).count(), 0);
    await panel.getByRole('button', { name: 'Добавить напоминание' }).click();
    const reminders = await stored('a reminder', (c) => c.messages.filter((m) => m.kind === 'reminder').length > 0 && c.messages.filter((m) => m.kind === 'reminder'));
    assert.equal(Math.max(...reminders.map((m) => m.afterMin)) % 60, 0);
    await screenshot(page, 'schedule-messages.png');

    // The log: empty at first, then a test of an own web hook shows up live, first.
    await screen.getByRole('tab', { name: 'Журнал' }).click();
    await panel.getByText('Здесь появятся отправленные анонсы и ошибки.').waitFor();
    await screen.getByRole('tab', { name: 'Куда писать' }).click();
    await panel.getByRole('button', { name: 'Добавить Свой вебхук' }).click();
    const hook = await open(group('Свой вебхук'));
    await hook.getByLabel('Адрес вебхука').fill(`${receiver.base}/hook`);
    await stored('the hook address', (c) => c.targets.some((t) => t.kind === 'webhook' && t.url === `${receiver.base}/hook`));
    await hook.getByRole('button', { name: 'Проверить' }).click();
    await hook.getByText('Проверочное сообщение отправлено.').waitFor({ timeout: 20000 });
    await screen.getByRole('tab', { name: 'Журнал' }).click();
    const row = panel.locator('tbody tr').first();
    assert.deepEqual((await row.locator('td').allTextContents()).slice(1), ['Проверка', 'Вебхук', 'Отправлено']);
    await screenshot(page, 'schedule-log.png');
  } catch (err) {
    await screenshot(page, 'schedule-failure.png').catch(() => {});
    throw err;
  } finally {
    await page.close();
    await prog.stop();
    gw.stop();
    receiver.stop();
  }
});
