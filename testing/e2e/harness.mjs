// Drives Debian's Chromium through playwright-core against the front end,
// served either by the real program's browser back end or by the small mock
// back end beside this file.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = dirname(fileURLToPath(import.meta.url));
export const artifactsDir = process.env.QELM_ARTIFACTS_DIR || join(here, '..', 'artifacts');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A fresh Chromium profile; close() removes it. */
export async function launchBrowser() {
  const dir = mkdtempSync(join(tmpdir(), 'qelm-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.QELM_CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    locale: 'ru-RU',
  });
  return {
    context,
    async newPage() {
      const page = context.pages()[0] ?? (await context.newPage());
      page.on('pageerror', (err) => console.error('page error:', err.message));
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Saves a full-page screenshot under the artefacts folder and returns its path. */
export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const path = join(artifactsDir, name);
  await page.screenshot({ path, fullPage: true });
  return path;
}

/**
 * Starts the real program in its browser back end with a throw-away data
 * folder. The program prints "QELM_WINDOW_URL=<address>" on standard output
 * once the page can be loaded; extraEnv is added to its environment.
 */
export async function startProgram(binary, extraEnv = {}, timeoutMs = 20000) {
  const home = mkdtempSync(join(tmpdir(), 'qelm-home-'));
  mkdirSync(join(home, 'run'), { mode: 0o700 });
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      // The single-instance lock lives here: runs must not see each other.
      XDG_RUNTIME_DIR: join(home, 'run'),
      QELM_WINDOW: 'browser',
      QELM_WINDOW_NO_OPEN: '1',
      DISPLAY: '',
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no window address within ${timeoutMs} ms:\n${output}`));
    }, timeoutMs);
    // The browser back end also names its address on standard error as "QELM: <address>".
    const onData = (d) => {
      output += d;
      const m = /(?:QELM_WINDOW_URL=|QELM: )(http\S+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`program exited with ${code}:\n${output}`));
    });
  });
  return {
    url,
    home,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => {
          const t = setTimeout(() => {
            child.kill('SIGKILL');
            r();
          }, 5000);
          child.on('exit', () => {
            clearTimeout(t);
            r();
          });
        });
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}
