// What the reference-client checks share: starting a peer script, a time
// limit for the whole check, and, for the Centrifugo peers, a reference
// client that subscribes to a private channel and waits for a publication.
'use strict';
const path = require('path');
const { spawn } = require('child_process');

// Starts the peer script in this folder; resolves once it printed its port.
function startPeer(script, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn('node', [path.join(__dirname, script), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening (\d+)/);
      if (m) resolve({ child, port: Number(m[1]), base: `http://127.0.0.1:${m[1]}` });
    });
    child.on('exit', (code) => reject(new Error(`peer exited ${code}`)));
  });
}

// Runs body(peer) against the started peer script and prints "ok"; any
// failure, or running past timeoutMs, exits 1. The peer is stopped either way.
function runCheck(script, args, timeoutMs, body) {
  const run = async () => {
    const peer = await startPeer(script, args);
    const timer = setTimeout(() => {
      console.error('timed out');
      process.exit(1);
    }, timeoutMs);
    try {
      await body(peer);
      console.log('ok');
    } finally {
      clearTimeout(timer);
      peer.child.kill();
    }
  };
  run().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

// Connects the reference Centrifugo client to the peer's socket with
// socketToken and subscribes to the private channel, asking authorise(data)
// for the channel token ({status, body} of the peer's subscribe route).
// Once subscribed it calls onSubscribed() (a request to the peer that makes
// it publish); resolves to the first publication's data once that request
// has its answer too, so the peer is never stopped under it.
async function firstPublication({ port, socketToken, channel, authorise, onSubscribed }) {
  const WebSocket = require('ws');
  const Centrifuge = require('centrifuge');
  const centrifuge = new Centrifuge(`ws://127.0.0.1:${port}/connection/websocket`, {
    websocket: WebSocket,
    onPrivateSubscribe: (ctx, cb) => {
      authorise(ctx.data).then(
        (r) => cb({ status: r.status, data: r.body }),
        () => cb({ error: true, status: 0 }),
      );
    },
  });
  centrifuge.setToken(socketToken);
  let asked = Promise.resolve();
  const got = new Promise((resolve, reject) => {
    const sub = centrifuge.subscribe(channel, { publish: (ctx) => resolve(ctx.data) });
    sub.on('error', (e) => reject(new Error(`subscribe: ${JSON.stringify(e)}`)));
    sub.on('subscribe', () => {
      asked = Promise.resolve(onSubscribed());
    });
  });
  centrifuge.connect();
  try {
    const data = await got;
    await asked;
    return data;
  } finally {
    centrifuge.disconnect();
  }
}

module.exports = { startPeer, runCheck, firstPublication };
