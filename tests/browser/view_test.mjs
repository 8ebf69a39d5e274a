// The live view in a real browser: Debian's chromium, driven by puppeteer-core, against the real
// firmware on the simulated board and the real probe_client. One scenario, as a person at the
// probe would go through it:
//   the page loads; start shows the phantom's reflectors in #bmode where their angle and depth
//   put them; stop stops the lines; an emulated UDP scan with dropped datagrams raises the lost
//   counters; the firmware going away is shown, and when it comes back the tool reconnects with
//   the settings it then reports; a TGC change on the page reaches the firmware (its reply, the
//   scan restarted with it, and the next greeting).
// Run by client_view_browser (ctest): exit 0 passed, 1 failed, 77 skipped (the reason on the
// last line).
//   node view_test.mjs --server S --client C --image-maker M --modules DIR --phantom FILE --work DIR
//        [--emulator "qemu-arm -L DIR"] [--view-args "--page-envelope"]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const SKIPPED = 77;
const TIMEOUT = Number(process.env.PROBE_BROWSER_TIMEOUT_MS || 60000);

function options(argv) {
  const o = {};
  for (let k = 0; k < argv.length; k += 2) o[argv[k].replace(/^--/, '').replace(/-(\w)/g, (_, c) => c.toUpperCase())] = argv[k + 1];
  return o;
}
const args = options(process.argv.slice(2));
// A cross build's binaries run through its emulator (--emulator "qemu-arm -L DIR"); --view-args
// gives the view more options (the board's --page-envelope).
const emulator = (args.emulator || '').split(' ').filter((word) => word);
const viewArgs = (args.viewArgs || '').split(' ').filter((word) => word);

function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(SKIPPED);
}

// ---- processes that die with this script ----

