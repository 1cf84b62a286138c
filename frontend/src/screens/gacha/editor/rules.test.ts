import { describe, expect, it } from 'vitest';
import { readFileConfig } from '../config';
import {
  addRarity,
  clampOffset,
  cropProfile,
  generatedId,
  newCollection,
  pictureRefusal,
  pictureURL,
  place,
  raritySummary,
  rarityIdFor,
  removeRarity,
  savedRecord,
  shownFamily,
  stackFor,
  weightShare,
  wholeNotNegative,
  withStyle,
} from './rules';

const NOW = 1_700_000_000_000; // "loyw3v28" in base 36
const fixed = () => 0.5; // every random character "i"

function config() {
  return readFileConfig({
    rarities: [
      { id: 'common', name: 'Обычная', color: '#b8c0cc', order: 0 },
      { id: 'rare', name: 'Редкая', color: '#5b9dff', order: 1 },
    ],
    crafting: { enabled: true, dustByRarity: { common: 5, rare: 20 }, craftCostByRarity: { common: 20, rare: 80 } },
    collections: [
      {
        id: 'pack',
        name: 'Пак',
        style: 'cards',
        rewardId: 'old-reward',
        rarityWeights: { common: 60, rare: 40 },
        items: [{ id: 'tea', name: 'Чай', rarity: 'common', weight: 5, image: 'old.png', assets: { face: 'gacha/tea/face.png' } }],
      },
      { id: 'empty', name: 'Пусто', items: [] },
    ],
  });
}

describe('generated ids', () => {
  it('is the prefix, the time in base 36 and four random base-36 characters', () => {
    expect(generatedId('col', NOW, fixed)).toBe('col_loyw3v28_iiii');
    expect(generatedId('item')).toMatch(/^item_[0-9a-z]+_[0-9a-z]{4}$/);
  });

  it.each([
    ['Epic', [], 'epic'],
    ['  Super Rare!! ', [], 'super_rare'],
    ['Epic', ['epic'], 'epic_loyw3v28_iiii'],
    ['Эпическая', [], 'rarity_loyw3v28_iiii'],
    ['__', [], 'rarity_loyw3v28_iiii'],
  ])('a rarity named %j beside %j gets %j', (name, taken, id) => {
    expect(rarityIdFor(name, taken, NOW, fixed)).toBe(id);
  });
});

describe('the saved record', () => {
  it('drops older card and collection keys and keeps everything else', () => {
    const saved = savedRecord(config());
    const pack = saved.collections[0];
    expect(pack.rewardId).toBe('');
    expect(pack.items[0]).toEqual({ id: 'tea', name: 'Чай', rarity: 'common', assets: { face: 'gacha/tea/face.png' } });
    expect(JSON.stringify(saved)).not.toMatch(/"weight"|"image"|old-reward/);
    expect(saved.crafting).toEqual(config().crafting);
    expect(saved.overlay.title).toMatchObject({ size: 22, colorMode: 'rarity', shadow: true, visible: true });
  });

  it('never shares maps with the record it came from', () => {
    const cfg = config();
    const saved = savedRecord(cfg);
    saved.collections[0].rarityWeights!.common = 1;
    saved.collections[0].items[0].assets!.face = 'x';
    expect(cfg.collections[0].rarityWeights!.common).toBe(60);
    expect(cfg.collections[0].items[0].assets!.face).toBe('gacha/tea/face.png');
  });
});

