import { describe, expect, it } from 'vitest';
import type { CreditBlock, Credits, CreditsLook } from './credits';
import {
  blockHeight,
  columnsFor,
  cutText,
  fitBlocks,
  layoutPicture,
  PICTURE_SIZES,
  pictureColours,
  pictureFileName,
  pictureFont,
  sizesAt,
} from './picture';

// Every character half as wide as the font is tall.
const measure = (t: string, size: number) => [...t].length * size * 0.5;

const names = (n: number, note = false, prefix = 'Имя') =>
  Array.from({ length: n }, (_, i) => ({ name: `${prefix}${i + 1}`, key: `${prefix}${i + 1}`, ...(note ? { note: '100 ₽' } : {}) }));
const block = (id: string, items: CreditBlock['items'], more = 0): CreditBlock => ({ id, kind: id, title: id, items, more });
const credits = (sections: CreditBlock[], over: Partial<Credits> = {}): Credits => ({
  streamId: 1, streamDate: '01.03.2026', live: false, startTitle: 'Спасибо за стрим!', endTitle: 'Пока!', endText: 'не рисуется', sections, ...over,
});
const look = { textColor: '', titleColor: '#112233', accentColor: '', fontFamily: '  Lobster ', startTitle: 'Свой', endTitle: '', dim: 40 } as CreditsLook;

describe('picture sizes and names', () => {
  it('offers the three sizes and names each file by the date and the size', () => {
    expect(PICTURE_SIZES.map((s) => [s.width, s.height])).toEqual([[1080, 1350], [1080, 1080], [1080, 1920]]);
    expect(PICTURE_SIZES.map((s) => pictureFileName({ streamDate: '01.03.2026' }, s))).toEqual([
      'титры-01-03-2026-пост.png', 'титры-01-03-2026-квадрат.png', 'титры-01-03-2026-сторис.png',
    ]);
    expect(pictureFileName({ streamDate: '' }, PICTURE_SIZES[2])).toBe('титры-сторис.png');
  });

  it('takes the look\'s font and colours, with their fallbacks', () => {
    expect(pictureFont(look.fontFamily)).toBe('"Lobster", "Segoe UI", Arial, sans-serif');
    expect(pictureFont('')).toBe('"Segoe UI", Arial, sans-serif');
    expect(pictureColours(look)).toEqual({ text: '#FFFFFF', title: '#112233', accent: '#91AFFF' });
  });
});

