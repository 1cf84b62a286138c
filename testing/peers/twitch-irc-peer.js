// A scripted Twitch chat server (IRC over plain TCP) for the chat bus tests.
// Logins: "justinfan<digits>" with any password, or any nick with the
// password "oauth:<token>" when --token is given; every other login is
// refused the way Twitch refuses it. Prints what clients do:
//   "login <nick> ok|refused", "join <nick> #chan", "privmsg <nick> #chan <text>".
// After a logged-in JOIN it sends Twitch's USERSTATE for the channel, with
// the moderator badge for a nick given with --mod.
// A connection whose first line is "CTL" drives the peer; each command is
// answered with "ok":
//   SEND <raw line>   the line goes to every client that joined a channel
//   RECONNECT         Twitch's RECONNECT to every client, then close them
//   DROP              close every client connection at once
const net = require('net');

const args = process.argv.slice(2);
let token = '';
let port = 0;
const mods = new Set();
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--token') token = args[++i];
  else if (args[i] === '--mod') mods.add(args[++i]);
  else if (args[i] === '--port') port = Number(args[++i]);
}

const clients = new Set();

function handleClient(sock, first) {
  const c = { sock, nick: '', pass: '', ok: false, joined: new Set() };
  clients.add(c);
  const send = (line) => { if (!sock.destroyed) sock.write(line + '\r\n'); };
  const onLine = (line) => {
    const m = /^(?:@\S+ )?(?::\S+ )?(\S+)(?: (.*))?$/.exec(line);
    if (!m) return;
    const cmd = m[1].toUpperCase();
    const rest = m[2] || '';
    if (cmd === 'CAP') {
      const req = /^REQ :?(.*)$/.exec(rest);
      if (req) send(`:tmi.twitch.tv CAP * ACK :${req[1]}`);
    } else if (cmd === 'PASS') {
      c.pass = rest.replace(/^:/, '');
    } else if (cmd === 'NICK') {
      c.nick = rest.replace(/^:/, '').trim();
      const anonymous = /^justinfan\d+$/.test(c.nick);
      if (anonymous || (token !== '' && c.pass === `oauth:${token}`)) {
        c.ok = true;
        console.log(`login ${c.nick} ok`);
        send(`:tmi.twitch.tv 001 ${c.nick} :Welcome, GLHF!`);
        send(`:tmi.twitch.tv 376 ${c.nick} :>`);
      } else {
        console.log(`login ${c.nick} refused`);
        send(':tmi.twitch.tv NOTICE * :Login authentication failed');
        sock.end();
      }
    } else if (cmd === 'JOIN' && c.ok) {
      for (const ch of rest.split(',')) {
        c.joined.add(ch);
        console.log(`join ${c.nick} ${ch}`);
        send(`:${c.nick}!${c.nick}@${c.nick}.tmi.twitch.tv JOIN ${ch}`);
        if (!/^justinfan\d+$/.test(c.nick)) {
          const mod = mods.has(c.nick);
          send(`@badges=${mod ? 'moderator/1' : ''};color=;display-name=${c.nick};mod=${mod ? 1 : 0} :tmi.twitch.tv USERSTATE ${ch}`);
        }
      }
    } else if (cmd === 'PING') {
      send(`:tmi.twitch.tv PONG tmi.twitch.tv ${rest}`);
    } else if (cmd === 'PRIVMSG' && c.ok) {
      const p = /^(\S+) :(.*)$/.exec(rest);
      if (p) console.log(`privmsg ${c.nick} ${p[1]} ${p[2]}`);
    }
  };
  let buf = first;
  const drain = () => {
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i).replace(/\r$/, '');
      buf = buf.slice(i + 1);
      onLine(line);
    }
  };
  sock.on('data', (d) => { buf += d.toString('utf8'); drain(); });
  sock.on('close', () => clients.delete(c));
  sock.on('error', () => {});
  drain();
}

function handleControl(sock, first) {
  let buf = first;
  const reply = () => sock.write('ok\n');
  const drain = () => {
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i).replace(/\r$/, '');
      buf = buf.slice(i + 1);
      if (line.startsWith('SEND ')) {
        for (const c of clients) if (c.ok && c.joined.size > 0) c.sock.write(line.slice(5) + '\r\n');
      } else if (line === 'RECONNECT') {
        for (const c of clients) { c.sock.write(':tmi.twitch.tv RECONNECT\r\n'); c.sock.end(); }
      } else if (line === 'DROP') {
        for (const c of clients) c.sock.destroy();
      }
      reply();
    }
  };
  sock.on('data', (d) => { buf += d.toString('utf8'); drain(); });
  sock.on('error', () => {});
  drain();
}

const server = net.createServer((sock) => {
  let head = '';
  const onFirst = (d) => {
    head += d.toString('utf8');
    const i = head.indexOf('\n');
    if (i < 0) return;
    sock.removeListener('data', onFirst);
    const first = head.slice(0, i).replace(/\r$/, '');
    if (first === 'CTL') handleControl(sock, head.slice(i + 1));
    else handleClient(sock, head);
  };
  sock.on('data', onFirst);
  sock.on('error', () => {});
});
server.listen(port, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