const children = [];
class Child {
  constructor(name, command, argv, cwd) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.process = spawn('setpriv', ['--pdeathsig', 'KILL', '--', ...emulator, command, ...argv], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    this.process.stdout.on('data', (d) => { this.out += d; });
    this.process.stderr.on('data', (d) => { this.err += d; });
    this.exited = new Promise((resolve) => this.process.on('exit', (code, signal) => resolve(code ?? 128 + os.constants.signals[signal])));
    children.push(this);
  }
  kill(signal = 'SIGKILL') { this.process.kill(signal); return this.exited; }
}
process.on('exit', () => { for (const c of children) c.process.kill('SIGKILL'); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check, timeout = TIMEOUT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// ---- the test's steps ----

let step = '';
const done = [];
function expect(condition, message) {
  if (!condition) throw new Error(message);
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
  const phantom = JSON.parse(fs.readFileSync(args.phantom, 'utf8'));
  const work = args.work;

  const firmware = () => new Child('firmware', path.resolve(args.server), [], work);
  await new Child('image maker', path.resolve(args.imageMaker), [path.join(work, 'image_hand.txt')], work).exited;
  let fw = firmware();
  await until('the firmware to listen', () => fw.out.includes('in while loop tcp server thread'));

  const view = new Child('probe_client', path.resolve(args.client),
    ['view', '--listen', '127.0.0.1:0', '--record-dir', work,
     '--measured', '--tcp', '--bits', '16', '--decimation', '8', '--points', '1800', '--lines', '64',
     '--angle', '60', '--tgc-start', '30', '--tgc-end', '160',
     '--drop-datagram', '7539:40', '--drop-datagram', '7540:41', ...viewArgs], work);
  const opened = await until('the address to open', () => /open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(view.err));
  const url = opened[1];

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'probe-chromium-'));
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: flags, userDataDir: profile,
                                       defaultViewport: { width: 1400, height: 950 } });
  } catch (error) {
    skip(`chromium cannot start here: ${error.message.split('\n')[0]}`);
  }
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const state = () => page.evaluate(() => window.probeView && window.probeView.state);
    const text = (selector) => page.$eval(selector, (e) => e.textContent);
    const setControl = (name, value) => page.$eval(`#set-${name}`, (e, v) => {
      e.value = v;
      e.dispatchEvent(new Event('change'));
    }, String(value));

    step = 'the page loads';
    await page.goto(url);
    await until('the page to say it is connected', async () => (await text('#connection')).startsWith('connected'));
    expect(await page.$('#bmode'), 'no #bmode canvas');
    expect((await page.$eval('#set-points', (e) => e.value)) === '1800', 'the controls show the settings applied');
    done.push(step);

    step = 'start shows the reflectors where their angle and depth put them';
    await page.click('#start');
    await until('two sweeps', async () => {
      const s = await state();
      return s && s.scan === 'scanning' && s.run && s.run.sweeps >= 2;
    });
    await until('a drawn frame', () => page.evaluate(() => window.probeView.stats.draws > 2));
    const found = await page.evaluate((reflectors) => {
      const c = document.getElementById('bmode');
      const g = window.probeView.geometry, run = window.probeView.state.run;
      const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const grey = (x, y) => (x < 0 || y < 0 || x >= c.width || y >= c.height ? -1 : pixels[4 * (y * c.width + x)]);
      const stepDeg = 0.3515625;  // the motor's step: homing leaves line 0 one step from the end stop
      const lastDepth = run.first_depth_mm + (run.points - 1) * run.depth_step_mm;
      const out = [];
      for (const r of reflectors) {
        const line = (r.angle_deg - stepDeg) / run.per_line_deg;
        if (line < 0 || line > run.lines - 1 || r.depth_mm > lastDepth) continue;
        const theta = (line - (run.lines - 1) / 2) * run.per_line_deg * Math.PI / 180;
        const x = g.apexX + r.depth_mm * Math.sin(theta) / g.pixelMm, y = g.apexY + r.depth_mm * Math.cos(theta) / g.pixelMm;
        let best = -1, bx = 0, by = 0;
        for (let dy = -15; dy <= 15; dy++) {
          for (let dx = -15; dx <= 15; dx++) {
            const v = grey(Math.round(x) + dx, Math.round(y) + dy);
            if (v > best) { best = v; bx = Math.round(x) + dx; by = Math.round(y) + dy; }
          }
        }
        out.push({ ...r, best, off: Math.hypot(bx - x, by - y) });
      }
      return out;
    }, phantom);
    expect(found.length >= 6, `only ${found.length} reflectors inside the window`);
    for (const r of found) {
      expect(r.best >= 160 && r.off <= 5,
             `reflector at ${r.angle_deg} deg, ${r.depth_mm} mm: brightest ${r.best} at ${r.off.toFixed(1)} px from where it belongs`);
    }
    expect((await text('#lost-7539')) === '1', 'the datagram dropped on 7539 in this run counts as one lost');
    done.push(step);

    step = 'stop stops the lines';
    await page.click('#stop');
    await until('the scan to stop', async () => (await text('#scan-state')) === 'not scanning');
    const after = await page.evaluate(() => window.probeView.stats.lineRecords);
    await sleep(1500);
    expect(await page.evaluate(() => window.probeView.stats.lineRecords) === after, 'lines still arrive after the stop');
    done.push(step);

    step = 'dropped datagrams raise the lost counters';
    await setControl('source', 'emulated');
    await setControl('transport', 'udp');
    await setControl('bits', '8');
    await until('the settings to be applied', async () => {
      const s = (await state()).settings;
      return s.source === 'emulated' && s.transport === 'udp' && s.bits === 8;
    });
    await page.evaluate(() => window.probeView.resetStats());
    await page.click('#start');
    await until('the emulated lines', async () => {
      const s = await state();
      return s.run && s.run.transport === 'udp' && s.run.lines_received > 200;
    });
    await until('the page to show the loss', async () => Number(await text('#lost-7539')) >= 1 && Number(await text('#lost-7540')) >= 1);
    const udp = await state();
    expect(udp.ports['7539'].dropped_on_request === 1 && udp.ports['7540'].dropped_on_request === 1, JSON.stringify(udp.ports));
    expect(await page.evaluate(() => window.probeView.stats.lostRecords) >= 1, 'the page was told which line was lost');
    done.push(step);

    step = 'the firmware going away is shown';
    await fw.kill('SIGKILL');
    await until('the page to say the firmware is gone', async () => (await text('#connection')).startsWith('not connected'));
    await until('the scan to end', async () => (await text('#scan-state')) === 'not scanning');
    done.push(step);

    step = 'the firmware coming back is recovered, with the settings it reports';
    fw = firmware();
    await until('the page to say it is connected again', async () => (await text('#connection')).startsWith('connected'), 30000);
    await until('the firmware start-up settings in the controls', async () =>
      (await page.$eval('#set-transport', (e) => e.value)) === 'tcp' && (await page.$eval('#set-tgc_start', (e) => e.value)) === '50');
    done.push(step);

    step = 'a TGC change on the page reaches the firmware';
    await page.click('#start');
    await until('a scan again', async () => { const s = await state(); return s.scan === 'scanning' && s.run.lines_received > 10; });
    const firstRun = (await state()).run.id;
    const consoleFrom = fw.out.length;
    await page.$eval('#slide-tgc_start', (e) => { e.value = '80'; e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change')); });
    // The frame goes out with the stop of the running scan; the page lists it with its reply.
    await until('the reply on the page', async () => (await text('#frames')).includes('sent (10, 80) (13, 0) \u2192 reply (10, 80) (13, 0)'));
    await until('the firmware to apply it', () => fw.out.indexOf('TGC value at beggining of measurement: 0.313726 V', consoleFrom) >= 0);
    await until('the scan restarted with it', async () => {
      const s = await state();
      return s.run && s.run.id > firstRun && s.scan === 'scanning' && s.run.lines_received > 10;
    });
    expect((await page.$eval('#set-tgc_start', (e) => e.value)) === '80', 'the control shows the new value');
    done.push(step);

    expect(problems.length === 0, `errors in the page: ${problems.join('; ')}`);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }

  step = 'Ctrl-C stops the scan, and the next greeting holds the TGC';
  const status = await view.kill('SIGINT');
  expect(status === 0, `probe_client ended with ${status}:\n${view.err}`);
  const greeting = await new Promise((resolve, reject) => {
    const socket = net.connect(7538, '127.0.0.1');
    let bytes = Buffer.alloc(0);
    socket.on('data', (d) => {
      bytes = Buffer.concat([bytes, d]);
      if (bytes.length >= 28) {
        // The settings frame with `end` shuts the firmware down.
        const end = Buffer.alloc(28);
        end[0] = 17;
        end[1] = 1;
        socket.write(end);
        resolve(bytes.subarray(0, 28));
      }
    });
    socket.on('error', reject);
    setTimeout(() => reject(new Error('no greeting')), 15000);
  });
  expect(greeting[2 * 10 + 1] === 80, `the greeting's TGC start is ${greeting[2 * 10 + 1]}`);
  expect(greeting[2 * 13 + 1] === 0, 'a scan was left running');
  expect(await fw.exited === 0, 'the firmware did not end in order');
  done.push(step);
}

main().then(() => {
  for (const d of done) console.log(`ok: ${d}`);
  process.exit(0);
}, (error) => {
  for (const d of done) console.log(`ok: ${d}`);
  console.log(`FAILED: ${step}: ${error.message}`);
  for (const c of children) {
    console.log(`---- ${c.name}: standard error (end) ----\n${c.err.slice(-3000)}`);
    if (c.name === 'firmware') console.log(`---- ${c.name}: console (end) ----\n${c.out.slice(-3000)}`);
  }
  process.exit(1);
});
