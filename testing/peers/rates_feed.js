// The daily official rouble rates feed (the JSON the RATES endpoint
// serves): GET /daily_json.js answers {"Date", "Valute": {CODE: {"CharCode",
// "Nominal", "Value"}}}.
//
//   node rates_feed.js [--usd 90]
//
// Prints "listening <port>". Controls (POST, JSON): /control/config
// {"usd": n} sets the dollar's rate; /control/requests gives how many feed
// requests came.
'use strict';
const { arg, json, createPeerServer, listen } = require('./http_peer');

const state = { usd: Number(arg('usd', '90')) };
let requests = 0;

const server = createPeerServer(
  {
    config: (b) => {
      Object.assign(state, b);
      return { ok: true };
    },
    requests: () => ({ requests }),
  },
  (req, res, url) => {
    if (req.method !== 'GET' || url.pathname !== '/daily_json.js') return json(res, 404, { error: 'not found' });
    requests += 1;
    json(res, 200, {
      Date: '2026-03-10T11:30:00+03:00',
      Valute: {
        USD: { ID: 'R01235', CharCode: 'USD', Nominal: 1, Value: state.usd },
        EUR: { ID: 'R01239', CharCode: 'EUR', Nominal: 1, Value: state.usd * 1.1 },
      },
    }, { 'Content-Type': 'application/javascript' });
  },
);

listen(server);
