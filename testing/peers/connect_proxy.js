// A small logging HTTP proxy: CONNECT tunnels and absolute-URI requests.
// It forwards only to loopback addresses, so tests never reach outside.
//
//   node connect_proxy.js [--host 127.0.0.1]
//
// Prints "listening <port>", then "proxy CONNECT host:port" or
// "proxy GET http://..." for every request it handles.
'use strict';
const http = require('http');
const net = require('net');

let host = '127.0.0.1';
for (let i = 2; i < process.argv.length; i++) if (process.argv[i] === '--host') host = process.argv[++i];

const loopback = (h) => h === 'localhost' || /^127\./.test(h) || h === '::1' || h === '[::1]';

const server = http.createServer((req, res) => {
  console.log('proxy ' + req.method + ' ' + req.url);
  let target;
  try { target = new URL(req.url); } catch (e) { res.writeHead(400); return res.end(); }
  if (!loopback(target.hostname)) { res.writeHead(403); return res.end('loopback only'); }
  const up = http.request({ host: target.hostname, port: target.port || 80, method: req.method,
    path: target.pathname + target.search, headers: req.headers }, (upRes) => {
    res.writeHead(upRes.statusCode, upRes.headers);
    upRes.pipe(res);
  });
  up.on('error', () => { res.writeHead(502); res.end(); });
  req.pipe(up);
});

server.on('connect', (req, socket, head) => {
  console.log('proxy CONNECT ' + req.url);
  const i = req.url.lastIndexOf(':');
  const h = req.url.slice(0, i).replace(/^\[|\]$/g, '');
  const port = Number(req.url.slice(i + 1));
  if (!loopback(h)) {
    socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
    return;
  }
  const up = net.connect(port, h, () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) up.write(head);
    up.pipe(socket);
    socket.pipe(up);
  });
  up.on('error', () => socket.end('HTTP/1.1 502 Bad Gateway\r\n\r\n'));
  socket.on('error', () => up.destroy());
});

server.listen(0, host, () => console.log('listening ' + server.address().port));
