// Checks that goalwidget_donationalerts.js speaks the Centrifugo client
// protocol the way the reference client centrifuge 2.8 speaks it: with the
// token from the widget page the client connects, subscribes to the goals
// channel with a token from the peer's subscribe route (authorised by the
// exchanged API token) and receives a goal publication.
//
//   node goalwidget_donationalerts_check.js      exits 0 and prints "ok"
'use strict';
const assert = require('assert');
const { runCheck, firstPublication } = require('./check_support');

runCheck('goalwidget_donationalerts.js', ['--widget-token', 'wt'], 10000, async ({ port, base }) => {
  const apiToken = (await (await fetch(`${base}/api/v1/token/widget?token=wt`)).json()).data.token;
  const page = await (await fetch(`${base}/widget/goal/42?token=wt`)).text();
  const socketToken = page.match(/token_centrifugo_connect = "([^"]+)"/)[1];
  const { channel, subscribePath } = await (await fetch(`${base}/control/log`)).json();
  const data = await firstPublication({
    port,
    socketToken,
    channel,
    authorise: async (body) => {
      const r = await fetch(base + subscribePath, {
        method: 'POST',
        headers: { Authorization: `Bearer ${apiToken}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return { status: r.status, body: await r.json() };
    },
    onSubscribed: () => fetch(`${base}/control/goal`, { method: 'POST', body: JSON.stringify({ id: 42, raised_amount: 450 }) }),
  });
  assert.strictEqual(data.id, 42);
  assert.strictEqual(data.raised_amount, 450);
});
