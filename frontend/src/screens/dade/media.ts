// Where the overlay server serves the pictures: its address comes with the
// overlay addresses, and until it is known no picture is shown.
import { app } from '../../frame/state.svelte';

export function overlayOrigin(): string {
  const chat = app.overlay?.chat ?? '';
  try {
    return chat ? new URL(chat).origin : '';
  } catch {
    return '';
  }
}

export function pictureURL(url: string): string {
  const origin = overlayOrigin();
  return origin && url ? origin + url : '';
}
