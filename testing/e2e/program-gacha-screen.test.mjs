// The Gacha page against the real program in Chromium, as a streamer uses
// it: a damaged gacha.json that the page must leave alone, then pulls by
// hand for a viewer the gateway peer puts in chat, reward bindings and the
// donation rule, a refused cooldown, the history export through the
// scripted save dialog and the public-site switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, programWalks, screenshot, startPeer, startProgram } from './harness.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

// Every bound operation the page calls, by name, as it leaves the page.
function recordCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    if (req.method() !== 'POST' || !req.url().endsWith('/call')) return;
    try {
      calls.push(JSON.parse(req.postData() || '{}').name);
    } catch {}
  });
  return calls;
}

async function openGacha(page, url) {
  await page.goto(url);
  await skipWelcome(page);
  await menu(page).locator('.nav-item.plugin', { hasText: 'Гача' }).click();
  const screen = page.locator('.gacha-screen');
  await screen.waitFor();
  return screen;
}

const tab = (screen, name) => screen.getByRole('tab', { name, exact: true });
const panel = (screen, name) => screen.getByRole('tabpanel', { name, exact: true });

test('gacha page: a damaged gacha.json is shown as an error and never saved over', { skip, timeout: 120000 }, async () => {
  const damaged = '{\n  "rarities": [{"id": "common", "name": "Обычная"}],\n  "collections": [{"id": "mine", "name": "Моя"\n';
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const root = dataRoot(home);
      mkdirSync(join(root, 'config'), { recursive: true });
      writeFileSync(join(root, 'config', 'app.json'), JSON.stringify({ httpPort: await freePort() }) + '\n');
      writeFileSync(join(root, 'config', 'gacha.json'), damaged);
      // A card folder of the streamer's own, which a save's clean-up would delete.
      mkdirSync(join(root, 'media', 'gacha', 'mine_card'), { recursive: true });
      writeFileSync(join(root, 'media', 'gacha', 'mine_card', 'face-0123456789abcdef.png'), 'png');
    },
  });
  const gachaFile = join(dataRoot(prog.home), 'config', 'gacha.json');
  const cardDir = join(dataRoot(prog.home), 'media', 'gacha');
  try {
    const folders = readdirSync(cardDir).sort();
    assert.ok(folders.includes('mine_card'));
    const page = await walks.browser.newPage();
    const calls = recordCalls(page);
    const screen = await openGacha(page, prog.url);
    await screen.locator('[data-gacha-error]').getByText(/^parse gacha config: /).waitFor({ timeout: 10000 });

    // Every tab that edits the settings holds only disabled controls.
    const shots = { Коллекции: 'catalog', 'Награды и донаты': 'rewards', Команды: 'commands', 'Общие настройки': 'general' };
    for (const [name, shot] of Object.entries(shots)) {
      await tab(screen, name).click();
      const p = panel(screen, name);
      const controls = p.locator('input, select, textarea, button');
      const n = await controls.count();
      for (let i = 0; i < n; i++) assert.equal(await controls.nth(i).isDisabled(), true, `${name}: control ${i} is enabled`);
      await screenshot(page, `program-gacha-screen-damaged-${shot}.png`);
      // Clicks and keys land on nothing that edits.
      if (n) await controls.first().click({ force: true, timeout: 2000 });
      await page.keyboard.type('5');
    }
    await page.waitForTimeout(1500);
    assert.deepEqual(calls.filter((c) => c === 'SaveGachaConfig'), []);
    assert.equal(readFileSync(gachaFile, 'utf8'), damaged);
    assert.deepEqual(readdirSync(cardDir).sort(), folders);
    assert.ok(existsSync(join(cardDir, 'mine_card', 'face-0123456789abcdef.png')));
  } finally {
    await prog.stop();
  }
});

// The gateway peer with canned answers; push() sends an event over its link.
async function startGateway(responses) {
  const peer = await startPeer('gateway.js', ['--responses', JSON.stringify(responses)], { controlPath: '_ctl' });
  return { ...peer, push: (event, data) => peer.control('push', { event, data }) };
}

