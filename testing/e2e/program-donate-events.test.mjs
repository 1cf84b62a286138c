// Twitch event alerts against the real program: chat notices from the
// scripted IRC peer (a raid, a community gift with its single gifts, a
// follow that comes as a chat notice and so raises nothing) and the
// event-subscription copies of follows and cheers that the gateway peer
// sends reach an overlay socket of kind "donate" as "donate:alert", and
// event alerts play on the alert page in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, callProgram, dataRoot, freePort, launchChromium, overlayClient, programWalks, startPeer, startProgram, until } from './harness.mjs';
import { startIrcPeer, untilJoined } from './chat.mjs';

const walks = programWalks({ launch: launchChromium, args: ['--autoplay-policy=no-user-gesture-required'] });
const { PROGRAM, skip } = walks;

// The gateway peer; push() sends one event down every open link.
async function startGateway() {
  const peer = await startPeer('gateway.js');
  const ctl = (path, init) => fetch(`${peer.base}/_ctl/${path}`, init).then((r) => r.json());
  return {
    ...peer,
    links: async () => (await ctl('links')).links,
    push: (event, data) => ctl('push', { method: 'POST', body: JSON.stringify({ event, data }) }),
  };
}

test('Twitch events become alerts', { skip, timeout: 120000 }, async () => {
  const irc = await startIrcPeer();
  const httpPort = await freePort();
  const events = {};
  for (const k of ['follow', 'subscribe', 'resub', 'subgift', 'cheer', 'raid']) events[k] = { enabled: ['follow', 'subgift', 'raid'].includes(k) };
  const prog = await startProgram(
    PROGRAM,
    { QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}` },
    {
      prepare: async (home) => {
        const cfg = join(dataRoot(home), 'config');
        mkdirSync(cfg, { recursive: true });
        writeFileSync(
          join(cfg, 'app.json'),
          JSON.stringify({ httpPort, twitchChannel: '#chan', twitchUser: 'streamer', twitchOAuth: 'oauth:tok' }) + '\n',
        );
        writeFileSync(join(cfg, 'donate.json'), JSON.stringify({ events }) + '\n');
      },
    },
  );
  const overlay = overlayClient(httpPort, 'donate');
  const seen = () => overlay.of('donate:alert');
  await overlay.opened;
  try {
    const r = await callProgram(prog.url, 'StartService', ['donations']);
    assert.ok(r.ok, r.error);
    await untilJoined(irc, prog);
    assert.equal((await callProgram(prog.url, 'GetTwitchEventsStatus', [])).result, '');

    await irc.send('@display-name=Wolf;login=wolf;msg-id=raid;msg-param-viewerCount=42;system-msg=42\\sraiders :tmi.twitch.tv USERNOTICE #chan');
    await irc.send('@display-name=Fox;login=fox;msg-id=follow;system-msg=x :tmi.twitch.tv USERNOTICE #chan');
    await irc.send('@display-name=Gifter;login=gifter;msg-id=submysterygift;msg-param-mass-gift-count=5;system-msg=x :tmi.twitch.tv USERNOTICE #chan');
    for (let i = 0; i < 5; i++)
      await irc.send(`@display-name=Gifter;login=gifter;msg-id=subgift;msg-param-community-gift-id=77;msg-param-recipient-display-name=R${i};system-msg=x :tmi.twitch.tv USERNOTICE #chan`);
    await until('two alerts', () => seen().length >= 2);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(
      seen().map((a) => [a.kind, a.user, a.amount, a.provider]),
      [
        ['raid', 'Wolf', 42, 'twitch'],
        ['subgift', 'Gifter', 5, 'twitch'],
      ],
    );
    assert.equal(seen()[0].look.title, 'Рейд! {user} и {amount} зрителей уже здесь!');
    // No alert page was open for those two, so the plugin keeps them for the
    // first one that opens; say they were shown, so the page plays the next.
    for (const a of seen())
      await fetch(`http://127.0.0.1:${httpPort}/overlay/donate/alerts/handled?id=${encodeURIComponent(a.id)}`, { method: 'POST' });

    // The page plays an event alert.
    const page = await walks.browser.newPage({ viewport: { width: 800, height: 400 } });
    await page.goto(`http://127.0.0.1:${httpPort}/overlay/donate/alerts`);
    await page.waitForFunction(() => document.getElementById('stage').dataset.layout === 'center');
    await new Promise((r) => setTimeout(r, 300));
    await irc.send('@display-name=Bear;login=bear;msg-id=raid;msg-param-viewerCount=7;system-msg=x :tmi.twitch.tv USERNOTICE #chan');
    await page.waitForSelector('.alert');
    assert.equal(await page.locator('.alert-title').textContent(), 'Рейд! Bear и 7 зрителей уже здесь!');
    await page.waitForTimeout(700);
    await page.addStyleTag({ content: 'html{background:#2b2d42}' });
    mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: join(artifactsDir, 'donate-event-alert.png') });
    await page.close();

    // Disabling the last kinds while it runs lets the bus go; a sample
    // still works.
    const cfg = (await callProgram(prog.url, 'GetDonateConfig', [])).result;
    for (const k of Object.keys(cfg.events)) cfg.events[k].enabled = false;
    assert.ok((await callProgram(prog.url, 'SaveDonateConfig', [cfg])).ok);
    const before = seen().length;
    await irc.send('@display-name=Late;login=late;msg-id=raid;msg-param-viewerCount=9;system-msg=x :tmi.twitch.tv USERNOTICE #chan');
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(seen().length, before);
    const sample = await callProgram(prog.url, 'SampleTwitchEventAlert', ['follow']);
    assert.equal(sample.result.user, 'Зритель');
    assert.equal(sample.result.test, true);
  } finally {
    overlay.close();
    await prog.stop();
    irc.stop();
  }
});

