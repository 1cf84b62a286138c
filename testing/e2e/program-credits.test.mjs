// The end credits in the real program (QELM_E2E_PROGRAM): the chat command
// over the scripted Twitch chat peer switching Debian's OBS Studio 29 to
// the credits scene and reaching a page socket of kind "credits", and the
// credits page itself in Chromium with a stand-in of OBS's browser-source
// API: autoplay and loop, the source made active and inactive, a settings
// change during a roll, a donor's name holding markup, and a roll of 5,000
// names in scroll and in page mode (screenshots under the artefacts).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import OBSWebSocket from 'obs-websocket-js';
import { callProgram, dataRoot, freePort, launchChromium, offline, overlayClient, programWalks, until } from './harness.mjs';
import { artifactPath } from './harness.mjs';
import { privmsg, startIrcPeer, untilJoined } from './chat.mjs';
import { obsUnavailable, startOBS, writeGlobalIni } from './obs-studio.mjs';

const walks = programWalks({ launch: () => launchChromium(['--autoplay-policy=no-user-gesture-required']) });
const { PROGRAM, skip } = walks;

/** The program with credits.json and app.json laid down first. */
async function startCredits({ credits, app = {}, env = {}, prepare = async () => {} }) {
  const { startProgram } = await import('./harness.mjs');
  const httpPort = await freePort();
  const prog = await startProgram(PROGRAM, { ...offline(await freePort()), ...env }, {
    async prepare(home) {
      const dir = join(dataRoot(home), 'config');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort, enabledPlugins: ['credits'], ...app }) + '\n');
      writeFileSync(join(dir, 'credits.json'), JSON.stringify(credits, null, 2) + '\n');
      await prepare(home);
    },
  });
  const call = async (name, ...args) => {
    const r = await callProgram(prog.url, name, args);
    assert.equal(r.ok, true, `${name}: ${r.error}`);
    return r.result;
  };
  return { prog, call, base: `http://127.0.0.1:${httpPort}`, httpPort };
}

const service = async (call, name) => (await call('GetServices')).find((s) => s.name === name);

