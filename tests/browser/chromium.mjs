// What the page tests share: the exit status of a test skipped, the waits, and Debian's chromium
// driven by puppeteer-core from the given node_modules (no browser is downloaded), or the test
// skipped, saying why, where either is missing or chromium cannot start.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

export const SKIPPED = 77;
export const TIMEOUT = Number(process.env.PROBE_BROWSER_TIMEOUT_MS || 60000);

export function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(SKIPPED);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it gives something true, which it returns; fails naming `what` after `timeout`.
export async function until(what, check, timeout = TIMEOUT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Headless chromium with a profile of its own, `flags` beside the usual ones; its browser, and
// close() that ends it and removes the profile.
export async function startChromium(modules, { flags = [], viewport } = {}) {
  const require = createRequire(path.join(path.resolve(modules), 'index.js'));
  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (error) {
    skip(`puppeteer-core is not in ${modules} (scripts/install_deps.sh installs it): ${error.message.split('\n')[0]}`);
  }
  const chromium = process.env.PROBE_CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(chromium)) skip(`no chromium at ${chromium} (Debian's package chromium)`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'probe-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, ...flags];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: profile,
                                       ...(viewport ? { defaultViewport: viewport } : {}) });
  } catch (error) {
    fs.rmSync(profile, { recursive: true, force: true });
    skip(`chromium cannot start here: ${error.message.split('\n')[0]}`);
  }
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
