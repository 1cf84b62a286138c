// The credits as one picture for social networks: the sizes offered, the
// file name, and the drawing on a canvas. The layout is computed apart from
// the canvas (over a text-measuring function) so that the fitting rules can
// be checked without a browser's drawing.
import type { CreditBlock, CreditItem, Credits, CreditsLook } from './credits';
import { peopleWord, sectionsWord } from './credits';

export const PICTURE_SIZES = [
  { id: 'post', label: 'Пост 4:5 · 1080×1350', width: 1080, height: 1350, word: 'пост' },
  { id: 'square', label: 'Квадрат 1:1 · 1080×1080', width: 1080, height: 1080, word: 'квадрат' },
  { id: 'story', label: 'Сторис 9:16 · 1080×1920', width: 1080, height: 1920, word: 'сторис' },
] as const;
export type PictureSize = (typeof PICTURE_SIZES)[number];

export const SCALES = [1, 0.9, 0.8, 0.72, 0.65];
const MARGIN = 72;
const BACKDROP = '#10141c';

/** "титры", the stream's date with hyphens, the size's word, ".png". */
export function pictureFileName(c: Pick<Credits, 'streamDate'>, size: Pick<PictureSize, 'word'>): string {
  const date = c.streamDate ? '-' + c.streamDate.replaceAll('.', '-') : '';
  return `титры${date}-${size.word}.png`;
}

export function pictureFont(family: string): string {
  const fallback = '"Segoe UI", Arial, sans-serif';
  const f = family.trim();
  return f ? `"${f}", ${fallback}` : fallback;
}

export function pictureColours(l: Pick<CreditsLook, 'textColor' | 'titleColor' | 'accentColor'>) {
  return { text: l.textColor || '#FFFFFF', title: l.titleColor || '#FFC24B', accent: l.accentColor || '#91AFFF' };
}

/** Columns for n names: one up to 3, two up to 8, else three. */
export const columnsFor = (n: number) => (n <= 3 ? 1 : n <= 8 ? 2 : 3);

export const sizesAt = (s: number) => ({ title: 46 * s, name: 36 * s, note: 24 * s, more: 26 * s, gap: 34 * s });

/** The blocks with their names that are not hidden; blocks left empty are dropped. */
export function visibleBlocks(c: Credits): CreditBlock[] {
  const out: CreditBlock[] = [];
  for (const b of c.sections ?? []) {
    const items = b.items.filter((i) => !i.hidden);
    if (items.length) out.push({ ...b, items });
  }
  return out;
}

function rowHeight(shown: CreditItem[], s: number): number {
  const z = sizesAt(s);
  return z.name * 1.3 + (shown.some((i) => i.note) ? z.note * 1.25 : 0) + z.name * 0.25;
}

/** The height of one block showing at most m of its names at scale s. */
export function blockHeight(b: CreditBlock, m: number, s: number): number {
  const z = sizesAt(s);
  const shown = b.items.slice(0, m);
  const rows = shown.length ? Math.ceil(shown.length / columnsFor(shown.length)) : 0;
  const left = b.more + (b.items.length - shown.length);
  return z.title * 1.5 + rows * rowHeight(shown, s) + (left > 0 ? z.more * 1.6 : 0);
}

export function blocksHeight(blocks: CreditBlock[], m: number, s: number): number {
  if (!blocks.length) return 0;
  return blocks.reduce((h, b) => h + blockHeight(b, m, s), 0) + sizesAt(s).gap * (blocks.length - 1);
}

export interface Fit {
  scale: number;
  perBlock: number;
  blocks: CreditBlock[];
  dropped: number;
}

/**
 * The largest scale at which every block fits the space; then fewer names per
 * block; then blocks dropped from the end, one block always kept.
 */
export function fitBlocks(all: CreditBlock[], space: number): Fit {
  let m = Math.max(0, ...all.map((b) => b.items.length));
  const scale = SCALES.find((s) => blocksHeight(all, m, s) <= space) ?? SCALES[SCALES.length - 1];
  while (m > 1 && blocksHeight(all, m, scale) > space) m--;
  const blocks = [...all];
  while (blocks.length > 1 && blocksHeight(blocks, m, scale) > space) blocks.pop();
  return { scale, perBlock: m, blocks, dropped: all.length - blocks.length };
}

/** The text cut at its end with "…" until it fits, one character at least. */
export function cutText(text: string, width: number, measure: (t: string) => number): string {
  if (measure(text) <= width) return text;
  const chars = [...text];
  while (chars.length > 1 && measure(chars.join('') + '…') > width) chars.pop();
  return chars.join('') + '…';
}

/** One text of the picture: centred on x, placed by its top edge. */
export interface Piece {
  text: string;
  x: number;
  y: number;
  size: number;
  weight: 'bold' | '600' | 'normal';
  colour: string;
  alpha?: number;
}

