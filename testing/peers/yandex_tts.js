// Yandex SpeechKit v3 synthesis, as far as the speech engines use it:
// POST /tts/v3/utteranceSynthesis with an "Api-Key" authorisation answers a
// stream of JSON objects, each carrying a base64 chunk of the audio.
//
//   node yandex_tts.js
//
// Prints "listening <port>". What it answers depends on the request:
//   key "bad-key"            401 {"code": 16, "message": "Unauthenticated"}
//   text holding "ошибка"    200 with an {"error": {...}} object after one chunk
//   text holding "сломайся"  500 with a 300-character body
//   text holding "огромный"  200 with about 17 MiB of chunks
//   text holding "тишина"    200 with objects and no audio
//   otherwise                200 with three chunks "ID3", "-one", "-two"
//                            (the first in "result", the others at the top level)
//   GET /_requests           JSON list of the requests so far: {path, headers, body}
'use strict';
const http = require('http');

const requests = [];
const b64 = (s) => Buffer.from(s).toString('base64');

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    if (req.method === 'GET' && req.url === '/_requests') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(requests));
    }
    requests.push({ path: req.url, method: req.method, headers: req.headers, body: raw });
    if (req.method !== 'POST' || req.url !== '/tts/v3/utteranceSynthesis') {
      res.writeHead(404);
      return res.end();
    }
    let body = {};
    try {
      body = JSON.parse(raw);
    } catch (e) {
      res.writeHead(400);
      return res.end('bad json');
    }
    if ((req.headers.authorization || '') === 'Api-Key bad-key') {
      res.writeHead(401, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ code: 16, message: 'Unauthenticated' }));
    }
    const text = String(body.text || '');
    res.setHeader('Content-Type', 'application/json');
    if (text.includes('сломайся')) {
      res.writeHead(500);
      return res.end('x'.repeat(300));
    }
    if (text.includes('ошибка')) {
      res.writeHead(200);
      return res.end(JSON.stringify({ result: { audioChunk: { data: b64('ID3') } } }) + '\n' +
        JSON.stringify({ error: { httpCode: 400, message: 'плохой текст' } }) + '\n');
    }
    if (text.includes('тишина')) {
      res.writeHead(200);
      return res.end(JSON.stringify({ result: { textChunk: { text: 'x' } } }) + JSON.stringify({}));
    }
    if (text.includes('огромный')) {
      res.writeHead(200);
      const piece = JSON.stringify({ audioChunk: { data: b64('z'.repeat(768 * 1024)) } }) + '\n';
      for (let i = 0; i < 17; i++) res.write(piece);
      return res.end();
    }
    res.writeHead(200);
    res.end(JSON.stringify({ result: { audioChunk: { data: b64('ID3') }, lengthMs: '10' } }) + '\n' +
      JSON.stringify({ audioChunk: { data: b64('-one') } }) + JSON.stringify({ audioChunk: { data: b64('-two') } }));
  });
});

server.listen(0, '127.0.0.1', () => {
  console.log('listening ' + server.address().port);
});
