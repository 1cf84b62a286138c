// Chat speech in the real program: "!tts" from the scripted Twitch chat
// reaches the speech page (or, without one, the chat page), its clip is
// made by the stand-in Piper program and served; the test operation, the
// skip and the routes; and the speech page in Chromium plays its queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { callProgram, overlayClient, programWalks, until } from './harness.mjs';
import { chatJSON, privmsg, startChatProgram, startIrcPeer, writeChatJSON } from './chat.mjs';

const walks = programWalks({ args: ['--autoplay-policy=no-user-gesture-required'] });
const { PROGRAM, skip } = walks;

const speech = (edit) =>
  chatJSON((c) => {
    c.tts = { enabled: true, commandEnabled: true, command: '!tts', roles: ['everyone'], cooldownSec: 0, maxLength: 200, volume: 80 };
    edit?.(c.tts);
  });

test('chat speech: chat to the speech page, clips, the test operation and the routes', { skip }, async () => {
  const irc = await startIrcPeer();
  const prog = await startChatProgram(PROGRAM, irc, speech());
  try {
    // Without a speech page the chat page gets the speech events.
    const chat = overlayClient(prog.base, 'chat');
    await chat.opened;
    await irc.send(privmsg('Viewer', '!tts привет'));
    await until('tts:speak', () => chat.of('tts:speak').length === 1, { detail: () => `\n${prog.output()}` });
    const first = chat.of('tts:speak')[0];
    assert.equal(first.text, 'привет');
    assert.equal(first.user, 'Viewer');
    assert.equal(first.volume, 80);
    assert.equal(first.voice, `/overlay/tts/voice/${first.id}`);
    const clip = await fetch(prog.base + first.voice);
    assert.equal(clip.status, 200);
    assert.equal(clip.headers.get('content-type'), 'audio/wav');
    assert.equal(clip.headers.get('cache-control'), 'no-store');
    assert.equal(Buffer.from(await clip.arrayBuffer()).subarray(0, 4).toString(), 'RIFF');

    // With a speech page connected, it alone gets them.
    const tts = overlayClient(prog.base, 'tts');
    await tts.opened;
    assert.equal((await callProgram(prog.url, 'SkipChatTTS')).ok, true);
    await until('the speech page registered (its tts:skip)', () => tts.of('tts:skip').length === 1);
    await irc.send(privmsg('Other', '!tts ещё раз'));
    await irc.send(privmsg('Other', '!ttsещё'));
    await until('tts:speak on the speech page', () => tts.of('tts:speak').length === 1);
    assert.equal(tts.of('tts:speak')[0].text, 'ещё раз');
    assert.equal(chat.of('tts:speak').length, 1);
    assert.deepEqual(tts.of('tts:skip'), [{}]);

    // The test operation waits for the clip; sending it announces it.
    const tested = await callProgram(prog.url, 'TestChatTTS', ['Зритель', '  Проверка озвучки  ', false]);
    assert.equal(tested.ok, true, tested.error);
    assert.equal(tested.result.text, 'Проверка озвучки');
    assert.equal((await fetch(prog.base + tested.result.voice)).status, 200);
    const sent = await callProgram(prog.url, 'TestChatTTS', ['Зритель', 'в эфир', true]);
    assert.equal(sent.ok, true, sent.error);
    await until('the sent test announced', () => tts.of('tts:speak').some((i) => i.id === sent.result.id));
    assert.deepEqual(await callProgram(prog.url, 'TestChatTTS', ['Зритель', '   ', false]), {
      ok: false,
      error: 'введите текст для проверки',
    });
    writeChatJSON(prog.home, speech((t) => (t.engine = 'yandex')));
    assert.deepEqual(await callProgram(prog.url, 'TestChatTTS', ['Зритель', 'текст', false]), {
      ok: false,
      error: 'нужен API-ключ Yandex Cloud',
    });

    const put = await fetch(`${prog.base}/overlay/tts`, { method: 'PUT' });
    assert.equal(put.status, 405);
    assert.equal(await put.text(), 'method not allowed\n');
    const other = await fetch(`${prog.base}/overlay/tts/other`);
    assert.equal(other.status, 404);
    assert.equal(await other.text(), '404 page not found\n');
    tts.close();
    chat.close();
  } finally {
    await prog.stop();
    irc.stop();
  }
});

