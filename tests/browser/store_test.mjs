// The live page's Store button in a real browser (Debian's chromium, driven by puppeteer-core),
// against a probe_client view started with --pacs by the test that runs this script, with the
// real firmware and an archive behind it. As a person would: Start, Record, Stop recording, then
// Store; the line below the recording says it was stored.
// Run by dicom_process (ctest): exit 0 passed, 1 failed, 77 skipped (the reason on the last line).
//   node store_test.mjs --url http://127.0.0.1:PORT/ --modules DIR

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const SKIPPED = 77;
const TIMEOUT = Number(process.env.PROBE_BROWSER_TIMEOUT_MS || 60000);

const args = {};
for (let k = 2; k < process.argv.length; k += 2) args[process.argv[k].replace(/^--/, '')] = process.argv[k + 1];

function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(SKIPPED);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check) {
  const deadline = Date.now() + TIMEOUT;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function main() {
  const require = createRequire(path.join(path.resolve(args.modules), 'index.js'));
  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (error) {
    skip(`puppeteer-core is not in ${args.modules} (scripts/install_deps.sh installs it): ${error.message.split('\n')[0]}`);
  }
  const chromium = process.env.PROBE_CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(chromium)) skip(`no chromium at ${chromium} (Debian's package chromium)`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'probe-chromium-'));
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: flags, userDataDir: profile });
  } catch (error) {
    skip(`chromium cannot start here: ${error.message.split('\n')[0]}`);
  }
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const state = () => page.evaluate(() => window.probeView && window.probeView.state);
    const shown = (id) => page.$eval(`#${id}`, (e) => !e.hidden);
    const ready = (id) => page.$eval(`#${id}`, (e) => !e.hidden && !e.disabled);
    const text = (id) => page.$eval(`#${id}`, (e) => e.textContent);

    await page.goto(args.url);
    await until('the page to be connected', async () => (await state())?.connected);
    if (!(await shown('store'))) throw new Error('no Store button although the view has an archive');
    if (await ready('store')) throw new Error('Store is ready before anything was recorded');
    await page.click('#start');
    await until('lines', async () => (await state())?.run?.lines_received > 20);
    await page.click('#record');
    await until('a recording of three sweeps', async () => (await state())?.recording?.lines > 48);
    await page.click('#record');
    const last = await until('the recording to end', async () => (await state())?.recording?.last);
    await until('Store to be ready', () => ready('store'));
    await page.click('#store');
    const said = await until('the store to be reported', async () => {
      const t = await text('store-state');
      return /stored|refused|cannot/.test(t) && !t.startsWith('storing') ? t : null;
    });
    console.log(`Store said: ${said}`);
    if (!said.startsWith(`stored ${last.dir}/bmode.dcm`)) throw new Error(`Store said "${said}"`);
    if (problems.length) throw new Error(`page errors: ${problems.join('; ')}`);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (error) => {
  console.log(`failed: ${error.message}`);
  process.exit(1);
});
