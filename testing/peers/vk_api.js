// A local VK API with its photo upload host, for posts on a community wall:
// POST /method/<name> (form-encoded, "v" and "access_token" required) for
// utils.resolveScreenName, photos.getWallUploadServer, photos.saveWallPhoto
// and wall.post, and POST /upload (multipart, a "photo" file part).
//
//   node vk_api.js [--token vk-secret] [--group 77] [--screen mygroup]
//
// Screen names: the --screen name is the group, "someuser" is a user.
// Prints "listening <port>", then a "received …" line per request. Errors
// come as VK gives them: {"error":{"error_code","error_msg"}} with status
// 200 (5 "User authorization failed: invalid access_token" for a wrong
// token; 100 for a missing parameter).
// Controls: POST /control/fail {"times","status","body","drop"};
// POST /control/config {"uploadAnswer": <JSON the upload host answers>,
// "uploadURL": the upload address getWallUploadServer gives}.
'use strict';
const { arg, listen, mergeInto } = require('./http_peer');
const { createServer, record, answer, failures, failOrNull } = require('./announce_peer_support');

const token = arg('token', 'vk-secret');
const group = Number(arg('group', '77'));
const screen = arg('screen', 'mygroup');
const fail = failures();
const state = { uploadAnswer: null, uploadURL: '' };
let port = 0;
let nextPost = 1;
let nextPhoto = 500;
const uploads = new Map();

const vkError = (res, code, msg) => answer(res, 200, { error: { error_code: code, error_msg: msg, request_params: [] } });

const methods = {
  'utils.resolveScreenName': (p) => {
    if (p.screen_name === screen) return { type: 'group', object_id: group };
    if (p.screen_name === 'someuser') return { type: 'user', object_id: 1234 };
    return [];
  },
  'photos.getWallUploadServer': (p) => {
    if (Number(p.group_id) !== group) return { err: [100, 'One of the parameters specified was missing or invalid: group_id'] };
    return { upload_url: state.uploadURL || `http://127.0.0.1:${port}/upload?gid=${group}`, album_id: -14, user_id: 0 };
  },
  'photos.saveWallPhoto': (p) => {
    const up = uploads.get(p.photo);
    if (!up || String(up.server) !== p.server || up.hash !== p.hash) return { err: [100, 'photo is undefined'] };
    return [{ id: nextPhoto++, owner_id: -group, album_id: -14, date: Math.floor(Date.now() / 1000) }];
  },
  'wall.post': (p) => {
    if (p.owner_id !== `-${group}` || p.from_group !== '1') return { err: [214, 'Access to adding post denied'] };
    if (!p.message && !p.attachments) return { err: [100, 'One of the parameters specified was missing or invalid: message is empty'] };
    return { post_id: nextPost++ };
  },
};

const server = createServer({ fail: fail.control, config: mergeInto(state) }, (req, res, r) => {
  record(r);
  if (failOrNull(fail, req, res)) return;
  if (r.path === '/upload' && req.method === 'POST') {
    if (state.uploadAnswer) return answer(res, 200, state.uploadAnswer);
    const file = r.files.photo;
    if (!file || file.size === 0) return answer(res, 200, { server: 1, photo: '[]', hash: '' });
    const photo = JSON.stringify([{ photo: `ph${uploads.size}`, sizes: [] }]);
    const up = { server: 901, photo, hash: `h${uploads.size}` };
    uploads.set(photo, up);
    return answer(res, 200, up);
  }
  const m = /^\/method\/([\w.]+)$/.exec(r.path);
  if (!m || !methods[m[1]]) return vkError(res, 3, 'Unknown method passed');
  const p = r.fields;
  if (!p.v) return vkError(res, 8, 'Invalid request: v (version) is required');
  if (p.access_token !== token) return vkError(res, 5, 'User authorization failed: invalid access_token (4).');
  const out = methods[m[1]](p);
  if (out && out.err) return vkError(res, out.err[0], out.err[1]);
  return answer(res, 200, { response: out });
});
listen(server, (p) => {
  port = p;
});
