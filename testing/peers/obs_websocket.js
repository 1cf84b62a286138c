// A local stand-in for OBS Studio's WebSocket server (obs-websocket 5,
// JSON over text), for the requests the program sends: scenes, studio mode
// and browser sources, which Debian's OBS cannot create.
//
//   node obs_websocket.js [--port n] [--password p] [--silent] [--answers '<json>']
//
// Prints "listening <port>", then one line per event:
//   "connection <n>", "recv <n> <message>", "close <n> <code>".
// --silent greets nobody (for time-out tests).
// --answers maps a request type to what is answered instead of OBS's own
// answer, for tests of broken peers: its members replace those of the
// answer's "d" (e.g. {"SetCurrentProgramScene": {"requestStatus":
// {"result": "true"}}}); "deep": n makes "responseData" a list nested n
// levels deep, written as text (no JSON library nests that far).
// --hello '<json>' replaces members of the greeting the same way.
// --kinds '<json list>' are the input kinds this OBS has (unversioned);
// by default those of an OBS with its browser plugin. CreateInput of
// another kind is refused with 605, as OBS does.
// Also a module: require('./obs_websocket.js') gives { start, authResponse }.
'use strict';
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const OP = { Hello: 0, Identify: 1, Identified: 2, Request: 6, RequestResponse: 7 };
const STATUS = {
  Success: 100,
  MissingRequestField: 300,
  InvalidRequestField: 400,
  StudioModeNotActive: 506,
  ResourceNotFound: 600,
  ResourceAlreadyExists: 601,
  InvalidInputKind: 605,
  UnknownRequestType: 204,
};
const CLOSE = { NotIdentified: 4007, AuthenticationFailed: 4009, UnsupportedRpcVersion: 4010 };

function sha256Base64(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('base64');
}

// The protocol's authentication string for a password, salt and challenge.
function authResponse(password, salt, challenge) {
  return sha256Base64(sha256Base64(password + salt) + challenge);
}

class Failure extends Error {
  constructor(code, comment) {
    super(comment || '');
    this.code = code;
  }
}

// OBS's state: scenes (top of the list first, as the user sees it), inputs
// by name, studio mode.
function newState() {
  return {
    scenes: [{ name: 'Scene', items: [] }],
    program: 'Scene',
    preview: 'Scene',
    studio: false,
    inputs: new Map(),
    nextItemId: 1,
    kinds: DEFAULT_KINDS,
  };
}

function need(data, key, type) {
  if (data[key] === undefined || data[key] === null) throw new Failure(STATUS.MissingRequestField, `Your request is missing the \`${key}\` field.`);
  if (type && typeof data[key] !== type) throw new Failure(STATUS.InvalidRequestField, `The field \`${key}\` has the wrong type.`);
  return data[key];
}

// An OBS with its browser plugin; versioned names as OBS 29 gives them.
const DEFAULT_KINDS = ['browser_source', 'image_source', 'color_source', 'text_ft2_source', 'ffmpeg_source'];
const VERSIONED = { color_source: 'color_source_v3', text_ft2_source: 'text_ft2_source_v2' };

