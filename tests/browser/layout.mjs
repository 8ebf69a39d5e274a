// The page's layout on the screens it meets, checked alike live and during a replay: the sizes,
// and what a person scanning needs on the screen with the picture.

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