test('follows and cheers from event subscriptions become alerts on the alert page', { skip, timeout: 120000 }, async () => {
  const irc = await startIrcPeer();
  const gw = await startGateway();
  const httpPort = await freePort();
  const events = {};
  for (const k of ['follow', 'subscribe', 'resub', 'subgift', 'cheer', 'raid']) events[k] = { enabled: ['follow', 'cheer', 'raid'].includes(k) };
  events.cheer.min = 100;
  const prog = await startProgram(
    PROGRAM,
    { QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}` },
    {
      prepare: async (home) => {
        const cfg = join(dataRoot(home), 'config');
        mkdirSync(cfg, { recursive: true });
        writeFileSync(
          join(cfg, 'app.json'),
          JSON.stringify({ httpPort, twitchChannel: '#chan', gatewayUrl: `http://127.0.0.1:${gw.port}`, gatewayToken: 'gw-token' }) + '\n',
        );
        writeFileSync(join(cfg, 'donate.json'), JSON.stringify({ events }) + '\n');
      },
    },
  );
  const overlay = overlayClient(httpPort, 'donate');
  const seen = () => overlay.of('donate:alert');
  await overlay.opened;
  const page = await walks.browser.newPage({ viewport: { width: 800, height: 400 } });
  try {
    assert.ok((await callProgram(prog.url, 'StartService', ['donations'])).ok);
    await until('the gateway link', async () => (await gw.links()) > 0);
    await until('the bus in the channel', () => /join \S+ #chan/.test(irc.output()));
    assert.equal((await callProgram(prog.url, 'GetTwitchEventsStatus', [])).result, '');

    await page.goto(`http://127.0.0.1:${httpPort}/overlay/donate/alerts`);
    await page.waitForFunction(() => document.getElementById('stage').dataset.layout === 'center');
    await page.addStyleTag({ content: 'html{background:#2b2d42}' });

    // What does not count: a follow as a chat notice, a raid copied from the
    // event subscriptions (its chat notice is the one shown), a cheer below
    // its threshold.
    await irc.send('@display-name=Fox;login=fox;msg-id=follow;system-msg=x :tmi.twitch.tv USERNOTICE #chan');
    await gw.push('chat:event', { kind: 'channel.raid', user: 'Wolf', viewers: 40, system: 'channel.raid' });
    await gw.push('chat:event', { kind: 'channel.cheer', user: 'Mouse', amount: 50, message: 'Cheer50', system: 'channel.cheer' });

    await gw.push('chat:event', { kind: 'channel.follow', user: '  Owl ', system: 'channel.follow' });
    await until('the follow alert', () => seen().length >= 1);
    await page.waitForSelector('.alert');
    assert.equal(await page.locator('.alert-title').textContent(), 'Owl теперь следит за каналом!');
    await page.waitForTimeout(700);
    mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: join(artifactsDir, 'donate-event-follow.png') });

    // An anonymous cheer comes with no user name.
    await gw.push('chat:event', {
      kind: 'channel.cheer',
      user: '',
      amount: 500,
      message: 'Cheer100 отличный   стрим cheer50',
      system: 'channel.cheer',
    });
    await until('the cheer alert', () => seen().length >= 2);
    // The page queues the cheer behind the follow.
    await page.locator('.alert-title', { hasText: 'Аноним — 500 битов!' }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator('.alert-message').textContent(), 'отличный стрим');
    await page.waitForTimeout(700);
    await page.screenshot({ path: join(artifactsDir, 'donate-event-cheer.png') });

    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(
      seen().map((a) => [a.kind, a.user, a.amount, a.amountText, a.message, a.provider, a.test ?? false]),
      [
        ['follow', 'Owl', 0, '', '', 'twitch', false],
        ['cheer', 'Аноним', 500, '500', 'отличный стрим', 'twitch', false],
      ],
    );
    assert.match(seen()[0].id, /^twitch:follow:\d+$/);
    assert.equal(seen()[1].look.title, '{user} — {amount} битов!');
  } finally {
    await page.close();
    overlay.close();
    await prog.stop();
    gw.stop();
    irc.stop();
  }
});
