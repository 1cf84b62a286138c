// The Schedule page's picture controls against the real program in
// Chromium, as a streamer uses them: the week's page in its sandboxed frame
// following a typed heading, a design of 1080×1920 imported from a folder
// through the file dialog bringing its size, a snapshot the program's own
// headless browser takes, a background photo chosen and one drawn over the
// AI services peer, message previews with their notes, a picture file for a
// post, a drawn sample, and the week published to the own web hook peer
// with "event" "schedule". A screenshot of every tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dataRoot, freePort, programWalks, screenshot, startPeer, startProgram, until } from './harness.mjs';
import { menu, skipWelcome } from './pages.mjs';
import { rgbPNG } from './png.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

// Answers the next file dialog the program raises with a path; resolves with what it asked.
function answerDialog(page, path) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const message = d.message();
      await d.accept(path);
      resolve(message);
    });
  });
}

// A streamer's own design package: a story-sized page that prints the week's days.
function designFolder() {
  const dir = mkdtempSync(join(tmpdir(), 'schedule-design-'));
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify({ id: 'story-walk', name: 'Сторис', width: 1080, height: 1920 }));
  writeFileSync(join(dir, 'widget.html'), '<main id="week"><h1>Своя неделя</h1><ol id="days"></ol></main>\n');
  writeFileSync(join(dir, 'widget.css'), 'body{background:#202040;color:#fff;font:48px sans-serif}h1{margin:80px}ol{margin:0 80px;padding-left:60px}\n');
  writeFileSync(join(dir, 'widget.js'),
    'const ol=document.getElementById("days");for(const d of window.SCHEDULE.days){const li=document.createElement("li");' +
    'li.textContent=d.name+": "+d.streams.map((s)=>s.time+" "+s.title).join(", ");ol.appendChild(li);}\n');
  return dir;
}

// The width and height of a PNG from its header.
function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// What the web hook peer was sent, in order.
const hooks = (peer) => peer.output().split('\n').filter((l) => l.startsWith('received ')).map((l) => JSON.parse(l.slice(9)));