const bobView = (dust, qty) => ({
  userId: '43',
  user: 'Bob',
  collection: 'stream_pack',
  dust,
  craftingEnabled: true,
  items: Object.entries(qty).map(([id, n]) => ({ id, qty: n, owned: true })),
});

const REWARDS = [
  { id: 'rw-1', title: 'Крутка за баллы', cost: 500, isEnabled: true, manageable: true },
  { id: 'rw-2', title: 'Большая крутка', cost: 2000, isEnabled: true, manageable: true },
];

test('gacha page: pulls, viewers, rewards, donations, commands, history and the site switch', { skip, timeout: 170000 }, async () => {
  const gw = await startGateway([
    { method: 'GET', path: '/v1/rewards', times: 0, body: { rewards: REWARDS } },
    // The site's copy of Ann's collection is out of reach: the program shows its own.
    { method: 'GET', path: '/v1/gacha/collection?viewerId=42&collectionId=stream_pack', times: 0, status: 503, body: { error: 'unavailable' } },
    // Bob's collection lives on the site: a duplicate and 30 dust, then what dusting and crafting leave.
    { method: 'GET', path: '/v1/gacha/collection?viewerId=43&collectionId=stream_pack', times: 0, body: bobView(30, { stream_tea: 2 }) },
    { method: 'POST', path: '/v1/gacha/dust', body: bobView(35, { stream_tea: 1 }) },
    { method: 'POST', path: '/v1/gacha/craft', body: bobView(15, { stream_tea: 1, stream_lag: 1 }) },
  ]);
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(
        join(cfg, 'app.json'),
        JSON.stringify({
          httpPort: port,
          twitchChannel: 'chan',
          gatewayUrl: `http://127.0.0.1:${gw.port}`,
          gatewayToken: 'gw-token',
          enabledPlugins: ['gacha'],
        }) + '\n',
      );
    },
  });
  const gachaFile = join(dataRoot(prog.home), 'config', 'gacha.json');
  const gacha = () => JSON.parse(readFileSync(gachaFile, 'utf8'));
  const appJSON = () => JSON.parse(readFileSync(join(dataRoot(prog.home), 'config', 'app.json'), 'utf8'));
  try {
    // A second collection, so a reward can be bound to one and refused for the other.
    const seeded = (await callProgram(prog.url, 'GetGachaConfig')).result;
    const items = seeded.collections[0].items.slice(0, 3).map((it) => ({ ...it, id: 'second_' + it.id }));
    seeded.collections.push({ ...seeded.collections[0], id: 'second', name: 'Вторая', items, rewards: [{ rewardId: 'rw-2', spins: 1 }] });
    const stored = await callProgram(prog.url, 'SaveGachaConfig', [seeded]);
    assert.equal(stored.ok, true, stored.error);

    // Ann and Bob speak in chat, so the page lists them.
    const inChat = async () => {
      const st = await callProgram(prog.url, 'GetChatState');
      const ids = (st.result?.chatters || []).map((c) => c.id);
      return ids.includes('42') && ids.includes('43');
    };
    for (let i = 0; i < 60 && !(await inChat()); i++) {
      await gw.push('chat:message', { id: `a${i}`, user: 'Ann', userId: '42', login: 'ann_tv', message: 'привет' });
      await gw.push('chat:message', { id: `b${i}`, user: 'Bob', userId: '43', login: 'bob', message: 'hi' });
      await new Promise((r) => setTimeout(r, 300));
    }
    assert.ok(await inChat(), 'both viewers are in the chatter list');

    const page = await walks.browser.newPage();
    const screen = await openGacha(page, prog.url);
    const tabs = (await screen.getByRole('tab').allTextContents()).map((t) => t.trim());
    assert.deepEqual(tabs, ['Запуск', 'Коллекции', 'Зрители', 'Награды и донаты', 'Команды', 'Общие настройки', 'История']);
    const errorLine = screen.locator('[data-gacha-error]');

    // A pull by hand: the combo box narrows to Ann, Enter picks her.
    const spin = panel(screen, 'Запуск');
    const who = spin.locator('input[name="gachaViewer"]');
    await who.click();
    await who.fill('ann');
    const entries = spin.getByRole('listbox').getByRole('option');
    await entries.first().waitFor();
    assert.deepEqual(await entries.allTextContents(), ['Ann (ann_tv)']);
    await who.press('Enter');
    assert.equal(await who.inputValue(), 'Ann (ann_tv)');
    await screenshot(page, 'program-gacha-screen-spin.png');
    await spin.getByRole('button', { name: 'Крутка' }).click();
    await waitFor(async () => (await spin.getByRole('button', { name: 'Крутка' }).isEnabled()), 10000, 'the pull done');
    assert.equal(await errorLine.count(), 0, 'no error after the pull');

    await tab(screen, 'Награды и донаты').click();
    const rewardsTab = panel(screen, 'Награды и донаты');
    const lastResult = rewardsTab.locator('[data-last-result]');
    await lastResult.waitFor({ timeout: 5000 });
    assert.match(await lastResult.innerText(), /Пример[\s\S]*for Ann/);

    await tab(screen, 'История').click();
    const historyTab = panel(screen, 'История');
    await historyTab.locator('tr[data-history]').first().waitFor({ timeout: 5000 });
    assert.equal(await historyTab.locator('tr[data-history]').count(), 1);
    assert.match(await historyTab.locator('tr[data-history]').first().innerText(), /Ann[\s\S]*Пример/);

    // The viewers tab shows Ann's collection with the card she got.
    await tab(screen, 'Зрители').click();
    const viewers = panel(screen, 'Зрители');
    await viewers.getByText('Всего круток: 1').waitFor({ timeout: 5000 });
    await viewers.locator('select[name="viewer"]').selectOption('42');
    await viewers.locator('.tile').first().waitFor({ timeout: 5000 });
    assert.equal(await viewers.locator('.tile:not(.missing)').count(), 1);
    await page.waitForFunction(() => [...document.querySelectorAll('.tile img')].some((i) => i.complete && i.naturalWidth > 0));
    await screenshot(page, 'program-gacha-screen-viewers.png');

    // The history export goes through the save dialog.
    await tab(screen, 'История').click();
    const exported = join(prog.home, 'история.json');
    let asked = '';
    page.once('dialog', async (d) => {
      asked = d.message();
      await d.accept(exported);
    });
    await historyTab.getByRole('button', { name: 'Выгрузить' }).click();
    // The operation's answer, not the file's first appearance, says it is written.
    await page.locator('.toast[role="status"]').getByText(`Сохранено: ${exported}`).waitFor({ timeout: 10000 });
    assert.match(asked, /Сохранить историю гачи/);
    const file = JSON.parse(readFileSync(exported, 'utf8'));
    assert.equal(file.history.length, 1);
    assert.equal(file.history[0].userId, '42');
    await screenshot(page, 'program-gacha-screen-history.png');

    // Binding a reward from the picker stores it in the collection's rewards.
    await tab(screen, 'Награды и донаты').click();
    const first = rewardsTab.locator('article[data-collection="stream_pack"]');
    const add = first.locator('.block.add');
    await add.locator('select').selectOption('rw-1');
    await add.locator('input[name="newBindingSpins"]').fill('2');
    await add.getByRole('button', { name: 'Привязать' }).click();
    await waitFor(() => JSON.stringify(gacha().collections[0].rewards) === '[{"rewardId":"rw-1","spins":2}]', 5000, 'the binding saved');
    assert.equal(gacha().collections[0].rewardId, undefined);
    // The other collection's picker no longer offers it; a list that still
    // did (an old copy of the page) is refused.
    const second = rewardsTab.locator('article[data-collection="second"]');
    const rebind = second.locator('.binding select');
    assert.equal(await rebind.locator('option[value="rw-1"]').count(), 0);
    const before = readFileSync(gachaFile, 'utf8');
    await rebind.evaluate((sel) => sel.add(new Option('Крутка за баллы · 500', 'rw-1')));
    await rebind.selectOption('rw-1');
    await errorLine.getByText('Эта награда уже привязана к коллекции').waitFor({ timeout: 5000 });
    assert.equal(await rebind.inputValue(), 'rw-2', 'the refused choice is not left on screen');
    await page.waitForTimeout(800);
    assert.equal(readFileSync(gachaFile, 'utf8'), before);

    // Deleting a reward on the channel drops its binding; unbinding keeps the reward.
    await second.getByRole('button', { name: 'Удалить награду с канала' }).click();
    // (every confirmation dialog of the page shares one heading id, so it is found by being open)
    const ask = page.locator('dialog.confirm[open]');
    assert.equal((await ask.locator('h3').innerText()).trim(), 'Удалить награду «Большая крутка» с канала?');
    await ask.getByRole('button', { name: 'Удалить' }).click();
    await waitFor(() => !(gacha().collections[1].rewards ?? []).length, 5000, 'the deleted reward unbound');
    assert.equal(await second.locator('.block.add select option[value="rw-2"]').count(), 0, 'the deleted reward is no longer offered');
    assert.match(gw.output(), /request DELETE \/v1\/rewards\?id=rw-2 /);
    await second.getByText('Нет привязанных наград.').waitFor();
    await first.getByRole('button', { name: 'Отвязать' }).click();
    assert.match(await ask.innerText(), /Отвязать награду от коллекции\? Сама награда на канале останется\./);
    await ask.getByRole('button', { name: 'Отвязать' }).click();
    await waitFor(() => !(gacha().collections[0].rewards ?? []).length, 5000, 'the binding removed');
    assert.ok(await add.locator('select option[value="rw-1"]').count(), 'the unbound reward is offered again');
    await add.locator('select').selectOption('rw-1');
    await add.getByRole('button', { name: 'Привязать' }).click();
    await waitFor(() => JSON.stringify(gacha().collections[0].rewards) === '[{"rewardId":"rw-1","spins":1}]', 5000, 'bound again');

    // The donation rule: 150 ₽ a pull, at most 2.
    const donation = first.locator('.block.donation');
    await donation.locator('input[name="donationPrice"]').fill('150');
    await donation.locator('input[name="donationMax"]').fill('2');
    await donation.getByRole('switch', { name: 'Крутки за донат' }).click();
    await donation.locator('[data-example]').waitFor();
    assert.equal((await donation.locator('[data-example]').innerText()).replace(/\s/g, ' '), 'Донат 150 ₽ — 1 крутка, 300 ₽ — 2.');
    await waitFor(() => JSON.stringify(gacha().collections[0].donation) === '{"enabled":true,"price":150,"maxSpins":2}', 5000, 'the rule saved');
    await screenshot(page, 'program-gacha-screen-rewards.png');

    // A negative cooldown is refused by the field and nothing is saved.
    await tab(screen, 'Команды').click();
    const commands = panel(screen, 'Команды');
    const cooldown = commands.locator('article[data-command="info"] input[name="commandCooldown"]');
    const kept = readFileSync(gachaFile, 'utf8');
    await cooldown.fill('-5');
    await screen.getByText('Проверьте значение поля').waitFor({ timeout: 3000 });
    await page.waitForTimeout(1200);
    assert.equal(readFileSync(gachaFile, 'utf8'), kept);
    await screenshot(page, 'program-gacha-screen-commands-invalid.png');
    await cooldown.fill('20');
    await waitFor(() => gacha().commands.info.cooldownSec === 20, 5000, 'the cooldown saved');
    assert.equal(await screen.getByText('Проверьте значение поля').count(), 0);
    // With crafting off the crafting commands stay on screen, dimmed and disabled.
    assert.equal(await commands.locator('article[data-command="dust"] input[name="commandTrigger"]').isDisabled(), true);
    await screenshot(page, 'program-gacha-screen-commands.png');

    // The site switch of the frame's cloud group.
    const site = page.locator('[data-tour="gacha-site-visibility"]');
    await site.getByRole('switch', { name: 'Показывать коллекцию на сайте' }).click();
    await waitFor(() => appJSON().gachaSiteHidden === true, 5000, 'gachaSiteHidden in app.json');
    await site.getByText('Коллекция скрыта: зрители увидят на сайте').waitFor();
    await screenshot(page, 'program-gacha-screen-site.png');

    // A viewer who left: the program's chat list no longer holds Ann once
    // the plugin (and with it the chat link) stops; the page still lists her.
    await page.locator('.plugin-head').getByRole('button', { name: 'Выключить' }).click();
    await page.locator('.plugin-head').getByRole('button', { name: 'Включить' }).waitFor({ timeout: 10000 });
    await tab(screen, 'Запуск').click();
    await spin.getByRole('button', { name: 'Крутка' }).click();
    await errorLine.getByText('пользователь не в чате').waitFor({ timeout: 5000 });
    await screenshot(page, 'program-gacha-screen-left.png');

    // The section's tour finds every marker of the page: no step is skipped.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.locator('.plugin-head').getByRole('button', { name: 'Обучение по разделу' }).click();
    const label = page.locator('.tour-card .label');
    const seen = [];
    for (let i = 0; i < 8; i++) {
      await page.waitForFunction(() => document.querySelector('.tour-card .label') && !document.querySelector('.tour-card.moving'), null, { timeout: 10000 });
      const text = await label.textContent();
      const [, n, of] = /шаг (\d+) из (\d+)/.exec(text);
      seen.push(Number(n));
      if (n === of) break;
      if (n === '2') {
        assert.equal(await tab(screen, 'Коллекции').getAttribute('aria-selected'), 'true');
        await screenshot(page, 'program-gacha-screen-tour.png');
      }
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((k) => !document.querySelector('.tour-card .label')?.textContent.includes(`шаг ${k} `), n);
    }
    assert.deepEqual(seen, [1, 2, 3, 4, 5]);
    await page.keyboard.press('Escape');
    await page.emulateMedia({ reducedMotion: null });

    // Dust and crafting for Bob, whose collection the site keeps.
    const crafting = (await callProgram(prog.url, 'GetGachaConfig')).result;
    crafting.crafting.enabled = true;
    assert.equal((await callProgram(prog.url, 'SaveGachaConfig', [crafting])).ok, true);
    await tab(screen, 'Зрители').click();
    await viewers.locator('select[name="viewer"]').selectOption('43');
    await viewers.getByText('Пыль: 30 · Bob').waitFor({ timeout: 5000 });
    await viewers.getByText('Распыление и сбор включены. Распылить можно только дубликаты.').waitFor();
    const tea = viewers.locator('.tile[data-item="stream_tea"]');
    assert.equal((await tea.locator('.own').innerText()).trim(), 'есть · 2');
    assert.equal(await viewers.locator('.tile[data-item="stream_raid"]').getByRole('button', { name: 'Собрать (−80)' }).isDisabled(), true);
    await tea.getByRole('button', { name: 'Распылить (+5)' }).click();
    await viewers.getByText('Пыль: 35 · Bob').waitFor({ timeout: 5000 });
    assert.equal(await tea.getByRole('button', { name: /Распылить/ }).count(), 0, 'no dusting of the last copy');
    const lag = viewers.locator('.tile[data-item="stream_lag"]');
    await lag.getByRole('button', { name: 'Собрать (−20)' }).click();
    await viewers.getByText('Пыль: 15 · Bob').waitFor({ timeout: 5000 });
    assert.equal((await lag.locator('.own').innerText()).trim(), 'есть · 1');
    assert.equal(await lag.evaluate((e) => e.classList.contains('missing')), false);
    assert.match(gw.output(), /request POST \/v1\/gacha\/dust \{"viewerId":"43","collectionId":"stream_pack","itemId":"stream_tea"\}/);
    assert.match(gw.output(), /request POST \/v1\/gacha\/craft \{"viewerId":"43","collectionId":"stream_pack","itemId":"stream_lag"\}/);
    assert.equal(await errorLine.count(), 0);
    await screenshot(page, 'program-gacha-screen-crafting.png');
  } finally {
    await prog.stop();
    gw.stop();
  }
});
