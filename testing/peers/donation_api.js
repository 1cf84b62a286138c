// Local stand-in for a donation service's REST answers, for the tests of
// the shared JSON call. Each request is answered from its query:
//   status=<code>        the status (200 when absent)
//   body=<text>          the body
//   retryAfter=<value>   a Retry-After header
//   size=<bytes>         a JSON string body of about that many bytes
// GET /hang never answers. Every request is printed as
// "request <method> <path> <authorization>".
'use strict';
const http = require('http');

const server = http.createServer((req, res) => {
  console.log(`request ${req.method} ${req.url} ${req.headers.authorization || '-'}`);
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname === '/hang') return;
  const q = url.searchParams;
  const headers = { 'Content-Type': 'application/json' };
  if (q.has('retryAfter')) headers['Retry-After'] = q.get('retryAfter');
  res.writeHead(Number(q.get('status') || 200), headers);
  if (q.has('size')) return res.end(JSON.stringify('x'.repeat(Number(q.get('size')))));
  res.end(q.get('body') || '');
});

server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
