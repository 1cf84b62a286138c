// The media picker's logic: what the program's media check says about a
// chosen file or link, what the window's own browser engine makes of it, and
// how a stored file's name reads back.
import { MediaCheckResult } from './models';
import { ops } from './ops';

export type MediaKind = 'image' | 'sound' | 'video' | 'visual' | string;

export const LINK_HINT = 'Нужна прямая ссылка на файл, она начинается с https:// или http://.';
export const FILE_RETRIES = [600, 1200, 2500];
export const PROBE_LIMIT = 8000;
const VIDEO_FAILED =
  'Видео не открылось во встроенном браузере, в OBS оно, скорее всего, тоже не покажется. Частая причина — кодек H.265 (HEVC): пересохраните видео в H.264 или WebM.';
const FILE_FAILED =
  'Файл не открылся во встроенном браузере, в OBS он, скорее всего, тоже не покажется. Возможно, он повреждён или в неподдерживаемом формате.';

/** Only text beginning with http:// or https:// (any case) is a link. */
export const isLink = (text: string) => /^https?:\/\//i.test(text.trim());

/** A stored file as the server's path: origin and query removed. */
export function fileRef(address: string): string {
  let path = address.trim();
  const m = /^[a-z][a-z0-9+.-]*:\/\/[^/]*(\/.*)?$/i.exec(path);
  if (m) path = m[1] || '/';
  return path.replace(/[?#].*$/, '');
}

const STORED = /^(?:[a-z]+-)?(?:[0-9a-f]{8,}|[0-9]{10,})(?:--([a-z0-9-]+))?\.([a-z0-9]{2,5})$/i;

/** The shown name of a stored file (stored: its address on the local server) or of a link. */
export function displayName(ref: string, stored = !isLink(ref)): string {
  if (!stored) {
    try {
      const u = new URL(ref.trim());
      const last = u.pathname.split('/').filter(Boolean).pop();
      if (!last) return u.hostname;
      try {
        return decodeURIComponent(last);
      } catch {
        return last;
      }
    } catch {
      return ref;
    }
  }
  const name = fileRef(ref).split('/').pop() || '';
  const m = STORED.exec(name);
  if (!m) return name;
  return m[1] ? `${m[1]}.${m[2].toLowerCase()}` : 'Файл в QELM';
}

const MiB = 1024 * 1024;
/** Below 1 MiB in whole KB (at least 1); then MB, one decimal below 10 MiB; "" for 0. */
export function formatSize(bytes: number): string {
  if (!bytes || bytes <= 0) return '';
  if (bytes < MiB) return `${Math.max(1, Math.round(bytes / 1024))} КБ`;
  const mb = bytes / MiB;
  return mb < 10 ? `${mb.toFixed(1).replace('.', ',')} МБ` : `${Math.floor(mb)} МБ`;
}

export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export type Probe = { ok: boolean; width?: number; height?: number; duration?: number };

/** The line of what is known about the media. */
export function infoLine(check: MediaCheckResult, probe: Probe | null): string {
  const parts: string[] = [];
  if (check.type === 'video') parts.push('видео');
  else if (check.contentType === 'image/gif') parts.push('GIF');
  else if (check.type === 'image') parts.push('картинка');
  if (probe?.width && probe?.height) parts.push(`${probe.width}×${probe.height}`);
  if (probe?.duration && Number.isFinite(probe.duration)) parts.push(formatDuration(probe.duration));
  const size = formatSize(check.size);
  if (size) parts.push(size);
  return parts.join(' · ');
}

// Results per kind and reference; anything but "ok" is handed out once, so
// the next look at it checks again.
const results = new Map<string, MediaCheckResult>();
const key = (kind: string, ref: string) => `${kind}\n${ref}`;

/** Forgets every result (a new file was imported). */
export function forgetChecks(): void {
  results.clear();
}

export async function checkMedia(ref: string, kind: MediaKind): Promise<MediaCheckResult> {
  const k = key(kind, ref);
  const known = results.get(k);
  if (known) {
    if (known.level !== 'ok') results.delete(k);
    return known;
  }
  let r: MediaCheckResult;
  try {
    r = await ops.CheckMedia(ref, kind);
  } catch {
    // The program could not say: the window's own load decides.
    r = new MediaCheckResult({ level: 'ok' });
  }
  if (r.level === 'ok') results.set(k, r);
  return r;
}

/** A file reference that checks "bad" is checked again a few times: a new import may not be served yet. */
export async function checkWithRetries(
  ref: string,
  kind: MediaKind,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<MediaCheckResult> {
  let r = await checkMedia(ref, kind);
  if (isLink(ref)) return r;
  for (const ms of FILE_RETRIES) {
    if (r.level !== 'bad') break;
    await wait(ms);
    r = await checkMedia(ref, kind);
  }
  return r;
}

/** Loads the media in the window's engine; 8 s without an answer counts as loaded. */
export function probeMedia(url: string, type: string, limit = PROBE_LIMIT): Promise<Probe> {
  return new Promise((resolve) => {
    let done = false;
    const finish = (p: Probe) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(p);
    };
    const timer = setTimeout(() => finish({ ok: true }), limit);
    if (type === 'audio' || type === 'video') {
      const el = document.createElement(type === 'video' ? 'video' : 'audio') as HTMLVideoElement;
      el.preload = 'metadata';
      el.onloadedmetadata = () =>
        finish({ ok: true, duration: el.duration, width: el.videoWidth || undefined, height: el.videoHeight || undefined });
      el.onerror = () => finish({ ok: false });
      el.src = url;
    } else {
      const img = new Image();
      img.onload = () => finish({ ok: true, width: img.naturalWidth, height: img.naturalHeight });
      img.onerror = () => finish({ ok: false });
      img.src = url;
    }
  });
}

/** The verdict after the window's own load: a failed load turns an "ok" into a warning. */
export function afterProbe(check: MediaCheckResult, probe: Probe): MediaCheckResult {
  if (probe.ok || check.level !== 'ok') return check;
  return new MediaCheckResult({ ...check, level: 'warn', problem: check.type === 'video' ? VIDEO_FAILED : FILE_FAILED });
}

/** The preview volume the window keeps (0 to 100, default 30). */
export function previewVolume(): number {
  const v = Number(localStorage.getItem('qelm.previewVolume'));
  return localStorage.getItem('qelm.previewVolume') !== null && Number.isFinite(v) ? Math.min(100, Math.max(0, v)) : 30;
}