describe('rarities', () => {
  it('adds a rarity after the highest order, weighted 10 everywhere and priced 0', () => {
    const next = addRarity(config(), ' Epic ', '#c084fc', NOW, fixed);
    expect(next.rarities.at(-1)).toEqual({ id: 'epic', name: 'Epic', color: '#c084fc', order: 2 });
    expect(next.collections.map((c) => c.rarityWeights?.epic)).toEqual([10, 10]);
    expect(next.crafting.dustByRarity?.epic).toBe(0);
    expect(next.crafting.craftCostByRarity?.epic).toBe(0);
    const again = addRarity(next, 'Epic', '#c084fc', NOW, fixed);
    expect(again.rarities.at(-1)?.id).toBe('epic_loyw3v28_iiii');
  });

  it('refuses to remove a rarity a card uses, and removes an unused one with its weights and prices', () => {
    expect(removeRarity(config(), 'common')).toBeNull();
    const next = removeRarity(config(), 'rare')!;
    expect(next.rarities.map((r) => r.id)).toEqual(['common']);
    expect(next.collections[0].rarityWeights).toEqual({ common: 60 });
    expect(next.crafting.dustByRarity).toEqual({ common: 5 });
    expect(next.crafting.craftCostByRarity).toEqual({ common: 20 });
  });

  it.each([
    [0, 'нет'],
    [1, '1 редкость'],
    [3, '3 редкости'],
    [5, '5 редкостей'],
    [12, '12 редкостей'],
    [21, '21 редкость'],
    [22, '22 редкости'],
  ])('%i rarities read %j', (n, text) => expect(raritySummary(n)).toBe(text));
});

describe('weights', () => {
  const rarities = ['common', 'rare', 'legendary', 'gone'].slice(0, 3).map((id, order) => ({ id, name: id, color: '', order }));

  it('shows each weight as its share of the collection', () => {
    const w = { common: 70, rare: 25, legendary: 5, gone: 1000 };
    expect(rarities.map((r) => weightShare(w, rarities, r.id))).toEqual(['70%', '25%', '5%']);
    expect(weightShare({ common: 1, rare: 2 }, rarities, 'common')).toBe('33.3%');
  });

  it('shows 0% everywhere when nothing can be drawn', () => {
    expect(rarities.map((r) => weightShare({ common: 0, rare: -3 }, rarities, r.id))).toEqual(['0%', '0%', '0%']);
    expect(weightShare(undefined, rarities, 'common')).toBe('0%');
  });

  it.each([
    ['12', 12],
    ['7.9', 7],
    ['0', 0],
    ['', null],
    ['-1', null],
    ['abc', null],
  ])('typed %j stores %j', (text, n) => expect(wholeNotNegative(text)).toBe(n));
});

describe('collections', () => {
  const styles = [
    { id: 'cards', label: 'Карты', script: '', builtin: true, width: 960, height: 540, slots: [], reveals: [{ id: 'flip', label: '' }] },
    { id: 'pkg', label: 'Пакет', script: '', builtin: false, width: 960, height: 540, slots: [], reveals: [] },
  ];

  it('creates a collection with the first style and weights by rarity', () => {
    const cfg = readFileConfig({ rarities: ['common', 'rare', 'legendary', 'mythic'].map((id, order) => ({ id, name: id, order })) });
    const c = newCollection(cfg, '  ', styles, NOW, fixed);
    expect(c).toMatchObject({ id: 'col_loyw3v28_iiii', name: 'Новая коллекция', style: 'cards', reveal: 'flip', enter: 'fade', exit: 'fade', items: [] });
    expect(c.rarityWeights).toEqual({ common: 70, rare: 25, legendary: 5, mythic: 10 });
    expect(newCollection(cfg, 'Моя', [], NOW, fixed)).toMatchObject({ name: 'Моя', style: 'cards', reveal: 'flip' });
  });

  it('switching the style empties the field values and keeps the reveal when the style offers none', () => {
    const c = { id: 'a', name: 'A', style: 'cards', reveal: 'deal', overlayFields: { speed: '3' }, items: [] };
    expect(withStyle(c, styles[1])).toMatchObject({ style: 'pkg', reveal: 'deal', overlayFields: undefined });
    expect(withStyle(c, styles[0])).toMatchObject({ style: 'cards', reveal: 'flip' });
  });
});

describe('fonts', () => {
  it.each([
    ['"Segoe UI", system-ui, sans-serif', ''],
    ['Arial, Helvetica, sans-serif', 'Arial'],
    ['"My Font", "Segoe UI", system-ui, sans-serif', 'My Font'],
  ])('the stack %j shows %j', (stack, family) => expect(shownFamily(stack)).toBe(family));

  it('stores a chosen family before the default stack and a cleared one as the default', () => {
    expect(stackFor('My Font')).toBe('"My Font", "Segoe UI", system-ui, sans-serif');
    expect(stackFor('')).toBe('"Segoe UI", system-ui, sans-serif');
  });
});