function handlers(state) {
  const scene = (name) => {
    const s = state.scenes.find((x) => x.name === name);
    if (!s) throw new Failure(STATUS.ResourceNotFound, `No source was found by the name of \`${name}\`.`);
    return s;
  };
  const input = (name) => {
    const i = state.inputs.get(name);
    if (!i) throw new Failure(STATUS.ResourceNotFound, `No source was found by the name of \`${name}\`.`);
    return i;
  };
  const nameTaken = (name) => state.inputs.has(name) || state.scenes.some((s) => s.name === name);
  const addItem = (s, sourceName, enabled) => {
    const item = { sceneItemId: state.nextItemId++, sourceName, sceneItemEnabled: enabled !== false };
    s.items.push(item);
    return item.sceneItemId;
  };
  return {
    GetVersion: () => ({ obsVersion: '30.0.0', obsWebSocketVersion: '5.1.0', rpcVersion: 1, platform: 'peer' }),
    GetSceneList: () => ({
      currentProgramSceneName: state.program,
      currentPreviewSceneName: state.studio ? state.preview : null,
      // OBS lists the bottom of its list first.
      scenes: state.scenes.map((s, i) => ({ sceneIndex: state.scenes.length - 1 - i, sceneName: s.name })).reverse(),
    }),
    CreateScene: (d) => {
      const name = need(d, 'sceneName', 'string');
      if (nameTaken(name)) throw new Failure(STATUS.ResourceAlreadyExists, 'A source already exists by that scene name.');
      state.scenes.push({ name, items: [] });
      return {};
    },
    GetCurrentProgramScene: () => ({ currentProgramSceneName: state.program, sceneName: state.program }),
    SetCurrentProgramScene: (d) => {
      state.program = scene(need(d, 'sceneName', 'string')).name;
      return {};
    },
    GetStudioModeEnabled: () => ({ studioModeEnabled: state.studio }),
    SetStudioModeEnabled: (d) => {
      state.studio = need(d, 'studioModeEnabled', 'boolean');
      return {};
    },
    GetCurrentPreviewScene: () => {
      if (!state.studio) throw new Failure(STATUS.StudioModeNotActive, 'Studio mode is not active.');
      return { currentPreviewSceneName: state.preview, sceneName: state.preview };
    },
    SetCurrentPreviewScene: (d) => {
      if (!state.studio) throw new Failure(STATUS.StudioModeNotActive, 'Studio mode is not active.');
      state.preview = scene(need(d, 'sceneName', 'string')).name;
      return {};
    },
    GetInputList: (d) => ({
      inputs: [...state.inputs.entries()]
        .filter(([, i]) => !d.inputKind || i.kind === d.inputKind)
        .map(([name, i]) => ({ inputName: name, inputKind: i.kind, unversionedInputKind: i.kind })),
    }),
    GetInputSettings: (d) => {
      const i = input(need(d, 'inputName', 'string'));
      return { inputKind: i.kind, inputSettings: i.settings };
    },
    SetInputSettings: (d) => {
      const i = input(need(d, 'inputName', 'string'));
      const settings = need(d, 'inputSettings', 'object');
      i.settings = d.overlay === false ? { ...settings } : { ...i.settings, ...settings };
      return {};
    },
    GetInputKindList: (d) => ({
      inputKinds: state.kinds.map((k) => (d.unversioned ? k : VERSIONED[k] || k)),
    }),
    CreateInput: (d) => {
      const s = scene(need(d, 'sceneName', 'string'));
      const name = need(d, 'inputName', 'string');
      const kind = need(d, 'inputKind', 'string');
      if (!state.kinds.includes(kind)) throw new Failure(STATUS.InvalidInputKind, 'Your specified input kind is not supported by OBS. Check that your specified kind is properly versioned and that any necessary plugins are loaded.');
      if (nameTaken(name)) throw new Failure(STATUS.ResourceAlreadyExists, 'A source already exists by that input name.');
      state.inputs.set(name, { kind, settings: { ...(d.inputSettings || {}) } });
      return { sceneItemId: addItem(s, name, d.sceneItemEnabled) };
    },
    GetSceneItemId: (d) => {
      const s = scene(need(d, 'sceneName', 'string'));
      const name = need(d, 'sourceName', 'string');
      const item = s.items.find((x) => x.sourceName === name);
      if (!item) throw new Failure(STATUS.ResourceNotFound, `No scene items were found in the specified scene by that name or offset.`);
      return { sceneItemId: item.sceneItemId };
    },
    CreateSceneItem: (d) => {
      const s = scene(need(d, 'sceneName', 'string'));
      const name = need(d, 'sourceName', 'string');
      input(name);
      return { sceneItemId: addItem(s, name, d.sceneItemEnabled) };
    },
    GetSceneItemList: (d) => ({ sceneItems: scene(need(d, 'sceneName', 'string')).items.map((x) => ({ ...x })) }),
  };
}

