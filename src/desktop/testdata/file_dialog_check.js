// Answers the program's open-file questions in Debian's Chromium against the
// browser back end: the first with a path, the second by cancelling.
//   node file_dialog_check.js <url> <path>
// Prints "ASKED <message>" for each question and "READY" once the page
// listens; exits 0 after two questions.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [url, answer] = process.argv.slice(2);

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelm-chromium-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = ctx.pages()[0] || (await ctx.newPage());
    let asked = 0;
    page.on('dialog', async (d) => {
      asked++;
      console.log('ASKED ' + d.type() + ' ' + JSON.stringify(d.message()));
      if (asked === 1) await d.accept(answer);
      else await d.dismiss();
    });
    await page.goto(url);
    console.log('READY');
    const deadline = Date.now() + 60000;
    while (asked < 2 && Date.now() < deadline) await page.waitForTimeout(100);
    await page.waitForTimeout(300);
    if (asked < 2) throw new Error('only ' + asked + ' questions');
  } finally {
    await ctx.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.log(String(err && err.stack ? err.stack : err));
    process.exit(1);
  }
);
