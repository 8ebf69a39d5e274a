// The live page's Store button in a real browser (Debian's chromium, driven by puppeteer-core),
// against a probe_client view started with --pacs by the test that runs this script, with the
// real firmware and an archive behind it. As a person would: Start, Record, Stop recording, then
// Store; the line below the recording says it was stored.
// Run by dicom_process (ctest): exit 0 passed, 1 failed, 77 skipped (the reason on the last line).
//   node store_test.mjs --url http://127.0.0.1:PORT/ --modules DIR

import { startChromium, until } from './chromium.mjs';

const args = {};
for (let k = 2; k < process.argv.length; k += 2) args[process.argv[k].replace(/^--/, '')] = process.argv[k + 1];

async function main() {
  const chromium = await startChromium(args.modules);
  try {
    const page = await chromium.browser.newPage();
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
    await chromium.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.log(`failed: ${error.message}`);
  process.exit(1);
});
