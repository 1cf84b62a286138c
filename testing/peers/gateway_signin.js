// A local stand-in for the gateway service's sign-in and session routes.
//
//   node gateway_signin.js [--token T] [--login L] [--moderator true|false] [--relogin true|false]
//
// GET /oauth/twitch?desktop_redirect=..&desktop_state=..  remembers the
//   redirect for the state and sends the browser back to it with a Twitch
//   code, as Twitch would after the streamer agreed;
// GET /oauth/twitch/callback?code=..&state=..  exchanges the code: back to
//   the remembered redirect with gateway_token, state and login;
// GET /v1/session  the signed-in channel, for "Bearer <token>" only (401
//   otherwise).
// Prints "listening <port>", then "request <method> <path+query>" per request.
'use strict';
const http = require('http');

const opt = { token: 'gw-token', login: 'gwstreamer', moderator: 'true', relogin: 'false' };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const redirects = new Map();  // state -> desktop redirect
const codes = new Map();      // code -> state

function send(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

function redirect(res, to) {
  res.writeHead(302, { Location: to });
  res.end();
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://peer');
  console.log('request ' + req.method + ' ' + url.pathname + url.search);
  const q = url.searchParams;
  if (req.method === 'GET' && url.pathname === '/oauth/twitch') {
    const back = q.get('desktop_redirect');
    const state = q.get('desktop_state');
    if (!back || !state) return send(res, 400, { error: 'desktop_redirect and desktop_state are required' });
    redirects.set(state, back);
    const code = 'code-' + codes.size;
    codes.set(code, state);
    return redirect(res, back + '?' + new URLSearchParams({ code, state }));
  }
  if (req.method === 'GET' && url.pathname === '/oauth/twitch/callback') {
    const state = codes.get(q.get('code'));
    if (!state || state !== q.get('state')) return send(res, 400, { error: 'unknown code' });
    codes.delete(q.get('code'));
    return redirect(res, redirects.get(state) + '?' + new URLSearchParams({ gateway_token: opt.token, state, login: opt.login }));
  }
  if (req.method === 'GET' && url.pathname === '/v1/session') {
    if (req.headers.authorization !== 'Bearer ' + opt.token) return send(res, 401, { error: 'unauthorized' });
    return send(res, 200, {
      valid: true, channel: opt.login, broadcasterId: '1000', botLogin: 'bot', botId: '2000',
      botIsModerator: opt.moderator === 'true', needsRelogin: opt.relogin === 'true', missingScopes: [],
    });
  }
  send(res, 404, { error: 'not found' });
});
server.listen(0, '127.0.0.1', () => console.log('listening ' + server.address().port));
