// Event fan-out: starts a server (ours or the Node reference), connects N
// overlay clients, feeds events through the server's stdin with at most a
// window of 16 in flight, and reports events per second and the delivery
// latency (feed → client) at p50 and p99.
//   node fanout.js <server command...> -- <clients> <events>
'use strict';
const { spawn } = require('child_process');
const readline = require('readline');
const WebSocket = require('ws');

const sep = process.argv.indexOf('--');
const cmd = process.argv.slice(2, sep);
const clients = Number(process.argv[sep + 1]);
const events = Number(process.argv[sep + 2]);
const WINDOW = 16;

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function main() {
  const child = spawn(cmd[0], cmd.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => {
    readline.createInterface({ input: child.stdout }).on('line', (l) => {
      if (l.startsWith('listening ')) resolve(Number(l.split(' ')[1]));
    });
  });
  const socks = [];
  await Promise.all(
    Array.from({ length: clients }, () =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false });
        ws.on('open', resolve);
        ws.on('error', reject);
        socks.push(ws);
      })
    )
  );
  await new Promise((r) => setTimeout(r, 300));

  const sentAt = new Array(events);
  const pending = new Array(events).fill(clients);
  const latencies = [];
  let delivered = 0;
  let next = 0;
  let inFlight = 0;
  let resolveDone;
  const done = new Promise((r) => (resolveDone = r));

  function feed() {
    let batch = '';
    while (inFlight < WINDOW && next < events) {
      sentAt[next] = process.hrtime.bigint();
      batch += `broadcast bench:tick {"seq":${next},"text":"viewer message of a usual length"}\n`;
      next++;
      inFlight++;
    }
    if (batch) child.stdin.write(batch);
  }
  for (const ws of socks) {
    ws.on('message', (data) => {
      const now = process.hrtime.bigint();
      const seq = JSON.parse(data.toString()).data.seq;
      latencies.push(Number(now - sentAt[seq]) / 1e6);
      if (--pending[seq] === 0) {
        delivered++;
        inFlight--;
        if (delivered === events) resolveDone();
        else feed();
      }
    });
  }
  const start = process.hrtime.bigint();
  feed();
  const timeout = setTimeout(() => resolveDone(), 120000);
  await done;
  clearTimeout(timeout);
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  latencies.sort((a, b) => a - b);
  const out = {
    clients,
    events: delivered,
    eventsPerSec: delivered / secs,
    p50ms: quantile(latencies, 0.5),
    p99ms: quantile(latencies, 0.99),
  };
  process.stdout.write(JSON.stringify(out) + '\n');
  for (const ws of socks) ws.terminate();
  child.stdin.write('quit\n');
  setTimeout(() => process.exit(0), 200);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
