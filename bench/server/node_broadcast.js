// The reference for the fan-out benchmark: a plain `ws` server that takes
// the same stdin commands as the stand-alone server ("broadcast <event>
// <json>") and sends each event to every connected client.
'use strict';
const http = require('http');
const readline = require('readline');
const WebSocket = require('ws');

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocket.Server({ server, path: '/ws', perMessageDeflate: false });
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'quit') process.exit(0);
  if (line === 'clients') return process.stdout.write(`clients ${wss.clients.size}\n`);
  if (!line.startsWith('broadcast ')) return;
  const rest = line.slice(10);
  const sp = rest.indexOf(' ');
  const msg = JSON.stringify({ event: rest.slice(0, sp), data: JSON.parse(rest.slice(sp + 1)) });
  for (const c of wss.clients) if (c.readyState === WebSocket.OPEN) c.send(msg);
});
