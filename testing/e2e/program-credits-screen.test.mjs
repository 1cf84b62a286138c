// The Credits page against the real program in Chromium, as a streamer uses
// it: the chat command cleaned as it is typed, a new section's id, a pasted
// video link as background, a name excluded on the last tab that a later
// edit does not bring back, the three pictures for social networks saved
// through the scripted save dialog (their PNG headers read back, the files
// kept as artefacts), a stream with only hidden names, and the limit
// of 30 sections. Each tab is saved as a screenshot.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifactPath, callProgram, dataRoot, freePort, programWalks, screenshot, startProgram } from './harness.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;

const tab = (screen, name) => screen.getByRole('tab', { name, exact: true });
const panel = (screen, name) => screen.getByRole('tabpanel', { name, exact: true });

/** Width and height from a PNG's header. */
function pngSize(path) {
  const b = readFileSync(path);
  assert.equal(b.subarray(1, 4).toString('latin1'), 'PNG', path);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

const two = (n) => String(n).padStart(2, '0');
const today = () => {
  const d = new Date();
  return `${two(d.getDate())}-${two(d.getMonth() + 1)}-${d.getFullYear()}`;
};

test('credits page: start, sections, look, the review list and the pictures for social networks', { skip, timeout: 240000 }, async () => {
  const credits = {
    sections: [
      { id: 'donors', kind: 'donors', enabled: true, showCount: true },
      { id: 'donors-3', kind: 'donors', enabled: false, title: 'Ещё донатеры' },
      { id: 'custom', kind: 'custom', enabled: true, lines: ['Друг канала'] },
    ],
    look: { startTitle: 'Спасибо за стрим!', endTitle: 'До встречи!' },
    excluded: ['гость'],
  };
  const httpPort = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const dir = join(dataRoot(home), 'config');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort, enabledPlugins: ['credits'] }) + '\n');
      writeFileSync(join(dir, 'credits.json'), JSON.stringify(credits, null, 2) + '\n');
    },
  });
  const call = async (name, ...args) => {
    const r = await callProgram(prog.url, name, args);
    assert.equal(r.ok, true, `${name}: ${r.error}`);
    return r.result;
  };
  const file = () => JSON.parse(readFileSync(join(dataRoot(prog.home), 'config', 'credits.json'), 'utf8'));
  const donate = (user, amount) => call('SaveManualDonation', { user, amount, currency: 'RUB', at: '' });
  const shots = artifactPath('credits-pictures');
  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });
  try {
    // Гость is excluded before the page opens.
    await call('StartStreamManually');
    await donate('Гость', 100);
    await donate('Аня', 500);
    await donate('Борис', 300);
    await donate('Вика', 200);

    const page = await walks.browser.newPage({ viewport: { width: 1360, height: 900 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(prog.url);
    await skipWelcome(page);
    await menu(page).locator('.nav-item.plugin', { hasText: 'Титры' }).click();
    const screen = page.locator('.credits-screen');
    await screen.waitFor();

    // ---- Запуск ----
    const start = panel(screen, 'Запуск');
    const command = start.locator('input[name="creditsCommand"]');
    await command.pressSequentially('!Конец Стрима+1');
    assert.equal(await command.inputValue(), 'конецстрима1');
    await start.getByText('Напишите в чат !конецстрима1, чтобы запустить титры. Команда работает, пока плагин включён.').waitFor();
    await start.locator('select[name="creditsRole"]').selectOption('mod');
    await waitFor(() => file().trigger?.command === 'конецстрима1' && file().trigger?.role === 'mod', 5000, 'the command and role saved');
    // OBS is not set up: the scene is typed by hand.
    await start.getByText('OBS не подключён — название сцены можно вписать вручную.').waitFor({ timeout: 10000 });
    await start.locator('input[name="creditsScene"]').fill('Титры');
    await waitFor(() => file().trigger?.scene === 'Титры', 5000, 'the scene saved');
    await screenshot(page, 'program-credits-screen-trigger.png');

    // ---- Разделы ----
    await tab(screen, 'Разделы').click();
    const sections = panel(screen, 'Разделы');
    await sections.locator('select[name="newSectionKind"]').selectOption('donors');
    await sections.getByRole('button', { name: 'Добавить раздел' }).click();
    await waitFor(() => file().sections.map((s) => s.id).join() === 'donors,donors-3,custom,donors-2', 5000, 'donors-2 added');
    assert.deepEqual(file().sections[3], { id: 'donors-2', kind: 'donors', enabled: true, title: 'Донатеры', min: 0, limit: 0, showCount: true, lines: [] });
    // Moving it up, and the hidden section's note.
    await sections.locator('[data-section="donors-2"]').getByRole('button', { name: 'Поднять выше' }).click();
    await waitFor(() => file().sections.map((s) => s.id).join() === 'donors,donors-3,donors-2,custom', 5000, 'donors-2 moved up');
    await sections.locator('[data-section="donors-3"]').getByText('Раздел скрыт: включите его переключателем справа, чтобы настроить.').waitFor();
    await screenshot(page, 'program-credits-screen-sections.png');
    // Deleted again after the confirmation.
    await sections.locator('[data-section="donors-2"]').getByRole('button', { name: 'Удалить раздел' }).click();
    const ask = page.locator('dialog.confirm[open]');
    await ask.getByText('Удалить раздел «Донатеры»?').waitFor();
    await ask.getByRole('button', { name: 'Удалить', exact: true }).click();
    await waitFor(() => file().sections.map((s) => s.id).join() === 'donors,donors-3,custom', 5000, 'donors-2 deleted');

    // ---- Оформление ----
    await tab(screen, 'Оформление').click();
    const look = panel(screen, 'Оформление');
    const bg = look.locator('[data-tour="credits-background"]');
    await bg.getByRole('radio', { name: 'Ссылка' }).click();
    await bg.locator('input[type="url"]').fill('https://cdn.example/loop.webm?x=1');
    await bg.locator('input[type="url"]').press('Tab');
    await waitFor(() => file().look.backgroundKind === 'video' && file().look.background === 'https://cdn.example/loop.webm?x=1', 5000, 'the video link saved');
    await bg.getByText('Видео крутится по кругу без звука.').waitFor();
    await bg.getByRole('radio', { name: 'Без фона' }).click();
    await waitFor(() => file().look.background === '' && file().look.backgroundKind === 'image', 5000, 'the background cleared');
    // A picture of the streamer's own, chosen through the open dialog.
    const picture = join(prog.home, 'Закат.png');
    const drawn = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 640;
      c.height = 360;
      const g = c.getContext('2d');
      const grad = g.createLinearGradient(0, 0, 640, 360);
      grad.addColorStop(0, '#ff7a3c');
      grad.addColorStop(1, '#3c6cff');
      g.fillStyle = grad;
      g.fillRect(0, 0, 640, 360);
      return c.toDataURL('image/png');
    });
    writeFileSync(picture, Buffer.from(drawn.split(',')[1], 'base64'));
    await bg.getByRole('radio', { name: 'Файл' }).click();
    let openAsked = '';
    page.once('dialog', async (d) => {
      openAsked = d.message();
      await d.accept(picture);
    });
    await bg.getByRole('button', { name: 'Выбрать файл…' }).click();
    await waitFor(() => /^background-\d+--.+\.png$/.test(file().look.background), 5000, 'the picture imported and saved');
    assert.equal(file().look.backgroundKind, 'image');
    assert.match(openAsked, /^Выберите фон титров\nКартинка или видео \(png, jpg, gif, webp, mp4, webm\)/);
    await look.locator('input[name="dim"]').fill('60');
    await waitFor(() => file().look.dim === 60, 5000, 'the dim saved');
    await screenshot(page, 'program-credits-screen-look.png');

    // ---- Проверка и картинка ----
    await tab(screen, 'Проверка и картинка').click();
    const review = panel(screen, 'Проверка и картинка');
    await review.locator('[data-review-line]').getByText(/В титрах: 4, скрыто: 1\.$/).waitFor({ timeout: 10000 });
    // The streamer's own list has no switches.
    assert.equal(await review.locator('[data-block="custom"] [role="switch"]').count(), 0);
    await review.getByRole('switch', { name: 'Убрать из титров: Борис' }).click();
    await waitFor(() => file().excluded.includes('борис'), 5000, 'Борис excluded');
    await review.getByRole('switch', { name: 'Вернуть в титры: Борис' }).waitFor();
    await review.locator('[data-review-line]').getByText(/В титрах: 3, скрыто: 2\.$/).waitFor();
    await screenshot(page, 'program-credits-screen-review.png');

    // A later edit of a title saves the page's copy, which already holds the key.
    await tab(screen, 'Оформление').click();
    await look.locator('input[name="endTitle"]').fill('До встречи в пятницу!');
    await waitFor(() => file().look.endTitle === 'До встречи в пятницу!', 5000, 'the title saved');
    assert.deepEqual(file().excluded, ['гость', 'борис']);

    // The three pictures through the save dialog, on the imported picture.
    await tab(screen, 'Проверка и картинка').click();
    await review.getByText('Титры одной картинкой для соцсетей. Цвета и шрифт — из оформления, фон — ваша картинка.').waitFor();
    const wanted = [
      { button: 'Пост 4:5 · 1080×1350', word: 'пост', answer: join(shots, 'пост'), saved: join(shots, 'пост.png'), size: [1080, 1350] },
      { button: 'Квадрат 1:1 · 1080×1080', word: 'квадрат', answer: join(shots, 'КВАДРАТ.PNG'), saved: join(shots, 'КВАДРАТ.PNG'), size: [1080, 1080] },
      { button: 'Сторис 9:16 · 1080×1920', word: 'сторис', answer: join(shots, 'сторис.png'), saved: join(shots, 'сторис.png'), size: [1080, 1920] },
    ];
    for (const w of wanted) {
      let asked = null;
      page.once('dialog', async (d) => {
        asked = { message: d.message(), name: d.defaultValue() };
        await d.accept(w.answer);
      });
      await review.getByRole('button', { name: w.button }).click();
      await review.locator('[data-export-done]').getByText(`Картинка сохранена: ${w.saved}`, { exact: true }).waitFor({ timeout: 15000 });
      assert.match(asked.message, /^Сохранить картинку\nКартинка PNG/);
      assert.equal(asked.name, `титры-${today()}-${w.word}.png`);
      assert.deepEqual(pngSize(w.saved), w.size);
    }

    // A cancelled dialog shows nothing.
    page.once('dialog', (d) => d.dismiss());
    await review.getByRole('button', { name: 'Пост 4:5 · 1080×1350' }).click();
    await review.getByRole('button', { name: 'Пост 4:5 · 1080×1350' }).waitFor();
    await waitFor(async () => (await review.getByRole('button', { name: 'Рисую…' }).count()) === 0, 10000, 'the drawing over');
    assert.equal(await review.locator('[data-export-done], [data-export-error]').count(), 0);

    // Everybody excluded and the streamer's own list switched off: nobody
    // to thank, and no dialog opens.
    await tab(screen, 'Разделы').click();
    await sections.getByRole('switch', { name: 'Показывать раздел Особая благодарность' }).click();
    await waitFor(() => file().sections.find((s) => s.id === 'custom').enabled === false, 5000, 'custom switched off');
    await tab(screen, 'Проверка и картинка').click();
    const streams = await call('ListStreams', 30);
    // The tab asks for the streams when it opens: the list is there once the last one is.
    const streamOptions = review.locator('select[name="creditsStream"] option');
    await streamOptions.nth(streams.length).waitFor({ state: 'attached', timeout: 10000 });
    assert.equal(await streamOptions.count(), 1 + streams.length);
    await review.locator('select[name="creditsStream"]').selectOption(String(streams[0].id));
    for (const name of ['Аня', 'Вика']) {
      await review.getByRole('switch', { name: `Убрать из титров: ${name}` }).click();
      await review.getByRole('switch', { name: `Вернуть в титры: ${name}` }).waitFor();
    }
    await review.locator('[data-review-line]').getByText(/В титрах: 0, скрыто: 4\.$/).waitFor({ timeout: 10000 });
    let dialogs = 0;
    page.on('dialog', (d) => {
      dialogs++;
      void d.dismiss();
    });
    await review.getByRole('button', { name: 'Квадрат 1:1 · 1080×1080' }).click();
    await review.locator('[data-export-error]').getByText('На этом стриме пока некого благодарить — картинка будет пустой.').waitFor({ timeout: 10000 });
    assert.equal(dialogs, 0);

    // 30 sections: the button is off and says why.
    await tab(screen, 'Разделы').click();
    const add = sections.getByRole('button', { name: 'Добавить раздел' });
    for (let n = file().sections.length; n < 30; n++) {
      await add.click();
      await waitFor(() => file().sections.length === n + 1, 5000, `section ${n + 1} saved`);
    }
    assert.equal(await add.isDisabled(), true);
    await sections.getByText('Разделов не больше 30.').waitFor();
    // The kind chosen last is still chosen: donors-2, then donors-4 on.
    assert.equal(file().sections.at(-1).id, 'donors-29');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
