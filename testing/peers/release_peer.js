// Local stand-in for the gateway's release endpoints, for the self-updater
// tests. It serves whatever the test put in its folder, read at each
// request:
//   latest.json         body of GET /v1/releases/latest (200), else 404
//   latest.status       a status code to answer instead (e.g. 500)
//   releases/<name>     a release file under GET /releases/<name>
//   releases/<name>.redirect   answer 302 to the address inside instead
// Every request is printed as "request <path and query>".
const http = require('http');
const fs = require('fs');
const path = require('path');

const args = process.argv.slice(2);
const dir = args[args.indexOf('--dir') + 1];

function read(name) {
  try {
    return fs.readFileSync(path.join(dir, name));
  } catch {
    return null;
  }
}

const server = http.createServer((req, res) => {
  console.log(`request ${req.url}`);
  const url = new URL(req.url, 'http://localhost');
  if (req.method === 'GET' && url.pathname === '/v1/releases/latest') {
    const status = read('latest.status');
    const body = read('latest.json');
    if (status) {
      res.writeHead(Number(String(status).trim()));
      return res.end('gateway trouble');
    }
    if (!body) {
      res.writeHead(404);
      return res.end('no release');
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(body);
  }
  if (req.method === 'GET' && url.pathname.startsWith('/releases/')) {
    const name = path.basename(url.pathname);
    const redirect = read(path.join('releases', name + '.redirect'));
    if (redirect) {
      res.writeHead(302, { Location: String(redirect).trim() });
      return res.end();
    }
    const file = path.join(dir, 'releases', name);
    if (!fs.existsSync(file)) {
      res.writeHead(404);
      return res.end('not found');
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    return fs.createReadStream(file).pipe(res);
  }
  res.writeHead(404);
  res.end('not found');
});

server.listen(0, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
