export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const GAP = 10;
const MARGIN = 8;
const UNMEASURED = { width: 240, height: 40 };

/**
 * Where a hint tooltip goes: above its button, centred, below when the top
 * would be too close to the edge, and kept inside the window sideways; the
 * arrow offset is relative to the tooltip's left edge.
 */
export function placeTooltip(
  button: Rect,
  size: { width: number; height: number } | null,
  view: { width: number; height: number },
): { left: number; top: number; arrow: number; below: boolean } {
  const { width, height } = size ?? UNMEASURED;
  const centre = button.left + button.width / 2;
  let top = button.top - GAP - height;
  let below = false;
  if (top < MARGIN) {
    top = button.top + button.height + GAP;
    below = true;
  }
  let left = centre - width / 2;
  left = Math.min(left, view.width - MARGIN - width);
  left = Math.max(left, MARGIN);
  return { left, top, arrow: centre - left, below };
}