describe('picture addresses', () => {
  it.each([
    ['gacha/tea/face-0123abcd.png', 'http://127.0.0.1:8080/media', 'http://127.0.0.1:8080/media/gacha/tea/face-0123abcd.png?v=face-0123abcd'],
    ['gacha/tea/face.png', 'http://127.0.0.1:8080/media/', 'http://127.0.0.1:8080/media/gacha/tea/face.png?v=face'],
    ['gacha/t/a b.png', 'http://h/media?k=1', 'http://h/media?k=1/gacha/t/a b.png&v=a%20b'],
    ['HTTPS://cdn.example/x.png', 'http://h/media', 'HTTPS://cdn.example/x.png'],
    ['/overlay/x.png', '', '/overlay/x.png'],
    ['gacha/tea/face.png', '', ''],
    ['  ', 'http://h/media', ''],
  ])('%j under %j is %j', (path, base, url) => expect(pictureURL(path, base)).toBe(url));
});

describe('the image editor', () => {
  it('knows a crop profile only for the built-in slots', () => {
    expect(cropProfile('cards', 'face')).toMatchObject({ width: 540, height: 756, fit: 'cover' });
    expect(cropProfile('items', 'image')).toMatchObject({ width: 512, height: 512, fit: 'contain' });
    expect(cropProfile('figurines', 'figure')).toMatchObject({ width: 336, height: 440, fit: 'contain' });
    expect(cropProfile('items', 'face')).toBeNull();
    expect(cropProfile('pkg', 'face')).toBeNull();
  });

  it.each([
    [{ size: 9_000_000, type: 'image/png', name: 'a.png' }, 'Изображение должно быть не больше 8 МБ.'],
    [{ size: 8 * 1024 * 1024, type: 'image/png', name: 'a.png' }, ''],
    [{ size: 10, type: 'image/gif', name: 'a.gif' }, 'Поддерживаются статические PNG, JPEG и WebP. GIF нельзя сохранить с анимацией после кадрирования.'],
    [{ size: 10, type: '', name: 'PHOTO.JPEG' }, ''],
    [{ size: 10, type: 'image/webp', name: 'noext' }, ''],
  ])('a chosen file %j is refused with %j', (file, why) => expect(pictureRefusal(file)).toBe(why));

  it('fills a card face from a square picture, cutting the sides', () => {
    const p = place({ width: 540, height: 756, fit: 'cover' }, 1000, 1000, 1, 0, 0);
    expect(p).toMatchObject({ width: 756, height: 756, x: -108, y: 0 });
    // Dragging far to the right stops where the left edge meets the frame.
    expect(place({ width: 540, height: 756, fit: 'cover' }, 1000, 1000, 1, 500, 500)).toMatchObject({ x: 0, y: 0, dx: 108, dy: 0 });
  });

  it('keeps a contained picture inside the frame', () => {
    const p = place({ width: 512, height: 512, fit: 'contain' }, 1000, 500, 1, 0, -400);
    expect(p).toMatchObject({ width: 512, height: 256, x: 0, y: 0, dy: -128 });
    // Zoomed in twice the contained picture covers the width and may move by the overflow.
    expect(place({ width: 512, height: 512, fit: 'contain' }, 1000, 500, 2, 1000, 0)).toMatchObject({ width: 1024, dx: 256 });
    expect(place({ width: 512, height: 512, fit: 'contain' }, 1000, 500, 9, 0, 0).width).toBe(2048);
  });

  it('clamps an offset on either side', () => {
    expect(clampOffset(-50, 700, 540)).toBe(-50);
    expect(clampOffset(-500, 700, 540)).toBe(-80);
    expect(clampOffset(500, 300, 540)).toBe(120);
  });
});
