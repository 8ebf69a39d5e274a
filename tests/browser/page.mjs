// What the page tests share about the page: a tab opened on it, where it shows a phantom's
// reflector, and its layout on the screens it meets (checked alike live and during a replay).

import { sleep, until } from './chromium.mjs';

// Phones upright and on their side, a tablet both ways, a monitor and a large one. On a phone the
// picture spans what the screen has to give: its width upright, its height below the header on
// its side (the controls at hand go beside it then).
export const SIZES = [{ width: 360, height: 740, fills: 'width' }, { width: 740, height: 360, fills: 'height' }, { width: 768, height: 1024 },
                      { width: 1024, height: 768 }, { width: 1920, height: 1080 }, { width: 2560, height: 1440 }];
export const MONITOR = SIZES[4];
// What a person scanning needs on the screen with the picture, without scrolling: Start, Stop,
// Freeze, Record and the calipers' readout and button.
export const AT_HAND = ['start', 'stop', 'freeze', 'record', 'caliper', 'clear-calipers'];

// The page fits a screen of this size: no sideways scrolling, the whole sector in view with the
// controls at hand beside or below it, every control inside the width (reachable by scrolling
// down) and large enough for a finger.
export async function checkLayout(page, size) {
  await page.setViewport({ width: size.width, height: size.height });
  await page.evaluate(() => window.scrollTo(0, 0));
  await until(`the picture laid out for ${size.width} x ${size.height}`, () => page.evaluate(() => {
    const g = window.probeView.geometry;
    return g && document.getElementById('bmode').width === g.width && window.probeView.laidOut;
  }));
  await sleep(150);
  const found = await page.evaluate((atHand, fills) => {
    const W = window.innerWidth, H = window.innerHeight, doc = document.documentElement;
    const box = (e) => e.getBoundingClientRect();
    const problems = [];
    if (doc.scrollWidth > W) problems.push(`the page is ${doc.scrollWidth} px wide`);
    const sector = box(document.getElementById('stack'));
    if (sector.left < 0 || sector.top < 0 || sector.right > W || sector.bottom > H)
      problems.push(`the sector lies at ${sector.left},${sector.top} to ${sector.right},${sector.bottom}`);
    const room = { width: W - 16, height: H - box(document.querySelector('header')).bottom - 12 };
    if (fills && sector[fills] < 0.9 * room[fills])
      problems.push(`the sector is ${sector[fills]} px of the ${room[fills]} px the screen has for its ${fills}`);
    for (const id of atHand) {
      const r = box(document.getElementById(id));
      if (r.left < 0 || r.top < 0 || r.right > W || r.bottom > H || r.height === 0)
        problems.push(`${id} lies at ${r.left},${r.top} to ${r.right},${r.bottom}, not with the picture on the screen`);
    }
    for (const e of document.querySelectorAll('button, input, select')) {
      if (e.getClientRects().length === 0) continue;  // not shown (the review's controls before Freeze, the dialog)
      const r = box(e), name = e.id || e.textContent;
      if (r.left < 0 || r.right > W) problems.push(`${name} lies at x ${r.left} to ${r.right}`);
      if (r.bottom + window.scrollY > doc.scrollHeight) problems.push(`${name} lies below the page`);
      if (r.height < 40 || (e.type !== 'range' && r.width < 40)) problems.push(`${name} is ${r.width} x ${r.height} px`);
    }
    return { problems, sectorHeight: sector.height };
  }, AT_HAND, size.fills);
  if (found.problems.length) throw new Error(`at ${size.width} x ${size.height}: ${found.problems.join('; ')}`);
  return found;
}

// A new tab of `chromium` (startChromium's), the errors it throws collected in `problems`, and its
// state and an element's text to read.
export async function openPage(chromium) {
  const page = await chromium.browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const state = () => page.evaluate(() => window.probeView && window.probeView.state);
  const text = (selector) => page.$eval(selector, (e) => e.textContent);
  return { page, problems, state, text };
}

export const MOTOR_STEP_DEG = 0.3515625;  // homing leaves line 0 one motor step from the end stop

// Where the picture shows a reflector: its line's angle from the sector's middle, its depth, and
// the picture's pixel (fractional) there.
export function reflectorSpot(r, run, g) {
  const line = (r.angle_deg - MOTOR_STEP_DEG) / run.per_line_deg;
  const theta = (line - (run.lines - 1) / 2) * run.per_line_deg;
  const x = g.apexX + r.depth_mm * Math.sin(theta * Math.PI / 180) / g.pixelMm;
  const y = g.apexY + r.depth_mm * Math.cos(theta * Math.PI / 180) / g.pixelMm;
  return { line, theta, x, y };
}
