// The reference clients against our Telegram Bot API and Discord web-hook
// peers: telegraf's Telegram client sends a message with a button and a
// photo upload, discord.js's web-hook client posts a text and a file; each
// must get the answer the real service gives. Prints "ok" when all pass.
'use strict';
const assert = require('assert');
const { Telegram } = require('telegraf');
const { WebhookClient, AttachmentBuilder } = require('discord.js');
const { runCheck, startPeer } = require('./check_support');

runCheck('telegram_bot_api.js', ['--token', '42:check'], 20000, async (tg) => {
  const telegram = new Telegram('42:check', { apiRoot: tg.base });
  const sent = await telegram.sendMessage('-1001', 'Стрим начался', {
    reply_markup: { inline_keyboard: [[{ text: 'Смотреть стрим', url: 'https://twitch.tv/x' }]] },
  });
  assert.strictEqual(sent.text, 'Стрим начался');
  assert.ok(sent.message_id > 0);
  const photo = await telegram.sendPhoto('-1001', { source: Buffer.from([0x89, 0x50, 0x4e, 0x47]), filename: 'image.png' },
    { caption: 'подпись' });
  assert.strictEqual(photo.caption, 'подпись');
  await assert.rejects(telegram.sendMessage('-1001', 'x'.repeat(4097)), /message is too long/);
  await assert.rejects(new Telegram('wrong', { apiRoot: tg.base }).sendMessage('-1001', 'x'), /Unauthorized/);

  await runCheckInner('discord_webhook.js', ['--id', '7', '--token', 'hook'], async (ds) => {
    const hook = new WebhookClient({ id: '7', token: 'hook' }, { rest: { api: `${ds.base}/api` } });
    const msg = await hook.send({ content: 'Стрим начался' });
    assert.strictEqual(msg.content, 'Стрим начался');
    const withFile = await hook.send({ content: 'с картинкой',
      files: [new AttachmentBuilder(Buffer.from([1, 2, 3]), { name: 'image.png' })] });
    assert.strictEqual(withFile.attachments[0].filename, 'image.png');
    await assert.rejects(hook.send({ content: 'x'.repeat(2001) }), /Invalid Form Body/);
    hook.destroy();
  });
});

// The Discord peer started inside the Telegram check, so one "ok" covers both.
async function runCheckInner(script, args, body) {
  const peer = await startPeer(script, args);
  try {
    await body(peer);
  } finally {
    peer.child.kill();
  }
}
