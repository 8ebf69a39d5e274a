// The live view in a real browser: Debian's chromium, driven by puppeteer-core, against the real
// firmware on the simulated board and the real probe_client. One scenario, as a person at the
// probe would go through it:
//   the idle page, on phones both ways, tablets and monitors, fits the screen with Start, Stop,
//   Freeze, Record and the calipers beside or below the picture, and shows the sector's outline
//   (its outer arc whole), its scale and the A-line's axes; start shows the phantom's reflectors
//   in #bmode where their angle and depth put them; calipers between two reflectors read their
//   separation; Freeze keeps the sweeps, the slider and the arrow keys show the one asked for, and
//   the A-line shows its line under the pointer; a snapshot of lines too short for a picture says
//   why; stop stops the lines; an emulated UDP scan with dropped datagrams raises the lost
//   counters; the firmware going away is shown (its settings unknown), and when it comes back with
//   its defaults the tool applies the user's settings again, says the scan stopped and starts
//   none; a TGC change on the page reaches the firmware; the page shuts the firmware down behind
//   a confirmation; the next greeting holds what the user set.
// Run by client_view_browser (ctest): exit 0 passed, 1 failed, 77 skipped (the reason on the
// last line). With PROBE_BROWSER_SCREENSHOTS=DIR it also saves the page at each size (docs/).
//   node view_test.mjs --server S --client C --image-maker M --modules DIR --phantom FILE --work DIR
//        [--emulator "qemu-arm -L DIR"] [--view-args "--page-envelope"]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { sleep, startChromium, until } from './chromium.mjs';
import { checkLayout, MONITOR, MOTOR_STEP_DEG, openPage, reflectorSpot, SIZES } from './page.mjs';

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

// ---- the test's steps ----

