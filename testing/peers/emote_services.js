// A local stand-in for the BTTV and 7TV emote APIs (FFZ lists come through
// BTTV's cache): one server for both, answering each path from a table.
//
//   node emote_services.js [--lists '{"/3/cached/emotes/global": <json>, ...}']
//                          [--huge '<path>'] [--status '{"<path>": 500}']
//
// Paths not in the table answer 404 like the services do for an unknown
// channel. --huge answers that path with 8 MiB of JSON. Prints
// "listening <port>", then "request <path>" per request.
'use strict';
const http = require('http');

const opt = { lists: '{}', huge: '', status: '{}' };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const lists = JSON.parse(opt.lists);
const statuses = JSON.parse(opt.status);

const server = http.createServer((req, res) => {
  console.log(`request ${req.url}`);
  res.setHeader('Content-Type', 'application/json');
  if (req.url === opt.huge) {
    res.writeHead(200);
    res.end('[' + Array(8 << 16).fill('{"id":"x","code":"Huge"}').join(',').slice(0, 8 << 20) + ']');
    return;
  }
  if (statuses[req.url]) {
    res.writeHead(statuses[req.url]);
    res.end('{"message":"failed"}');
    return;
  }
  if (!(req.url in lists)) {
    res.writeHead(404);
    res.end('{"message":"Unknown User"}');
    return;
  }
  res.writeHead(200);
  res.end(JSON.stringify(lists[req.url]));
});

server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
