// Where the overlay server serves the pictures: its address comes with the
// overlay addresses, and until it is known no picture is shown.
import { app } from '../../frame/state.svelte';
import { originOf } from '../../lib/origin';

export function overlayOrigin(): string {
  return originOf(app.overlay?.chat);
}

export function pictureURL(url: string): string {
  const origin = overlayOrigin();
  return origin && url ? origin + url : '';
}
