// Checks that obs_websocket.js speaks obs-websocket 5 as the published
// protocol defines it: its authentication string matches the protocol's own
// example, and the reference client obs-websocket-js identifies, sends
// requests and is refused with 4009 for a wrong password.
//
//   node obs_websocket_check.js      exits 0 and prints "ok" when all hold
'use strict';
const assert = require('assert');
const { OBSWebSocket } = require('obs-websocket-js/json');
const { start, authResponse } = require('./obs_websocket.js');

async function main() {
  // The example of the protocol's "Creating an authentication string".
  assert.strictEqual(
    authResponse('supersecretpassword', 'lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=', '+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY='),
    '1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=',
  );

  const server = await start({ password: 'hunter22' });
  const url = `ws://127.0.0.1:${server.port}`;
  try {
    const obs = new OBSWebSocket();
    const hello = await obs.connect(url, 'hunter22', { rpcVersion: 1 });
    assert.strictEqual(hello.negotiatedRpcVersion, 1);
    await obs.call('CreateScene', { sceneName: 'Second' });
    const list = await obs.call('GetSceneList');
    assert.deepStrictEqual(list.scenes.map((s) => s.sceneName), ['Second', 'Scene']);
    await obs.call('CreateInput', { sceneName: 'Scene', inputName: 'A', inputKind: 'browser_source', inputSettings: { url: 'http://x/' } });
    await assert.rejects(
      obs.call('CreateInput', { sceneName: 'Scene', inputName: 'A', inputKind: 'browser_source' }),
      (e) => e.code === 601,
    );
    await obs.disconnect();

    const wrong = new OBSWebSocket();
    await assert.rejects(wrong.connect(url, 'nope'), (e) => e.code === 4009);
  } finally {
    await server.close();
  }
  console.log('ok');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