test('schedule page: the week preview, an imported design, the snapshot, backgrounds, message previews and publishing', { skip, timeout: 170000 }, async () => {
  const ai = await startPeer('ai_services.js');
  const receiver = await startPeer('webhook_receiver.js');
  const port = await freePort();
  const pictures = mkdtempSync(join(tmpdir(), 'schedule-pictures-'));
  const photo = join(pictures, 'фон.png');
  writeFileSync(photo, rgbPNG(90, 160, (x, y) => [40 + x, 20, 80 + (y % 100)]));
  const postPicture = join(pictures, 'kot.png');
  writeFileSync(postPicture, rgbPNG(64, 36, () => [200, 120, 30]));
  const design = designFolder();
  const prog = await startProgram(PROGRAM, { QELM_ENDPOINT_OPENROUTER: `${ai.base}/openrouter/api/v1` }, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port, twitchChannel: 'chan', enabledPlugins: ['schedule', 'dade'] }) + '\n');
      writeFileSync(join(cfg, 'dade.json'), JSON.stringify({
        keys: { openrouter: 'or-key' },
        text: { provider: 'openrouter', model: 'openai/gpt-4.1-mini' },
        image: { provider: 'openrouter', model: 'google/gemini-2.5-flash-image' },
        safety: { budgetStream: 5000 },
        prices: { image: 4 },
      }) + '\n');
    },
  });
  const file = () => JSON.parse(readFileSync(join(dataRoot(prog.home), 'config', 'announce.json'), 'utf8'));
  const stored = (what, fn, timeoutMs = 5000) => until(what, () => fn(file()), { timeoutMs });
  const page = await walks.browser.newPage({ viewport: { width: 1400, height: 1000 } });
  try {
    await page.goto(prog.url);
    await skipWelcome(page);
    await menu(page).locator('.nav-item.plugin', { hasText: 'Расписание' }).click();
    const screen = page.locator('.schedule-screen');
    await screen.waitFor();
    const panel = screen.getByRole('tabpanel');
    const tab = (name) => screen.getByRole('tab', { name, exact: true }).click();
    const group = (title) => panel.locator('.settings-group', { has: page.locator('.group-title', { hasText: title }) });
    const open = async (g) => {
      if ((await g.getAttribute('data-collapsible')) === 'closed') await g.locator('.group-toggle').click();
      return g;
    };

    // A weekly stream so the week has something on it, and the screenshot of the plan.
    await panel.getByRole('button', { name: 'Добавить еженедельный стрим' }).click();
    await stored('the slot', (c) => c.schedule.slots.length === 1);
    await panel.getByLabel('Название').fill('Вечерний');
    await stored('its title', (c) => c.schedule.slots[0].title === 'Вечерний');
    await screenshot(page, 'schedule-picture-walk-plan.png');

    // A web hook to publish to.
    await tab('Куда писать');
    await panel.getByRole('button', { name: 'Добавить Свой вебхук' }).click();
    const hook = await open(group('Свой вебхук'));
    await hook.getByLabel('Адрес вебхука').fill(`${receiver.base}/hook`);
    await stored('the hook address', (c) => c.targets.some((t) => t.kind === 'webhook' && t.url === `${receiver.base}/hook`));
    await screenshot(page, 'schedule-picture-walk-targets.png');

    // The week's page in a frame that may only run scripts, following a typed heading.
    await tab('Картинка недели');
    const preview = panel.locator('[data-tour="schedule-preview"]');
    const frame = preview.locator('iframe');
    await frame.waitFor();
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts');
    assert.deepEqual([await frame.getAttribute('width'), await frame.getAttribute('height')], ['1080', '1350']);
    await panel.getByLabel('Заголовок').fill('Неделя стримов');
    await until('the page with the new heading', async () => ((await frame.getAttribute('srcdoc')) ?? '').includes('Неделя стримов'), { timeoutMs: 5000 });
    assert.equal(file().image.heading, 'Неделя стримов', 'the page is asked for once the heading is stored');
    assert.match(await frame.getAttribute('srcdoc'), /Вечерний/);

    // A design of 1080×1920 from a folder: chosen, with its size, and shown.
    const designCard = panel.locator('[data-tour="schedule-design"]');
    const asked = answerDialog(page, design);
    await designCard.getByRole('button', { name: 'Из папки' }).click();
    assert.equal(await asked, 'Выберите папку с дизайном расписания');
    await designCard.getByText('Дизайн «Сторис» добавлен.').waitFor({ timeout: 10000 });
    await stored('the design and its size', (c) => c.image.design === 'story-walk' && c.image.width === 1080 && c.image.height === 1920);
    assert.equal(await panel.getByLabel('Дизайн картинки').inputValue(), 'story-walk');
    assert.equal(await designCard.locator('.group-summary').textContent(), 'Сторис (кастом)');
    assert.equal(await panel.getByLabel('Размер').inputValue(), '1080x1920');
    await until('the design in the frame', async () => ((await frame.getAttribute('srcdoc')) ?? '').includes('Своя неделя'), { timeoutMs: 5000 });
    assert.equal(await frame.getAttribute('height'), '1920');
    // The design's script ran inside the frame.
    const inner = page.frameLocator('[data-tour="schedule-preview"] iframe');
    await inner.locator('#days li', { hasText: '19:00 Вечерний' }).waitFor({ timeout: 5000 });

    // The snapshot: the program's headless browser shoots the design at its size.
    await preview.getByRole('button', { name: 'Проверить снимок' }).click();
    const shot = preview.locator('img.snapshot');
    await shot.waitFor({ timeout: 60000 });
    await preview.getByText('Это снимок: так картинка уйдёт в пост.').waitFor();
    const src = await shot.getAttribute('src');
    assert.match(src, /^data:image\/png;base64,/);
    assert.deepEqual(pngSize(Buffer.from(src.slice(src.indexOf(',') + 1), 'base64')), [1080, 1920]);
    await screenshot(page, 'schedule-picture-walk-design.png');

    // The photo design: a background photo through the dialog, then one drawn.
    await panel.getByLabel('Дизайн картинки').selectOption('photo');
    await stored('the photo design', (c) => c.image.design === 'photo');
    await shot.waitFor({ state: 'detached', timeout: 5000 });
    const photoField = panel.getByRole('group', { name: 'Фото для фона' });
    await photoField.getByText('Тёмный фон с цветом акцента').waitFor();
    const askedPhoto = answerDialog(page, photo);
    await photoField.getByRole('button', { name: 'Выбрать файл…' }).click();
    assert.match(await askedPhoto, /^Выберите фон для расписания\n/);
    const chosen = await stored('the background photo', (c) => /^background-\d+/.test(c.image.background) && c.image.background);
    const thumb = photoField.locator('img');
    await until('the thumbnail loaded', () => thumb.evaluate((i) => i.complete && i.naturalWidth === 90), { timeoutMs: 5000 });
    await until('the photo in the page', async () => ((await frame.getAttribute('srcdoc')) ?? '').includes('data:image/png;base64,'), { timeoutMs: 5000 });

    const draw = panel.getByRole('button', { name: 'Нарисовать фон' });
    assert.equal(await draw.isDisabled(), true);
    await panel.getByLabel('Или нарисовать фон «Музой»').fill('Уютная комната ночью, неон');
    const withPhoto = await frame.getAttribute('srcdoc');
    await draw.click();
    await panel.getByText('Фон нарисован и выбран.').waitFor({ timeout: 30000 });
    const drawn = await stored('the drawn background', (c) => /^dade-\d+\.png$/.test(c.image.background) && c.image.background);
    assert.notEqual(drawn, chosen);
    assert.equal(file().image.dadePrompt, 'Уютная комната ночью, неон');
    await until('the drawn background in the page', async () => (await frame.getAttribute('srcdoc')) !== withPhoto, { timeoutMs: 5000 });
    assert.ok((await ai.control('requests')).some((r) => r.url.startsWith('/openrouter/') && JSON.stringify(r.body).includes('Уютная комната ночью, неон')),
      'the drawing was asked of the AI services peer');
    await screenshot(page, 'schedule-picture-walk-picture.png');

    // Publishing now reaches the web hook with the week.
    const before = hooks(receiver).length;
    await preview.getByRole('button', { name: 'Опубликовать сейчас' }).click();
    await preview.getByText('Расписание опубликовано.').waitFor({ timeout: 90000 });
    const posted = hooks(receiver).slice(before).filter((r) => r.path === '/hook');
    assert.equal(posted.length, 1, JSON.stringify(posted));
    assert.equal(posted[0].json.event, 'schedule');

    // Messages: a start message's preview says the stream is not running.
    await tab('Анонсы');
    // The stock settings hold a start and an end message; a page without them adds them.
    const addStart = panel.getByRole('button', { name: 'Добавить начало стрима' });
    if (await addStart.count()) await addStart.click();
    await stored('the start message', (c) => c.messages.some((m) => m.kind === 'start'));
    const start = await open(group('Начало стрима'));
    await start.getByRole('button', { name: 'Предпросмотр', exact: true }).click();
    const startPreview = start.locator('.message-preview');
    await startPreview.getByText('Стрим сейчас не идёт: название, игра и время подставятся при отправке.', { exact: false }).waitFor({ timeout: 10000 });
    assert.match(await startPreview.locator('.text').textContent(), /chan в эфире!/);

    // A picture file for the post through the dialog.
    await start.getByRole('combobox', { name: /^Картинка/ }).selectOption('file');
    await stored('the file picture', (c) => c.messages.find((m) => m.kind === 'start').picture === 'file');
    const askedPost = answerDialog(page, postPicture);
    await start.getByRole('group', { name: 'Картинка поста' }).getByRole('button', { name: 'Выбрать файл…' }).click();
    assert.match(await askedPost, /^Выберите картинку для поста\n/);
    await stored('the post picture', (c) => /^post-\d+--kot\.png$/.test(c.messages.find((m) => m.kind === 'start').pictureFile));
    await until('the preview with the picture', async () => ((await startPreview.locator('img').getAttribute('src').catch(() => '')) ?? '').startsWith('data:image/png;base64,'), { timeoutMs: 5000 });

    // An end message drawn by the AI: a sample on demand.
    const addEnd = panel.getByRole('button', { name: 'Добавить конец стрима' });
    if (await addEnd.count()) await addEnd.click();
    await stored('the end message', (c) => c.messages.some((m) => m.kind === 'end'));
    const end = await open(group('Конец стрима'));
    await end.getByRole('combobox', { name: /^Картинка/ }).selectOption('dade');
    await end.getByLabel('Что нарисовать «Музе»').fill('Закат над морем, без текста');
    await stored('the end prompt', (c) => c.messages.find((m) => m.kind === 'end').dadePrompt === 'Закат над морем, без текста');
    await end.getByRole('button', { name: 'Предпросмотр', exact: true }).click();
    const endPreview = end.locator('.message-preview');
    await endPreview.getByText(/нарисует картинку при отправке/).waitFor({ timeout: 10000 });
    await endPreview.getByRole('button', { name: 'Нарисовать пример' }).click();
    await endPreview.getByText('Это пример: к каждому посту «Duva» рисует новую картинку.').waitFor({ timeout: 30000 });
    assert.match(await endPreview.locator('img').getAttribute('src'), /^data:image\/png;base64,/);
    await screenshot(page, 'schedule-picture-walk-messages.png');

    await tab('Журнал');
    await panel.locator('tbody tr').first().waitFor();
    await screenshot(page, 'schedule-picture-walk-log.png');
  } catch (err) {
    await screenshot(page, 'schedule-picture-walk-failure.png').catch(() => {});
    throw err;
  } finally {
    await page.close();
    await prog.stop();
    ai.stop();
    receiver.stop();
  }
});
