// The achievements popup page as OBS shows it, against the real program:
// test popups from the bound operation, one card per tier and one with an
// imported picture (screenshots), a name holding markup shown as text, the
// queue of waiting popups while a card is on screen, and the preview mode
// that shows only the sample.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gradientPNG } from './png.mjs';
import { callProgram, dataRoot, freePort, launchChromium, programWalks, screenshot, startProgram, until } from './harness.mjs';

// One browser context per viewport and motion setting.
const walks = programWalks({ launch: launchChromium });
const { PROGRAM, skip } = walks;

const MARKUP = '<img src=x onerror="window.__pwned=1"><b>Жирный</b> & «Ко»';

const ach = (id, name, tier, icon = '🏅', description = 'Описание ' + id) => ({
  id,
  name,
  description,
  icon,
  metric: 'messages',
  threshold: 1000000,
  tier,
  enabled: true,
});

const settings = {
  historyDone: true,
  look: { durationSec: 30, sound: true, volume: 40, showDescription: true, showRarity: true },
  achievements: [
    ach('t-none', 'Без уровня', ''),
    ach('t-bronze', 'Бронзовый', 'bronze', '🥉'),
    ach('t-silver', 'Серебряный', 'silver', '🥈'),
    ach('t-gold', 'Золотой', 'gold', '🥇'),
    ach('pic', 'Своя картинка', 'gold', 'img:icon-1700000000000000000.png'),
    ach('markup', MARKUP, 'silver', '🧪', '<i>курсив</i>'),
    ...Array.from({ length: 60 }, (_, i) => ach(`q${i + 1}`, `Очередь ${i + 1}`, 'bronze')),
  ],
};

async function start() {
  const port = await freePort();
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const cfg = join(dataRoot(home), 'config');
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port }) + '\n');
      writeFileSync(join(cfg, 'achievements.json'), JSON.stringify(settings) + '\n');
      const assets = join(dataRoot(home), 'overlays', 'achievements');
      mkdirSync(assets, { recursive: true });
      writeFileSync(join(assets, 'icon-1700000000000000000.png'), gradientPNG(104, 104, 80));
    },
  });
  return { prog, base: `http://127.0.0.1:${port}` };
}

// An OBS-sized page of the overlay, connected to the program's socket.
async function overlay(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await until('the page on the overlay socket', () => page.evaluate(() => window.AchievementsOverlay?.connected()));
  return page;
}

async function popup(prog, id) {
  const r = await callProgram(prog.url, 'TestAchievementPopup', [id]);
  assert.equal(r.ok, true, r.error);
}

const card = (page) => page.locator('#stage .card');

