// A web host for media links: files, pages, error statuses, redirects and
// a host that never answers. It also takes absolute-URI requests, as a
// proxy would receive them, and answers them itself, so a test can aim a
// link at a made-up outside host name without anything leaving loopback.
//
//   node media_host.js
//
// Prints "listening <port>". Paths:
//   /video30       206, video/mp4, a Content-Range total of 30 MiB, then
//                  keeps sending up to 30 MiB whatever the Range asked
//   /mp3           application/octet-stream starting FF FB (an MPEG frame)
//   /page          an HTML page
//   /status/<n>    that status
//   /download?...  image/png with Content-Disposition filename "cat.png"
//   /slow          never answers
//   /redirect?to=<url>  302 to that address
//   /loop          302 to itself
//   /stats         JSON: {hits: {path: count}, last: headers of the last
//                  media request, sent: body bytes written for /video30}
'use strict';
const http = require('http');

const hits = {};
let last = {};
let sent = 0;
const MiB = 1 << 20;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://' + (req.headers.host || 'localhost'));
  const path = url.pathname;
  if (path === '/stats') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify({ hits, last, sent }));
  }
  hits[url.host + path] = (hits[url.host + path] || 0) + 1;
  last = req.headers;
  if (path === '/video30') {
    res.writeHead(206, { 'Content-Type': 'video/mp4', 'Content-Range': 'bytes 0-4095/' + 30 * MiB,
      'Content-Length': String(30 * MiB) });
    const chunk = Buffer.alloc(64 * 1024, 0x20);
    const pump = () => {
      while (sent < 30 * MiB) {
        sent += chunk.length;
        if (!res.write(chunk)) return res.once('drain', pump);
      }
      res.end();
    };
    res.on('close', () => {});
    return pump();
  }
  if (path === '/mp3') {
    const body = Buffer.alloc(8192, 0);
    body[0] = 0xff; body[1] = 0xfb; body[2] = 0x90;
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(body.length) });
    return res.end(body);
  }
  if (path === '/page') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return res.end('<!doctype html><html><body>a page</body></html>');
  }
  if (path.startsWith('/status/')) {
    res.writeHead(Number(path.slice(8)), { 'Content-Type': 'text/plain' });
    return res.end('status');
  }
  if (path === '/download') {
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Disposition': 'attachment; filename="cat.png"' });
    return res.end(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  }
  if (path === '/slow') return;
  if (path === '/redirect') {
    res.writeHead(302, { Location: url.searchParams.get('to') });
    return res.end();
  }
  if (path === '/loop') {
    res.writeHead(302, { Location: '/loop' });
    return res.end();
  }
  res.writeHead(404);
  res.end('not found');
});

server.listen(0, '127.0.0.1', () => console.log('listening ' + server.address().port));
