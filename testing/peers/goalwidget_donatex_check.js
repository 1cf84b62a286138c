// Checks that goalwidget_donatex.js speaks the SignalR JSON hub protocol
// the way the reference client @microsoft/signalr does: it negotiates,
// connects over WebSockets, joins the widget's group (the invocation is
// completed) and receives "UpdateGoalAmount" sent to the group.
//
//   node goalwidget_donatex_check.js      exits 0 and prints "ok"
'use strict';
const assert = require('assert');
const signalR = require('@microsoft/signalr');
const { runCheck } = require('./check_support');

const widget = '0f8fad5b-d9cb-469f-a165-70867728950e';

runCheck('goalwidget_donatex.js', [], 15000, async ({ base }) => {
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
});
