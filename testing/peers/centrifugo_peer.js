// The Centrifugo side of a donation-service peer: a WebSocket at
// "/connection/websocket" speaking the JSON protocol with numeric methods
// (connect without a method, subscribe 1, ping 7; replies carry the command's
// id, pushes carry none; several frames per message, one per line).
'use strict';
const { WebSocketServer } = require('ws');

// opts: socketToken() the token a connect must carry; channelToken(ch, client)
// the token a subscribe must carry; silent() true to answer nothing; frames,
// an array every received frame is appended to.
function attachCentrifugo(server, opts) {
  const sockets = new Set();
  let nextClient = 1;
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (new URL(req.url, 'http://localhost').pathname !== '/connection/websocket') return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws));
  });
  const send = (ws, obj) => {
    if (ws.readyState === ws.OPEN) ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  };
  wss.on('connection', (ws) => {
    sockets.add(ws);
    ws.client = '';
    ws.on('close', () => sockets.delete(ws));
    ws.on('message', (data) => {
      for (const line of data.toString('utf8').split('\n')) {
        if (line.trim() === '') continue;
        let f;
        try {
          f = JSON.parse(line);
        } catch (e) {
          opts.frames.push({ bad: line });
          continue;
        }
        opts.frames.push(f);
        if (opts.silent()) continue;
        const method = f.method || 0;
        if (method === 0) {
          if (!f.params || f.params.token !== opts.socketToken()) {
            send(ws, { id: f.id, error: { code: 101, message: 'unauthorized' } });
            continue;
          }
          ws.client = `client-${nextClient++}`;
          send(ws, { id: f.id, result: { client: ws.client, version: 'peer' } });
        } else if (method === 1) {
          const p = f.params || {};
          if (p.token !== opts.channelToken(p.channel, ws.client)) {
            send(ws, { id: f.id, error: { code: 103, message: 'permission denied' } });
            continue;
          }
          send(ws, { id: f.id, result: {} });
        } else if (method === 7) {
          send(ws, { id: f.id, result: {} });
        } else {
          send(ws, { id: f.id, error: { code: 104, message: 'method not found' } });
        }
      }
    });
  });
  return {
    sockets,
    // Sends the text to every open socket; returns how many got it.
    broadcast(text) {
      for (const ws of sockets) send(ws, text);
      return sockets.size;
    },
    drop() {
      for (const ws of sockets) ws.terminate();
    },
  };
}

// A push frame carrying data as a publication on channel.
const publication = (channel, data) => JSON.stringify({ result: { channel, data: { data } } });

module.exports = { attachCentrifugo, publication };
