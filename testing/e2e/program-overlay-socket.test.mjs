// The overlay socket in Chromium on the program's overlay port: on a fresh
// program, five fresh alert pages each get every one of 100 test alerts,
// twenty runs over; and a client that opens its connection and sends the
// upgrade a second later (as a browser's preconnected socket does) gets the
// next one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, programWalks, screenshot, startProgram, until } from './harness.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;
const RUNS = Number(process.env.QELM_OVERLAY_RUNS || 20);
const PAGES = 5;
const ALERTS = 100;

async function startWithAlerts() {
  let port;
  const prog = await startProgram(PROGRAM, {}, {
    prepare: async (home) => {
      const dir = join(dataRoot(home), 'config');
      mkdirSync(dir, { recursive: true });
      port = await freePort();
      writeFileSync(join(dir, 'app.json'), JSON.stringify({ httpPort: port, enabledPlugins: ['donations'] }) + '\n');
    },
  });
  prog.port = port;
  return prog;
}

// An alert page as OBS shows it, with the messages of the alerts its socket
// received and whether that socket is open.
async function openAlertPage(port) {
  const page = await walks.browser.context.newPage();
  const got = [];
  // The page says when its socket is open. Polling the page for it would
  // poll on animation frames, which Chromium holds back for the pages not
  // in front: the five pages then took seconds to be seen open.
  let opened;
  const open = new Promise((res) => (opened = res));
  await page.exposeFunction('__socketOpened', () => opened());
  await page.addInitScript(() => {
    const Real = window.WebSocket;
    window.WebSocket = class extends Real {
      constructor(...a) {
        super(...a);
        this.addEventListener('open', () => window.__socketOpened());
      }
    };
  });
  page.on('websocket', (ws) => {
    ws.on('framereceived', (f) => {
      try {
        const m = JSON.parse(f.payload);
        if (m.event === 'donate:alert') got.push(m.data?.message);
      } catch {}
    });
  });
  await page.goto(`http://127.0.0.1:${port}/overlay/donate/alerts`);
  await open;
  return { page, got };
}

// A WebSocket client written out by hand: it connects now and sends its
// upgrade only when told, then keeps every text frame it reads.
function lateClient(port) {
  const sock = connect(port, '127.0.0.1');
  let buf = Buffer.alloc(0);
  let upgraded = false;
  const texts = [];
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (!upgraded) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      upgraded = buf.subarray(0, end).toString().startsWith('HTTP/1.1 101');
      buf = buf.subarray(end + 4);
    }
    while (buf.length >= 2) {
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        at = 10;
      }
      if (buf.length < at + len) return;
      if ((buf[0] & 0x0f) === 1) texts.push(buf.subarray(at, at + len).toString());
      buf = buf.subarray(at + len);
    }
  });
  return {
    connected: new Promise((res, rej) => sock.once('connect', res).once('error', rej)),
    upgrade() {
      sock.write(
        `GET /ws?overlay=donate HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n` +
          'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n',
      );
    },
    upgraded: () => upgraded,
    texts,
    close: () => sock.destroy(),
  };
}

test('five alert pages get every test alert, twenty runs over', { skip, timeout: 175000 }, async () => {
  const prog = await startWithAlerts();
  try {
  for (let run = 1; run <= RUNS; run++) {
    const pages = [];
    try {
      pages.push(...(await Promise.all(Array.from({ length: PAGES }, () => openAlertPage(prog.port)))));
      const sent = [];
      // Ten calls at a time, as a burst of donations comes.
      for (let i = 1; i <= ALERTS; i += 10) {
        const burst = [];
        for (let k = i; k < i + 10; k++) burst.push(`run ${run} alert ${k}`);
        const answers = await Promise.all(burst.map((m) => callProgram(prog.url, 'SendTestDonation', ['Зритель', 100, m])));
        for (const r of answers) assert.equal(r.ok, true, JSON.stringify(r));
        sent.push(...burst);
      }
      await until(`all ${ALERTS} alerts on every page of run ${run}`, () => pages.every((p) => p.got.length >= ALERTS), {
        timeoutMs: 20000,
        detail: () => pages.map((p) => p.got.length).join(', '),
      });
      // Every alert once on every page (alerts sent at the same moment have
      // no order of their own).
      for (const p of pages) {
        assert.equal(p.got.length, ALERTS, `run ${run}: a page got an alert twice`);
        assert.deepEqual([...p.got].sort(), [...sent].sort(), `run ${run}: a page missed an alert`);
      }
      console.log(`run ${run}: ${PAGES} pages got all ${ALERTS} alerts`);

      if (run === RUNS) {
        await pages[0].page.waitForTimeout(300);
        await screenshot(pages[0].page, 'overlay-socket-alert-page.png');
        // The connection first, its upgrade a second later.
        const late = lateClient(prog.port);
        await late.connected;
        await new Promise((r) => setTimeout(r, 1000));
        late.upgrade();
        await until('the late upgrade answered', () => late.upgraded(), { timeoutMs: 5000 });
        const r = await callProgram(prog.url, 'SendTestDonation', ['Зритель', 100, 'after the late upgrade']);
        assert.equal(r.ok, true, JSON.stringify(r));
        await until('the next alert on the late client', () => late.texts.some((t) => t.includes('after the late upgrade')), {
          timeoutMs: 5000,
          detail: () => late.texts.join('\n'),
        });
        late.close();
      }
    } finally {
      for (const p of pages) await p.page.close().catch(() => {});
    }
  }
  } finally {
    await prog.stop();
  }
});
