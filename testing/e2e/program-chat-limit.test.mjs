// The chat plugin's card after the bot meets Twitch's send limit, in
// Chromium against the real program (QELM_E2E_PROGRAM) and the scripted
// Twitch chat peer: the error it keeps until the next one is Russian and
// says the bot answers again by itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { programWalks, screenshot, until } from './harness.mjs';
import { chatJSON, privmsg, startChatProgram, startIrcPeer } from './chat.mjs';
import { skipWelcome } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

test('the chat card after the send limit: Russian, and the bot answers again by itself', { skip, timeout: 90000 }, async () => {
  const irc = await startIrcPeer();
  // A command without cooldown, so every viewer's call is answered.
  const chat = chatJSON((c) => {
    c.commands = [{ ...c.commands[0], trigger: '!пинг', cooldownSec: 0, text: 'понг' }];
  });
  const prog = await startChatProgram(PROGRAM, irc, chat);
  try {
    const page = await walks.browser.newPage();
    await page.goto(prog.url);
    await skipWelcome(page);
    const card = page.locator('[data-page="home"] .plugin-card').filter({ has: page.getByRole('heading', { name: 'Чат' }) });
    await card.waitFor();
    // Twenty answers fit the window of 30 s; the rest would wait past the send's time limit.
    const lines = [];
    for (let i = 0; i < 24; i++) lines.push(privmsg(`viewer${i}`, '!пинг'));
    await irc.send(...lines);
    const text = 'Лимит Twitch на сообщения бота: этот ответ пропущен. Бот снова отвечает сам, когда окно лимита пройдёт.';
    await card.locator('p.error').getByText(text).waitFor({ timeout: 30000 });
    // The peer prints what it received a moment after the card shows the
    // error: wait for the twenty, then check none past the limit came.
    const answers = () => (irc.output().match(/privmsg streamer #chan понг/gi) ?? []).length;
    await until('twenty answers at the peer', () => answers() >= 20, { timeoutMs: 10000, everyMs: 25 });
    await new Promise((r) => setTimeout(r, 300));
    const answered = answers();
    assert.ok(answered >= 20 && answered < 24, `answers sent: ${answered}`);
    assert.doesNotMatch(await card.innerText(), /send limit|try again/);
    await screenshot(page, 'program-chat-send-limit.png');
  } finally {
    await prog.stop();
    irc.stop();
  }
});
