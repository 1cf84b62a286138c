// What the chat walks share: the scripted Twitch chat peer, the program
// started with the chat plugin joined to it, and the lines Twitch sends.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { dataRoot, freePort, here, startPeer, startProgram, until } from './harness.mjs';

const PEERS = join(here, '..', 'peers');

/**
 * testing/peers/twitch-irc-peer.js on a free port; send(...lines) hands the
 * lines to its control line at once and waits until it has taken them all.
 */
export async function startIrcPeer() {
  const peer = await startPeer('twitch-irc-peer.js', ['--token', 'tok', '--port', '0'], { stderr: 'pipe' });
  const ctl = connect(peer.port, '127.0.0.1');
  await new Promise((res, rej) => ctl.once('connect', res).once('error', rej));
  ctl.write('CTL\n');
  let answers = '';
  ctl.on('data', (d) => (answers += d));
  let sent = 0;
  return {
    port: peer.port,
    output: peer.output,
    async send(...lines) {
      sent += lines.length;
      ctl.write(lines.map((l) => `SEND ${l}\n`).join(''));
      await until('peer control', () => answers.split('\n').filter((l) => l === 'ok').length >= sent, { everyMs: 25 });
    },
    stop() {
      ctl.destroy();
      peer.stop();
    },
  };
}

/** testing/peers/twitch_helix.js on a free port with canned answers. */
export async function startHelixPeer(responses) {
  const peer = await startPeer('twitch_helix.js', ['--port', '0', '--responses', JSON.stringify(responses)], { stderr: 'pipe' });
  return { base: peer.base, output: peer.output, stop: peer.stop };
}

let messageNo = 0;
/** A PRIVMSG as Twitch sends it; tags override the defaults. */
export function privmsg(login, text, tags = {}) {
  messageNo += 1;
  const all = {
    'badges': '',
    'color': '',
    'display-name': login,
    'emotes': '',
    'id': `msg-${messageNo}-${Date.now()}`,
    'mod': '0',
    'room-id': '99',
    'user-id': String(1000 + messageNo),
    ...tags,
  };
  const t = Object.entries(all)
    .map(([k, v]) => `${k}=${v}`)
    .join(';');
  const nick = login.toLowerCase();
  return `@${t} :${nick}!${nick}@${nick}.tmi.twitch.tv PRIVMSG #chan :${text}`;
}

/** The seed chat.json with edit(chat) applied. */
export function chatJSON(edit) {
  const seed = JSON.parse(readFileSync(join(here, '..', '..', 'src', 'config', 'defaults', 'chat.json'), 'utf8'));
  edit?.(seed);
  return seed;
}

export function writeChatJSON(home, chat) {
  writeFileSync(join(dataRoot(home), 'config', 'chat.json'), JSON.stringify(chat, null, 2) + '\n');
}

/**
 * The program with the chat plugin on, joined to the peer's #chan as
 * "streamer", the given chat.json, and the stand-in Piper program with the
 * voice "denis" installed in its speech folder.
 */
export async function startChatProgram(binary, irc, chat, { helix } = {}) {
  let port;
  // With a Helix peer the stream poll reads the stream and the chat badges
  // from it; without one the poll stays off (no client id).
  const env = { QELM_ENDPOINT_IRC: `irc://127.0.0.1:${irc.port}` };
  if (helix) {
    env.QELM_ENDPOINT_HELIX = helix.base;
    env.QELM_ENDPOINT_TWITCH_OAUTH = helix.base;
    env.QELM_ENDPOINT_EVENTSUB = `ws://127.0.0.1:${await freePort()}/ws`;
  }
  const prog = await startProgram(
    binary,
    env,
    {
      prepare: async (home) => {
        const cfg = join(dataRoot(home), 'config');
        mkdirSync(cfg, { recursive: true });
        port = await freePort();
        writeFileSync(
          join(cfg, 'app.json'),
          JSON.stringify({
            httpPort: port,
            twitchChannel: '#chan',
            twitchUser: 'streamer',
            twitchOAuth: 'oauth:tok',
            ...(helix ? { twitchClientId: 'client-1' } : {}),
            enabledPlugins: ['chat'],
          }) + '\n',
        );
        writeChatJSON(home, chat);
        execFileSync('/usr/bin/python3', [join(PEERS, 'speech_fixtures.py'), 'piper-installed', join(dataRoot(home), 'tts')]);
      },
    },
  );
  prog.base = `http://127.0.0.1:${port}`;
  await untilJoined(irc, prog);
  return prog;
}

/**
 * Waits until both of the program's connections are in the peer's #chan:
 * the streamer's, which only sends, and the anonymous one the chat is read on,
 * which joins on its own. The peer hands a line only to the connections
 * joined by then, so a line sent before the reader's join is never seen.
 */
export async function untilJoined(irc, prog) {
  await until('both joins', () => /join streamer #chan/.test(irc.output()) && /join justinfan\d+ #chan/.test(irc.output()), {
    detail: () => `\n${irc.output()}\n${prog.output()}`,
  });
}
