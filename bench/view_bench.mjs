// The live view's speed: the real firmware on the simulated board, `probe_client view`, and pages
// open in Debian's chromium. For the defaults' rate (8-bit emulated lines over UDP, 64 lines over
// 60 degrees, some 1,130 a second), the firmware's fastest (the same over 255 lines of one motor
// step, some 26,600 a second), each with one page and with four, and for the largest frames (16
// bits over TCP, 255 lines, 1024 to 16383 points, two pages) it prints: lines per second and
// losses in the tool, the tool's CPU (share of one core) and memory, and per page how often it
// redraws, what it drew and passed over for the screen, and how late a line is drawn after the
// tool took it (over the whole measurement).
// A program, not a test: it measures and prints. Run it through build/bench/view_bench.
//   node view_bench.mjs --server S --client C --image-maker M --modules DIR [--seconds 10] [--repeat 1]

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

import { launchChromium, median, pageFigures, parseArgs, sleep, start, startFirmware, until, usage, viewAddress,
         viewApi } from './view_driver.mjs';

const args = parseArgs(process.argv, ['server', 'client', 'image-maker']);
const seconds = Number(args.seconds || 10);
const repeat = Number(args.repeat || 1);

const DEFAULTS = { source: 'emulated', transport: 'udp', bits: 8, lines: 64, angle: 60, points: 1024, decimation: 1 };
const FASTEST = { ...DEFAULTS, lines: 255, angle: 10 };

async function main() {
  const require = createRequire(path.join(path.resolve(args.modules), 'index.js'));
  const puppeteer = require('puppeteer-core');
  const { work, firmware } = await startFirmware(args.server, args['image-maker'], 'view-bench');
  const view = start(args.client, ['view', '--listen', '127.0.0.1:0', '--record-dir', work], work);
  const url = `${await viewAddress(view)}/`;
  await until('the firmware connected', () => view.err.includes('connected to'));
  const api = viewApi(url.slice(0, -1));
  const chromium = await launchChromium(puppeteer);

  const results = [];
  async function measure(name, settings, pageCount) {
    const pages = await chromium.open(url, pageCount);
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
      const s = await pageFigures(page);
      perPage.push({ ...s, drawsPerS: s.draws / wall, linesPerS: s.lines / wall, drawMs: s.draws ? s.drawMs / s.draws : 0 });
    }
    for (const page of pages) await page.close();
    const r = { name, wall, p7539: port('7539'), p7540: port('7540'), cpu: 100 * (u1.cpu - u0.cpu) / wall,
                rssMb: u1.rssMb, peakMb: u1.peakMb, pages: perPage };
    results.push(r);
    print(r);
  }

  console.log(`probe_client view: ${seconds} s per case, ${repeat} time(s), tool pid ${view.pid}`);
  for (let k = 0; k < repeat; k++) {
    for (const count of [1, 4]) {
      await measure(`defaults: 8-bit emulated, UDP, 64 lines x 1024 points, ${count} page(s)`, DEFAULTS, count);
      await measure(`fastest: 8-bit emulated, UDP, 255 lines x 1024 points, ${count} page(s)`, FASTEST, count);
    }
  }
  for (const points of [1024, 4096, 16383]) {
    await measure(`largest frames: 16-bit emulated, TCP, 255 lines x ${points} points, 2 pages`,
                  { source: 'emulated', transport: 'tcp', bits: 16, lines: 255, angle: 60, points, decimation: 1 }, 2);
  }
  await api('/api/stop', {});
  await chromium.close();
  view.kill('SIGINT');
  await view.exited;
  firmware.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });

  console.log('\nsummary (medians over the repeats; per page: p50/p99 ms from the tool\'s arrival to the draw, drawn+passed over)');
  console.log('case                                              lines/s  lost  tool CPU  RSS MB  redraws/s  latency p50/p99 ms, drawn+passed');
  const byName = new Map();
  for (const r of results) byName.set(r.name, [...(byName.get(r.name) || []), r]);
  for (const [name, rs] of byName) {
    const short = name.replace(/^[^:]*: /, '').slice(0, 48).padEnd(48);
    const m = (f) => median(rs.map(f));
    const pages = rs[0].pages.map((_, k) => `${m((r) => r.pages[k].p50).toFixed(1)}/${m((r) => r.pages[k].p99).toFixed(1)}, ` +
      `${m((r) => r.pages[k].drawn).toFixed(0)}+${m((r) => r.pages[k].passed).toFixed(0)}`).join('  ');
    console.log(`${short} ${m((r) => r.p7539.rate).toFixed(0).padStart(8)}  ${String(m((r) => r.p7539.lost + r.p7540.lost)).padStart(4)}` +
                `  ${m((r) => r.cpu).toFixed(1).padStart(7)}%  ${m((r) => r.rssMb).toFixed(0).padStart(6)}` +
                `  ${m((r) => r.pages[0].drawsPerS).toFixed(0).padStart(9)}  ${pages}`);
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
    `  page ${k + 1}: ${p.drawsPerS.toFixed(1)} redraws/s (${p.drawMs.toFixed(1)} ms each), ${p.drawn} lines drawn, ${p.passed} passed over` +
    ` (${p.lines} received); line drawn ${p.p50.toFixed(1)} ms after the tool took it (median), ${p.p99.toFixed(1)} ms (99th percentile),` +
    ` ${p.max.toFixed(1)} ms at most; on the page ${p.a50.toFixed(1)} / ${p.a99.toFixed(1)} ms after it (median / 99th)`));
}

main().catch((error) => {
  console.error(`view_bench: ${error.message}`);
  process.exit(1);
});
