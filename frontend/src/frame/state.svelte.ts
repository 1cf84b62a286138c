// State the shell shares with its pages: services, overlay addresses, the
// update status, the current page and the shared busy flag.
import { clipboard, errorInfo, errorText, on, type ErrorInfo } from '../lib/bridge';
import { BuildInfo, OverlayURLs, ServiceStatus, UpdateStatus } from '../lib/models';
import { ops } from '../lib/ops';
import type { Page } from '../lib/frame';

export const app = $state({
  page: 'home' as Page,
  services: [] as ServiceStatus[],
  servicesLoaded: false,
  servicesError: '',
  overlay: null as OverlayURLs | null,
  overlayError: '',
  busy: false,
  update: null as UpdateStatus | null,
  errorBanner: null as ErrorInfo | null,
  build: null as BuildInfo | null,
  buildError: '',
  copiedURL: '',
  /** Start value of the help tour ("welcome", "menu" or a topic id); empty while closed. */
  tour: '',
});

export async function loadServices(): Promise<void> {
  try {
    app.services = await ops.GetServices();
    app.servicesError = '';
  } catch (err) {
    app.servicesError = errorText(err);
  } finally {
    app.servicesLoaded = true;
  }
}

export async function loadOverlay(): Promise<void> {
  try {
    app.overlay = await ops.GetOverlayURLs();
    app.overlayError = '';
  } catch (err) {
    app.overlayError = errorText(err);
  }
}

export async function loadBuild(): Promise<void> {
  try {
    app.build = await ops.GetBuildInfo();
    app.buildError = '';
  } catch (err) {
    app.buildError = errorText(err);
  }
}

export function setUpdate(s: unknown): void {
  app.update = s instanceof UpdateStatus ? s : new UpdateStatus(s as any);
}

export async function loadUpdate(): Promise<void> {
  try {
    setUpdate(await ops.GetUpdateStatus());
  } catch (err) {
    setUpdate({ error: errorText(err) });
  }
}

/** Starts or stops a plugin; every start and stop button waits for it. */
export async function toggleService(name: string, running: boolean): Promise<void> {
  if (app.busy) return;
  app.busy = true;
  try {
    if (running) await ops.StopService(name);
    else await ops.StartService(name);
    app.servicesError = '';
  } catch (err) {
    app.servicesError = errorText(err);
  } finally {
    try {
      app.services = await ops.GetServices();
    } catch (err) {
      app.servicesError ||= errorText(err);
    }
    app.busy = false;
  }
}

/** Copies an overlay address, remembering it so its button reads "Скопировано". */
export async function copyURL(url: string): Promise<void> {
  if (!url) return;
  try {
    await clipboard(url);
    app.copiedURL = url;
  } catch (err) {
    app.overlayError = errorText(err);
  }
}

export function navigate(page: Page): void {
  app.page = page;
}

export function openTour(start: string): void {
  app.tour = start;
}

/** Shell start-up: first loads and the subscriptions it holds for its lifetime. */
export function startShell(): () => void {
  void loadServices();
  void loadOverlay();
  void loadUpdate();
  void loadBuild();
  const offs = [
    on('app:update', (s) => setUpdate(s)),
    on('app:error', (p) => {
      const e = errorInfo(p);
      app.errorBanner = e.error ? e : { error: errorText(p) };
      // A listener that failed takes the overlay addresses with it.
      void loadOverlay();
    }),
    on('service:status', () => void loadServices()),
    on('counter:config', () => void loadOverlay()),
    on('overlay:size', () => void loadOverlay()),
  ];
  return () => offs.forEach((off) => off());
}
