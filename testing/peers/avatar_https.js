// An HTTPS host for Twitch profile pictures, with a certificate the test
// made (the client trusts its CA through SSL_CERT_FILE).
//
//   node avatar_https.js --cert server.pem --key server.key
//                        [--host 127.0.0.1] --routes '<json object>'
//
// --routes maps a path to what it answers:
//   {"file": "<path>"}           that file as image/* (type by extension)
//   {"size": n}                  n bytes of a PNG signature and filler
//   {"status": n}                that status with an empty body
//   {"file"|"size", "stallMs": t} the headers and the first half of the
//                                body (at most 1024 bytes) at once, the
//                                rest after t ms;
//                                "stallTimes": n stalls only the first n
//                                requests of the path
// Any other path answers 404.
//
// Prints "listening <port>", then per request:
//   request GET <path>
//   sent <path> <bytes>          the whole body went out
//   aborted <path> <bytes>       the client closed the connection first
'use strict';
const https = require('https');
const fs = require('fs');

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

const routes = JSON.parse(arg('--routes', '{}'));
const types = { '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.gif': 'image/gif',
  '.webp': 'image/webp' };

function bodyOf(route) {
  if (route.file) return fs.readFileSync(route.file);
  const body = Buffer.alloc(route.size || 0, 0x20);
  Buffer.from('\x89PNG\r\n\x1a\n', 'latin1').copy(body, 0, 0, Math.min(8, body.length));
  return body;
}

function typeOf(route) {
  if (!route.file) return 'image/png';
  const dot = route.file.lastIndexOf('.');
  return types[route.file.slice(dot).toLowerCase()] || 'application/octet-stream';
}

const server = https.createServer({ cert: fs.readFileSync(arg('--cert')), key: fs.readFileSync(arg('--key')) },
  (req, res) => {
    const path = new URL(req.url, 'https://localhost').pathname;
    console.log(`request ${req.method} ${path}`);
    const route = routes[path];
    if (!route) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('not found');
    }
    if (route.status) {
      res.writeHead(route.status, { 'Content-Type': 'text/plain' });
      return res.end();
    }
    const body = bodyOf(route);
    let written = 0;
    let done = false;
    res.on('close', () => {
      if (!done) console.log(`aborted ${path} ${written}`);
    });
    res.writeHead(200, { 'Content-Type': typeOf(route), 'Content-Length': String(body.length) });
    const finish = (from) => {
      res.end(body.subarray(from), () => {
        done = true;
        written = body.length;
        console.log(`sent ${path} ${body.length}`);
      });
    };
    const stall = route.stallMs && (route.stallTimes === undefined || route.stallTimes-- > 0);
    if (!stall) return finish(0);
    const head = Math.min(1024, Math.floor(body.length / 2));
    res.write(body.subarray(0, head));
    written = head;
    const timer = setTimeout(() => finish(head), route.stallMs);
    res.on('close', () => clearTimeout(timer));
  });

server.listen(0, arg('--host', '127.0.0.1'), () => console.log(`listening ${server.address().port}`));
process.on('SIGTERM', () => process.exit(0));
