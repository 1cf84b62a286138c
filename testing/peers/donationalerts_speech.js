// Stand-in for DonationAlerts' web host as its alert widget uses it: the
// widget token exchanged for a bearer token, and the speech synthesis.
//
//   node donationalerts_speech.js [--widget W]
//
// Prints "listening <port>" first.
//   GET /api/v1/token/widget?token=W   {data: {token: "bearer-<n>"}}, a new valid token each time;
//                                      another widget token answers 404
//   GET /api/v1/speechsynthesis?…      needs "Authorization: Bearer <a valid token>" (401 otherwise);
//                                      answers by `answer`: "audio" (audio/mpeg), "speechUrl"
//                                      ({speechUrl: <this host>/speech/1.mp3}), "dataSpeechUrl", "dataUrl"
//                                      (the link in data.speechUrl or data.url), "none" ({data: {}}),
//                                      "stall" (waits 20 s, then audio)
//   GET /speech/<n>.mp3                a short audio/mpeg body
//   POST /control/config               merges {answer, refuseAll (every synthesis answers 401)}
//   POST /control/revoke               every token given so far stops being valid
//   GET  /control/log                  {requests: [{path, query, auth, acceptLanguage, userAgent}]}
'use strict';
const peer = require('./http_peer');

const widget = peer.arg('widget', 'da-widget');
const state = { answer: 'audio', refuseAll: false };
const valid = new Set();
let issued = 0;
const log = [];

// The type carries a charset, so a client must not compare it as a whole.
const json = (res, status, body) => peer.json(res, status, body, { 'Content-Type': 'application/json; charset=utf-8' });

const controls = {
  config: peer.mergeInto(state),
  revoke: () => {
    valid.clear();
    return { ok: true };
  },
  log: () => ({ requests: log }),
};

const server = peer.createPeerServer(controls, async (req, res, url) => {
  const base = `http://127.0.0.1:${server.address().port}`;
  log.push({
    path: url.pathname,
    query: Object.fromEntries(url.searchParams),
    auth: req.headers.authorization || '',
    acceptLanguage: req.headers['accept-language'] || '',
    userAgent: req.headers['user-agent'] || '',
  });
  if (url.pathname === '/api/v1/token/widget') {
    if (url.searchParams.get('token') !== widget) return json(res, 404, { message: 'widget not found' });
    const token = `bearer-${++issued}`;
    valid.add(token);
    return json(res, 200, { data: { token } });
  }
  if (url.pathname === '/api/v1/speechsynthesis') {
    const auth = req.headers.authorization || '';
    if (state.refuseAll || !auth.startsWith('Bearer ') || !valid.has(auth.slice(7))) return json(res, 401, { message: 'Unauthenticated.' });
    const link = `${base}/speech/1.mp3`;
    switch (state.answer) {
      case 'speechUrl':
        return json(res, 200, { speechUrl: link });
      case 'dataSpeechUrl':
        return json(res, 200, { speechUrl: '  ', data: { speechUrl: link } });
      case 'dataUrl':
        return json(res, 200, { data: { url: link } });
      case 'none':
        return json(res, 200, { data: {} });
      case 'stall':
        await new Promise((r) => setTimeout(r, 20000));
        break;
    }
    res.writeHead(200, { 'Content-Type': 'audio/mpeg' });
    return res.end(Buffer.alloc(2048, 9));
  }
  if (/^\/speech\/\d+\.mp3$/.test(url.pathname)) {
    res.writeHead(200, { 'Content-Type': 'audio/mpeg' });
    return res.end(Buffer.alloc(4096, 3));
  }
  json(res, 404, { message: 'not found' });
});
peer.listen(server);
process.on('SIGTERM', () => process.exit(0));
