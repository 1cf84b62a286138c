// Checks that ai_services.js speaks the services' published APIs as their
// official clients expect them: openai (chat completions of OpenAI,
// OpenRouter and an own server, images, model lists), @anthropic-ai/sdk
// (Messages, model list) and @google/genai (generateContent with text and
// with a picture, model list), each pointed at the peer.
//
//   node ai_services_check.js      exits 0 and prints "ok" when all hold
'use strict';
const assert = require('assert');
const { runCheck } = require('./check_support');

runCheck('ai_services.js', [], 30000, async ({ base }) => {
  const { default: OpenAI } = await import('openai');
  const { default: Anthropic } = await import('@anthropic-ai/sdk');
  const { GoogleGenAI } = await import('@google/genai');

  for (const prefix of ['/openai/v1', '/openrouter/api/v1', '/custom/v1']) {
    const openai = new OpenAI({ apiKey: 'k', baseURL: base + prefix, maxRetries: 0 });
    const chat = await openai.chat.completions.create({ model: 'm-1', messages: [{ role: 'user', content: 'hi' }] });
    assert.strictEqual(chat.choices[0].message.content, 'работает');
    assert.strictEqual(chat.model, 'm-1');
    const models = [];
    for await (const m of openai.models.list()) models.push(m.id);
    assert.ok(models.length > 0, prefix);
  }
  const openai = new OpenAI({ apiKey: 'k', baseURL: base + '/openai/v1', maxRetries: 0 });
  const img = await openai.images.generate({ model: 'gpt-image-1', prompt: 'кот', size: '1024x1024' });
  assert.ok(Buffer.from(img.data[0].b64_json, 'base64').subarray(1, 4).toString() === 'PNG');

  const anthropic = new Anthropic({ apiKey: 'k', baseURL: base + '/anthropic', maxRetries: 0 });
  const msg = await anthropic.messages.create({ model: 'claude-haiku-4-5', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }] });
  assert.strictEqual(msg.content[0].text, 'работает');
  assert.strictEqual(msg.stop_reason, 'end_turn');
  const claude = [];
  for await (const m of anthropic.models.list()) claude.push(m.id);
  assert.deepStrictEqual(claude, ['claude-sonnet-4-6', 'claude-haiku-4-5']);

  const genai = new GoogleGenAI({ apiKey: 'k', httpOptions: { baseUrl: base + '/gemini' } });
  const text = await genai.models.generateContent({ model: 'gemini-2.5-flash', contents: 'hi' });
  assert.strictEqual(text.text, 'работает');
  const pic = await genai.models.generateContent({
    model: 'gemini-2.5-flash-image',
    contents: 'кот',
    config: { responseModalities: ['TEXT', 'IMAGE'] },
  });
  assert.strictEqual(pic.candidates[0].content.parts[1].inlineData.mimeType, 'image/png');
  const pager = await genai.models.list();
  assert.ok(pager.page.some((m) => m.name === 'models/gemini-2.5-flash'));

  const res = await fetch(base + '/control/requests', { method: 'POST', body: '{}' });
  const seen = (await res.json()).map((r) => `${r.method} ${r.url.split('?')[0]}`);
  assert.ok(seen.includes('POST /gemini/v1beta/models/gemini-2.5-flash:generateContent'), seen.join('\n'));
  assert.ok(seen.includes('POST /anthropic/v1/messages'), seen.join('\n'));
});
