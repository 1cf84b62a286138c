// Stand-in for DonatePay's widget host: the alert widget's settings and its
// spoken messages.
//
//   node donatepay_widget.js [--token T]
//
// Prints "listening <port>" first.
//   GET /alert-box/all-settings/<T>                   {notifications: {"#11": …, "#12": …}}
//   GET /donation/notifications/widget/<T>/voice?…    a short audio/mpeg body
//   POST /control/config                              merges {notifications (an object, or [key, value]
//                                                     pairs to set the order of its keys), voiceType ("" = no type)}
//   GET /control/log                                  {requests: [raw request targets]}
// Another token answers 404.
'use strict';
const http = require('http');

const args = process.argv.slice(2);
const i = args.indexOf('--token');
const token = i >= 0 ? args[i + 1] : 'dp-widget';
const log = [];
const state = {
  notifications: { '#11': { 'a_m.min_sum': '0', 'a_s.speed': 'slow' }, '#12': { 'a_m.min_sum': 1000 } },
  voiceType: 'audio/mpeg',
};

const server = http.createServer((req, res) => {
  if (req.url === '/control/config') {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const b = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
      if (Array.isArray(b.notifications)) b.notifications = Object.fromEntries(b.notifications);
      Object.assign(state, b);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true}');
    });
    return;
  }
  if (req.url === '/control/log') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ requests: log }));
    return;
  }
  log.push(req.url);
  const path = req.url.split('?')[0];
  if (path === `/alert-box/all-settings/${token}`) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ notifications: state.notifications }));
    return;
  }
  if (path === `/donation/notifications/widget/${token}/voice`) {
    res.writeHead(200, state.voiceType ? { 'Content-Type': state.voiceType } : {});
    res.end(Buffer.alloc(2048, 7));
    return;
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found');
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
