// Opens each address given on the command line in Debian's headless
// Chromium, waits until the sign-in return page shows its outcome, and
// prints one line per address:
//   result {"url":..,"finalUrl":..,"text":..,"elements":<elements inside the message>}
// then "done". Exits 1 when a page never shows an outcome.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const args = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelm-oauth-page-'));
  const ctx = await chromium.launchPersistentContext(dir, { executablePath: '/usr/bin/chromium', args });
  let failed = false;
  try {
    for (const url of process.argv.slice(2)) {
      const page = await ctx.newPage();
      try {
        await page.goto(url);
        await page.waitForFunction(() => {
          const m = document.getElementById('msg');
          return m && m.textContent !== 'Завершаем вход…';
        }, null, { timeout: 10000 });
        const out = await page.evaluate(() => {
          const m = document.getElementById('msg');
          return { finalUrl: location.href, text: m.textContent, elements: m.children.length };
        });
        console.log('result ' + JSON.stringify({ url, ...out }));
      } catch (e) {
        failed = true;
        console.log('error ' + JSON.stringify({ url, error: String(e) }));
      }
      await page.close();
    }
  } finally {
    await ctx.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log('done');
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.log('error ' + JSON.stringify({ error: String(e) }));
  process.exit(1);
});
