// The chat page against the real program (QELM_E2E_PROGRAM) in Chromium, as
// a streamer clicks through it: commands and timers saved into chat.json, the
// overlay design chosen and a zip package imported through the file dialog,
// the preview frame showing sample messages, the history fed through the
// scripted Twitch chat peer and paged 100 at a time, and a reward made from
// the speech tab's reward picker reaching the Helix peer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataRoot, freePort, programWalks, screenshot, startPeer, startProgram } from './harness.mjs';
import { startIrcPeer, untilJoined } from './chat.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

const privmsg = (i) =>
  `@badges=;color=#ff0000;display-name=Ann;emotes=;id=msg-${i};mod=0;room-id=1000;user-id=42 ` +
  `:ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :сообщение номер ${i}`;

test('chat page: settings, designs, history and a reward, as a streamer clicks them', { skip, timeout: 150000 }, async () => {
  const irc = await startIrcPeer();
  const canned = [
    {
      method: 'POST',
      path: '/helix/channel_points/custom_rewards',
      times: 0,
      body: { data: [{ id: 'new-1', title: 'Озвучить сообщение', cost: 1, is_enabled: true, is_user_input_required: true }] },
    },
  ];
  const helix = await startPeer('twitch_helix.js', ['--responses', JSON.stringify(canned)]);
  const closed = await freePort();
  const prog = await startProgram(
    PROGRAM,
    {
      QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}`,
      QELM_ENDPOINT_HELIX: `http://127.0.0.1:${helix.port}`,
      QELM_ENDPOINT_TWITCH_OAUTH: `http://127.0.0.1:${helix.port}`,
      QELM_ENDPOINT_EVENTSUB: `ws://127.0.0.1:${closed}`,
      QELM_ENDPOINT_BTTV_API: `http://127.0.0.1:${closed}`,
      QELM_ENDPOINT_SEVENTV_API: `http://127.0.0.1:${closed}`,
    },
    {
      prepare: async (home) => {
        const cfg = join(dataRoot(home), 'config');
        mkdirSync(cfg, { recursive: true });
        writeFileSync(
          join(cfg, 'app.json'),
          JSON.stringify({
            httpPort: await freePort(),
            twitchChannel: '#chan',
            twitchUser: 'streamer',
            twitchUserId: '1000',
            twitchOAuth: 'oauth:tok',
            twitchClientId: 'cid',
            enabledPlugins: ['chat'],
          }) + '\n',
        );
      },
    },
  );
  const chatPath = join(dataRoot(prog.home), 'config', 'chat.json');
  const chatJSON = () => JSON.parse(readFileSync(chatPath, 'utf8'));
  try {
    const page = await walks.browser.newPage();
    await page.goto(prog.url);
    await skipWelcome(page);
    await menu(page).locator('.nav-item.plugin', { hasText: 'Чат' }).click();
    const screen = page.locator('.chat-screen');
    await screen.waitFor();
    const tab = (name) => screen.getByRole('tab', { name, exact: true }).click();

    // A command's text reaches chat.json 600 ms after typing stops.
    await tab('Команды');
    const command = screen.locator('[data-item="command"]').first();
    // Taken before typing, so a slow fill cannot make the wait look shorter.
    const typed = Date.now();
    await command.locator('textarea[name="replyText"]').fill('Зрителей сейчас: {chat_viewers}');
    await waitFor(() => chatJSON().commands[0].text === 'Зрителей сейчас: {chat_viewers}', 5000, 'the command text saved');
    // The file's own time, to the kernel's coarse clock.
    const waited = statSync(chatPath).mtimeMs - typed;
    assert.ok(waited >= 580, `saved ${waited} ms after typing`);

    // A timer interval of 0 is refused and saves nothing.
    await tab('Таймеры');
    const before0 = readFileSync(chatPath, 'utf8');
    const interval = screen.locator('[data-item="timer"]').first().locator('input[name="everySec"]');
    await interval.fill('0');
    await screen.getByText('Проверьте интервалы и задержки').first().waitFor();
    await page.waitForTimeout(1200);
    assert.equal(readFileSync(chatPath, 'utf8'), before0, 'an invalid interval saves nothing');
    await interval.fill('120');
    await waitFor(() => chatJSON().timers[0].everySec === 120, 5000, 'the repaired interval saved');

    // Choosing "bubbles" saves at once; the preview shows the samples in it.
    await tab('Оверлей');
    const design = screen.locator('select[name="overlayStyle"]');
    await design.selectOption('bubbles');
    await waitFor(() => chatJSON().overlay.style === 'bubbles', 2000, 'the style saved at once');
    const frameEl = screen.locator('iframe[title="Предпросмотр оверлея чата"]');
    assert.match(await frameEl.getAttribute('src'), /style=bubbles&preview=1&previewOrigin=/);
    const preview = page.frameLocator('iframe[title="Предпросмотр оверлея чата"]');
    await preview.getByText('Привет всем! Как дела?').waitFor({ timeout: 15000 });
    await preview.getByText('Добро пожаловать на стрим!').waitFor();
    // In the bubbles design: its own log of bubbles.
    assert.ok((await preview.locator('.bubble.msg').count()) >= 3, 'the samples drawn as bubbles');
    await screenshot(page, 'program-chat-overlay-bubbles.png');

    // A zip package through the file dialog is imported and selected.
    const pkg = join(prog.home, 'neon-src');
    mkdirSync(pkg, { recursive: true });
    writeFileSync(join(pkg, 'widget.js'), 'QelmChat.createBridge({ onMessage(m) { const d = document.createElement("div"); d.textContent = "NEON " + m.text; document.body.append(d); } });');
    writeFileSync(join(pkg, 'widget.html'), '<div class="neon"></div>');
    writeFileSync(join(pkg, 'manifest.json'), JSON.stringify({ id: 'neon', name: 'Неон' }));
    const zip = join(prog.home, 'neon.zip');
    execFileSync('python3', ['-c', 'import sys,zipfile,os\nz=zipfile.ZipFile(sys.argv[1],"w")\nfor n in os.listdir(sys.argv[2]): z.write(os.path.join(sys.argv[2],n),n)\nz.close()', zip, pkg]);
    let asked = '';
    page.once('dialog', async (d) => {
      asked = d.message();
      await d.accept(zip);
    });
    await screen.getByRole('button', { name: 'Импорт zip' }).click();
    await waitFor(() => chatJSON().overlay.style === 'neon', 10000, 'the imported style selected and saved');
    assert.equal(asked, 'Выберите пакет оверлея\nOverlay zip');
    assert.equal(await design.inputValue(), 'neon');
    assert.equal((await design.locator('option:checked').textContent()).trim(), 'Неон (кастом)');
    assert.ok(existsSync(join(dataRoot(prog.home), 'overlays', 'chat', 'neon', 'widget.js')));
    await design.selectOption('bubbles');
    await waitFor(() => chatJSON().overlay.style === 'bubbles', 2000, 'back to bubbles');
    await screenshot(page, 'program-chat-overlay.png');

    // History: 105 messages through the chat peer, 100 a page.
    await untilJoined(irc, prog);
    await irc.send(...Array.from({ length: 105 }, (_, i) => privmsg(i + 1)));
    await tab('История');
    const rows = screen.locator('.history-row');
    // The history is committed in batches: the walk waits for the newest line.
    await waitFor(async () => {
      await screen.getByRole('button', { name: /Новые сообщения/ }).click();
      return (await rows.count()) === 100 && /сообщение номер 105/.test(await rows.first().innerText());
    }, 15000, 'the first 100 rows');
    assert.match(await rows.first().innerText(), /сообщение номер 105/);
    await screen.getByRole('button', { name: 'Загрузить ещё 100' }).click();
    await waitFor(async () => (await rows.count()) === 105, 5000, 'the next page appended');
    assert.match(await rows.last().innerText(), /сообщение номер 1$/);
    assert.equal(await screen.getByRole('button', { name: 'Загрузить ещё 100' }).count(), 0);
    await screenshot(page, 'program-chat-history.png');
    await screen.locator('input[name="historySearch"]').fill('номер 10');
    await waitFor(async () => (await rows.count()) === 7, 5000, 'the filtered rows (10, 100–105)');

    // The export through the save dialog: its suggested name, events first.
    const exported = join(prog.home, 'история.json');
    let suggested = '';
    page.once('dialog', async (d) => {
      suggested = d.defaultValue();
      await d.accept(exported);
    });
    await screen.getByRole('button', { name: 'Выгрузить в файл' }).click();
    await waitFor(() => existsSync(exported), 10000, 'the export written');
    assert.equal(suggested, 'chat-history.json');
    const file = readFileSync(exported, 'utf8');
    assert.deepEqual(Object.keys(JSON.parse(file)), ['events', 'messages']);
    assert.equal(JSON.parse(file).messages.length, 105);
    assert.equal(statSync(exported).mode & 0o777, 0o644);

    // Speech: a reward made from the picker, its cost raised to 1.
    await tab('Озвучка');
    await screen.getByRole('switch', { name: 'За награду канала' }).click();
    await waitFor(() => chatJSON().tts?.rewardEnabled === true, 3000, 'the reward switch saved');
    await screen.getByRole('button', { name: '＋ Новая награда' }).click();
    const form = screen.getByRole('group', { name: 'Награда' });
    assert.equal(await form.locator('input[name="rewardTitle"]').inputValue(), 'Озвучить сообщение');
    await form.locator('input[name="rewardCost"]').fill('0');
    await form.getByRole('button', { name: 'Создать награду' }).click();
    await waitFor(() => chatJSON().tts?.rewardId === 'new-1', 10000, 'the new reward chosen and saved');
    const posts = helix.output()
      .split('\n')
      .filter((l) => l.startsWith('request '))
      .map((l) => JSON.parse(l.slice(8)))
      .filter((r) => r.method === 'POST' && r.path === '/helix/channel_points/custom_rewards');
    assert.equal(posts.length, 1);
    const body = JSON.parse(posts[0].body);
    assert.equal(body.cost, 1);
    assert.equal(body.title, 'Озвучить сообщение');
    assert.equal(body.is_user_input_required, true);
    // The channel is not the signed-in login: it is looked up.
    assert.match(posts[0].query, /broadcaster_id=id-chan/);
    assert.equal(chatJSON().tts.rewardTitle, 'Озвучить сообщение');
    await screenshot(page, 'program-chat-speech.png');
  } finally {
    await prog.stop();
    irc.stop();
  }
});
