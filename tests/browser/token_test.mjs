// The view's page over HTTPS in a real browser (Debian's chromium, driven by puppeteer-core), as a
// phone on the probe's network meets it. The view's self-signed certificate is accepted by its
// key's hash alone (--ignore-certificate-errors-spki-list), no other. The address the tool
// printed opens the page; the token is gone from the address bar and kept in the tab; the page
// works end to end (start, picture, calipers, record, stop); a reload keeps it; a second server on
// another port of the same host, visited in the same browser, receives the token in no header; a
// browser without the token gets the page but nothing of the probe (401).
// Run by ViewAccessProcess (ctest): exit 0 passed, 1 failed, 77 skipped (the reason last).
//   node token_test.mjs --modules DIR --url https://ADDRESS:PORT/?token=TOKEN --cert PEM --token TOKEN

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';

import { TIMEOUT as timeout, startChromium } from './chromium.mjs';

const args = {};
for (let k = 2; k < process.argv.length; k += 2) args[process.argv[k].replace(/^--/, '')] = process.argv[k + 1];

// The SHA-256 of the certificate's public key (SubjectPublicKeyInfo), base64, as chromium takes it.
function spkiHash(pemFile) {
  const key = new crypto.X509Certificate(fs.readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(key).digest('base64');
}

// A plain HTTP server on another port of the same host that keeps every request's headers.
function otherServer(host) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>another service</title><img src="/pixel.png">');
  });
  return new Promise((resolve) => server.listen(0, host, () => resolve({ server, seen, port: server.address().port })));
}

async function main() {
  const chromium = await startChromium(args.modules, { flags: [`--ignore-certificate-errors-spki-list=${spkiHash(args.cert)}`] });
  const browser = chromium.browser;
  const url = new URL(args.url);
  const other = await otherServer(url.hostname);
  const expect = (condition, message) => { if (!condition) throw new Error(message); };
  // A wait that runs out says what the page's header said then.
  const until = (page, what, test) => page.waitForFunction(test, { timeout }).catch(async () => {
    const badge = await page.$eval('#connection', (e) => e.textContent).catch((e) => `(unread: ${e.message})`);
    throw new Error(`no ${what} within ${timeout} ms; the page's connection badge said "${badge}"`);
  });
  const connected = (page) => until(page, 'connection', () => document.getElementById('connection').textContent.startsWith('connected'));
  const state = (page) => page.evaluate(() => window.probeView.state);
  let step = 'the printed address opens the page';
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    let answer = await page.goto(args.url);
    expect(answer.status() === 200, `the printed address answered ${answer.status()}`);
    expect(answer.securityDetails() !== null, 'the page came without TLS');
    await connected(page);
    const href = await page.evaluate(() => location.href);
    expect(!href.includes('token') && !href.includes(args.token), `the address bar still holds the token: ${href}`);
    expect(await page.evaluate(() => document.cookie) === '', 'the page has a cookie');
    expect((await page.cookies()).length === 0, `the browser keeps cookies for the page: ${JSON.stringify(await page.cookies())}`);
    const history = await page.evaluate(() => history.length);
    expect(history === 1 || !(await page.evaluate(() => location.search)).includes('token'), 'the history holds the token');

    step = 'a reload keeps the page working';
    await page.reload();
    await connected(page);

    step = 'start shows a picture';
    await page.click('#start');
    await until(page, 'scan', () => window.probeView.state && window.probeView.state.scan === 'scanning' &&
      window.probeView.state.run && window.probeView.state.run.sweeps >= 2);
    await until(page, 'drawn frame', () => window.probeView.stats.draws > 2 && window.probeView.stats.lineRecords > 64);
    const brightest = await page.evaluate(() => {
      const c = document.getElementById('bmode');
      const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let most = 0;
      for (let k = 0; k < pixels.length; k += 4) most = Math.max(most, pixels[k]);
      return most;
    });
    expect(brightest >= 160, `the picture's brightest pixel is ${brightest}: no echo drawn`);

    step = 'calipers measure on the picture';
    const spots = await page.evaluate(() => {
      document.getElementById('bmode').scrollIntoView({ block: 'center' });
      const c = document.getElementById('bmode'), g = window.probeView.geometry, r = c.getBoundingClientRect();
      const run = window.probeView.state.run;
      const depth = (mm) => ({ x: r.left + g.apexX * r.width / c.width, y: r.top + (g.apexY + mm / g.pixelMm) * r.height / c.height });
      const near = run.first_depth_mm + (run.points - 1) * run.depth_step_mm;
      return [depth(run.first_depth_mm + 0.3 * (near - run.first_depth_mm)), depth(run.first_depth_mm + 0.7 * (near - run.first_depth_mm))];
    });
    for (const s of spots) await page.mouse.click(s.x, s.y);
    const calipers = await page.evaluate(() => window.probeView.calipers);
    expect(calipers.points.length === 2 && calipers.distance > 0, `calipers: ${JSON.stringify(calipers)}`);
    expect(/A\u2013B [\d.]+ mm/.test(await page.$eval('#caliper', (e) => e.textContent)), 'the caliper reads no distance');

    step = 'record makes a recording';
    await page.click('#record');
    await until(page, 'recording', () => window.probeView.state.recording.active && window.probeView.state.recording.lines > 64);
    await page.click('#record');
    await until(page, 'recording\'s end', () => !window.probeView.state.recording.active && window.probeView.state.recording.last);
    await page.click('#stop');
    await until(page, 'stop', () => window.probeView.state.scan !== 'scanning');

    step = 'another server of this host receives no token';
    answer = await page.goto(`http://${url.hostname}:${other.port}/`);
    expect(answer.status() === 200, `the other server answered ${answer.status()}`);
    await page.goto(`http://${url.hostname}:${other.port}/again`);
    expect(other.seen.length >= 2, `the other server saw ${other.seen.length} requests`);
    for (const r of other.seen) {
      const text = JSON.stringify(r.headers);
      expect(!text.includes(args.token), `the other server received the token with ${r.url}: ${text}`);
    }
    // Back on the page in the same tab: its token stayed with it.
    await page.goto(`${url.origin}/`);
    await connected(page);

    step = 'a browser without the token gets nothing of the probe';
    const stranger = await (await browser.createBrowserContext()).newPage();
    answer = await stranger.goto(`${url.origin}/`);
    expect(answer.status() === 200, `the page's files need no token, but it answered ${answer.status()}`);
    const refused = await stranger.evaluate(async () => (await fetch('/api/state')).status);
    expect(refused === 401, `the API answered a browser without the token ${refused}`);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const badge = await stranger.$eval('#connection', (e) => e.textContent);
    expect(!badge.startsWith('connected'), `a browser without the token reads "${badge}"`);
    console.log('ok: over HTTPS the token leaves the address bar, the page works end to end, no other server ' +
                'receives the token, a browser without it gets 401');
  } catch (error) {
    throw new Error(`${step}: ${error.message}`);
  } finally {
    other.server.close();
    await chromium.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.log(`FAILED: ${error.message}`);
  process.exit(1);
});
