// What the live view's benchmarks share: their options, the processes they start (each ended with
// the benchmark, however it ends), the firmware with the phantom's image, the view's address and
// its HTTP API, a process's CPU and memory, and the pages: Debian's chromium with the real page,
// or a bare WebSocket client that behaves as the page does for the tool (it says "drawn" a display
// frame after each message of lines, so that the tool sends it the next).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

// --name value pairs, the paths among them made absolute.
export function parseArgs(argv, paths = []) {
  const args = {};
  for (let k = 2; k < argv.length; k += 2) args[argv[k].replace(/^--/, '')] = argv[k + 1];
  for (const name of paths) if (args[name]) args[name] = path.resolve(args[name]);
  return args;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ticks = 100;  // USER_HZ: /proc/PID/stat counts CPU time in these
const FRAME_MS = 1000 / 60;

const children = [];
// A child that dies with this process; its output is kept (the end of standard output, all of
// standard error) and `exited` resolves with its status.
export function start(command, argv, cwd) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', command, ...argv], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out = (child.out + d).slice(-20000); });
  child.stderr.on('data', (d) => { child.err += d; });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  children.push(child);
  return child;
}
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });

// Polls `check` until it gives something; that, or an error naming `what` at the timeout.
export async function until(what, check, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The firmware in a fresh directory that holds the phantom's image_hand.txt, once it listens.
export async function startFirmware(server, imageMaker, tag) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `probe-${tag}-`));
  await start(imageMaker, [path.join(work, 'image_hand.txt')], work).exited;
  const firmware = start(server, [], work);
  await until('the firmware to listen', () => firmware.out.includes('in while loop tcp server thread'));
  return { work, firmware };
}

// The page's address a view prints ("open http://127.0.0.1:PORT/", https over TLS), without the last slash.
export async function viewAddress(view, timeout) {
  return (await until('the address to open', () => /open (https?:\/\/127\.0\.0\.1:\d+)\//.exec(view.err), timeout))[1];
}

// The view's API at `base`: GET without a body, POST with one; an error answer throws. Over TLS
// the view's certificate `ca` is trusted, by this request alone.
export function viewApi(base, ca) {
  const request = (route, body) => {
    if (!base.startsWith('https')) {
      return fetch(base + route, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })
        .then(async (r) => ({ status: r.status, text: await r.text() }));
    }
    return new Promise((resolve, reject) => {
      const req = https.request(base + route, { method: body === undefined ? 'GET' : 'POST', ca }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  };
  return async (route, body) => {
    const { status, text } = await request(route, body);
    const json = JSON.parse(text);
    if (status >= 400) throw new Error(`${route}: ${json.error}`);
    return json;
  };
}

// CPU seconds (user + system) and memory of a process; `setpriv` execs, so the pid is the tool's.
export function usage(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(fields[11]) + Number(fields[12])) / ticks;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number((new RegExp(`${name}:\\s+(\\d+)`).exec(status) || [0, 0])[1]);
  return { cpu, rssMb: kb('VmRSS') / 1024, peakMb: kb('VmHWM') / 1024 };
}

export function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
}

// Debian's chromium, headless; `close()` also removes its profile.
export async function launchChromium(puppeteer) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'probe-bench-chromium-'));
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: process.env.PROBE_CHROMIUM || '/usr/bin/chromium', headless: true,
                                           args: flags, userDataDir: profile, defaultViewport: { width: 1400, height: 950 } });
  return {
    browser,
    // `count` pages, each in a window of its own (a tab behind another is not drawn at all).
    async open(url, count) {
      const pages = [];
      for (let k = 0; k < count; k++) {
        const page = await (k === 0 ? browser.newPage() : (await browser.createBrowserContext()).newPage());
        await page.goto(url);
        await until('a page connected', () => page.evaluate(() => window.probeView.state && window.probeView.state.connected));
        // Puppeteer follows the network through DevTools, every WebSocket frame included: a cost
        // that a person's browser does not have. The pages are only read from here on.
        await page._client().send('Network.disable');
        pages.push(page);
      }
      return pages;
    },
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page's figures since its last reset: draws, lines drawn and passed over, latency percentiles.
export async function pageFigures(page) {
  return page.evaluate(() => {
    const st = window.probeView.stats, p = window.probeView.percentiles([50, 99]);
    return { draws: st.draws, drawMs: st.drawMs, lines: st.lineRecords, drawn: st.drawnLines, passed: st.passedOver,
             max: st.maxLatency, p50: p.latency[0], p99: p.latency[1], a50: p.arrival[0], a99: p.arrival[1] };
  });
}

// A WebSocket client (node's `ws`) that takes the view's lines as a page at 60 frames a second
// does; it counts what it got. `options` go to the socket (a CA for TLS).
export function socketPage(WebSocket, url, options = {}) {
  const ws = new WebSocket(url, options);
  const page = { ws, bytes: 0, messages: 0 };
  ws.on('message', (data, binary) => {
    if (!binary) return;
    page.bytes += data.length;
    page.messages++;
    setTimeout(() => { if (ws.readyState === WebSocket.OPEN) ws.send('drawn'); }, FRAME_MS);
  });
  page.opened = new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  return page;
}
