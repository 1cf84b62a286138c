// The Gacha page's catalog editor against the real program in Chromium, as a
// streamer edits it: rarities with their ids and the refusal to delete one in
// use, a collection's draw weights with their shares, and a card face cropped
// in the image editor and stored as a PNG of the slot's size. Every change is
// checked in gacha.json and in the media folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, programWalks, screenshot, startProgram } from './harness.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

let files;
before(async () => {
  if (!PROGRAM) return;
  files = mkdtempSync(join(tmpdir(), 'qelm-gacha-pictures-'));
});
after(async () => {
  if (files) rmSync(files, { recursive: true, force: true });
});

/** Width and height from a PNG's header. */
function pngSize(path) {
  const b = readFileSync(path);
  assert.equal(b.subarray(1, 4).toString('latin1'), 'PNG', `${path} is a PNG`);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

/** The program with the gacha on, its page open on the Gacha screen. Prompts (the file dialogs) take answers in order. */
async function openGacha() {
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port, enabledPlugins: ['gacha'] }) + '\n');
    },
  });
  const gachaPath = join(dataRoot(prog.home), 'config', 'gacha.json');
  const gacha = () => {
    try {
      return JSON.parse(readFileSync(gachaPath, 'utf8'));
    } catch {
      return null;
    }
  };
  const alerts = [];
  const answers = [];
  // A page of its own, so no other test's dialog handler answers its prompts.
  const page = await walks.browser.context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.setViewportSize({ width: 1400, height: 1000 });
  page.on('dialog', (d) => {
    if (d.type() === 'prompt') {
      alerts.push(`prompt: ${d.message()}`);
      void d.accept(answers.shift() ?? '');
      return;
    }
    alerts.push(d.message());
    void d.accept();
  });
  return {
    prog,
    page,
    async stop() {
      await page.close().catch(() => {});
      await prog.stop();
    },
    gachaPath,
    gacha,
    alerts,
    answers,
    mediaDir: join(dataRoot(prog.home), 'media'),
    pack: () => gacha()?.collections.find((c) => c.id === 'stream_pack'),
    async show() {
      await page.goto(prog.url);
      await skipWelcome(page);
      await menu(page).locator('.nav-item.plugin', { hasText: 'Гача' }).click();
      const screen = page.locator('.gacha-screen');
      await screen.waitFor();
      return screen;
    },
  };
}