test('speech page: plays what chat sends, keeps 30 waiting, takes an id once, skips', { skip }, async () => {
  const irc = await startIrcPeer();
  const prog = await startChatProgram(PROGRAM, irc, speech());
  const page = await walks.browser.newPage();
  try {
    await page.addInitScript(() => {
      const Real = window.WebSocket;
      window.__wsOpen = 0;
      window.WebSocket = class extends Real {
        constructor(...a) {
          super(...a);
          this.addEventListener('open', () => (window.__wsOpen += 1));
        }
      };
    });
    await page.goto(`${prog.base}/overlay/tts`);
    assert.equal(await page.title(), 'QELM — озвучка чата');
    await page.waitForFunction(() => window.__wsOpen === 1);
    // The page has registered once the server delivers it a skip.
    assert.equal((await callProgram(prog.url, 'SkipChatTTS')).ok, true);

    const fetched = page.waitForResponse((r) => r.url().includes('/overlay/tts/voice/'));
    await irc.send(privmsg('Viewer', '!tts из чата'));
    const clip = await fetched;
    assert.equal(clip.status(), 200);
    assert.equal(clip.headers()['content-type'], 'audio/wav');

    // A long silent clip keeps the player busy while the queue fills.
    await page.waitForFunction(() => QelmVoice.state().playing === null, null, { timeout: 15000 });
    await page.evaluate(() => {
      const seconds = 30;
      const rate = 8000;
      const n = seconds * rate;
      const buf = new ArrayBuffer(44 + n);
      const v = new DataView(buf);
      const text = (o, s) => [...s].forEach((c, i) => v.setUint8(o + i, c.charCodeAt(0)));
      text(0, 'RIFF');
      v.setUint32(4, 36 + n, true);
      text(8, 'WAVEfmt ');
      v.setUint32(16, 16, true);
      v.setUint16(20, 1, true);
      v.setUint16(22, 1, true);
      v.setUint32(24, rate, true);
      v.setUint32(28, rate, true);
      v.setUint16(32, 1, true);
      v.setUint16(34, 8, true);
      text(36, 'data');
      v.setUint32(40, n, true);
      new Uint8Array(buf, 44).fill(128);
      window.__long = URL.createObjectURL(new Blob([buf], { type: 'audio/wav' }));
      QelmVoice.take({ id: 'long', voice: window.__long, volume: 50 });
    });
    await page.waitForFunction(() => QelmVoice.state().playing === 'long');
    const state = await page.evaluate(() => {
      for (let i = 1; i <= 31; i++) QelmVoice.take({ id: `q${i}`, voice: window.__long });
      QelmVoice.take({ id: 'q5', voice: window.__long });
      QelmVoice.take({ id: 'long', voice: window.__long });
      QelmVoice.take({ id: 'novoice' });
      return QelmVoice.state();
    });
    assert.equal(state.playing, 'long');
    assert.deepEqual(
      state.queued,
      Array.from({ length: 30 }, (_, i) => `q${i + 2}`),
      'the oldest waiting item went; repeats and items without a clip are ignored',
    );

    // "tts:skip" from the program moves on to the next clip.
    assert.equal((await callProgram(prog.url, 'SkipChatTTS')).ok, true);
    await page.waitForFunction(() => QelmVoice.state().playing === 'q2');
    assert.equal((await page.evaluate(() => QelmVoice.state().queued)).length, 29);
  } finally {
    await page.close();
    await prog.stop();
    irc.stop();
  }
});