/** Everything the picture writes, in order. */
export function layoutPicture(
  W: number,
  H: number,
  c: Credits,
  look: CreditsLook,
  measure: (text: string, size: number, weight: Piece['weight']) => number,
): Piece[] {
  const col = pictureColours(look);
  const out: Piece[] = [];
  const put = (text: string, x: number, y: number, size: number, weight: Piece['weight'], colour: string, width: number, alpha?: number) =>
    out.push({ text: cutText(text, width, (t) => measure(t, size, weight)), x, y, size, weight, colour, ...(alpha !== undefined ? { alpha } : {}) });
  const inner = W - 2 * MARGIN;

  let y = MARGIN;
  const start = (c.startTitle || look.startTitle || '').trim();
  if (start) {
    put(start, W / 2, y, 64, 'bold', col.title, inner);
    y += 83.2;
  }
  if (c.streamDate) {
    put(`Стрим ${c.streamDate}`, W / 2, y, 30, 'normal', col.text, inner, 0.75);
    y += 42;
  }
  y += 40;

  let bottom = H - MARGIN;
  const end = (c.endTitle || look.endTitle || '').trim();
  if (end) {
    put(end, W / 2, bottom - 42, 42, 'bold', col.title, inner);
    bottom -= 90.6;
  }

  const fit = fitBlocks(visibleBlocks(c), bottom - y);
  const z = sizesAt(fit.scale);
  const total = blocksHeight(fit.blocks, fit.perBlock, fit.scale);
  y += Math.max(0, (bottom - y - total) / 2);

  fit.blocks.forEach((b, index) => {
    if (index > 0) y += z.gap;
    put(b.title, W / 2, y, z.title, 'bold', col.title, inner);
    y += z.title * 1.5;
    const shown = b.items.slice(0, fit.perBlock);
    const cols = columnsFor(shown.length);
    const width = inner / cols;
    const rows = Math.ceil(shown.length / cols);
    const used = Math.ceil(shown.length / rows);
    const rh = rowHeight(shown, fit.scale);
    shown.forEach((item, i) => {
      const k = Math.floor(i / rows);
      const x = MARGIN + ((cols - used) * width) / 2 + k * width + width / 2;
      const top = y + (i % rows) * rh;
      put(item.name, x, top, z.name, '600', col.text, width - 16);
      if (item.note) put(item.note, x, top + z.name * 1.3, z.note, 'normal', col.accent, width - 16);
    });
    y += rows * rh;
    const left = b.more + (b.items.length - shown.length);
    if (left > 0) {
      put(`и ещё ${left} ${peopleWord(left)}`, W / 2, y + 0.3 * z.more, z.more, 'normal', col.accent, inner);
      y += 1.6 * z.more;
    }
  });
  if (fit.dropped > 0)
    put(`и ещё ${fit.dropped} ${sectionsWord(fit.dropped)}`, W / 2, Math.min(y + z.gap / 2, bottom - z.more), z.more, 'normal', col.accent, inner);
  return out;
}

/** Draws the picture; the background (a loaded picture, never a video) covers the canvas, darkened by dim. */
export function drawPicture(
  canvas: HTMLCanvasElement,
  size: { width: number; height: number },
  c: Credits,
  look: CreditsLook,
  background: HTMLImageElement | null,
): void {
  const W = size.width;
  const H = size.height;
  canvas.width = W;
  canvas.height = H;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('не удалось нарисовать картинку');
  ctx.fillStyle = BACKDROP;
  ctx.fillRect(0, 0, W, H);
  if (background && background.naturalWidth > 0 && background.naturalHeight > 0) {
    const k = Math.max(W / background.naturalWidth, H / background.naturalHeight);
    const w = background.naturalWidth * k;
    const h = background.naturalHeight * k;
    ctx.drawImage(background, (W - w) / 2, (H - h) / 2, w, h);
    const dim = Math.min(90, Math.max(0, look.dim || 0));
    ctx.fillStyle = `rgba(0, 0, 0, ${dim / 100})`;
    ctx.fillRect(0, 0, W, H);
  }
  const family = pictureFont(look.fontFamily || '');
  const fontOf = (size: number, weight: string) => `${weight} ${size}px ${family}`;
  const measure = (t: string, size: number, weight: string) => {
    ctx.font = fontOf(size, weight);
    return ctx.measureText(t).width;
  };
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  for (const p of layoutPicture(W, H, c, look, measure)) {
    ctx.font = fontOf(p.size, p.weight);
    ctx.fillStyle = p.colour;
    ctx.globalAlpha = p.alpha ?? 1;
    ctx.fillText(p.text, p.x, p.y);
  }
  ctx.globalAlpha = 1;
}
