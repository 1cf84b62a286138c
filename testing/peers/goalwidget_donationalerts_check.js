// Checks that goalwidget_donationalerts.js speaks the Centrifugo client
// protocol the way the reference client centrifuge 2.8 speaks it: with the
// token from the widget page the client connects, subscribes to the goals
// channel with a token from the peer's subscribe route (authorised by the
// exchanged API token) and receives a goal publication.
//
//   node goalwidget_donationalerts_check.js      exits 0 and prints "ok"
'use strict';
const assert = require('assert');
const path = require('path');
const { spawn } = require('child_process');
const WebSocket = require('ws');
const Centrifuge = require('centrifuge');

function startPeer() {
  return new Promise((resolve, reject) => {
    const child = spawn('node', [path.join(__dirname, 'goalwidget_donationalerts.js'), '--widget-token', 'wt'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening (\d+)/);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`peer exited ${code}`)));
  });
}

async function main() {
  const { child, port } = await startPeer();
  const base = `http://127.0.0.1:${port}`;
  const timer = setTimeout(() => {
    console.error('timed out');
    process.exit(1);
  }, 10000);
  try {
    const apiToken = (await (await fetch(`${base}/api/v1/token/widget?token=wt`)).json()).data.token;
    const page = await (await fetch(`${base}/widget/goal/42?token=wt`)).text();
    const socketToken = page.match(/token_centrifugo_connect = "([^"]+)"/)[1];
    const { channel, subscribePath } = await (await fetch(`${base}/control/log`)).json();
    const centrifuge = new Centrifuge(`ws://127.0.0.1:${port}/connection/websocket`, {
      websocket: WebSocket,
      onPrivateSubscribe: (ctx, cb) => {
        fetch(base + subscribePath, {
          method: 'POST',
          headers: { Authorization: `Bearer ${apiToken}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(ctx.data),
        }).then(
          async (r) => cb({ status: r.status, data: await r.json() }),
          () => cb({ error: true, status: 0 }),
        );
      },
    });
    centrifuge.setToken(socketToken);
    const got = new Promise((resolve, reject) => {
      const sub = centrifuge.subscribe(channel, { publish: (ctx) => resolve(ctx.data) });
      sub.on('error', (e) => reject(new Error(`subscribe: ${JSON.stringify(e)}`)));
      sub.on('subscribe', () => {
        fetch(`${base}/control/goal`, { method: 'POST', body: JSON.stringify({ id: 42, raised_amount: 450 }) });
      });
    });
    centrifuge.connect();
    const data = await got;
    assert.strictEqual(data.id, 42);
    assert.strictEqual(data.raised_amount, 450);
    centrifuge.disconnect();
    clearTimeout(timer);
    console.log('ok');
  } finally {
    child.kill();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
