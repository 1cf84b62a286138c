// Checks that donatex.js speaks the SignalR JSON hub protocol the way the
// reference client @microsoft/signalr does: it negotiates, connects over
// WebSockets with the bearer token and receives "DonationCreated".
//
//   node signalr_check.js      exits 0 and prints "ok"
'use strict';
const assert = require('assert');
const path = require('path');
const { spawn } = require('child_process');
const signalR = require('@microsoft/signalr');

const token = 'check-token';

function startPeer() {
  return new Promise((resolve, reject) => {
    const child = spawn('node', [path.join(__dirname, 'donatex.js'), '--token', token], { stdio: ['ignore', 'pipe', 'inherit'] });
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
  }, 15000);
  try {
    const conn = new signalR.HubConnectionBuilder()
      .withUrl(`${base}/api/public-donations-hub`, {
        transport: signalR.HttpTransportType.WebSockets,
        accessTokenFactory: () => token,
        headers: { Authorization: `Bearer ${token}` },
      })
      .configureLogging(signalR.LogLevel.Warning)
      .build();
    const got = new Promise((resolve) => conn.on('DonationCreated', (d) => resolve(d)));
    await conn.start();
    await fetch(`${base}/control/push`, { method: 'POST', body: JSON.stringify({ donations: [{ id: 'd-1', amount: 5 }] }) });
    const d = await got;
    assert.deepStrictEqual(d, { id: 'd-1', amount: 5 });
    const log = await (await fetch(`${base}/control/log`)).json();
    assert.ok(log.requests.some((r) => r.path === '/api/public-donations-hub/negotiate' && r.search === '?negotiateVersion=1'), JSON.stringify(log));
    assert.match(log.hub[0].url, /id=token-conn-1/);
    await conn.stop();
    console.log('ok');
  } finally {
    clearTimeout(timer);
    child.kill();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
