// Checks that a Centrifugo peer (donationalerts.js or donatepay.js) speaks
// the protocol the reference client centrifuge 2.8 speaks: the client
// connects with the peer's socket token, subscribes to the private channel
// through the peer's subscribe endpoint, and receives a publication.
//
//   node centrifugo_check.js <peer script> <token>   exits 0 and prints "ok"
'use strict';
const assert = require('assert');
const { runCheck, firstPublication } = require('./check_support');

const [script, token] = process.argv.slice(2);

async function api(base, method, p, body) {
  const res = await fetch(base + p, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, body: await res.json() };
}

runCheck(script, ['--token', token], 10000, async ({ port, base }) => {
  const { socketToken, channel, subscribePath } = await (await fetch(`${base}/control/log`)).json();
  const data = await firstPublication({
    port,
    socketToken,
    channel,
    authorise: (data) => api(base, 'POST', subscribePath, { ...data, access_token: token }),
    onSubscribed: () => fetch(`${base}/control/push`, { method: 'POST', body: JSON.stringify({ channel, data: { id: 7, amount: 10 } }) }),
  });
  assert.deepStrictEqual(data, { id: 7, amount: 10 });
});
