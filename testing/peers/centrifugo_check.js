// Checks that a Centrifugo peer (donationalerts.js or donatepay.js) speaks
// the protocol the reference client centrifuge 2.8 speaks: the client
// connects with the peer's socket token, subscribes to the private channel
// through the peer's subscribe endpoint, and receives a publication.
//
//   node centrifugo_check.js <peer script> <token>   exits 0 and prints "ok"
'use strict';
const assert = require('assert');
const path = require('path');
const { spawn } = require('child_process');
const WebSocket = require('ws');
const Centrifuge = require('centrifuge');

const [script, token] = process.argv.slice(2);

function startPeer() {
  return new Promise((resolve, reject) => {
    const child = spawn('node', [path.join(__dirname, script), '--token', token], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening (\d+)/);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`peer exited ${code}`)));
  });
}

async function api(base, method, p, body) {
  const res = await fetch(base + p, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, body: await res.json() };
}

async function main() {
  const { child, port } = await startPeer();
  const base = `http://127.0.0.1:${port}`;
  try {
    const info = await (await fetch(`${base}/control/log`)).json();
    const { socketToken, channel, subscribePath } = info;
    const centrifuge = new Centrifuge(`ws://127.0.0.1:${port}/connection/websocket`, {
      websocket: WebSocket,
      onPrivateSubscribe: (ctx, cb) => {
        api(base, 'POST', subscribePath, { ...ctx.data, access_token: token }).then(
          (r) => cb({ status: r.status, data: r.body }),
          () => cb({ error: true, status: 0 }),
        );
      },
    });
    centrifuge.setToken(socketToken);
    const got = new Promise((resolve, reject) => {
      const sub = centrifuge.subscribe(channel, { publish: (ctx) => resolve(ctx.data) });
      sub.on('error', (e) => reject(new Error(`subscribe: ${JSON.stringify(e)}`)));
      sub.on('subscribe', () => {
        fetch(`${base}/control/push`, { method: 'POST', body: JSON.stringify({ channel, data: { id: 7, amount: 10 } }) });
      });
    });
    centrifuge.connect();
    const timer = setTimeout(() => {
      console.error('timed out');
      process.exit(1);
    }, 10000);
    const data = await got;
    clearTimeout(timer);
    assert.deepStrictEqual(data, { id: 7, amount: 10 });
    centrifuge.disconnect();
    console.log('ok');
  } finally {
    child.kill();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
