// Checks that donatex.js speaks the SignalR JSON hub protocol the way the
// reference client @microsoft/signalr does: it negotiates, connects over
// WebSockets with the bearer token and receives "DonationCreated".
//
//   node signalr_check.js      exits 0 and prints "ok"
'use strict';
const assert = require('assert');
const signalR = require('@microsoft/signalr');
const { runCheck } = require('./check_support');

const token = 'check-token';

runCheck('donatex.js', ['--token', token], 15000, async ({ base }) => {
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
});
