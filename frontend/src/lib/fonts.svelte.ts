// The one font list every font picker shares: installed families and the
// fonts uploaded into the program. The first picker shown loads it; from
// then on it reloads whenever the program announces "overlay:fonts".
import { errorText, on } from './bridge';
import { UploadedFont } from './models';
import { ops } from './ops';
import { originOf } from './origin';

export const fontList = $state({
  installed: [] as string[],
  uploaded: [] as UploadedFont[],
  loading: false,
  loaded: false,
  error: '',
});

export const MAX_FAMILY = 60;
export const MAX_INSTALLED_SHOWN = 300;
const STYLE_ID = 'qelm-uploaded-fonts';

let subscribed = false;
let running: Promise<void> | null = null;

/** The family name as it may be typed: letters, numbers, space, "_", "." and "-", at most 60. */
export function cleanTypedFamily(text: string): string {
  const cleaned = text
    .replace(/[^\p{L}\p{N} _.-]+/gu, ' ')
    .replace(/\s+/gu, ' ')
    .replace(/^\s+/u, '');
  return [...cleaned].slice(0, MAX_FAMILY).join('');
}

/** Loads the list the first time; later calls share that load. */
export function ensureFonts(): Promise<void> {
  if (!subscribed) {
    subscribed = true;
    on('overlay:fonts', () => void loadFonts());
  }
  if (running) return running;
  if (fontList.loaded) return Promise.resolve();
  return loadFonts();
}

/** Reloads the list and links the server's style sheet, so uploaded fonts show in their own face. */
export function loadFonts(): Promise<void> {
  fontList.loading = true;
  const list = ops.ListFonts().then(
    (l) => {
      fontList.installed = l.installed;
      fontList.uploaded = l.uploaded;
      fontList.error = '';
      fontList.loaded = true;
    },
    (err) => {
      fontList.error = errorText(err);
    },
  );
  const sheet = ops.GetOverlayURLs().then(
    (urls) => linkStyleSheet(urls.chat || urls.pages[0]?.url || ''),
    () => {},
  );
  running = Promise.all([list, sheet]).then(() => {
    fontList.loading = false;
    running = null;
  });
  return running;
}

function linkStyleSheet(address: string) {
  const origin = originOf(address);
  if (!origin) return;
  let link = document.getElementById(STYLE_ID) as HTMLLinkElement | null;
  if (!link) {
    link = document.createElement('link');
    link.id = STYLE_ID;
    link.rel = 'stylesheet';
    document.head.appendChild(link);
  }
  link.href = `${origin}/overlay/fonts/fonts.css?_t=${Date.now()}`;
}

export type FontEntry =
  | { kind: 'normal'; family: '' }
  | { kind: 'uploaded'; family: string; file: string }
  | { kind: 'installed'; family: string };

/** The entries for the typed filter: the normal font (no filter only), uploads, then installed families. */
export function fontEntries(filter: string): { entries: FontEntry[]; more: number } {
  const needle = filter.trim().toLowerCase();
  const match = (f: string) => !needle || f.toLowerCase().includes(needle);
  const entries: FontEntry[] = [];
  if (!needle) entries.push({ kind: 'normal', family: '' });
  const uploadedKeys = new Set<string>();
  for (const u of fontList.uploaded) {
    uploadedKeys.add(u.family.toLowerCase());
    if (match(u.family)) entries.push({ kind: 'uploaded', family: u.family, file: u.file });
  }
  const installed = fontList.installed.filter((f) => match(f) && !uploadedKeys.has(f.toLowerCase()));
  for (const family of installed.slice(0, MAX_INSTALLED_SHOWN)) entries.push({ kind: 'installed', family });
  return { entries, more: Math.max(0, installed.length - MAX_INSTALLED_SHOWN) };
}

/** Where the list opens: below the field, or above it when less than 200 px remain below and more above. */
export function placeList(field: { top: number; bottom: number }, viewport: number) {
  const below = viewport - field.bottom;
  const above = field.top;
  const up = below < 200 && above > below;
  const room = up ? above : below;
  return { up, height: Math.max(120, Math.min(320, room - 8)) };
}
