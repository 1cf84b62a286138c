// Debian's OBS Studio 29 for the browser walks: a private Xvfb (on a display
// it picks itself) and OBS with its own settings folder, its WebSocket
// server switched on in global.ini as OBS 29 keeps it.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createConnection } from 'node:net';

const has = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;

/** Why OBS cannot start here, or '' when it can. */
export function obsUnavailable() {
  if (!has('obs')) return 'obs-studio is not installed (scripts/apt-packages.txt lists it: run make deps)';
  if (!has('Xvfb')) return 'Xvfb is not installed (scripts/apt-packages.txt lists it: run make deps)';
  return '';
}

/** OBS 29's global.ini with its WebSocket server on at the port, with the password. */
export function writeGlobalIni(configHome, port, password) {
  const dir = join(configHome, 'obs-studio');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'global.ini'),
    '[General]\nFirstRun=true\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\n' +
      `ServerPort=${port}\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=${password}\n`,
  );
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = createConnection({ host: '127.0.0.1', port });
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

/** Ends a child and waits for it (SIGKILL after 10 s). */
async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(t);
}

/**
 * Starts Xvfb and OBS reading its settings from configHome/obs-studio and
 * waits until OBS listens on port (OBS loads its modules first: about 10 s).
 * Resolves to { output(), stop() }.
 */
export async function startOBS(configHome, port, { timeoutMs = 90000 } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      const m = /(\d+)\n/.exec(out);
      if (m) resolve(`:${m[1]}`);
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  const home = join(configHome, '..', 'obs-home');
  mkdirSync(home, { recursive: true });
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: configHome, QT_QPA_PLATFORM: 'xcb' };
  delete env.WAYLAND_DISPLAY;
  const obs = spawn('obs', ['--multi', '--disable-shutdown-check', '--disable-missing-files-check', '--minimize-to-tray'], {
    env,
    cwd: home,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  obs.stdout.on('data', (d) => (output += d));
  obs.stderr.on('data', (d) => (output += d));
  const stop = async () => {
    await end(obs);
    await end(xvfb);
  };
  const until = Date.now() + timeoutMs;
  while (!(await portOpen(port))) {
    if (obs.exitCode !== null || Date.now() > until) {
      await stop();
      throw new Error(`OBS did not listen on ${port}:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  return { output: () => output, stop };
}