describe('the layout', () => {
  it.each([
    [1, 1], [3, 1], [4, 2], [8, 2], [9, 3], [40, 3],
  ])('%d names take %d columns', (n, c) => expect(columnsFor(n)).toBe(c));

  it('cuts a text to the width with "…", one character at least', () => {
    expect(cutText('Короткое', 100, (t) => [...t].length * 10)).toBe('Короткое');
    expect(cutText('Длинноеимя', 50, (t) => [...t].length * 10)).toBe('Длин…');
    expect(cutText('Ж', 1, (t) => [...t].length * 10)).toBe('Ж…');
    expect(cutText('Жук', 1, (t) => [...t].length * 10)).toBe('Ж…');
  });

  it('gives rows with a note more height than rows without', () => {
    const plain = blockHeight(block('a', names(2)), 2, 1);
    const noted = blockHeight(block('a', [...names(1), ...names(1, true, 'Н')]), 2, 1);
    const z = sizesAt(1);
    expect(plain).toBeCloseTo(z.title * 1.5 + 2 * (z.name * 1.3 + z.name * 0.25));
    expect(noted - plain).toBeCloseTo(2 * z.note * 1.25);
    // Names left over add the "more" line.
    expect(blockHeight(block('a', names(2), 4), 2, 1) - plain).toBeCloseTo(z.more * 1.6);
  });

  it('shrinks first, then shows fewer names per section, then drops sections', () => {
    const few = [block('a', names(2))];
    expect(fitBlocks(few, 1000)).toEqual({ scale: 1, perBlock: 2, blocks: few, dropped: 0 });
    // Fits only at a smaller scale.
    const nine = [block('a', names(9)), block('b', names(9))];
    const at = (s: number) => nine.reduce((h, b) => h + blockHeight(b, 9, s), 0) + sizesAt(s).gap;
    expect(fitBlocks(nine, at(0.8) + 1).scale).toBe(0.8);
    // Many names: fewer per section before any section goes.
    const many = Array.from({ length: 3 }, (_, i) => block(`s${i}`, names(60)));
    const cut = fitBlocks(many, 900);
    expect(cut.scale).toBe(0.65);
    expect(cut.perBlock).toBeLessThan(60);
    expect(cut.dropped).toBe(0);
    // A space for barely one section: the later ones are dropped, one kept.
    const tight = fitBlocks(many, blockHeight(many[0], 1, 0.65) + 1);
    expect(tight.perBlock).toBe(1);
    expect(tight.blocks.map((b) => b.id)).toEqual(['s0']);
    expect(tight.dropped).toBe(2);
  });

  const pieces = (c: Credits, W = 1080, H = 1350) => layoutPicture(W, H, c, look, measure);

  it('writes the titles, the date, the names and never the end text', () => {
    const out = pieces(credits([block('Донатеры', names(2, true))]));
    const texts = out.map((p) => p.text);
    expect(texts).toEqual(['Спасибо за стрим!', 'Стрим 01.03.2026', 'Пока!', 'Донатеры', 'Имя1', '100 ₽', 'Имя2', '100 ₽']);
    expect(out[0]).toMatchObject({ y: 72, size: 64, weight: 'bold', colour: '#112233' });
    expect(out[1]).toMatchObject({ y: 72 + 83.2, size: 30, weight: 'normal', colour: '#FFFFFF', alpha: 0.75 });
    expect(out[2]).toMatchObject({ y: 1350 - 72 - 42, size: 42 });
    // One column of two names, centred.
    expect(out[4].x).toBe(540);
    expect(out[5].y - out[4].y).toBeCloseTo(36 * 1.3);
    expect(out[4]).toMatchObject({ weight: '600', colour: '#FFFFFF' });
    expect(out[5]).toMatchObject({ weight: 'normal', colour: '#91AFFF' });
  });

  it('falls back to the look\'s start title and leaves hidden names out', () => {
    const c = credits([block('a', [{ name: 'Скрытый', key: 'с', hidden: true }]), block('b', names(1))], { startTitle: '', endTitle: '' });
    const texts = pieces(c).map((p) => p.text);
    expect(texts).toEqual(['Свой', 'Стрим 01.03.2026', 'b', 'Имя1']);
  });

  it.each([
    [5, [3, 2]],
    [9, [3, 3, 3]],
  ])('%d names fill the columns top to bottom: %j', (n, perColumn) => {
    const out = pieces(credits([block('s', names(n))]));
    const xs = new Map<number, number>();
    for (const p of out.filter((p) => p.text.startsWith('Имя'))) xs.set(p.x, (xs.get(p.x) ?? 0) + 1);
    expect([...xs.values()]).toEqual(perColumn);
    // Columns are centred across the width with the margins.
    const width = (1080 - 144) / perColumn.length;
    expect([...xs.keys()]).toEqual(perColumn.map((_, k) => 72 + k * width + width / 2));
  });

  it('names what did not fit: people in a section, and dropped sections at the bottom', () => {
    const many = Array.from({ length: 12 }, (_, i) => block(`s${i}`, names(40), 2));
    const out = pieces(credits(many), 1080, 1080);
    const texts = out.map((p) => p.text);
    expect(texts.some((t) => /^и ещё \d+ (человек|человека)$/.test(t))).toBe(true);
    const last = out[out.length - 1];
    expect(last.text).toMatch(/^и ещё \d+ (раздел|раздела|разделов)$/);
    expect(last.colour).toBe('#91AFFF');
    expect(last.y).toBeLessThanOrEqual(1080 - 72 - 90.6 - 26 * 0.65 + 0.001);
  });
});