// Starts a server; resolves to { port, close() }. log gets one line per event.
function start({ port = 0, password = '', silent = false, answers = {}, hello: helloFields = {}, kinds, log = () => {} } = {}) {
  const state = newState();
  if (kinds) state.kinds = kinds;
  const handle = handlers(state);
  const wss = new WebSocketServer({
    host: '127.0.0.1',
    port,
    handleProtocols: (protocols) => (protocols.has('obswebsocket.json') ? 'obswebsocket.json' : false),
  });
  let connections = 0;
  wss.on('connection', (ws) => {
    const n = ++connections;
    log(`connection ${n}`);
    let identified = false;
    const salt = crypto.randomBytes(32).toString('base64');
    const challenge = crypto.randomBytes(32).toString('base64');
    const send = (op, d) => ws.send(JSON.stringify({ op, d }));
    ws.on('close', (code) => log(`close ${n} ${code}`));
    if (silent) return;
    const hello = { obsWebSocketVersion: '5.1.0', rpcVersion: 1 };
    if (password) hello.authentication = { challenge, salt };
    send(OP.Hello, { ...hello, ...helloFields });
    ws.on('message', (raw) => {
      const text = raw.toString();
      log(`recv ${n} ${text}`);
      let msg;
      try {
        msg = JSON.parse(text);
      } catch {
        ws.close(4002, 'Unable to decode the message.');
        return;
      }
      const d = msg.d || {};
      if (msg.op === OP.Identify) {
        if (identified) return;
        if (d.rpcVersion !== 1) return ws.close(CLOSE.UnsupportedRpcVersion, 'Unsupported RPC version.');
        if (password && d.authentication !== authResponse(password, salt, challenge)) {
          return ws.close(CLOSE.AuthenticationFailed, 'Authentication failed.');
        }
        identified = true;
        send(OP.Identified, { negotiatedRpcVersion: 1 });
        return;
      }
      if (!identified) return ws.close(CLOSE.NotIdentified, 'You attempted to send a message before identifying.');
      if (msg.op !== OP.Request) return;
      const response = { requestType: d.requestType, requestId: d.requestId };
      const canned = answers[d.requestType];
      if (canned) {
        const { deep, ...fields } = canned;
        let text = JSON.stringify({ op: OP.RequestResponse, d: { ...response, requestStatus: { result: true, code: STATUS.Success }, ...fields } });
        if (deep) text = text.slice(0, -2) + ',"responseData":' + '['.repeat(deep) + ']'.repeat(deep) + '}}';
        ws.send(text);
        return;
      }
      try {
        const fn = handle[d.requestType];
        if (!fn) throw new Failure(STATUS.UnknownRequestType, 'Your request type is not valid.');
        const data = fn(d.requestData || {});
        response.requestStatus = { result: true, code: STATUS.Success };
        if (data && Object.keys(data).length > 0) response.responseData = data;
      } catch (e) {
        if (!(e instanceof Failure)) throw e;
        response.requestStatus = { result: false, code: e.code };
        if (e.message) response.requestStatus.comment = e.message;
      }
      send(OP.RequestResponse, response);
    });
  });
  return new Promise((resolve, reject) => {
    wss.on('error', reject);
    wss.on('listening', () =>
      resolve({ port: wss.address().port, close: () => new Promise((r) => wss.close(() => r())) }),
    );
  });
}

module.exports = { start, authResponse };

if (require.main === module) {
  const argv = process.argv.slice(2);
  const opt = { log: (line) => console.log(line) };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') opt.port = Number(argv[++i]);
    else if (argv[i] === '--password') opt.password = argv[++i];
    else if (argv[i] === '--silent') opt.silent = true;
    else if (argv[i] === '--answers') opt.answers = JSON.parse(argv[++i]);
    else if (argv[i] === '--hello') opt.hello = JSON.parse(argv[++i]);
    else if (argv[i] === '--kinds') opt.kinds = JSON.parse(argv[++i]);
  }
  start(opt).then((s) => console.log(`listening ${s.port}`));
}
