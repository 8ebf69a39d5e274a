// A recording replayed through the page, in a real browser: Debian's chromium, driven by
// puppeteer-core, against the real firmware on the simulated board and the real probe_client view
// that replay_browser (ctest) started with --record-dir and a datagram dropped on the way. As a
// person would:
//   record a live scan from the page, and keep each of its sweeps as the page showed it (Freeze);
//   choose the recording from the page's list and replay it: the settings are the recording's and
//   cannot be changed, the firmware's Shut down is not the replay's;
//   every whole sweep of the replay is the live page's picture of that sweep (within one grey
//   level), the line lost on the way black in both, and calipers between the 30 mm and the 60 mm
//   reflectors read what they read live;
//   a seek, a step on and a step back show the sweep asked for, and Pause stops the lines;
//   at 2x the lines come in half the recorded time (the page's arrival stamps against times.npy);
//   Record writes the cut of sweeps A to B; on a phone either way the replay's controls leave the
//   controls at hand with the picture; leaving the replay gives the live probe back.
// Exit 0 passed, 1 failed, 77 skipped (the reason on the last line).
//   node replay_test.mjs --url http://127.0.0.1:PORT/ --modules DIR --phantom FILE

import fs from 'node:fs';
import path from 'node:path';

import { sleep, startChromium, until } from './chromium.mjs';
import { checkLayout, MONITOR, openPage, reflectorSpot, SIZES } from './page.mjs';

const L = 64;                      // the lines of the scan replay_browser asks for

const args = {};
for (let k = 2; k < process.argv.length; k += 2) args[process.argv[k].replace(/^--/, '')] = process.argv[k + 1];

let step = '';
const done = [];
function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// A .npy file's array as it lies: its shape and its bytes after the header.
function readNpy(file) {
  const bytes = fs.readFileSync(file);
  const headerLength = bytes.readUInt16LE(8);
  const header = bytes.subarray(10, 10 + headerLength).toString('latin1');
  const shape = /'shape': \((\d+),\s*(\d*)\)/.exec(header);
  return { rows: Number(shape[1]), columns: Number(shape[2] || 1), data: bytes.subarray(10 + headerLength) };
}

// Each row's place in the sweep order, as the tool's tracker would place it (a TCP scan's rows
// come in order; a dropped one is passed over), and its time.
function rowPlaces(dir) {
  const meta = JSON.parse(fs.readFileSync(path.join(dir, 'meta.json'), 'utf8'));
  const lines = readNpy(path.join(dir, 'lines.npy'));
  const times = readNpy(path.join(dir, 'times.npy'));
  const lineOf = (p) => (p % (2 * L) < L ? p % (2 * L) : 2 * L - 1 - (p % (2 * L)));
  const timeOf = new Map();
  let next = meta.first_place;
  for (let k = 0; k < lines.rows; k++) {
    const line = lines.data.readUInt16LE(k * lines.columns * 2);
    while (lineOf(next) !== line) next++;
    timeOf.set(next, times.data.readDoubleLE(8 * k));
    next++;
  }
  return { meta, timeOf };
}