let step = '';
const done = [];
// A step passed, with its time beside it in the log: where the test spends it.
let stepBegan = Date.now();
function passed(what) {
  done.push(`${what} (${((Date.now() - stepBegan) / 1000).toFixed(1)} s)`);
  stepBegan = Date.now();
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// The outline of the idle sector: the outer arc whole (every half degree, the bottom centre
// included), the outer lines' edges, the depth labels beside it, the A-line's axes.
async function checkOutline(page) {
  const gaps = await page.evaluate(() => {
    const c = document.getElementById('bmode'), g = window.probeView.geometry, run = window.probeView.sector;
    const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const grey = (x, y) => (x < 0 || y < 0 || x >= c.width || y >= c.height ? 0 : pixels[4 * (y * c.width + x)]);
    const lit = (deg, r) => {
      const x = g.apexX + r * Math.sin(deg * Math.PI / 180) / g.pixelMm, y = g.apexY + r * Math.cos(deg * Math.PI / 180) / g.pixelMm;
      for (let dy = -2; dy <= 2; dy++) for (let dx = -2; dx <= 2; dx++) if (grey(Math.round(x) + dx, Math.round(y) + dy) > 60) return true;
      return false;
    };
    const rOuter = g.rMax + run.depth_step_mm / 2, gaps = [];
    for (let deg = g.firstDeg; deg <= g.lastDeg; deg += 0.5) if (!lit(deg, rOuter + g.pixelMm / 2)) gaps.push(`arc at ${deg.toFixed(1)} deg`);
    if (!lit(0, rOuter + g.pixelMm / 2)) gaps.push('arc at the bottom centre');
    for (const deg of [g.firstDeg, g.lastDeg])
      for (let r = g.rMin + 0.2 * (g.rMax - g.rMin); r < g.rMax; r += 0.2 * (g.rMax - g.rMin)) if (!lit(deg, r)) gaps.push(`edge at ${deg.toFixed(1)} deg, ${r.toFixed(0)} mm`);
    const ink = (id, x0, y0, w, h) => {
      const d = document.getElementById(id).getContext('2d').getImageData(x0, y0, w, h).data;
      let n = 0;
      for (let k = 3; k < d.length; k += 4) if (d[k] > 0 && (d[k - 1] > 40 || d[k - 2] > 40 || d[k - 3] > 40)) n++;
      return n;
    };
    const scale = document.getElementById('scale'), aline = document.getElementById('aline');
    if (ink('scale', 0, 0, 50, scale.height) < 40) gaps.push('no depth labels left of the sector');
    if (ink('aline', 0, aline.height - 22, aline.width, 22) < 40) gaps.push('no depth axis under the A-line');
    return gaps;
  });
  expect(gaps.length === 0, `the idle sector: ${gaps.join('; ')}`);
}

// The phantom's reflectors that the picture's window holds, each with the brightest grey within
// 15 pixels of where its angle and depth put it and how far off that lies. `perLineDeg`: the
// angle between the lines that saw them (the emulated image's columns are the default scan's).
function reflectorsShown(page, phantom, perLineDeg) {
  return page.evaluate((reflectors, stepDeg, perLine) => {
    const c = document.getElementById('bmode');
    const g = window.probeView.geometry, run = window.probeView.state.run;
    const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const grey = (x, y) => (x < 0 || y < 0 || x >= c.width || y >= c.height ? -1 : pixels[4 * (y * c.width + x)]);
    const lastDepth = run.first_depth_mm + (run.points - 1) * run.depth_step_mm;
    const out = [];
    for (const r of reflectors) {
      const line = (r.angle_deg - stepDeg) / perLine;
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
  }, phantom, MOTOR_STEP_DEG, perLineDeg);
}

async function main() {
  const chromium = await startChromium(args.modules, { viewport: { width: 1400, height: 950 } });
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

  try {
    const { page, problems, state, text } = await openPage(chromium);
    const setControl = (name, value) => page.$eval(`#set-${name}`, (e, v) => {
      e.value = v;
      e.dispatchEvent(new Event('change'));
    }, String(value));

    const shots = process.env.PROBE_BROWSER_SCREENSHOTS;
    const value = (selector) => page.$eval(selector, (e) => e.value);

    step = 'the idle page fits phones both ways, tablets and monitors, and shows the sector before a scan';
    await page.goto(url);
    await until('the page to say it is connected', async () => (await text('#connection')).startsWith('connected'));
    expect((await value('#set-points')) === '1800', 'the controls show the settings applied');
    const before = await fetch(url + 'api/snapshot.png');
    expect(before.status === 409 && (await before.json()).error.startsWith('no line has arrived yet'), 'a snapshot before any line');
    await until('the sector of the settings', () => page.evaluate(() => {
      const s = window.probeView.sector;
      return s && s.points === 1800 && s.lines === 64;
    }));
    for (const size of SIZES) {
      await checkLayout(page, size);
      await checkOutline(page);
      if (process.env.IDLESHOT) await page.screenshot({ path: `/tmp/wt22shots/idle-${size.width}.png`, fullPage: true });
    }
    passed(step);

    step = 'start shows the reflectors where their angle and depth put them';
    await page.click('#start');
    await until('two sweeps', async () => {
      const s = await state();
      return s && s.scan === 'scanning' && s.run && s.run.sweeps >= 2;
    });
    await until('a drawn frame', () => page.evaluate(() => window.probeView.stats.draws > 2));
    const run = (await state()).run;
    const found = await reflectorsShown(page, phantom, run.per_line_deg);
    expect(found.length >= 6, `only ${found.length} reflectors inside the window`);
    for (const r of found) {
      expect(r.best >= 160 && r.off <= 5,
             `reflector at ${r.angle_deg} deg, ${r.depth_mm} mm: brightest ${r.best} at ${r.off.toFixed(1)} px from where it belongs`);
    }
    expect((await text('#lost-7539')) === '1', 'the datagram dropped on 7539 in this run counts as one lost');
    const kept = await page.evaluate(() => window.probeView.stats);
    // (Under an emulator the tool itself may fall a sweep behind now and then.)
    expect((emulator.length > 0 || kept.passedOver === 0) && kept.drawnLines > 0,
           `at this rate the page draws every line: ${kept.drawnLines} drawn, ${kept.passedOver} passed over`);
    passed(step);

    step = 'calipers between two reflectors read their separation, and the pointer their depth';
    // Clicks at the reflectors' places on the screen; the page converts them back to millimetres.
    const click = async (r) => {
      const g = await page.evaluate(() => window.probeView.geometry);
      const spot = reflectorSpot(r, run, g);
      const rect = await page.$eval('#bmode', (c) => { const b = c.getBoundingClientRect(); return { left: b.left, top: b.top, scale: b.width / c.width }; });
      const at = [rect.left + (spot.x + 0.5) * rect.scale, rect.top + (spot.y + 0.5) * rect.scale];
      await page.mouse.move(...at);
      await page.mouse.click(...at);
      return { ...spot, pixelMm: g.pixelMm / rect.scale };
    };
    const reading = async (selector, pattern) => {
      const m = pattern.exec(await text(selector));
      expect(m, `${selector} reads "${await text(selector)}"`);
      return m.slice(1).map(Number);
    };
    const pairs = [[found[0], found[found.length - 1]], [found[2], found[4]]];
    for (const [a, b] of pairs) {
      await click(a);
      const spot = await click(b);
      const [depth, sign] = await reading('#pointer', /depth ([\d.]+) mm, angle ([+\u2212]?[\d.]+)/);
      expect(Math.abs(depth - b.depth_mm) <= spot.pixelMm + 0.05, `the pointer reads ${depth} mm at the reflector ${b.depth_mm} mm deep`);
      const dTheta = (b.angle_deg - a.angle_deg) * Math.PI / 180;
      const known = Math.sqrt(a.depth_mm ** 2 + b.depth_mm ** 2 - 2 * a.depth_mm * b.depth_mm * Math.cos(dTheta));
      const [measured] = await reading('#caliper', /A\u2013B ([\d.]+) mm/);
      expect(Math.abs(measured - known) <= spot.pixelMm,
             `calipers from ${a.angle_deg} deg, ${a.depth_mm} mm to ${b.angle_deg} deg, ${b.depth_mm} mm read ${measured} mm, ` +
             `not ${known.toFixed(2)} mm within a pixel (${spot.pixelMm.toFixed(3)} mm)`);
    }
    passed(step);

    step = 'the scanning page fits each screen, calipers shown';
    // The mouse to a point x, y mm from the apex of the picture as it is laid out now.
    const pointAt = async (x, y) => {
      const at = await page.evaluate((x, y) => {
        const c = document.getElementById('bmode'), rect = c.getBoundingClientRect(), g = window.probeView.geometry;
        const scale = rect.width / c.width;
        return [rect.left + (g.apexX + 0.5 + x / g.pixelMm) * scale, rect.top + (g.apexY + 0.5 + y / g.pixelMm) * scale];
      }, x, y);
      await page.mouse.move(...at);
    };
    const hoverB = async () => {
      const b = await page.evaluate(() => {
        const c = document.getElementById('bmode'), g = window.probeView.geometry, p = window.probeView.calipers.points[1];
        return { x: p.x, y: p.y, depth: p.depth, pixelMm: g.pixelMm / (c.getBoundingClientRect().width / c.width) };
      });
      await pointAt(b.x, b.y);
      const [depth] = await reading('#pointer', /depth ([\d.]+) mm/);
      return { b, depth };
    };
    for (const size of SIZES) {
      await checkLayout(page, size);
      // The marks keep their millimetres through the new layout: the pointer over B reads B's depth.
      const { b, depth } = await hoverB();
      expect(Math.abs(depth - b.depth) <= b.pixelMm + 0.05, `at ${size.width} x ${size.height} the pointer over B reads ${depth} mm, not ${b.depth.toFixed(2)}`);
      if (shots) await page.screenshot({ path: path.join(shots, `live-view-${size.width}x${size.height}.png`) });
    }
    if (shots) {
      await page.setViewport({ width: 1400, height: 900 });
      await sleep(600);
      await hoverB();
      await page.screenshot({ path: path.join(shots, 'live-view.png') });
    }
    await checkLayout(page, MONITOR);  // laid out before the next click: the controls move with the picture
    passed(step);

    step = 'Freeze keeps the sweeps; the slider and the arrow keys show the one asked for';
    await until('the third sweep', async () => (await state()).run.sweeps >= 3);
    await page.click('#freeze');
    const review = () => page.evaluate(() => window.probeView.review);
    let shown = await review();
    expect(shown && shown.kept >= 3 && shown.index === shown.kept - 1, `after Freeze: ${JSON.stringify(shown)}`);
    expect(await page.$eval('#review', (e) => !e.hidden), 'the review controls are not shown');
    for (const phone of SIZES.slice(0, 2)) await checkLayout(page, phone);
    await checkLayout(page, MONITOR);  // laid out before the next click: the controls move with the picture
    await page.focus('#freeze');
    for (let k = shown.kept - 2; k >= 0; k--) {
      await page.keyboard.press('ArrowLeft');
      shown = await review();
      expect(shown.index === k, `ArrowLeft shows kept sweep ${shown.index}, not ${k}`);
      expect((await text('#review-text')).startsWith(`sweep ${k + 1} of ${shown.kept} kept (no. ${shown.sweep})`),
             `the review says "${await text('#review-text')}"`);
    }
    expect(shown.sweep === 0, `the oldest sweep kept is no. ${shown.sweep}`);
    // The A-line follows: the line under the pointer of the sweep shown, lost where it was lost.
    const pointAtLine = (line, depth) => {
      const theta = (line - (run.lines - 1) / 2) * run.per_line_deg * Math.PI / 180;
      return pointAt(depth * Math.sin(theta), depth * Math.cos(theta));
    };
    const alineShows = async () => {
      const a = await page.evaluate(() => window.probeView.aline);
      return { ...a, text: JSON.stringify({ ...a, db: a.db && `${a.db.length} bins` }) };
    };
    await pointAtLine(40, 50);
    let a = await alineShows();
    expect(a.sweep === 0 && a.line === 40 && a.db === null, `over line 40, lost in sweep 0, the A-line shows ${a.text}`);
    // Line 40 of sweep 0 was dropped on the way: black in that sweep, there in the next.
    const line40 = () => page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const c = document.getElementById('bmode'), g = window.probeView.geometry, run = window.probeView.sector;
      const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const theta = (40 - (run.lines - 1) / 2) * run.per_line_deg * Math.PI / 180;
      let brightest = 0;
      for (let r = g.rMin + 1; r < g.rMax - 1; r += g.pixelMm) {
        const x = Math.round(g.apexX + r * Math.sin(theta) / g.pixelMm), y = Math.round(g.apexY + r * Math.cos(theta) / g.pixelMm);
        brightest = Math.max(brightest, pixels[4 * (y * c.width + x)]);
      }
      return brightest;
    });
    expect(await line40() === 0, 'line 40, lost in sweep 0, is not black when sweep 0 is shown');
    await page.keyboard.press('ArrowRight');
    expect((await review()).sweep === 1 && await line40() > 60, 'line 40 does not show in sweep 1');
    a = await alineShows();
    expect(a.sweep === 1 && a.line === 40 && a.db !== null, `on to sweep 1, the A-line shows ${a.text}`);
    const deepest = found[found.length - 1], deepLine = reflectorSpot(deepest, run, await page.evaluate(() => window.probeView.geometry)).line;
    await pointAtLine(deepLine, deepest.depth_mm);
    a = await alineShows();
    const peakBin = a.db ? a.db.indexOf(Math.max(...a.db)) : -1;
    const peakDepth = run.first_depth_mm + (peakBin * run.display_bin + (run.display_bin - 1) / 2) * run.depth_step_mm;
    expect(a.sweep === 1 && a.line === Math.round(deepLine) && Math.abs(peakDepth - deepest.depth_mm) < 1,
           `over the reflector ${deepest.depth_mm} mm deep on line ${deepLine.toFixed(1)} the A-line shows ${a.text}, its peak at ${peakDepth.toFixed(1)} mm`);
    await page.$eval('#review-slider', (e) => { e.value = '0'; e.dispatchEvent(new Event('input')); });
    expect((await review()).sweep === 0 && await line40() === 0, 'the slider does not bring sweep 0 back');
    const frozenLines = await page.evaluate(() => window.probeView.stats.lineRecords);
    await until('lines while frozen', async () => (await page.evaluate(() => window.probeView.stats.lineRecords)) > frozenLines + 64);
    expect((await review()).sweep === 0 && await line40() === 0, 'the frozen picture changed as lines came');
    await page.click('#freeze');
    expect(await review() === null && await page.$eval('#review', (e) => e.hidden), 'the review stays after Freeze is released');
    passed(step);

    step = 'a snapshot of lines too short for a picture says why';
    const snapshotRefusal = async () => {
      const answer = await fetch(url + 'api/snapshot.png');
      return `${answer.status} ${(await answer.json()).error}`;
    };
    for (const [points, why] of [[1, '409 the lines hold 1 point: '], [0, '409 the lines hold 0 points: ']]) {
      await setControl('points', points);
      await until(`a scan of ${points} points`, async () => {
        const s = await state();
        return s.scan === 'scanning' && s.run.points === points && s.run.lines_received > 10;
      });
      expect((await snapshotRefusal()).startsWith(why), `a snapshot of lines of ${points} points: ${await snapshotRefusal()}`);
    }
    passed(step);

    step = 'stop stops the lines';
    await page.click('#stop');
    await until('the scan to stop', async () => (await text('#scan-state')) === 'not scanning');
    const after = await page.evaluate(() => window.probeView.stats.lineRecords);
    await sleep(1500);
    expect(await page.evaluate(() => window.probeView.stats.lineRecords) === after, 'lines still arrive after the stop');
    passed(step);

    step = 'dropped datagrams raise the lost counters';
    await setControl('source', 'emulated');
    await setControl('transport', 'udp');
    await setControl('bits', '8');
    await setControl('points', 1800);
    await until('the settings to be applied', async () => {
      const s = (await state()).settings;
      return s.source === 'emulated' && s.transport === 'udp' && s.bits === 8 && s.points === 1800;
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
    passed(step);

    step = 'at the fastest line rate the page passes lines over for the screen, the reflectors in place';
    // 255 lines of one motor step, 8 bits over UDP, emulated: the firmware's fastest lines, some
    // 25,000 a second; the page draws the newest of each place once a frame.
    await page.click('#stop');
    await until('the scan to stop', async () => (await state()).scan === 'idle');
    await setControl('lines', 255);
    await setControl('angle', 10);
    await until('the settings to be applied', async () => {
      const s = (await state()).settings;
      return s.lines === 255 && s.angle === 10;
    });
    await page.evaluate(() => window.probeView.resetStats());
    await page.click('#start');
    await until('the fast lines', async () => {
      const s = await state();
      return s.run && s.run.lines === 255 && s.run.lines_received > 3000;
    });
    // The count goes on rising while the lines come: waited for, as a loaded machine may hold the
    // firmware or the page for a while.
    const stats = () => page.evaluate(() => window.probeView.stats);
    let passedBefore = 0, fast = await stats();
    await until('lines passed over', async () => (passedBefore = (await stats()).passedOver) > 0, 10000)
      .catch(() => { throw new Error(`no line passed over, ${fast.drawnLines} drawn`); });
    await until('more lines passed over', async () => {
      fast = await stats();
      return fast.passedOver > passedBefore && fast.drawnLines > 0;
    }, 10000).catch(() => { throw new Error(`passed over ${passedBefore}, then ${fast.passedOver}, ${fast.drawnLines} drawn`); });
    // A line the tool lost (a sanitizer's build cannot keep this pace) stays black until the next
    // sweep brings it: the reflectors are looked for in the frames that follow, for a while.
    let misplaced = '';
    await until('the reflectors in place', async () => {
      const emulated = await reflectorsShown(page, phantom, 2 * MOTOR_STEP_DEG);
      const off = emulated.find((r) => !(r.best >= 160 && r.off <= 5));
      misplaced = emulated.length < 3 ? `only ${emulated.length} reflectors inside the window`
        : off ? `reflector at ${off.angle_deg} deg, ${off.depth_mm} mm: brightest ${off.best} at ${off.off.toFixed(1)} px from where it belongs` : '';
      return !misplaced;
    }, 10000).catch(() => { throw new Error(misplaced); });
    // Once the lines stop the page takes the last of them: what it drew and passed over are what
    // came, line for line.
    await page.click('#stop');
    await until('the scan to stop', async () => (await state()).scan === 'idle');
    const received = (await state()).ports['7539'].received;
    await until('every line drawn or passed over', () => page.evaluate((n) => {
      const st = window.probeView.stats;
      return st.drawnLines + st.passedOver === n;
    }, received), 5000).catch(async () => {
      const st = await page.evaluate(() => window.probeView.stats);
      throw new Error(`${received} lines came, the page drew ${st.drawnLines} and passed over ${st.passedOver}`);
    });
    // The scan of the steps before, running again for those after.
    await setControl('lines', 64);
    await setControl('angle', 60);
    await until('the settings to be applied', async () => {
      const s = (await state()).settings;
      return s.lines === 64 && s.angle === 60;
    });
    await page.click('#start');
    await until('the scan to run', async () => {
      const s = await state();
      return s.scan === 'scanning' && s.run && s.run.lines === 64 && s.run.lines_received > 200;
    });
    passed(step);

    step = 'the firmware going away is shown, its settings unknown';
    await fw.kill('SIGKILL');
    await until('the page to say the firmware is gone', async () => (await text('#connection')).startsWith('not connected'));
    await until('the scan to end', async () => (await text('#scan-state')) === 'not scanning');
    await until('the settings unknown', async () => (await text('#settings-text')).startsWith('unknown') &&
      (await text('#settings-known')).includes('unknown') && (await value('#set-points')) === '' &&
      await page.$eval('#set-points', (e) => e.disabled));
    const away = await fetch(url + 'api/end', { method: 'POST' });
    expect(away.status === 503, `POST /api/end without a firmware answers ${away.status}`);
    passed(step);

    step = 'the firmware coming back with its defaults gets the user\'s settings again';
    fw = firmware();
    await until('the page to say it is connected again', async () => (await text('#connection')).startsWith('connected'), 30000);
    await until('the status to say so', async () => (await text('#message')).includes('applied again'));
    await until('the user\'s settings in the controls', async () => (await value('#set-transport')) === 'udp' &&
      (await value('#set-source')) === 'emulated' && (await value('#set-points')) === '1800' && (await value('#set-tgc_start')) === '30');
    expect(fw.out.includes('TGC value at beggining of measurement: 0.117647 V'), 'the firmware did not report the TGC applied again');
    passed(step);

    step = 'the scan that stopped with the firmware is said to have stopped, and waits for Start';
    const lostScan = 'the scan stopped when the firmware went away: press Start to scan again';
    const linesBack = await page.evaluate(() => window.probeView.stats.lineRecords);
    // As long as a stray start would take to show: the scan thread says so at once.
    await sleep(1000);
    expect((await text('#message')).includes(lostScan), `the page says "${await text('#message')}"`);
    expect(!fw.out.includes('Simple emulator is running'), 'the firmware was sent a start nobody asked for');
    expect((await state()).scan === 'idle' && (await text('#scan-state')) === 'not scanning' &&
           await page.evaluate(() => window.probeView.stats.lineRecords) === linesBack, 'a scan runs again by itself');
    passed(step);

    step = 'a TGC change on the page reaches the firmware';
    await page.click('#start');
    await until('a scan again', async () => { const s = await state(); return s.scan === 'scanning' && s.run.lines_received > 10; });
    expect(!(await state()).message.includes(lostScan), 'the scan runs, and the page still says it stopped');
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
    expect((await value('#set-tgc_start')) === '80', 'the control shows the new value');
    passed(step);

    step = 'the page shuts the firmware down, behind a confirmation';
    const dialogOpen = () => page.$eval('#end-dialog', (d) => d.open);
    await page.click('#end');
    expect(await dialogOpen(), 'no confirmation is asked');
    await page.click('#end-cancel');
    await sleep(300);
    expect(!(await dialogOpen()) && (await state()).connected && (await state()).scan === 'scanning', 'Cancel did not leave the firmware running');
    await page.click('#end');
    await page.click('#end-confirm');
    expect(await Promise.race([fw.exited, sleep(10000).then(() => 'still running')]) === 0, 'the firmware did not end in order');
    await until('the page to say it shut down', async () => (await text('#message')).includes('shut down'));
    passed(step);

    step = 'started again, the firmware gets the user\'s settings once more';
    fw = firmware();
    await until('the status to say so again', async () => (await text('#connection')).startsWith('connected') &&
      (await text('#message')).includes('applied again') && (await value('#set-tgc_start')) === '80');
    passed(step);

    expect(problems.length === 0, `errors in the page: ${problems.join('; ')}`);
  } finally {
    await chromium.close();
  }

  step = 'Ctrl-C ends the view, and the firmware\'s next greeting holds what the user set';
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
  const held = (id) => greeting[2 * id + 1];
  expect(held(10) === 80 && held(11) === 160, `the greeting's TGC is ${held(10)} to ${held(11)}`);
  expect(held(1) === 0 && held(2) === 8 && held(3) === 8 && held(12) === 1, `the greeting holds ${greeting.toString('hex')}`);
  expect(held(5) * 256 + held(6) === 1800, `the greeting's points are ${held(5) * 256 + held(6)}`);
  expect(held(13) === 0, 'a scan was left running');
  expect(await fw.exited === 0, 'the firmware did not end in order');
  passed(step);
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
