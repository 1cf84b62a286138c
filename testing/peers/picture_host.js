// A web host of pictures for announcement links: what a streamer's "file"
// link may answer.
//
//   node picture_host.js
//
// Prints "listening <port>", then "received {"method","path"}" per request.
// Paths:
//   /bytes/<n>[?type=<Content-Type>]  n bytes (a PNG signature first), as
//                                     image/png unless type says otherwise
//   /page                             an HTML page
//   anything else                     404
'use strict';
const http = require('http');
const { listen } = require('./http_peer');

const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://peer');
  console.log('received ' + JSON.stringify({ method: req.method, path: url.pathname }));
  const bytes = /^\/bytes\/(\d+)$/.exec(url.pathname);
  if (bytes) {
    const n = Number(bytes[1]);
    const body = Buffer.alloc(n, 0x20);
    PNG.copy(body, 0, 0, Math.min(n, PNG.length));
    res.writeHead(200, { 'Content-Type': url.searchParams.get('type') || 'image/png', 'Content-Length': String(n) });
    return res.end(body);
  }
  if (url.pathname === '/page') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return res.end('<!doctype html><p>not a picture</p>');
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found');
});
listen(server);