async function main() {
  const phantom = JSON.parse(fs.readFileSync(args.phantom, 'utf8'));
  const chromium = await startChromium(args.modules, { viewport: { width: 1920, height: 1080 } });
  try {
    const { page, problems, state, text } = await openPage(chromium);
    const review = () => page.evaluate(() => window.probeView.review);
    // The picture as drawn, kept in the page under `key`; its geometry, to hold against another's.
    const keep = (key) => page.evaluate(async (key) => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const c = document.getElementById('bmode');
      const rgba = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const grey = new Uint8Array(c.width * c.height);
      for (let k = 0; k < grey.length; k++) grey[k] = rgba[4 * k];
      window.kept = window.kept || {};
      window.kept[key] = { grey, geometry: JSON.stringify(window.probeView.geometry) };
    }, key);
    const differ = (a, b) => page.evaluate((a, b) => {
      const x = window.kept[a], y = window.kept[b];
      if (x.geometry !== y.geometry) return { geometry: `${x.geometry} against ${y.geometry}` };
      let most = 0, pixels = 0;
      for (let k = 0; k < x.grey.length; k++) {
        const d = Math.abs(x.grey[k] - y.grey[k]);
        most = Math.max(most, d);
        if (d > 0) pixels++;
      }
      return { most, pixels, lit: x.grey.reduce((n, v) => n + (v > 60), 0) };
    }, a, b);
    const expectSame = async (a, b, what) => {
      const d = await differ(a, b);
      expect(!d.geometry, `${what}: the pictures are laid out differently: ${d.geometry}`);
      expect(d.most <= 1 && d.lit > 100, `${what}: ${d.pixels} pixels differ, by up to ${d.most} grey levels (${d.lit} lit)`);
    };
    // Freeze, then each kept sweep shown and kept as `prefix` + its number.
    const keepReviewed = async (prefix) => {
      await page.click('#freeze');
      const kept = (await review()).kept;
      const numbers = [];
      for (let k = 0; k < kept; k++) {
        await page.$eval('#review-slider', (e, v) => { e.value = String(v); e.dispatchEvent(new Event('input')); }, k);
        const shown = await review();
        await keep(`${prefix}${shown.sweep}`);
        numbers.push(shown.sweep);
      }
      return numbers;
    };
    // Calipers from the 30 mm reflector to the 60 mm one, on the picture shown.
    const calipers = async () => {
      const run = await page.evaluate(() => window.probeView.sector);
      const g = await page.evaluate(() => window.probeView.geometry);
      const rect = await page.$eval('#bmode', (c) => { const b = c.getBoundingClientRect(); return { left: b.left, top: b.top, scale: b.width / c.width }; });
      await page.click('#clear-calipers').catch(() => {});
      for (const depth of [30, 60]) {
        const r = phantom.find((p) => Math.abs(p.depth_mm - depth) < 0.01);
        const spot = reflectorSpot(r, run, g);
        await page.mouse.click(rect.left + (spot.x + 0.5) * rect.scale, rect.top + (spot.y + 0.5) * rect.scale);
      }
      const m = /A\u2013B ([\d.]+) mm/.exec(await text('#caliper'));
      expect(m, `the calipers read "${await text('#caliper')}"`);
      return Number(m[1]);
    };
    const ask = (body) => page.evaluate((body) => fetch('/api/replay', { method: 'POST', body: JSON.stringify(body) }).then((r) => r.status), body);

    step = 'a live scan is recorded from the page, and the page keeps its sweeps';
    await page.goto(args.url);
    await until('the page to say it is connected', async () => (await text('#connection')).startsWith('connected'));
    await page.click('#start');
    await until('the first lines', async () => { const s = await state(); return s.run && s.run.lines_received > 0; });
    await page.click('#record');
    await until('the recording', async () => (await state()).recording.active);
    await until('16 sweeps recorded', async () => (await state()).recording.lines >= 16 * L);
    await page.click('#record');
    await until('the recording to end', async () => { const s = await state(); return !s.recording.active && s.recording.last; });
    await page.click('#stop');
    await until('the scan to stop', async () => (await state()).scan === 'idle');
    const recorded = (await state()).recording.last;
    const { meta, timeOf } = rowPlaces(recorded.dir);
    const firstWhole = Math.ceil(meta.first_place / L);
    const whole = Array.from({ length: meta.sweeps_complete }, (_, k) => firstWhole + k);
    expect(whole.length >= 12, `only ${whole.length} whole sweeps recorded`);
    expect(meta.ports['7539'].dropped_on_request === 1, `the datagram dropped is not in the recording: ${JSON.stringify(meta.ports)}`);
    const livePictures = await keepReviewed('live ');
    for (const n of whole) expect(livePictures.includes(n), `the live page kept no sweep ${n}: ${livePictures}`);
    const liveCalipers = await calipers();
    await page.click('#freeze');
    done.push(step);

    step = 'the recording is chosen from the page\'s list and replayed with its settings, which cannot be changed';
    const name = path.basename(recorded.dir);
    await until('the recording in the list', () => page.$eval('#replay-list', (e, n) => [...e.options].some((o) => o.value === n), name));
    await page.select('#replay-list', name);
    await page.click('#replay-open');
    await until('the replay', async () => { const s = await state(); return s.replay && s.replay.name === name; });
    expect(await page.$eval('#set-points', (e) => e.disabled && e.value === '1800'), 'the settings are not the recording\'s, shown read-only');
    expect(await page.$eval('#end', (e) => e.disabled), 'Shut the firmware down is offered during a replay');
    expect((await page.$eval('#start', (e) => e.title)) === 'plays the replay', 'Start does not say it plays the replay');
    const refused = await page.evaluate(() => fetch('/api/settings', { method: 'POST', body: '{"lines": 32}' }).then((r) => r.status));
    expect(refused === 409, `a setting sent during a replay is answered ${refused}`);
    done.push(step);

    step = 'every whole sweep replayed is the live page\'s picture of it, the lost line black, the calipers alike';
    await page.select('#replay-speed', '4');
    await page.click('#start');
    await until('the replay to end', async () => (await state()).replay.ended);
    const replayed = await keepReviewed('replay ');
    for (const n of whole) {
      expect(replayed.includes(n), `the replay kept no sweep ${n}: ${replayed}`);
      await expectSame(`live ${n}`, `replay ${n}`, `sweep ${n}`);
    }
    // The dropped datagram's place: the one the rows pass over, in a whole sweep.
    const lostPlace = whole.flatMap((n) => Array.from({ length: L }, (_, k) => n * L + k)).find((p) => !timeOf.has(p));
    expect(lostPlace !== undefined, 'no place of the whole sweeps is missing');
    const lostSweep = Math.floor(lostPlace / L), lostLine = lostSweep % 2 === 0 ? lostPlace % L : L - 1 - (lostPlace % L);
    await page.$eval('#review-slider', (e, v) => { e.value = String(v); e.dispatchEvent(new Event('input')); }, replayed.indexOf(lostSweep));
    const brightest = await page.evaluate(async (line) => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const c = document.getElementById('bmode'), g = window.probeView.geometry, run = window.probeView.sector;
      const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const theta = (line - (run.lines - 1) / 2) * run.per_line_deg * Math.PI / 180;
      let most = 0;
      for (let r = g.rMin + 1; r < g.rMax - 1; r += g.pixelMm) {
        const x = Math.round(g.apexX + r * Math.sin(theta) / g.pixelMm), y = Math.round(g.apexY + r * Math.cos(theta) / g.pixelMm);
        most = Math.max(most, pixels[4 * (y * c.width + x)]);
      }
      return most;
    }, lostLine);
    expect(brightest === 0, `line ${lostLine}, lost in sweep ${lostSweep}, is not black in the replay (${brightest})`);
    const replayCalipers = await calipers();
    expect(Math.abs(replayCalipers - liveCalipers) <= 0.1, `the calipers read ${replayCalipers} mm replayed, ${liveCalipers} mm live`);
    await page.click('#freeze');
    done.push(step);

    step = 'a seek, a step on and a step back show the sweep asked for; Pause stops the lines';
    const target = whole[2];
    await page.$eval('#replay-slider', (e, v) => { e.value = String(v); e.dispatchEvent(new Event('change')); }, target);
    await until(`sweep ${target} shown`, async () => (await state()).replay.sweep === target);
    await keep('seek');
    await expectSame(`live ${target}`, 'seek', `the seek to sweep ${target}`);
    await page.click('#replay-on');
    await until(`sweep ${target + 1} shown`, async () => (await state()).replay.sweep === target + 1);
    await keep('on');
    await expectSame(`live ${target + 1}`, 'on', `the step on to sweep ${target + 1}`);
    await page.click('#replay-back');
    await until(`sweep ${target} shown again`, async () => (await state()).replay.sweep === target);
    await keep('back');
    await expectSame(`live ${target}`, 'back', `the step back to sweep ${target}`);
    await page.select('#replay-speed', '1');
    await page.click('#replay-play');
    await until('the replay to play on', async () => (await state()).replay.sweep >= target + 2);
    await page.click('#replay-play');
    await until('the replay to pause', async () => !(await state()).replay.playing);
    const paused = { lines: await page.evaluate(() => window.probeView.stats.lineRecords), sweep: (await state()).replay.sweep };
    await sleep(600);
    expect(await page.evaluate(() => window.probeView.stats.lineRecords) === paused.lines && (await state()).replay.sweep === paused.sweep,
           'lines still come while paused');
    done.push(step);

    step = 'at 2x the lines come in half the recorded time';
    expect(await ask({ seek: whole[0] }) === 200, 'the seek was refused');
    // The line records as they reach a page of their own (which says when it has drawn them, as the
    // page does): their arrival stamps are the tool's.
    await page.evaluate(() => {
      window.heard = [];
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.binaryType = 'arraybuffer';
      ws.onmessage = (event) => {
        if (typeof event.data === 'string') return;
        const view = new DataView(event.data);
        for (let at = 0; at + 24 <= event.data.byteLength;) {
          const kind = view.getUint8(at), count = view.getUint32(at + 12, true);
          if (kind === 1) window.heard.push([view.getUint32(at + 8, true), view.getUint16(at + 2, true), view.getFloat64(at + 16, true)]);
          at += 24 + (kind === 2 || kind === 5 ? 0 : 2 * count);
        }
        // As a page does: the next message once this one is drawn.
        requestAnimationFrame(() => ws.send('drawn'));
      };
      window.listening = new Promise((r) => { ws.onopen = r; });
    });
    await page.evaluate(() => window.listening);
    expect(await ask({ speed: 2, play: true }) === 200, 'play at 2x was refused');
    await until('the replay to end at 2x', async () => (await state()).replay.ended);
    const heard = await page.evaluate(() => window.heard);
    // The slope of the arrival against the recorded time, by least squares over every line.
    const pairs = heard.map(([sweep, line, arrival]) => [timeOf.get(sweep * L + (sweep % 2 === 0 ? line : L - 1 - line)), arrival / 1000])
      .filter(([t]) => t !== undefined);
    expect(pairs.length >= 10 * L, `only ${pairs.length} lines heard at 2x`);
    const mean = (k) => pairs.reduce((s, p) => s + p[k], 0) / pairs.length;
    const mt = mean(0), ma = mean(1);
    const slope = pairs.reduce((s, [t, a]) => s + (t - mt) * (a - ma), 0) / pairs.reduce((s, [t]) => s + (t - mt) ** 2, 0);
    console.log(`2x: ${pairs.length} lines, ${(slope * 1000).toFixed(1)} ms of wall time per recorded second`);
    expect(Math.abs(slope - 0.5) <= 0.025, `at 2x a recorded second takes ${(slope * 1000).toFixed(1)} ms, not 500 within 5 %`);
    done.push(step);

    step = 'Record during the replay writes the cut of sweeps A to B';
    await page.$eval('#replay-from', (e, v) => { e.value = String(v); }, whole[1]);
    await page.$eval('#replay-to', (e, v) => { e.value = String(v); }, whole[3]);
    await page.click('#record');
    const cut = await until('the cut', async () => { const s = await state(); return !s.recording.active && s.recording.last && s.recording.last.dir !== recorded.dir && s.recording.last; });
    const cutMeta = JSON.parse(fs.readFileSync(path.join(cut.dir, 'meta.json'), 'utf8'));
    expect(cut.sweeps === 3 && cutMeta.sweeps_complete === 3 && cutMeta.made_from.first_sweep === whole[1] && cutMeta.made_from.last_sweep === whole[3],
           `the cut of sweeps ${whole[1]} to ${whole[3]}: ${JSON.stringify(cut)}, made from ${JSON.stringify(cutMeta.made_from)}`);
    done.push(step);

    step = 'on a phone either way the replay\'s controls leave Start, Stop, Freeze, Record and the calipers with the picture';
    for (const phone of SIZES.slice(0, 2)) await checkLayout(page, phone);
    await checkLayout(page, MONITOR);  // laid out before the next click: the controls move with the picture
    done.push(step);

    step = 'leaving the replay gives the live probe back';
    await page.click('#replay-close');
    await until('the live probe', async () => { const s = await state(); return !s.replay && s.connected; });
    await until('the settings open again', () => page.$eval('#set-points', (e) => !e.disabled));
    expect(!(await page.$eval('#end', (e) => e.disabled)), 'Shut the firmware down stays disabled');
    done.push(step);

    expect(problems.length === 0, `errors in the page: ${problems.join('; ')}`);
  } finally {
    await chromium.close();
  }
}

main().then(() => {
  for (const d of done) console.log(`ok: ${d}`);
  process.exit(0);
}, (error) => {
  for (const d of done) console.log(`ok: ${d}`);
  console.log(`FAILED: ${step}: ${error.message}`);
  process.exit(1);
});
