// The AI services of the dade plugin on one loopback port, each under the
// path its real base address ends in, so a client's base address is the
// peer's origin followed by that prefix:
//
//   /openai/v1         OpenAI: POST /chat/completions, /images/generations,
//                      /images/edits; GET /models, /models/<id>
//   /openrouter/api/v1 OpenRouter: POST /chat/completions, /images;
//                      GET /models[?output_modalities=image], /images/models
//   /custom/v1         an OpenAI-compatible server of one's own: POST
//                      /chat/completions; GET /models
//   /anthropic/v1      Anthropic Messages: POST /messages; GET /models
//   /gemini/v1beta     Gemini: POST /models/<model>:generateContent;
//                      GET /models, /models/<model>
//   /sd                Stable Diffusion web UI: POST /sdapi/v1/txt2img;
//                      GET /sdapi/v1/sd-models
//
//   node ai_services.js
//
// Prints "listening <port>" and nothing else. Every request outside
// "/control/" is recorded and answered by the first scripted answer whose
// path it matches, else by the service's ordinary answer (a text "работает",
// a one-pixel PNG, a short model list; OpenRouter reports the cost 0.002 of
// a call that asks for "usage"). Controls (POST, JSON body, JSON answer):
//   /control/script   {answers: [{path, method?, status?, body?, raw?,
//                     headers?, stallMs?, times?}]} queues answers: path is
//                     matched against the start of the request's path and
//                     query as sent (escapes included); raw is sent as it
//                     stands instead of body's JSON; stallMs holds the
//                     answer back that long; times (default 1) how many
//                     requests it answers
//   /control/requests the requests so far: [{method, url, headers, body}]
//                     (body parsed when it is JSON, else the text)
//   /control/reset    forgets the requests and the queued answers
'use strict';
const { json, createPeerServer, listen } = require('./http_peer');

// A valid 1×1 PNG.
const PNG_B64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const TEXT = 'работает';

let requests = [];
let script = [];
const stalls = new Set();

const controls = {
  script: (b) => {
    for (const a of b.answers || []) script.push({ times: 1, ...a });
    return { ok: true, queued: script.length };
  },
  requests: () => requests,
  reset: () => {
    requests = [];
    script = [];
    return { ok: true };
  },
};

function scripted(req) {
  const i = script.findIndex((a) => req.url.startsWith(a.path) && (!a.method || a.method === req.method));
  if (i < 0) return null;
  const a = script[i];
  a.times -= 1;
  if (a.times <= 0) script.splice(i, 1);
  return a;
}

function parse(body) {
  try {
    return body ? JSON.parse(body) : null;
  } catch (e) {
    return body;
  }
}

// ---- the services' ordinary answers ----

function chatCompletion(provider, b) {
  const message = { role: 'assistant', content: TEXT, refusal: null };
  const modalities = Array.isArray(b && b.modalities) ? b.modalities : [];
  if (modalities.includes('image')) {
    message.content = '';
    message.images = [{ type: 'image_url', image_url: { url: `data:image/png;base64,${PNG_B64}` } }];
  }
  const usage = { prompt_tokens: 12, completion_tokens: 3, total_tokens: 15 };
  if (provider === 'openrouter' && b && b.usage && b.usage.include) usage.cost = 0.002;
  return {
    id: 'chatcmpl-1',
    object: 'chat.completion',
    created: 1765900000,
    model: (b && b.model) || 'unknown',
    choices: [{ index: 0, message, finish_reason: 'stop', logprobs: null }],
    usage,
  };
}

const OPENAI_MODELS = ['gpt-4.1-mini', 'gpt-image-1', 'whisper-1', 'o4-mini'];
const OPENROUTER_MODELS = [
  {
    id: 'openai/gpt-4.1-mini',
    name: 'OpenAI: GPT-4.1 Mini',
    architecture: { input_modalities: ['text', 'image'], output_modalities: ['text'] },
    pricing: { prompt: '0.0000004', completion: '0.0000016' },
  },
  {
    id: 'google/gemini-2.5-flash-image',
    name: 'Google: Gemini 2.5 Flash Image',
    architecture: { input_modalities: ['text', 'image'], output_modalities: ['image', 'text'] },
    pricing: { prompt: '0.0000003', completion: '0.0000025' },
  },
];

function openAI(provider, req, path, b) {
  if (req.method === 'POST' && path === '/chat/completions') return [200, chatCompletion(provider, b)];
  if (req.method === 'POST' && (path === '/images/generations' || path === '/images/edits'))
    return [200, { created: 1765900000, data: [{ b64_json: PNG_B64 }], output_format: 'png' }];
  if (req.method === 'GET' && path === '/models')
    return [200, { object: 'list', data: OPENAI_MODELS.map((id) => ({ id, object: 'model', created: 1, owned_by: 'system' })) }];
  if (req.method === 'GET' && path.startsWith('/models/')) {
    const id = decodeURIComponent(path.slice('/models/'.length));
    return [200, { id, object: 'model', created: 1, owned_by: 'system' }];
  }
  return null;
}