test('gacha catalog editor: rarities, weights and a cropped card face reach gacha.json', { skip, timeout: 170000 }, async () => {
  const { prog, page, gachaPath, gacha, alerts, mediaDir, pack, show, stop } = await openGacha();
  try {
    // The seed's epic cards become rare, so the name "Epic" is free for a new rarity.
    const seeded = await callProgram(prog.url, 'GetGachaConfig');
    assert.equal(seeded.ok, true, seeded.error);
    const start = seeded.result;
    start.rarities = start.rarities.filter((r) => r.id !== 'epic');
    for (const c of start.collections) {
      delete c.rarityWeights?.epic;
      for (const it of c.items) if (it.rarity === 'epic') it.rarity = 'rare';
    }
    const saved = await callProgram(prog.url, 'SaveGachaConfig', [start]);
    assert.equal(saved.ok, true, saved.error);
    const screen = await show();

    // ---- Общие настройки ----
    await screen.getByRole('tab', { name: 'Общие настройки', exact: true }).click();
    const general = screen.getByRole('tabpanel', { name: 'Общие настройки' });
    const rarityRow = (id) => general.locator(`.rarity[data-rarity="${id}"]`);
    await rarityRow('legendary').waitFor();
    await waitFor(async () => !(await general.locator('input[name="newRarity"]').isDisabled()), 10000, 'the settings loaded');

    // A rarity a card still has is not deleted: the alert, and the file stays as it was.
    const before = readFileSync(gachaPath, 'utf8');
    await rarityRow('legendary').getByRole('button', { name: 'Удалить редкость' }).click();
    await waitFor(() => alerts.length === 1, 5000, 'the in-use alert');
    assert.equal(alerts[0], 'Редкость используется предметами — сначала смените её у предметов');
    await page.waitForTimeout(1000);
    assert.equal(readFileSync(gachaPath, 'utf8'), before);
    assert.equal(await rarityRow('legendary').count(), 1);

    // "Epic" gets the id epic; a second "Epic" the same id with a generated suffix.
    const addRarity = async (name) => {
      await general.locator('input[name="newRarity"]').fill(name);
      await general.getByRole('button', { name: 'Добавить', exact: true }).click();
    };
    await addRarity('Epic');
    const epic = await waitFor(() => gacha()?.rarities.find((r) => r.id === 'epic'), 5000, 'epic in gacha.json');
    assert.deepEqual(epic, { id: 'epic', name: 'Epic', color: '#b8c0cc', order: 4 });
    assert.equal(pack().rarityWeights.epic, 10, 'every collection weighs a new rarity 10');
    assert.equal(await general.locator('input[name="newRarity"]').inputValue(), '', 'the name input is cleared');
    await addRarity('Epic');
    const second = await waitFor(() => gacha()?.rarities.find((r) => r.id.startsWith('epic_')), 5000, 'the second Epic');
    assert.match(second.id, /^epic_[0-9a-z]+_[0-9a-z]{4}$/);
    assert.equal(second.order, 5);

    // Open the closed groups for the picture of the whole tab.
    for (const title of ['Распыление и сбор', 'Шрифт оверлея']) {
      const g = general.locator('.settings-group', { has: page.locator('.group-title', { hasText: title }) });
      if ((await g.getAttribute('data-collapsible')) === 'closed') await g.locator('.group-toggle').click();
    }
    await screenshot(page, 'program-gacha-editor-general.png');

    // An unused rarity goes after a confirmation, with its weights and prices.
    for (const id of [second.id, 'epic']) {
      await rarityRow(id).getByRole('button', { name: 'Удалить редкость' }).click();
      await page.locator('dialog.confirm[open]').getByRole('button', { name: 'Удалить редкость' }).click();
      await waitFor(() => !gacha()?.rarities.some((r) => r.id === id), 5000, `${id} removed`);
    }
    assert.deepEqual(Object.keys(pack().rarityWeights).sort(), ['common', 'legendary', 'rare']);
    assert.equal(alerts.length, 1);

    // ---- Коллекции ----
    await screen.getByRole('tab', { name: 'Коллекции', exact: true }).click();
    const catalog = screen.getByRole('tabpanel', { name: 'Коллекции' });
    const card = catalog.locator('section.collection[data-collection="stream_pack"]');
    await card.waitFor();

    // Weights 70, 25 and 5 show as 70%, 25% and 5%.
    await card.getByRole('tab', { name: 'Шансы' }).click();
    for (const [id, w] of [['common', '70'], ['rare', '25'], ['legendary', '5']]) {
      await card.locator(`.chance[data-rarity="${id}"] input[name="weight"]`).fill(w);
    }
    await waitFor(() => JSON.stringify(pack()?.rarityWeights) === JSON.stringify({ common: 70, legendary: 5, rare: 25 }), 5000, 'the weights in gacha.json');
    assert.deepEqual(await card.locator('.chance .share').allTextContents(), ['70%', '25%', '5%']);
    await screenshot(page, 'program-gacha-editor-chances.png');

    await card.getByRole('tab', { name: 'Оформление' }).click();
    await card.locator('select[name="style"]').waitFor();
    assert.equal(await card.locator('select[name="style"]').inputValue(), 'cards');
    assert.equal(await card.locator('select[name="reveal"]').inputValue(), 'flip');
    await screenshot(page, 'program-gacha-editor-look.png');

    // The shared back: cropped with the back's profile into a folder of the collection's own,
    // which outlives the save that follows.
    const square = join(files, 'square.png');
    execFileSync('convert', ['-size', '1000x1000', 'gradient:#ff4060-#4060ff', square]);
    const backChooser = page.waitForEvent('filechooser');
    await card.locator('[data-slot="cardBack"]').getByRole('button', { name: /Заменить|Выбрать файл/ }).click();
    await (await backChooser).setFiles(square);
    const backEditor = page.locator('dialog.image-editor[open]');
    await backEditor.waitFor();
    assert.equal(await backEditor.locator('h3').textContent(), 'Рубашка карты');
    await waitFor(async () => !(await backEditor.getByRole('button', { name: 'Сохранить' }).isDisabled()), 5000, 'the back decoded');
    await backEditor.getByRole('button', { name: 'Сохранить' }).click();
    await backEditor.waitFor({ state: 'detached' });
    const back = await waitFor(() => (pack()?.cardBack?.startsWith('gacha/collection_') ? pack().cardBack : null), 5000, 'the shared back');
    assert.match(back, /^gacha\/collection_[0-9a-f-]{36}\/back-[0-9a-f]{16}\.png$/);
    await page.waitForTimeout(800);
    assert.deepEqual(pngSize(join(mediaDir, ...back.split('/'))), [540, 756]);

    await card.getByRole('tab', { name: 'Предметы' }).click();
    await card.locator('button.entry[data-item="stream_tea"]').waitFor();
    await screenshot(page, 'program-gacha-editor-collections.png');
    await card.locator('button.entry[data-item="stream_tea"]').click();
    const face = card.locator('[data-slot="face"]');
    await face.waitFor();
    await screenshot(page, 'program-gacha-editor-card.png');
    // The back slot of every card now shows the shared back and cannot be changed there.
    assert.equal(await card.locator('[data-slot="back"]').getByText('Общая рубашка коллекции').count(), 1);
    assert.equal(await card.locator('[data-slot="back"] button').count(), 0);
    const chooser = page.waitForEvent('filechooser');
    await face.getByRole('button', { name: /Заменить|Выбрать файл/ }).click();
    await (await chooser).setFiles(square);
    const editor = page.locator('dialog.image-editor[open]');
    await editor.waitFor();
    assert.equal(await editor.locator('h3').textContent(), 'Лицо карты');
    assert.match(await editor.locator('.sub').textContent(), /^540×756 px · заполнение с обрезкой$/);
    assert.deepEqual(await editor.locator('canvas').evaluate((c) => [c.width, c.height]), [540, 756]);
    await waitFor(async () => !(await editor.getByRole('button', { name: 'Сохранить' }).isDisabled()), 5000, 'the picture decoded');
    // The wheel enlarges; "Сбросить" brings back 100 %.
    await editor.locator('canvas').hover();
    await page.mouse.wheel(0, -100);
    await waitFor(async () => (await editor.locator('.zoom .value').textContent()) === '110%', 2000, 'zoom 110%');
    await editor.getByRole('button', { name: 'Сбросить' }).click();
    assert.equal(await editor.locator('.zoom .value').textContent(), '100%');
    await screenshot(page, 'program-gacha-editor-image.png');
    // Dragged far to the right, the picture stops where its left edge meets the frame.
    const box = await editor.locator('canvas').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 300, box.y + box.height / 2 + 40, { steps: 10 });
    await page.mouse.up();
    await editor.getByRole('button', { name: 'Сохранить' }).click();
    await editor.waitFor({ state: 'detached' });
    const stored = await waitFor(() => {
      const p = pack()?.items.find((it) => it.id === 'stream_tea')?.assets?.face;
      return p && p !== 'gacha/stream_tea/face.png' ? p : null;
    }, 5000, 'the new face in gacha.json');
    assert.match(stored, /^gacha\/stream_tea\/face-[0-9a-f]{16}\.png$/);
    const storedFile = join(mediaDir, ...stored.split('/'));
    assert.deepEqual(pngSize(storedFile), [540, 756]);
    assert.equal(existsSync(join(mediaDir, 'gacha', 'stream_tea', 'face.png')), false, 'the older face is replaced');
    // Cover fills the slot edge to edge even after the drag: no corner is transparent.
    for (const [x, y] of [[0, 0], [539, 0], [0, 755], [539, 755]]) {
      const alpha = execFileSync('convert', [storedFile, '-format', `%[fx:int(255*p{${x},${y}}.a)]`, 'info:']).toString();
      assert.equal(alpha, '255', `alpha at ${x},${y}`);
    }

    // A file over 8 MiB is refused before the editor opens.
    const big = join(files, 'big.png');
    writeFileSync(big, Buffer.concat([readFileSync(square), Buffer.alloc(9 * 1000 * 1000)]));
    const chooser2 = page.waitForEvent('filechooser');
    await face.getByRole('button', { name: /Заменить|Выбрать файл/ }).click();
    await (await chooser2).setFiles(big);
    await waitFor(() => alerts.length === 2, 5000, 'the size alert');
    assert.equal(alerts[1], 'Изображение должно быть не больше 8 МБ.');
    assert.equal(await page.locator('dialog.image-editor').count(), 0);
    assert.equal(pack().items.find((it) => it.id === 'stream_tea').assets.face, stored);

    // A new collection: a generated id, weights by rarity, a new card and another style.
    await catalog.locator('details.maintenance summary').click();
    await catalog.locator('input[name="newCollection"]').fill('Тестовая');
    await catalog.getByRole('button', { name: 'Создать коллекцию' }).click();
    const created = await waitFor(() => gacha()?.collections.find((c) => c.name === 'Тестовая'), 5000, 'the new collection');
    assert.match(created.id, /^col_[0-9a-z]+_[0-9a-z]{4}$/);
    assert.deepEqual(created.rarityWeights, { common: 70, legendary: 5, rare: 25 });
    assert.equal(created.style, 'cards');
    const fresh = catalog.locator(`section.collection[data-collection="${created.id}"]`);
    await fresh.getByRole('button', { name: 'Добавить предмет' }).click();
    await fresh.locator('.card-editor input[name="itemName"]').waitFor();
    const item = await waitFor(() => gacha()?.collections.find((c) => c.id === created.id)?.items[0], 5000, 'the new card');
    assert.match(item.id, /^item_[0-9a-z]+_[0-9a-z]{4}$/);
    assert.deepEqual(item, { id: item.id, name: 'Новый предмет', rarity: 'common' });
    await fresh.getByRole('tab', { name: 'Оформление' }).click();
    await fresh.locator('select[name="style"]').selectOption('items');
    await waitFor(() => gacha()?.collections.find((c) => c.id === created.id)?.reveal === 'drop', 5000, 'the items style');
    await fresh.getByRole('button', { name: 'Удалить коллекцию' }).click();
    await page.locator('dialog.confirm[open]').getByRole('button', { name: 'Удалить коллекцию' }).click();
    await waitFor(() => gacha()?.collections.length === 1, 5000, 'the collection removed');
    await card.waitFor();
  } finally {
    await stop();
  }
});

