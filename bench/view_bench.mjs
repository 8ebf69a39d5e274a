// The live view's speed: the real firmware on the simulated board, `probe_client view`, and two
// pages open in Debian's chromium. It prints, for the fastest line rate (8-bit emulated lines over
// UDP) and for the largest frames (16 bits over TCP, 255 lines, 1024 to 16383 points): lines per
// second and losses in the tool, the tool's CPU (share of one core) and memory, and per page how
// often it redraws and how late a line is drawn after its datagram arrived.
// A program, not a test: it measures and prints. Run it through build/bench/view_bench.
//   node view_bench.mjs --server S --client C --image-maker M --modules DIR [--seconds 10]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { parseArgs, sleep, start, startFirmware, until, viewAddress, viewApi } from './view_driver.mjs';

const args = parseArgs(process.argv, ['server', 'client', 'image-maker']);
const seconds = Number(args.seconds || 10);
const ticks = 100;  // USER_HZ: /proc/PID/stat counts CPU time in these

// CPU seconds (user + system) and memory of a process; `setpriv` execs, so the pid is the tool's.
function usage(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(fields[11]) + Number(fields[12])) / ticks;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number((new RegExp(`${name}:\\s+(\\d+)`).exec(status) || [0, 0])[1]);
  return { cpu, rssMb: kb('VmRSS') / 1024, peakMb: kb('VmHWM') / 1024 };
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];
}

async function main() {
  const require = createRequire(path.join(path.resolve(args.modules), 'index.js'));
  const puppeteer = require('puppeteer-core');
  const { work, firmware } = await startFirmware(args.server, args['image-maker'], 'view-bench');
  const view = start(args.client, ['view', '--listen', '127.0.0.1:0', '--record-dir', work], work);
  const url = `${await viewAddress(view)}/`;
  await until('the firmware connected', () => view.err.includes('connected to'));
  const api = viewApi(url.slice(0, -1));

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'probe-bench-chromium-'));
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: process.env.PROBE_CHROMIUM || '/usr/bin/chromium', headless: true,
                                           args: flags, userDataDir: profile, defaultViewport: { width: 1400, height: 950 } });
  // Each page in a window of its own: a tab behind another is not drawn at all.
  const pages = [await browser.newPage(), await (await browser.createBrowserContext()).newPage()];
  for (const page of pages) {
    await page.goto(url);
    await until('a page connected', () => page.evaluate(() => window.probeView.state && window.probeView.state.connected));
    // Puppeteer follows the network through DevTools, every WebSocket frame included: a cost that a
    // person's browser does not have. The pages are only read from here on.
    await page._client().send('Network.disable');
  }

  const results = [];
  async function measure(name, settings) {
    await api('/api/stop', {});
    await until('the scan to stop', async () => (await api('/api/state')).scan === 'idle', 20000);
    await api('/api/settings', settings);
    await api('/api/start', {});
    await until('lines', async () => { const s = await api('/api/state'); return s.run && s.run.lines_received > 200; });
    await sleep(1500);
    for (const page of pages) await page.evaluate(() => window.probeView.resetStats());
    const before = await api('/api/state');
    const u0 = usage(view.pid), t0 = performance.now();
    await sleep(seconds * 1000);
    const u1 = usage(view.pid), t1 = performance.now();
    const after = await api('/api/state');
    const wall = (t1 - t0) / 1000;
    const port = (p) => {
      const a = after.ports[p], b = before.ports[p];
      return { rate: (a.received - b.received) / wall, lost: a.lost - b.lost, late: a.out_of_order - b.out_of_order, bad: a.bad_frames - b.bad_frames };
    };
    const perPage = [];
    for (const page of pages) {
      const s = await page.evaluate(() => {
        const st = window.probeView.stats;
        return { draws: st.draws, drawMs: st.drawMs, lines: st.lineRecords, drawn: st.drawnLines, max: st.maxLatency,
                 latencies: st.latencies.slice().sort((a, b) => a - b), arrivals: st.arrivals.slice().sort((a, b) => a - b) };
      });
      perPage.push({ drawsPerS: s.draws / wall, linesPerS: s.lines / wall, drawMs: s.draws ? s.drawMs / s.draws : 0,
                     a50: percentile(s.arrivals, 50), a99: percentile(s.arrivals, 99), p50: percentile(s.latencies, 50),
                     p99: percentile(s.latencies, 99), max: s.max });
    }
    const r = { name, wall, p7539: port('7539'), p7540: port('7540'), cpu: 100 * (u1.cpu - u0.cpu) / wall,
                rssMb: u1.rssMb, peakMb: u1.peakMb, pages: perPage };
    results.push(r);
    print(r);
  }

  console.log(`probe_client view: ${seconds} s per case, two pages open, tool pid ${view.pid}`);
  await measure('fastest rate: 8-bit emulated, UDP, 64 lines x 1024 points',
                { source: 'emulated', transport: 'udp', bits: 8, lines: 64, points: 1024, decimation: 1 });
  for (const points of [1024, 4096, 16383]) {
    await measure(`largest frames: 16-bit emulated, TCP, 255 lines x ${points} points`,
                  { source: 'emulated', transport: 'tcp', bits: 16, lines: 255, points, decimation: 1 });
  }
  await api('/api/stop', {});
  await browser.close();
  view.kill('SIGINT');
  await view.exited;
  firmware.kill('SIGKILL');
  fs.rmSync(profile, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });

  console.log('\nsummary');
  console.log('case                                   lines/s 7539  lost  tool CPU  RSS MB  page redraws/s  draw latency p50/p99/max ms');
  for (const r of results) {
    const short = r.name.replace(/^.*: /, '').slice(0, 38).padEnd(38);
    const pages = r.pages.map((p) => `${p.drawsPerS.toFixed(0)}`).join('/');
    const lat = r.pages.map((p) => `${p.p50.toFixed(1)}/${p.p99.toFixed(1)}/${p.max.toFixed(1)}`).join('  ');
    console.log(`${short} ${r.p7539.rate.toFixed(0).padStart(12)}  ${String(r.p7539.lost + r.p7540.lost).padStart(4)}  ${r.cpu.toFixed(1).padStart(7)}%  ${r.rssMb.toFixed(0).padStart(6)}  ${pages.padStart(14)}  ${lat}`);
  }
}

function print(r) {
  console.log(`\n${r.name} (${r.wall.toFixed(1)} s)`);
  for (const p of ['7539', '7540']) {
    const c = r[`p${p}`];
    console.log(`  port ${p}: ${c.rate.toFixed(0)} lines/s, lost ${c.lost}, out of order ${c.late}, bad ${c.bad}`);
  }
  console.log(`  probe_client: CPU ${r.cpu.toFixed(1)} % of one core, memory ${r.rssMb.toFixed(1)} MB (peak ${r.peakMb.toFixed(1)} MB)`);
  r.pages.forEach((p, k) => console.log(
    `  page ${k + 1}: ${p.drawsPerS.toFixed(1)} redraws/s (${p.drawMs.toFixed(1)} ms each) for ${p.linesPerS.toFixed(0)} lines/s; ` +
    `line drawn ${p.p50.toFixed(1)} ms after its arrival (median), ${p.p99.toFixed(1)} ms (99th percentile), ${p.max.toFixed(1)} ms at most; ` +
    `on the page ${p.a50.toFixed(1)} / ${p.a99.toFixed(1)} ms after it (median / 99th)`));
}

main().catch((error) => {
  console.error(`view_bench: ${error.message}`);
  process.exit(1);
});
