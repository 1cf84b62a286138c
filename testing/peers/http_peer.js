// The HTTP side every service peer shares: command-line options, JSON
// answers, the whole request body, the "/control/" routes the tests drive a
// peer with, and a loopback listener that prints "listening <port>" first,
// which is the line the test harnesses wait for.
'use strict';
const http = require('http');

// The value after "--name" on the command line, or def.
function arg(name, def) {
  const args = process.argv.slice(2);
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
}

function json(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

// An HTTP server on which "/control/<name>" runs controls[name] with the
// parsed JSON body and answers 200 with what it returns (a body that is not
// JSON answers 400, an unknown name 404); every other request goes to
// handle(req, res, url, body).
function createPeerServer(controls, handle) {
  return http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const body = await readBody(req);
    if (!url.pathname.startsWith('/control/')) return handle(req, res, url, body);
    let b = {};
    try {
      b = body ? JSON.parse(body) : {};
    } catch (e) {
      return json(res, 400, { error: 'bad json' });
    }
    const name = url.pathname.slice('/control/'.length);
    if (!Object.hasOwn(controls, name)) return json(res, 404, { error: 'unknown control' });
    return json(res, 200, controls[name](b));
  });
}

// The "config" control most peers have: merges the body into state.
const mergeInto = (state) => (b) => {
  Object.assign(state, b);
  return { ok: true };
};

// Listens on a free loopback port; onPort(port) runs before the port is printed.
function listen(server, onPort = () => {}) {
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    onPort(port);
    console.log(`listening ${port}`);
  });
}

module.exports = { arg, json, readBody, createPeerServer, mergeInto, listen };
