// A scripted WebSocket client for the overlay socket tests. It reads
// commands, one a line, from the FIFO named on the command line:
//   open <name> <url> [origin]   connect (prints "open <name>", "refused <name> <status>")
//   send <name> <text>           send a text message
//   sendsize <name> <n>          send a message of n bytes
//   freeze <name> / thaw <name>  stop / resume reading the socket
//   close <name>                 close the connection
// and prints "msg <name> <text>" per message and "close <name> <code>".
'use strict';
const fs = require('fs');
const readline = require('readline');
const WebSocket = require('ws');

const socks = new Map();
const out = (line) => process.stdout.write(line + '\n');

function open(name, url, origin) {
  const opts = { perMessageDeflate: false };
  if (origin) opts.headers = { Origin: origin };
  const ws = new WebSocket(url, opts);
  socks.set(name, ws);
  ws.on('open', () => out(`open ${name}`));
  ws.on('message', (data) => {
    const text = data.toString();
    // Large payloads only show their length, to keep the log small.
    out(text.length > 300 ? `msg ${name} ${text.slice(0, 60)}... len=${text.length}` : `msg ${name} ${text}`);
  });
  ws.on('close', (code) => out(`close ${name} ${code}`));
  ws.on('unexpected-response', (req, res) => {
    out(`refused ${name} ${res.statusCode}`);
    req.destroy();
  });
  ws.on('error', (err) => out(`error ${name} ${err.message}`));
}

const rl = readline.createInterface({ input: fs.createReadStream(process.argv[2]) });
rl.on('line', (line) => {
  const [cmd, name, ...rest] = line.split(' ');
  const ws = socks.get(name);
  switch (cmd) {
    case 'open': open(name, rest[0], rest[1]); break;
    case 'send': ws.send(rest.join(' ')); break;
    case 'sendsize': ws.send('x'.repeat(Number(rest[0]))); break;
    case 'freeze': ws._socket.pause(); break;
    case 'thaw': ws._socket.resume(); break;
    case 'close': ws.close(); break;
  }
  out(`did ${cmd} ${name}`);
});
rl.on('close', () => process.exit(0));
out('ready');