test('imported style: chosen for the collection, its fields stored, a GIF kept as it is, then removed', { skip, timeout: 120000 }, async () => {
  const { prog, page, alerts, answers, mediaDir, pack, show, stop } = await openGacha();
  try {
    const folder = join(files, 'neon');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'widget.js'), 'window.GachaOverlay?.registerStyle?.("neon", { play() {} });\n');
    writeFileSync(
      join(folder, 'manifest.json'),
      JSON.stringify({ id: 'neon', name: 'Неон', slots: [{ key: 'face', label: 'Лицо', required: true }], reveals: [{ id: 'glow', label: 'Свечение' }] }),
    );
    writeFileSync(
      join(folder, 'fields.json'),
      JSON.stringify({
        speed: { type: 'slider', label: 'Скорость', value: '3', min: 1, max: 10 },
        loud: { type: 'checkbox', label: 'Громко', value: 'true' },
        tint: { type: 'color', label: 'Оттенок', value: '#ff0000' },
      }),
    );
    // An older face of the wrong size for the conversion.
    const old = join(mediaDir, 'gacha', 'stream_tea', 'face-old.png');
    execFileSync('convert', ['-size', '1000x1000', 'xc:#30a050', old]);
    const cfg = (await callProgram(prog.url, 'GetGachaConfig')).result;
    cfg.collections[0].items.find((it) => it.id === 'stream_tea').assets.face = 'gacha/stream_tea/face-old.png';
    assert.equal((await callProgram(prog.url, 'SaveGachaConfig', [cfg])).ok, true);

    const screen = await show();
    await screen.getByRole('tab', { name: 'Коллекции', exact: true }).click();
    const catalog = screen.getByRole('tabpanel', { name: 'Коллекции' });
    const card = catalog.locator('section.collection[data-collection="stream_pack"]');
    await card.waitFor();
    await catalog.locator('details.maintenance summary').click();

    // Old pictures are brought to their slot's size after a confirmation.
    await catalog.getByRole('button', { name: 'Обновить старые изображения' }).click();
    await page.locator('dialog.confirm[open]').getByRole('button', { name: 'Обновить' }).click();
    await catalog.getByText('Готово: преобразовано 1, уже подходили 11, ошибок 0.').waitFor({ timeout: 10000 });
    const converted = pack().items.find((it) => it.id === 'stream_tea').assets.face;
    assert.match(converted, /^gacha\/stream_tea\/face-[0-9a-f]{16}\.png$/);
    assert.deepEqual(pngSize(join(mediaDir, ...converted.split('/'))), [540, 756]);
    assert.equal(existsSync(old), false);

    // The folder through the program's dialog; the selected collection takes the new style.
    answers.push(folder);
    await catalog.getByRole('button', { name: 'Из папки' }).click();
    await waitFor(() => pack()?.style === 'neon', 10000, 'the collection on the imported style');
    assert.equal(pack().reveal, 'glow');
    assert.equal(pack().overlayFields, undefined);
    assert.match(alerts[0], /^prompt: Выберите папку оверлея/);

    await card.getByRole('tab', { name: 'Оформление' }).click();
    const fields = card.locator('.fields');
    await fields.locator('[data-field="speed"] input[type="range"]').waitFor();
    assert.equal(await fields.locator('[data-field="tint"] input[type="color"]').inputValue(), '#ff0000');
    await fields.locator('[data-field="loud"]').getByRole('switch', { name: 'Громко' }).click();
    await waitFor(() => pack()?.overlayFields?.loud === 'false', 5000, 'the switch field stored');
    await screenshot(page, 'program-gacha-editor-package.png');

    // No crop for another style's slot: the program's own dialog, and a GIF is kept as it is.
    const gif = join(files, 'anim.gif');
    execFileSync('convert', ['-size', '20x20', 'xc:red', gif]);
    await card.getByRole('tab', { name: 'Предметы' }).click();
    await card.locator('button.entry[data-item="stream_tea"]').click();
    const face = card.locator('[data-slot="face"]');
    answers.push(gif);
    await face.getByRole('button', { name: /Заменить|Выбрать файл/ }).click();
    const stored = await waitFor(() => {
      const p = pack()?.items.find((it) => it.id === 'stream_tea')?.assets?.face;
      return p && p.endsWith('.gif') ? p : null;
    }, 5000, 'the GIF in gacha.json');
    assert.match(stored, /^gacha\/stream_tea\/face-[0-9a-f]{16}--anim\.gif$/);
    assert.deepEqual(readFileSync(join(mediaDir, ...stored.split('/'))), readFileSync(gif));
    assert.equal(await page.locator('dialog.image-editor').count(), 0);

    // Clearing the slot removes the file and the entry.
    await face.getByRole('button', { name: 'Убрать' }).click();
    await waitFor(() => !pack()?.items.find((it) => it.id === 'stream_tea')?.assets?.face, 5000, 'the face cleared');
    assert.equal(existsSync(join(mediaDir, ...stored.split('/'))), false);

    // Removing the style moves the collection back to a built-in one.
    await card.getByRole('tab', { name: 'Оформление' }).click();
    await catalog.getByRole('button', { name: 'Удалить дизайн оверлея' }).click();
    await page.locator('dialog.confirm[open]').getByRole('button', { name: 'Удалить дизайн' }).click();
    await waitFor(() => pack()?.style && pack().style !== 'neon', 10000, 'the collection back on a built-in style');
    assert.equal(existsSync(join(dataRoot(prog.home), 'overlays', 'gacha', 'neon')), false);
    await catalog.getByRole('button', { name: 'Удалить дизайн оверлея' }).waitFor({ state: 'detached' });
  } finally {
    await stop();
  }
});
