// A local Discord web hook: POST /api[/v<n>]/webhooks/<id>/<token>, with a
// JSON body or a multipart form of "payload_json" and "files[<n>]" parts,
// answered as Discord answers (204, or the message with ?wait=true).
//
//   node discord_webhook.js [--id 1] [--token hook-secret]
//
// Prints "listening <port>", then a "received …" line per request. Refusals:
// an unknown hook 404 {"message":"Unknown Webhook","code":10015}; content over
// 2000 characters or an empty message 400 {"message":"Invalid Form Body"}.
// Controls: POST /control/fail {"times","status","body","drop"}.
'use strict';
const { arg, listen } = require('./http_peer');
const { createServer, record, answer, failures, failOrNull } = require('./announce_peer_support');

const id = arg('id', '1');
const token = arg('token', 'hook-secret');
const fail = failures();
let nextID = 100;

const server = createServer({ fail: fail.control }, (req, res, r) => {
  record(r);
  if (failOrNull(fail, req, res)) return;
  const m = /^\/api(?:\/v\d+)?\/webhooks\/([^/]+)\/([^/]+)$/.exec(r.path);
  if (!m || req.method !== 'POST' || m[1] !== id || m[2] !== token) {
    return answer(res, 404, { message: 'Unknown Webhook', code: 10015 });
  }
  let body = r.json;
  if (r.contentType === 'multipart/form-data') {
    try {
      body = JSON.parse(r.fields.payload_json || '{}');
    } catch {
      return answer(res, 400, { message: 'Invalid Form Body', code: 50035 });
    }
  }
  if (!body) return answer(res, 400, { message: 'Cannot send an empty message', code: 50006 });
  const content = body.content || '';
  const files = Object.keys(r.files).filter((k) => /^files\[\d+\]$/.test(k));
  if ([...content].length > 2000) return answer(res, 400, { message: 'Invalid Form Body', code: 50035 });
  if (!content && files.length === 0 && !(body.embeds || []).length) {
    return answer(res, 400, { message: 'Cannot send an empty message', code: 50006 });
  }
  if (r.query.wait !== 'true') {
    res.writeHead(204);
    return res.end();
  }
  return answer(res, 200, { id: String(nextID++), type: 0, channel_id: '555', webhook_id: id, content,
    embeds: body.embeds || [], attachments: files.map((k, i) => ({ id: String(i), filename: r.files[k].filename })),
    mentions: [], mention_roles: [], pinned: false, mention_everyone: false, tts: false,
    timestamp: new Date().toISOString(), edited_timestamp: null, flags: 0, components: [],
    author: { id, username: 'QELM', discriminator: '0000', avatar: null, bot: true } });
});
listen(server);
