// Checks that goalwidget_donatex.js speaks the SignalR JSON hub protocol
// the way the reference client @microsoft/signalr does: it negotiates,
// connects over WebSockets, joins the widget's group (the invocation is
// completed) and receives "UpdateGoalAmount" sent to the group.
//
//   node goalwidget_donatex_check.js      exits 0 and prints "ok"
'use strict';
const assert = require('assert');
const path = require('path');
const { spawn } = require('child_process');
const signalR = require('@microsoft/signalr');

const widget = '0f8fad5b-d9cb-469f-a165-70867728950e';

function startPeer() {
  return new Promise((resolve, reject) => {
    const child = spawn('node', [path.join(__dirname, 'goalwidget_donatex.js')], { stdio: ['ignore', 'pipe', 'inherit'] });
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
      .withUrl(`${base}/api/donations-hub`, { transport: signalR.HttpTransportType.WebSockets })
      .configureLogging(signalR.LogLevel.Warning)
      .build();
    const got = new Promise((resolve) => conn.on('UpdateGoalAmount', (amount) => resolve(amount)));
    await conn.start();
    await conn.invoke('JoinDonationGoalWidgetGroup', widget);
    const sent = await (
      await fetch(`${base}/control/push`, { method: 'POST', body: JSON.stringify({ target: 'UpdateGoalAmount', arguments: ['1500.50'] }) })
    ).json();
    assert.strictEqual(sent.sent, 1);
    assert.strictEqual(await got, '1500.50');
    const settings = await (await fetch(`${base}/api/donation-goal-widgets/get-widget-settings?widgetId=${widget}`)).json();
    assert.strictEqual(settings.goalAmount, 5000);
    await conn.stop();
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