test('the popup page shows test popups as OBS would', { skip, timeout: 170000 }, async () => {
  const { prog, base } = await start();
  const browser = walks.browser;
  // Still cards for the pictures; the moving card has a run of its own below.
  const still = await browser.newContext({ viewport: { width: 520, height: 140 }, reducedMotion: 'reduce' });
  try {
    const look = (await (await fetch(`${base}/overlay/achievements/config`)).json()).look;
    const tiers = [
      { id: 't-none', label: '', colour: look.plainColor },
      { id: 't-bronze', label: 'Бронза', colour: look.bronzeColor },
      { id: 't-silver', label: 'Серебро', colour: look.silverColor },
      { id: 't-gold', label: 'Золото', colour: look.goldColor },
    ];
    const rgb = (hex) => {
      const n = parseInt(hex.slice(1, 7), 16);
      return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
    };
    for (const t of tiers) {
      const page = await overlay(still, `${base}/overlay/achievements`);
      await popup(prog, t.id);
      await card(page).waitFor();
      await until(`the ${t.id} card shown`, () => page.evaluate(() => getComputedStyle(document.querySelector('.card')).opacity === '1'));
      assert.equal(await card(page).locator('.name').textContent(), settings.achievements.find((a) => a.id === t.id).name);
      assert.equal(await card(page).locator('.head .title').textContent(), 'Достижение получено');
      assert.equal(await card(page).locator('.tier').count(), t.label ? 1 : 0);
      if (t.label) assert.equal(await card(page).locator('.tier').textContent(), t.label);
      assert.equal(await card(page).locator('.holder').textContent(), 'Зритель');
      assert.equal(await card(page).locator('.holder .user').evaluate((e) => getComputedStyle(e).color), rgb(t.colour));
      // The card fills the source: 520 × 140 at one pixel a unit.
      const box = await card(page).boundingBox();
      assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 520, 140]);
      await screenshot(page, `achievements-card-${t.id}.png`);
      await page.close();
    }

    // An imported picture fills the icon box.
    {
      const page = await overlay(still, `${base}/overlay/achievements`);
      await popup(prog, 'pic');
      const img = card(page).locator('.icon img');
      await img.waitFor();
      assert.equal(await img.getAttribute('src'), '/overlay/achievements/asset/icon-1700000000000000000.png');
      await until('the picture loaded', () => img.evaluate((e) => e.complete && e.naturalWidth === 104));
      await screenshot(page, 'achievements-card-picture.png');
      await page.close();
    }

    // Markup in the texts is text.
    {
      const page = await overlay(still, `${base}/overlay/achievements`);
      await popup(prog, 'markup');
      await card(page).waitFor();
      assert.equal(await card(page).locator('.name').textContent(), MARKUP);
      assert.equal(await card(page).locator('.desc').textContent(), '<i>курсив</i>');
      assert.equal(await card(page).locator('b, i, img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await screenshot(page, 'achievements-card-markup.png');
      await page.close();
    }
  } finally {
    await still.close();
  }

  const moving = await browser.newContext({ viewport: { width: 1040, height: 280 } });
  // The page's own sound graph, recorded instead of played.
  await moving.addInitScript(() => {
    window.__chimes = [];
    class Param {
      constructor(log) {
        this.log = log;
      }
      setValueAtTime(v, t) {
        this.log.push(['set', v, t]);
      }
      exponentialRampToValueAtTime(v, t) {
        this.log.push(['ramp', v, t]);
      }
    }
    window.AudioContext = class {
      constructor() {
        this.currentTime = 10;
        this.destination = {};
        this.rec = { gain: [], tones: [] };
        window.__chimes.push(this.rec);
      }
      createGain() {
        return { gain: new Param(this.rec.gain), connect() {} };
      }
      createOscillator() {
        const t = { type: '', freq: 0, start: 0, stop: 0 };
        this.rec.tones.push(t);
        return {
          set type(v) {
            t.type = v;
          },
          frequency: {
            set value(v) {
              t.freq = v;
            },
          },
          connect() {},
          start(at) {
            t.start = at;
          },
          stop(at) {
            t.stop = at;
          },
        };
      }
      close() {
        return Promise.resolve();
      }
    };
  });
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  try {
    // 60 popups while a card is on screen: 51 wait, the oldest dropped.
    const page = await overlay(moving, `${base}/overlay/achievements`);
    await popup(prog, 't-gold');
    await until('the gold card on screen', () => page.evaluate(() => window.AchievementsOverlay.showing() === 'Золотой'));
    // It moves in: put on the stage, then slid into place.
    await until('the card in place', () => page.evaluate(() => document.querySelector('.card')?.classList.contains('in')));
    // Its chime: three sine tones under one gain, at volume 40 a peak of
    // 0.35 × 0.4, from 20 ms after now.
    const [chime] = await page.evaluate(() => window.__chimes);
    assert.deepEqual(chime.gain.map(([kind]) => kind), ['set', 'ramp', 'ramp']);
    const [[, floor, t0], [, peak, up], [, end, down]] = chime.gain;
    assert.ok(near(floor, 0.0001) && near(t0, 10.02) && near(peak, 0.14) && near(up, 10.05), JSON.stringify(chime));
    assert.ok(near(end, 0.0001) && near(down, 11.12), JSON.stringify(chime));
    assert.deepEqual(chime.tones.map((t) => [t.type, t.freq]), [['sine', 659.25], ['sine', 987.77], ['sine', 1318.5]]);
    assert.ok(chime.tones.every((t, i) => near(t.start, 10.02 + 0.09 * i) && near(t.stop, 11.22)), JSON.stringify(chime));
    for (let i = 1; i <= 60; i++) await popup(prog, `q${i}`);
    await until('the sixtieth popup taken in', () =>
      page.evaluate(() => window.AchievementsOverlay.waiting().at(-1) === 'Очередь 60'),
    );
    const waiting = await page.evaluate(() => window.AchievementsOverlay.waiting());
    assert.equal(waiting.length, 51);
    assert.deepEqual(waiting, Array.from({ length: 51 }, (_, i) => `Очередь ${i + 10}`));
    assert.equal(await card(page).count(), 1);
    // Twice the size of the card: twice the units, in the bottom-right corner.
    // Measured once its entry has settled: mid-slide the box is off by a fraction.
    const place = async () => {
      const box = await card(page).boundingBox();
      return box ? [box.x, box.y, box.width, box.height].map(Math.round) : null;
    };
    await until('the card in its place', async () => JSON.stringify(await place()) === '[0,0,1040,280]');
    assert.deepEqual(await place(), [0, 0, 1040, 280]);
    await screenshot(page, 'achievements-queue.png');
    await page.close();

    // The preview shows its sample once and never a real popup.
    const demo = await overlay(moving, `${base}/overlay/achievements?demo=1&sample=t-silver`);
    await until('the sample shown', () => demo.evaluate(() => window.AchievementsOverlay.showing() === 'Серебряный'));
    const normal = await overlay(moving, `${base}/overlay/achievements`);
    await popup(prog, 't-bronze');
    await until('the real popup on the other page', () =>
      normal.evaluate(() => window.AchievementsOverlay.showing() === 'Бронзовый'),
    );
    await until('the popup reached the preview too', () => demo.evaluate(() => window.AchievementsOverlay.received() === 1));
    assert.equal(await demo.evaluate(() => window.AchievementsOverlay.showing()), 'Серебряный');
    assert.deepEqual(await demo.evaluate(() => window.AchievementsOverlay.waiting()), []);
    assert.equal(await card(demo).count(), 1);
    assert.equal(await card(demo).locator('.holder').textContent(), 'Зритель · есть у 3,2% зрителей');
    await screenshot(demo, 'achievements-demo.png');
  } finally {
    await moving.close();
    await prog.stop();
  }
});
