// Stand-in for the window that embeds an overlay page as a preview: serves
// one page on two loopback ports (two origins) that frames the address it
// is given and can post window messages to it, from itself or from a
// sibling frame of the same origin.
//
//   node preview_frame.js
//
// Prints "listening <port> <second port>" first.
//   GET /frame?src=<address>   a page with the frame "target" showing src and
//                              an empty sibling frame "sibling"; its script
//                              offers post(msg) (from this window) and
//                              postFromSibling(msg) (from the sibling frame)
'use strict';
const http = require('http');

function page(src) {
  const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
  return `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;background:#2b2d42}iframe{border:0;display:block}</style></head><body>
<iframe id="target" name="target" src="${esc(src)}" width="800" height="400"></iframe>
<iframe id="sibling" name="sibling" srcdoc="<!doctype html><p>sibling</p>" width="10" height="10"></iframe>
<script>
  window.post = (msg) => document.getElementById('target').contentWindow.postMessage(msg, '*');
  window.postFromSibling = (msg) => {
    const sib = document.getElementById('sibling').contentWindow;
    sib.eval('(' + ((m) => parent.frames['target'].postMessage(m, '*')).toString() + ')(' + JSON.stringify(msg) + ')');
  };
</script></body></html>`;
}

function handler(req, res) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/frame') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page(url.searchParams.get('src') || 'about:blank'));
    return;
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found\n');
}

const a = http.createServer(handler);
const b = http.createServer(handler);
a.listen(0, '127.0.0.1', () => {
  b.listen(0, '127.0.0.1', () => {
    process.stdout.write(`listening ${a.address().port} ${b.address().port}\n`);
  });
});
process.on('SIGTERM', () => process.exit(0));
