// What the announcement peers share: reading a multipart/form-data or a
// form-encoded body, and printing every request they receive as one line
//   received <JSON: {"method","path","query","fields","files","json"}>
// where files maps a file part's field name to {"filename","type","size",
// "base64"} and json is the decoded JSON body (null for other bodies). The
// tests read these lines to see what the program sent.
'use strict';
const http = require('http');

function parseMultipart(buf, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) return null;
  const boundary = Buffer.from(`--${m[1] || m[2]}`);
  const fields = {};
  const files = {};
  let at = buf.indexOf(boundary);
  if (at < 0) return null;
  for (;;) {
    at += boundary.length;
    if (buf.slice(at, at + 2).toString() === '--') break;
    at += 2;  // CRLF after the boundary
    const headEnd = buf.indexOf('\r\n\r\n', at);
    if (headEnd < 0) return null;
    const head = buf.slice(at, headEnd).toString('utf8');
    const next = buf.indexOf(boundary, headEnd + 4);
    if (next < 0) return null;
    const data = buf.slice(headEnd + 4, next - 2);  // the CRLF before the boundary
    const name = /name="([^"]*)"/i.exec(head);
    const filename = /filename="([^"]*)"/i.exec(head);
    const type = /content-type:\s*([^\r\n]+)/i.exec(head);
    if (!name) return null;
    if (filename) {
      files[name[1]] = { filename: filename[1], type: type ? type[1] : '', size: data.length, base64: data.toString('base64') };
    } else {
      fields[name[1]] = data.toString('utf8');
    }
    at = next;
  }
  return { fields, files };
}

function readRaw(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

// The request as the peers judge it: its fields (form, multipart or JSON
// members), its file parts and its JSON body.
function readRequest(req, raw) {
  const url = new URL(req.url, 'http://peer');
  const type = req.headers['content-type'] || '';
  const out = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), fields: {}, files: {},
    json: null, contentType: type.split(';')[0] };
  if (type.startsWith('multipart/form-data')) {
    const parts = parseMultipart(raw, type);
    if (!parts) out.bad = 'bad multipart body';
    else Object.assign(out, parts);
  } else if (type.startsWith('application/x-www-form-urlencoded')) {
    out.fields = Object.fromEntries(new URLSearchParams(raw.toString('utf8')));
  } else if (type.startsWith('application/json')) {
    try {
      out.json = JSON.parse(raw.toString('utf8'));
    } catch {
      out.bad = 'bad json';
    }
  }
  return out;
}

// An HTTP server whose "/control/<name>" routes run controls[name] with
// the JSON body; every other request goes to handle(req, res, parsed) with
// the body read whole as bytes (file parts must stay binary).
function createServer(controls, handle) {
  return http.createServer(async (req, res) => {
    const raw = await readRaw(req);
    const url = new URL(req.url, 'http://peer');
    if (!url.pathname.startsWith('/control/')) return handle(req, res, readRequest(req, raw));
    let b = {};
    try {
      b = raw.length ? JSON.parse(raw.toString('utf8')) : {};
    } catch {
      return answer(res, 400, { error: 'bad json' });
    }
    const name = url.pathname.slice('/control/'.length);
    if (!Object.hasOwn(controls, name)) return answer(res, 404, { error: 'unknown control' });
    return answer(res, 200, controls[name](b));
  });
}

function record(r) {
  console.log(`received ${JSON.stringify(r)}`);
}

function answer(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

// Queued failures set by "/control/fail" {"times","status","body","drop"}:
// the next requests are answered so (drop: the connection is cut).
function failures() {
  const queue = [];
  return {
    control: (b) => {
      for (let i = 0; i < (b.times || 1); i++) queue.push(b);
      return { queued: queue.length };
    },
    take: () => queue.shift(),
  };
}

function failOrNull(fail, req, res) {
  const f = fail.take();
  if (!f) return false;
  if (f.drop) {
    req.socket.destroy();
    return true;
  }
  answer(res, f.status || 500, f.body === undefined ? '' : f.body, f.headers || {});
  return true;
}

module.exports = { parseMultipart, readRequest, createServer, record, answer, failures, failOrNull };
