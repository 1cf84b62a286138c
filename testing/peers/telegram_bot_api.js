// A local Telegram Bot API for one bot: POST /bot<token>/sendPhoto (a
// "photo" file part of a multipart form, or a picture address in JSON) and
// /bot<token>/sendMessage, answered as the Bot API answers.
//
//   node telegram_bot_api.js [--token T]
//
// Prints "listening <port>", then a "received …" line per request (see
// announce_peer_support.js). Refusals: a wrong token 401 "Unauthorized"; no
// chat_id 400 "Bad Request: chat not found"; a caption over 1024 or a text
// over 4096 characters 400; a picture address holding "broken" 400 "Bad
// Request: wrong file identifier/HTTP URL specified".
// Controls: POST /control/fail {"times","status","body","drop"}.
'use strict';
const { arg, listen } = require('./http_peer');
const { createServer, record, answer, failures, failOrNull } = require('./announce_peer_support');

const token = arg('token', '123:tg-secret');
const fail = failures();
let nextID = 1;

const chars = (s) => [...(s || '')].length;
const bad = (res, description, code = 400) => answer(res, code, { ok: false, error_code: code, description });

function markupOK(m) {
  if (m === undefined) return true;
  const v = typeof m === 'string' ? JSON.parse(m) : m;
  return Array.isArray(v.inline_keyboard) && v.inline_keyboard.every((row) => Array.isArray(row) && row.every((b) => b.text && b.url));
}

const server = createServer({ fail: fail.control }, (req, res, r) => {
  record(r);
  if (failOrNull(fail, req, res)) return;
  const m = /^\/bot([^/]+)\/(\w+)$/.exec(r.path);
  if (!m || req.method !== 'POST') return bad(res, 'Not Found', 404);
  if (m[1] !== token) return bad(res, 'Unauthorized', 401);
  if (r.bad) return bad(res, `Bad Request: ${r.bad}`);
  const p = r.json || r.fields;
  if (p.chat_id === undefined || p.chat_id === '') return bad(res, 'Bad Request: chat not found');
  try {
    if (!markupOK(p.reply_markup)) return bad(res, "Bad Request: can't parse reply keyboard markup JSON object");
  } catch {
    return bad(res, "Bad Request: can't parse reply keyboard markup JSON object");
  }
  const message = { message_id: nextID++, date: Math.floor(Date.now() / 1000), chat: { id: p.chat_id, type: 'channel' } };
  if (m[2] === 'sendPhoto') {
    if (chars(p.caption) > 1024) return bad(res, 'Bad Request: message caption is too long');
    const file = r.files.photo;
    if (!file && typeof p.photo !== 'string') return bad(res, 'Bad Request: there is no photo in the request');
    if (!file && p.photo.includes('broken')) return bad(res, 'Bad Request: wrong file identifier/HTTP URL specified');
    if (file && file.size === 0) return bad(res, 'Bad Request: file must be non-empty');
    return answer(res, 200, { ok: true, result: { ...message, photo: [{ file_id: `p${message.message_id}` }], caption: p.caption } });
  }
  if (m[2] === 'sendMessage') {
    if (!p.text) return bad(res, 'Bad Request: message text is empty');
    if (chars(p.text) > 4096) return bad(res, 'Bad Request: message is too long');
    return answer(res, 200, { ok: true, result: { ...message, text: p.text } });
  }
  return bad(res, 'Not Found', 404);
});
listen(server);