test('the chat command: settled, built, counted, the OBS scene switched and the page told; the guard; OBS gone', {
  skip: skip || obsUnavailable() || false,
  timeout: 200000,
}, async () => {
  const irc = await startIrcPeer();
  const obsPort = await freePort();
  const password = randomBytes(8).toString('hex');
  const { prog, call, httpPort } = await startCredits({
    credits: {
      sections: [{ id: 'chatters', kind: 'chatters', enabled: true, limit: 5, showCount: true }],
      trigger: { onVisible: true, command: 'титры', role: 'vip', scene: 'Титры' },
    },
    app: {
      twitchChannel: '#chan',
      twitchUser: 'streamer',
      twitchOAuth: 'oauth:tok',
      enabledPlugins: ['credits', 'achievements'],
      obs: { host: '127.0.0.1', port: obsPort, password },
    },
    env: { QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}` },
    prepare: async (home) => writeGlobalIni(join(home, '.config'), obsPort, password),
  });
  let obs;
  const client = new OBSWebSocket();
  try {
    obs = await startOBS(join(prog.home, '.config'), obsPort);
    await client.connect(`ws://127.0.0.1:${obsPort}`, password);
    await client.call('CreateScene', { sceneName: 'Титры' });
    const before = await client.call('GetCurrentProgramScene');
    assert.notEqual(before.currentProgramSceneName, 'Титры');

    await until('both plugins running', async () => (await service(call, 'credits'))?.running && (await service(call, 'achievements'))?.running);
    const names = (await call('GetServices')).map((s) => s.name);
    assert.ok(names.indexOf('counters') < names.indexOf('credits') && names.indexOf('credits') < names.indexOf('achievements'), names.join());
    const page = (await call('GetOverlayURLs')).pages.find((p) => p.id === 'credits');
    assert.equal(page?.plugin, 'credits');
    assert.equal(page?.width, 1920);
    assert.equal(page?.height, 1080);
    await call('StartStreamManually');
    await untilJoined(irc, prog);

    const socket = overlayClient(httpPort, 'credits');
    await socket.opened;
    // A subscriber under role "vip" is ignored; the moderator's command, in
    // capitals with a word after it, plays.
    await irc.send(
      privmsg('Болтун', 'привет', {}),
      privmsg('Подписчик', '!титры', { badges: 'subscriber/12', subscriber: '1' }),
      privmsg('Модер', '!ТИТРЫ сейчас', { badges: 'moderator/1', mod: '1' }),
    );
    await until('credits:play on the page socket', () => socket.of('credits:play').length > 0);
    const played = socket.of('credits:play')[0];
    assert.equal(played.live, true);
    // One message each, stored within one second: their order is open.
    assert.deepEqual(
      played.sections.map((s) => s.items.map((i) => i.name).sort()),
      [['Болтун', 'Модер', 'Подписчик']],
    );
    // Only credits events reach a page of this kind.
    assert.deepEqual([...new Set(socket.events.map((e) => e.event))], ['credits:play']);
    const now = await client.call('GetCurrentProgramScene');
    assert.equal(now.currentProgramSceneName, 'Титры');
    const db = join(dataRoot(prog.home), 'data', 'app.db');
    await until('s_credits counted for the streamer', () => {
      const out = execFileSync('sqlite3', [db, "SELECT value FROM ach_counters WHERE subject='#streamer' AND metric='s_credits'"]).toString().trim();
      return Number(out) === 1;
    });

    // Within 10 s of that play nothing happens, and nothing goes to chat.
    await irc.send(privmsg('Модер', '!титры', { badges: 'moderator/1', mod: '1' }));
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(socket.of('credits:play').length, 1);
    assert.equal(irc.output().split('\n').filter((l) => l.startsWith('privmsg streamer')).length, 0, irc.output());

    // OBS gone: the page still plays, the status says why the scene stayed.
    await client.disconnect().catch(() => {});
    await obs.stop();
    obs = undefined;
    await new Promise((r) => setTimeout(r, 8500));
    await irc.send(privmsg('Модер', '!титры', { badges: 'moderator/1', mod: '1' }));
    await until('the second credits:play', () => socket.of('credits:play').length === 2, 20000);
    await until('the wrapped error in the status', async () =>
      ((await service(call, 'credits'))?.lastError ?? '').startsWith('титры запущены, но OBS не переключил сцену: '),
    );
    socket.close();
  } finally {
    await client.disconnect().catch(() => {});
    if (obs) await obs.stop();
    irc.stop();
    await prog.stop();
  }
});

// OBS's browser-source API as far as the page uses it: the current scene,
// and the two events a test fires through fire(name, detail).
const OBS_STANDIN = `
  window.__scene = 'Сцена';
  window.obsstudio = { getCurrentScene: (cb) => setTimeout(() => cb({ name: window.__scene }), 0) };
  window.fire = (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail }));
  window.__configFetches = 0;
  const f = window.fetch;
  window.fetch = function (u, o) {
    if (String(u).includes('/overlay/credits/config')) window.__configFetches++;
    return f.apply(this, arguments);
  };
`;

async function creditsPage(base, query = '', { width = 960, height = 540 } = {}) {
  const context = await walks.browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(OBS_STANDIN);
  const sockets = [];
  await page.routeWebSocket(/\/ws/, (ws) => {
    const server = ws.connectToServer();
    sockets.push({ ws, server });
  });
  await page.goto(`${base}/overlay/credits${query}`);
  await until('the configuration loaded', () => page.evaluate(() => !!window.CreditsPage?.config()));
  const state = () => page.evaluate(() => document.body.dataset.state);
  const plays = () => page.evaluate(() => window.CreditsPage.plays());
  // An event as the program's hub sends it, into the page's own socket.
  const send = async (event, data) => {
    await until('the page socket', () => sockets.length > 0);
    sockets[sockets.length - 1].ws.send(JSON.stringify({ event, data }));
  };
  return { page, context, errors, state, plays, send };
}

const MARKUP = '<img src=x onerror="window.__pwned=1"><b>Вася</b>';

test('the credits page: autoplay and loop, OBS visibility, a settings change mid-roll, markup as text, 5,000 names', { skip, timeout: 200000 }, async () => {
  const lines = Array.from({ length: 5000 }, (_, i) => `Зритель ${i + 1}`);
  const credits = {
    sections: [
      { id: 'donors', kind: 'donors', enabled: true, showCount: true },
      { id: 'custom', kind: 'custom', enabled: true, title: 'Все-все-все', lines },
    ],
    look: { durationSec: 4, loop: true, columns: 4, fontSize: 40, dim: 30 },
    trigger: { onVisible: true, command: 'титры', role: 'mod', scene: 'Титры' },
  };
  const { prog, call, base } = await startCredits({ credits });
  try {
    await call('StartStreamManually');
    await call('SaveManualDonation', { user: MARKUP, amount: 500, currency: 'RUB', at: new Date(Date.now() - 1000).toISOString() });

    // ?autoplay=1 plays once the configuration is there, and loop repeats.
    {
      const p = await creditsPage(base, '?autoplay=1');
      await until('playing', async () => (await p.state()) === 'playing');
      // A donor's name holding markup is shown as the text it is.
      const donor = p.page.locator('.block[data-kind="donors"] .name').first();
      assert.equal(await donor.textContent(), MARKUP);
      assert.equal(await p.page.locator('#roll img').count(), 0);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
      assert.equal(await p.page.locator('.block[data-kind="donors"] .note').first().textContent(), '500\u00a0₽');
      await until('a second run of the loop', async () => (await p.plays()) >= 2, 20000);
      assert.equal(await p.state(), 'playing');
      // "credits:config" during the roll does not reload the configuration.
      const fetched = await p.page.evaluate(() => window.__configFetches);
      await p.send('credits:config', { changed: true });
      await p.send('credits:stop', { stop: true });
      await until('stopped', async () => (await p.state()) === 'idle');
      assert.equal(await p.page.evaluate(() => window.__configFetches), fetched);
      // Idle now: the next change is read.
      await p.send('credits:config', { changed: true });
      await until('the configuration read again', async () => (await p.page.evaluate(() => window.__configFetches)) === fetched + 1);
      assert.deepEqual(p.errors, []);
      await p.context.close();
    }

    // Without autoplay the page waits; OBS making the source active plays,
    // inactive stops; the named scene plays, another one stops.
    {
      const p = await creditsPage(base);
      assert.equal(await p.state(), 'idle');
      await p.page.evaluate(() => window.fire('obsSourceActiveChanged', { active: true }));
      await until('playing on active', async () => (await p.state()) === 'playing');
      await p.page.evaluate(() => window.fire('obsSourceActiveChanged', { active: false }));
      await until('stopped on inactive', async () => (await p.state()) === 'idle');
      await p.page.evaluate(() => window.fire('obsSceneChanged', { name: 'Титры' }));
      await until('playing on its scene', async () => (await p.state()) === 'playing');
      await p.page.evaluate(() => window.fire('obsSceneChanged', { name: 'Игра' }));
      await until('stopped on another scene', async () => (await p.state()) === 'idle');
      // "credits:play" with the credits in it plays those.
      await p.send('credits:play', { startTitle: 'Из события', endTitle: '', endText: '', sections: [] });
      await until('the sent credits on screen', () => p.page.getByText('Из события').isVisible());
      assert.deepEqual(p.errors, []);
      await p.context.close();
    }

    // Opened while OBS shows the credits scene: it starts by itself.
    {
      const context = await walks.browser.newContext({ viewport: { width: 960, height: 540 } });
      const page = await context.newPage();
      await page.addInitScript(OBS_STANDIN + "window.__scene = 'Титры';");
      await page.goto(`${base}/overlay/credits`);
      await until('playing in its scene', () => page.evaluate(() => document.body.dataset.state === 'playing'));
      await context.close();
    }

    // 5,000 names scroll through at full size: the start and the middle.
    {
      const p = await creditsPage(base, '?autoplay=1', { width: 1920, height: 1080 });
      await until('playing', async () => (await p.state()) === 'playing');
      const roll = await p.page.evaluate(() => {
        const el = document.getElementById('roll');
        const a = el.getAnimations()[0];
        a.pause();
        // The opening title a third of the way down the screen.
        const vh = window.innerHeight;
        a.currentTime = (a.effect.getComputedTiming().duration * (0.7 * vh)) / (vh + el.scrollHeight);
        return { height: el.scrollHeight, names: document.querySelectorAll('#roll .name').length };
      });
      assert.equal(roll.names, 5001);
      assert.ok(roll.height > 1080 * 50, `the roll is ${roll.height} px high`);
      assert.ok(await p.page.getByText('Спасибо за стрим!').isVisible());
      await p.page.screenshot({ path: artifactPath('credits-scroll-start.png') });
      await p.page.evaluate(() => {
        const a = document.getElementById('roll').getAnimations()[0];
        a.currentTime = a.effect.getComputedTiming().duration / 2;
      });
      const middle = await p.page.evaluate(() => {
        const vh = window.innerHeight;
        return [...document.querySelectorAll('#roll .name')].filter((n) => {
          const r = n.getBoundingClientRect();
          return r.top >= 0 && r.bottom <= vh;
        }).map((n) => n.textContent);
      });
      assert.ok(middle.some((n) => /^Зритель 2\d\d\d$/.test(n)), middle.slice(0, 5).join());
      await p.page.screenshot({ path: artifactPath('credits-scroll-middle.png') });
      await p.context.close();
    }
  } finally {
    await prog.stop();
  }
});

/** Seconds of silence as a WAV file. */
function silence(seconds) {
  const rate = 8000;
  const data = Buffer.alloc(rate * seconds * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

test('the credits page in page mode: one section a page, a video link as background, the music faded out', { skip, timeout: 120000 }, async () => {
  const music = 'music-1712345678901--tishina.wav';
  const credits = {
    sections: [
      { id: 'donors', kind: 'donors', enabled: true, showCount: true },
      { id: 'custom', kind: 'custom', enabled: true, title: 'Особая благодарность', lines: ['Мама', 'Папа', 'Кот Барсик', 'Модераторы чата'] },
    ],
    look: {
      style: 'pages',
      pageSec: 2,
      columns: 2,
      endText: 'Подписывайтесь!\nДо завтра',
      background: 'https://cdn.example.invalid/loop.webm',
      backgroundKind: 'video',
      music,
      volume: 80,
    },
    trigger: { onVisible: false, command: '', role: 'mod', scene: '' },
  };
  const { prog, call, base } = await startCredits({
    credits,
    prepare: async (home) => {
      const dir = join(dataRoot(home), 'overlays', 'credits');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, music), silence(30));
    },
  });
  try {
    await call('StartStreamManually');
    await call('SaveManualDonation', { user: 'Щедрый', amount: 1500, currency: 'RUB', at: new Date(Date.now() - 1000).toISOString() });
    // The saved music is served to the page, from any origin.
    const served = await fetch(`${base}/overlay/credits/asset/${music}`);
    assert.equal(served.status, 200);
    assert.equal(served.headers.get('access-control-allow-origin'), '*');
    assert.equal((await fetch(`${base}/overlay/credits/asset/music-2.wav`)).status, 404);
    const p = await creditsPage(base, '?autoplay=1', { width: 1920, height: 1080 });
    await until('the opening page', () => p.page.getByText('Спасибо за стрим!').isVisible());
    // The link reaches the page as it is, shown as a video.
    assert.equal(await p.page.locator('#bg-video').getAttribute('src'), 'https://cdn.example.invalid/loop.webm');
    assert.equal(await p.page.locator('#bg-video').isVisible(), true);
    assert.equal(await p.page.locator('#bg-image').isVisible(), false);
    await until('the music playing', () => p.page.evaluate(() => !document.getElementById('music').paused));
    assert.equal(await p.page.evaluate(() => document.getElementById('music').volume), 0.8);
    await until('the custom page', () => p.page.getByText('Кот Барсик').isVisible(), 15000);
    await p.page.waitForTimeout(700);
    await p.page.screenshot({ path: artifactPath('credits-pages.png') });
    assert.equal(await p.page.locator('#roll .block').count(), 1);
    await until('the closing page', () => p.page.getByText('До встречи на следующем стриме!').isVisible(), 15000);
    assert.equal(await p.page.getByText('Подписывайтесь!').textContent(), 'Подписывайтесь!\nДо завтра');
    await until('finished without loop', async () => (await p.state()) === 'idle', 15000);
    // The music fades to silence in 1.2 s and stops; the stage fades out.
    const fading = await p.page.evaluate(() => document.getElementById('music').volume);
    assert.ok(fading > 0 && fading <= 0.8, `volume ${fading} right after the end`);
    await until('the music stopped', () =>
      p.page.evaluate(() => document.getElementById('music').paused && document.getElementById('music').volume === 0),
    );
    await until('the stage faded', () => p.page.evaluate(() => getComputedStyle(document.getElementById('stage')).opacity === '0'));
    assert.deepEqual(p.errors, []);
    await p.context.close();
  } finally {
    await prog.stop();
  }
});
