// The view's token in a real browser (Debian's chromium, driven by puppeteer-core), as a phone on
// the probe's network would meet it: the address the tool printed opens the page and its
// WebSocket; the browser keeps the token in a cookie no script of the page can read, so the
// address without the token opens it again; a browser without the token gets 401.
// Run by ClientViewTokenBrowser (ctest): exit 0 passed, 1 failed, 77 skipped (the reason last).
//   node token_test.mjs --modules DIR --url http://ADDRESS:PORT/?token=TOKEN

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const args = {};
for (let k = 2; k < process.argv.length; k += 2) args[process.argv[k].replace(/^--/, '')] = process.argv[k + 1];
const SKIPPED = 77;
const timeout = Number(process.env.PROBE_BROWSER_TIMEOUT_MS || 60000);

async function main() {
  const require = createRequire(path.join(path.resolve(args.modules), 'index.js'));
  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (error) {
    console.log(`skipped: puppeteer-core is not in ${args.modules} (scripts/install_deps.sh installs it)`);
    process.exit(SKIPPED);
  }
  const chromium = process.env.PROBE_CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(chromium)) {
    console.log(`skipped: no chromium at ${chromium} (Debian's package chromium)`);
    process.exit(SKIPPED);
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'probe-chromium-'));
  const flags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: flags, userDataDir: profile });
  } catch (error) {
    console.log(`skipped: chromium cannot start here: ${error.message.split('\n')[0]}`);
    process.exit(SKIPPED);
  }
  const expect = (condition, message) => { if (!condition) throw new Error(message); };
  const connected = (page) => page.waitForFunction(
    () => document.getElementById('connection').textContent.startsWith('connected'), { timeout });
  try {
    const page = await browser.newPage();
    const plain = args.url.split('?')[0];
    let answer = await page.goto(args.url);
    expect(answer.status() === 200, `the printed address answered ${answer.status()}`);
    await connected(page);
    expect(await page.evaluate(() => document.cookie) === '', 'the page can read the token\'s cookie');
    answer = await page.goto(plain);
    expect(answer.status() === 200, `the address without the token answered ${answer.status()} after the cookie was set`);
    await connected(page);
    const stranger = await (await browser.createBrowserContext()).newPage();
    answer = await stranger.goto(plain);
    expect(answer.status() === 401, `a browser without the token got ${answer.status()}`);
    expect(!(await stranger.content()).includes('<canvas'), 'a browser without the token got the page');
    console.log('ok: the printed address opens the page, its cookie keeps it open, a browser without it gets 401');
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (error) => {
  console.log(`FAILED: ${error.message}`);
  process.exit(1);
});