function openRouter(req, path, query, b) {
  if (req.method === 'POST' && path === '/chat/completions') return [200, chatCompletion('openrouter', b)];
  if (req.method === 'POST' && path === '/images')
    return [200, { data: [{ b64_json: PNG_B64, media_type: 'image/png' }], usage: { cost: 0.04 } }];
  if (req.method === 'GET' && path === '/models') {
    const want = query.get('output_modalities');
    const data = want ? OPENROUTER_MODELS.filter((m) => m.architecture.output_modalities.includes(want)) : OPENROUTER_MODELS;
    return [200, { data }];
  }
  if (req.method === 'GET' && path === '/images/models')
    return [200, { data: OPENROUTER_MODELS.filter((m) => m.architecture.output_modalities.includes('image')) }];
  return null;
}

function anthropic(req, path, b) {
  if (req.method === 'POST' && path === '/messages') {
    return [200, {
      id: 'msg_1',
      type: 'message',
      role: 'assistant',
      model: (b && b.model) || 'unknown',
      content: [{ type: 'text', text: TEXT }],
      stop_reason: 'end_turn',
      stop_sequence: null,
      usage: { input_tokens: 10, output_tokens: 3 },
    }];
  }
  if (req.method === 'GET' && path === '/models') {
    const data = [
      { type: 'model', id: 'claude-sonnet-4-6', display_name: 'Claude Sonnet 4.6', created_at: '2026-01-01T00:00:00Z' },
      { type: 'model', id: 'claude-haiku-4-5', display_name: 'Claude Haiku 4.5', created_at: '2025-10-01T00:00:00Z' },
    ];
    return [200, { data, has_more: false, first_id: data[0].id, last_id: data[data.length - 1].id }];
  }
  return null;
}

function gemini(req, path, b) {
  const m = path.match(/^\/models\/(.+):generateContent$/);
  if (req.method === 'POST' && m) {
    const model = decodeURIComponent(m[1]);
    const modalities = (b && b.generationConfig && b.generationConfig.responseModalities) || [];
    const parts = [{ text: TEXT }];
    if (modalities.includes('IMAGE')) parts.push({ inlineData: { mimeType: 'image/png', data: PNG_B64 } });
    return [200, {
      candidates: [{ content: { role: 'model', parts }, finishReason: 'STOP', index: 0 }],
      usageMetadata: { promptTokenCount: 4, candidatesTokenCount: 2, totalTokenCount: 6 },
      modelVersion: model,
    }];
  }
  const models = [
    { name: 'models/gemini-2.5-flash', displayName: 'Gemini 2.5 Flash', supportedGenerationMethods: ['generateContent', 'countTokens'] },
    { name: 'models/gemini-2.5-flash-image', displayName: 'Nano Banana', supportedGenerationMethods: ['generateContent'] },
  ];
  if (req.method === 'GET' && path === '/models') return [200, { models }];
  if (req.method === 'GET' && path.startsWith('/models/')) {
    const name = 'models/' + decodeURIComponent(path.slice('/models/'.length));
    const found = models.find((x) => x.name === name);
    return found ? [200, found] : [404, { error: { code: 404, message: `model ${name} not found`, status: 'NOT_FOUND' } }];
  }
  return null;
}

function stableDiffusion(req, path, b) {
  if (req.method === 'POST' && path === '/sdapi/v1/txt2img') return [200, { images: [PNG_B64], parameters: b || {}, info: '{}' }];
  if (req.method === 'GET' && path === '/sdapi/v1/sd-models') {
    return [200, [
      { title: 'zeta.safetensors [1a2b]', model_name: 'zeta', hash: '1a2b', filename: '/models/zeta.safetensors' },
      { title: 'alpha.safetensors [3c4d]', model_name: 'alpha', hash: '3c4d', filename: '/models/alpha.safetensors' },
    ]];
  }
  return null;
}

function ordinary(req, url, b) {
  const p = url.pathname;
  const under = (prefix) => (p === prefix || p.startsWith(prefix + '/') ? p.slice(prefix.length) : null);
  let rest;
  if ((rest = under('/openai/v1')) !== null) return openAI('openai', req, rest, b);
  if ((rest = under('/custom/v1')) !== null) return openAI('custom', req, rest, b);
  if ((rest = under('/openrouter/api/v1')) !== null) return openRouter(req, rest, url.searchParams, b);
  if ((rest = under('/anthropic/v1')) !== null) return anthropic(req, rest, b);
  if ((rest = under('/gemini/v1beta')) !== null) return gemini(req, rest, b);
  if ((rest = under('/sd')) !== null) return stableDiffusion(req, rest, b);
  return null;
}

const server = createPeerServer(controls, (req, res, url, body) => {
  const b = parse(body);
  requests.push({ method: req.method, url: req.url, headers: req.headers, body: b });
  const a = scripted(req);
  const send = () => {
    if (a) {
      const headers = { 'Content-Type': 'application/json', ...(a.headers || {}) };
      res.writeHead(a.status || 200, headers);
      return res.end(a.raw !== undefined ? a.raw : JSON.stringify(a.body === undefined ? {} : a.body));
    }
    const answer = ordinary(req, url, b);
    if (!answer) return json(res, 404, { error: { message: `no route ${req.method} ${url.pathname}` } });
    return json(res, answer[0], answer[1]);
  };
  if (a && a.stallMs) {
    const t = setTimeout(() => {
      stalls.delete(t);
      if (!res.destroyed) send();
    }, a.stallMs);
    stalls.add(t);
    return;
  }
  send();
});

listen(server);
