// The sector image: each line's envelope (dB) kept in place and drawn by a scan-conversion table
// that maps every pixel to its line and sample, computed once per geometry and size. Apex at the
// top, line 0 on the left, each line at the angle the motor reaches, each sample at its depth.
// Pixel k of the picture is centred at (k - apex) x pixelMm from the apex, along x and y alike.

const OUTLINE = 96;     // grey of the sector's thin outline, as in bmode.png
const PAD = 2;          // pixels around the sector, so that its outline lies inside the picture
export const MARGIN = { left: 52, right: 36, top: 14, bottom: 34 };
const rad = Math.PI / 180;

// What decides a picture's geometry: equal keys draw alike.
export function sectorKey(run) {
  return [run.lines, run.points, run.per_line_deg, run.first_depth_mm, run.depth_step_mm, run.display_points,
          run.display_bin].join(' ');
}

// The kept lines of one picture: envelopes, which lines are there, their strongest echo, and
// (for the live picture) which changed since the last draw.
function lineData(lines, points) {
  return { db: new Uint16Array(lines * points), present: new Uint8Array(lines), lineTop: new Uint16Array(lines),
           changed: new Uint8Array(lines) };
}

export class BMode {
  constructor(canvas, overlay, marks) {
    this.canvas = canvas;
    this.overlay = overlay;
    this.marks = marks;
    this.context = canvas.getContext('2d');
    this.run = null;
    this.key = '';
    this.box = { width: 400, height: 400 };
  }

  // A new run (or, before one, the sector the settings give): its geometry and an empty picture.
  setRun(run, box = this.box) {
    this.run = run;
    this.key = sectorKey(run);
    this.live = lineData(run.lines, run.display_points);
    this.grey = new Uint8Array(run.lines * run.display_points);
    this.layout(box);
  }

  // The largest picture that fits `box` (CSS pixels, the scale's margins excluded), and its table.
  layout(box) {
    this.box = { width: Math.max(32, Math.floor(box.width)), height: Math.max(32, Math.floor(box.height)) };
    if (!this.run) return;
    const run = this.run, L = run.lines, n = run.display_points, bin = run.display_bin;
    const perLine = run.per_line_deg, step = run.depth_step_mm;
    const rMin = run.first_depth_mm, rMax = run.first_depth_mm + Math.max(0, run.points - 1) * step;
    // A line covers half a line either side of its angle, a sample half a step either side of its depth.
    const first = (-0.5 - (L - 1) / 2) * perLine, last = (L - 0.5 - (L - 1) / 2) * perLine;
    const rInner = Math.max(0, rMin - step / 2), rOuter = rMax + step / 2;

    let xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    const include = (deg, r) => {
      const x = r * Math.sin(deg * rad), y = r * Math.cos(deg * rad);
      xMin = Math.min(xMin, x); xMax = Math.max(xMax, x);
      yMin = Math.min(yMin, y); yMax = Math.max(yMax, y);
    };
    for (const r of [rInner, rOuter]) { include(first, r); include(last, r); }
    for (let axis = -360; axis <= 360; axis += 90) if (axis > first && axis < last) include(axis, rOuter);

    const { width: bw, height: bh } = this.box;
    const spanX = xMax - xMin, spanY = yMax - yMin;
    let pixelMm = Math.max(spanX / (bw - 1 - 2 * PAD), spanY / (bh - 1 - 2 * PAD));
    if (!(pixelMm > 1e-9)) pixelMm = 0.1;
    const W = Math.min(bw, Math.ceil(spanX / pixelMm) + 1 + 2 * PAD);
    const H = Math.min(bh, Math.ceil(spanY / pixelMm) + 1 + 2 * PAD);
    this.geometry = { width: W, height: H, pixelMm, apexX: PAD - xMin / pixelMm, apexY: PAD - yMin / pixelMm,
                      firstDeg: first, lastDeg: last, rMin, rMax };
    const c = this.canvas;
    c.width = W; c.height = H;
    c.style.left = MARGIN.left + 'px'; c.style.top = MARGIN.top + 'px';
    for (const o of [this.overlay, this.marks]) {
      o.width = W + MARGIN.left + MARGIN.right;
      o.height = H + MARGIN.top + MARGIN.bottom;
    }

    // The table: per pixel the nearest line, the second nearest for blending, and the sample.
    const count = W * H;
    this.near = new Int16Array(count).fill(-1);
    this.other = new Int16Array(count).fill(-1);
    this.weight = new Uint8Array(count);
    this.sample = new Uint16Array(count);
    this.base = new Uint8Array(count);
    const { apexX, apexY } = this.geometry;
    for (let py = 0; py < H; py++) {
      for (let px = 0; px < W; px++) {
        const p = py * W + px;
        const x = (px - apexX) * pixelMm, y = (py - apexY) * pixelMm;
        const r = Math.hypot(x, y);
        const u = Math.atan2(x, y) / rad / perLine + (L - 1) / 2;
        const s = step > 0 ? (r - rMin) / step : 0;
        if (u < -0.5 || u > L - 0.5 || s < -0.5 || s > run.points - 0.5) {
          // The outline: within a pixel outside the sector.
          const du = r > 0 ? pixelMm / (r * perLine * rad) : 0, ds = step > 0 ? pixelMm / step : 0;
          if (u >= -0.5 - du && u <= L - 0.5 + du && s >= -0.5 - ds && s <= run.points - 0.5 + ds) this.base[p] = OUTLINE;
          continue;
        }
        const a = Math.min(L - 1, Math.max(0, Math.round(u)));
        const b = u > a ? a + 1 : a - 1;
        this.near[p] = a;
        this.other[p] = b >= 0 && b < L ? b : -1;
        this.weight[p] = Math.round(Math.abs(u - a) * 255);
        this.sample[p] = Math.min(n - 1, Math.max(0, Math.round((s - (bin - 1) / 2) / bin)));
      }
    }
    // Per line, the pixels it colours (as the nearest or the second nearest line) and their
    // bounding box: a frame redraws only the lines that changed.
    const starts = new Int32Array(L + 1);
    for (let p = 0; p < count; p++) {
      if (this.near[p] >= 0) starts[this.near[p] + 1]++;
      if (this.other[p] >= 0) starts[this.other[p] + 1]++;
    }
    for (let l = 0; l < L; l++) starts[l + 1] += starts[l];
    const fill = starts.slice(0, L), owned = new Int32Array(starts[L]);
    const box2 = new Int32Array(4 * L);
    for (let l = 0; l < L; l++) box2.set([W, H, -1, -1], 4 * l);
    for (let p = 0; p < count; p++) {
      for (const l of [this.near[p], this.other[p]]) {
        if (l < 0) continue;
        owned[fill[l]++] = p;
        const x = p % W, y = (p / W) | 0;
        box2[4 * l] = Math.min(box2[4 * l], x); box2[4 * l + 1] = Math.min(box2[4 * l + 1], y);
        box2[4 * l + 2] = Math.max(box2[4 * l + 2], x); box2[4 * l + 3] = Math.max(box2[4 * l + 3], y);
      }
    }
    this.lineStart = starts;
    this.linePixels = owned;
    this.lineBox = box2;
    this.drawnSource = null;
    this.image = this.context.createImageData(W, H);
    this.pixels = new Uint32Array(this.image.data.buffer);
    this.drawScale();
  }

  // A line arrived: it takes its place, replacing the previous sweep's.
  setLine(line, db) {
    if (!this.run || line >= this.run.lines) return;
    const n = this.run.display_points, live = this.live;
    live.db.set(db.subarray(0, n), line * n);
    let top = 0;
    for (let k = 0; k < n; k++) if (db[k] > top) top = db[k];
    live.lineTop[line] = top;
    live.present[line] = 1;
    live.changed[line] = 1;
  }

  // The envelope of a line as it is kept (a copy: the line's place is written again).
  lineDb(line) {
    const n = this.run.display_points;
    return this.live.db.slice(line * n, (line + 1) * n);
  }

  // A line was lost on the way: it stays black until the next sweep brings it.
  lostLine(line) {
    if (!this.run || line >= this.run.lines) return;
    this.live.present[line] = 0;
    this.live.changed[line] = 1;
  }

  // Log compression over `rangeDb` below the strongest echo shown, then the table. `source` is
  // the live picture or a kept sweep ({db, present, lineTop}). Only the live lines that changed
  // are drawn again, unless the source, the strongest echo (to half a dB) or the range did.
  draw(rangeDb, source = this.live) {
    if (!this.run) return;
    const L = this.run.lines, n = this.run.display_points;
    const { db, present, lineTop, changed } = source;
    let top = 0;
    for (let l = 0; l < L; l++) if (present[l] && lineTop[l] > top) top = lineTop[l];
    const topHalfDb = Math.round(top / 128);
    let all = source !== this.drawnSource || topHalfDb !== this.drawnTop || rangeDb !== this.drawnRange;
    // A pixel lies in two lines' lists: with more than half the lines changed (a fast scan, a page
    // that draws less often than the lines come), shading every pixel once is the cheaper way.
    if (!all && changed) {
      let count = 0;
      for (let l = 0; l < L; l++) count += changed[l];
      all = count > L / 2;
    }
    this.drawnSource = source;
    this.drawnTop = topHalfDb;
    this.drawnRange = rangeDb;
    const floor = topHalfDb / 2 - rangeDb, gain = 255 / rangeDb;
    const lines = [];
    for (let l = 0; l < L; l++) {
      if (!all && !(changed && changed[l])) continue;
      if (changed) changed[l] = 0;
      lines.push(l);
      for (let i = l * n; i < (l + 1) * n; i++) {
        const v = db[i];
        const g = v === 0 ? 0 : (v / 256 - floor) * gain;
        this.grey[i] = g <= 0 ? 0 : g >= 255 ? 255 : g + 0.5;
      }
    }
    if (lines.length === 0) return;
    const { near, other, weight, sample, base, grey, pixels } = this;
    const shade = (p) => {
      const a = near[p];
      let v = base[p];
      if (a >= 0) {
        v = 0;
        if (present[a]) {
          const k = sample[p];
          v = grey[a * n + k];
          const b = other[p];
          if (b >= 0 && present[b]) {
            const w = weight[p];
            v = ((255 - w) * v + w * grey[b * n + k]) / 255 + 0.5;
          }
        }
      }
      v |= 0;
      pixels[p] = 0xff000000 | (v << 16) | (v << 8) | v;
    };
    if (all) {
      for (let p = 0; p < pixels.length; p++) shade(p);
      this.context.putImageData(this.image, 0, 0);
      return;
    }
    const { lineStart, linePixels, lineBox } = this;
    let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
    for (const l of lines) {
      for (let i = lineStart[l]; i < lineStart[l + 1]; i++) shade(linePixels[i]);
      x0 = Math.min(x0, lineBox[4 * l]); y0 = Math.min(y0, lineBox[4 * l + 1]);
      x1 = Math.max(x1, lineBox[4 * l + 2]); y1 = Math.max(y1, lineBox[4 * l + 3]);
    }
    if (x1 >= x0) this.context.putImageData(this.image, 0, 0, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  }

  // Where a point of the picture lies: `cx`, `cy` in picture pixels from its top left corner
  // (pixel k spans k to k + 1). Millimetres from the apex (x to the right, y down), depth, the
  // angle from the sector's middle (positive toward the last line) and the line's fractional index.
  pointAt(cx, cy) {
    const g = this.geometry, run = this.run;
    const x = (cx - 0.5 - g.apexX) * g.pixelMm, y = (cy - 0.5 - g.apexY) * g.pixelMm;
    const depth = Math.hypot(x, y), angle = Math.atan2(x, y) / rad;
    const line = angle / run.per_line_deg + (run.lines - 1) / 2;
    const inside = angle >= g.firstDeg && angle <= g.lastDeg &&
                   depth >= Math.max(0, g.rMin - run.depth_step_mm / 2) && depth <= g.rMax + run.depth_step_mm / 2;
    return { x, y, depth, angle, line, inside };
  }

  // The scale's coordinates (the overlay's pixels) of a point x, y mm from the apex.
  overlayAt(x, y) {
    const g = this.geometry;
    return [MARGIN.left + g.apexX + 0.5 + x / g.pixelMm, MARGIN.top + g.apexY + 0.5 + y / g.pixelMm];
  }

  // The depth scale in mm along the left edge, faint arcs and radials across the sector, the edge angles.
  drawScale() {
    const g = this.geometry, ctx = this.overlay.getContext('2d');
    ctx.clearRect(0, 0, this.overlay.width, this.overlay.height);
    const at = (deg, r) => this.overlayAt(r * Math.sin(deg * rad), r * Math.cos(deg * rad));
    const [ox, oy] = this.overlayAt(0, 0);
    const span = g.rMax;
    const tick = [1, 2, 5, 10, 20, 50].find((t) => span / t <= 10) || 100;
    ctx.font = '11px system-ui, sans-serif';
    ctx.lineWidth = 1;
    for (let r = Math.ceil(g.rMin / tick) * tick; r <= g.rMax + 1e-9; r += tick) {
      if (r <= 0) continue;
      ctx.strokeStyle = 'rgba(120, 200, 255, 0.22)';
      ctx.beginPath();
      ctx.arc(ox, oy, r / g.pixelMm, Math.PI / 2 - g.lastDeg * rad, Math.PI / 2 - g.firstDeg * rad);
      ctx.stroke();
      const [x, y] = at(g.firstDeg, r);
      const nx = -Math.cos(g.firstDeg * rad), ny = Math.sin(g.firstDeg * rad);
      ctx.strokeStyle = '#9fd3ff';
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x + nx * 6, y + ny * 6);
      ctx.stroke();
      ctx.fillStyle = '#9fd3ff';
      ctx.textAlign = 'right';
      ctx.textBaseline = 'middle';
      ctx.fillText(`${r} mm`, x + nx * 8, y + ny * 8);
    }
    // Faint radials every 10 degrees from the sector's middle, and ticks beyond the outer arc.
    const outer = ((this.run.lines - 1) / 2) * this.run.per_line_deg;
    const rIn = Math.max(g.rMin, 0), rOut = g.rMax + 2 * g.pixelMm;
    for (let deg = -Math.floor(outer / 10) * 10; deg <= outer + 1e-9; deg += 10) {
      const [x0, y0] = at(deg, rIn), [x1, y1] = at(deg, g.rMax), [x2, y2] = at(deg, rOut + 5 * g.pixelMm);
      ctx.strokeStyle = 'rgba(224, 160, 48, 0.16)';
      ctx.beginPath();
      ctx.moveTo(x0, y0);
      ctx.lineTo(x1, y1);
      ctx.stroke();
      ctx.strokeStyle = 'rgba(224, 160, 48, 0.5)';
      ctx.beginPath();
      ctx.moveTo(...at(deg, rOut));
      ctx.lineTo(x2, y2);
      ctx.stroke();
    }
    // The outer lines, at the angles the motor reaches, from the sector's middle.
    ctx.strokeStyle = 'rgba(224, 160, 48, 0.7)';
    ctx.fillStyle = '#e0a030';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    for (const deg of [-outer, outer]) {
      const [x0, y0] = at(deg, rOut), [x1, y1] = at(deg, rOut + 9 * g.pixelMm);
      ctx.beginPath();
      ctx.moveTo(x0, y0);
      ctx.lineTo(x1, y1);
      ctx.stroke();
      const label = `${deg >= 0 ? '+' : '\u2212'}${Math.abs(deg).toFixed(1)}\u00b0`;
      ctx.fillText(label, Math.min(this.overlay.width - 22, Math.max(22, x1)), Math.min(this.overlay.height - 28, y1 + 2));
    }
    ctx.fillStyle = '#8a939f';
    ctx.textAlign = 'left';
    ctx.fillText(`${this.run.lines} lines of ${this.run.per_line_deg.toFixed(4)}\u00b0: ${(2 * outer).toFixed(1)}\u00b0 swept`,
                 4, this.overlay.height - 14);
  }

  // The image as it is shown, scale and marks included, as a PNG blob.
  snapshot() {
    const out = document.createElement('canvas');
    out.width = this.overlay.width;
    out.height = this.overlay.height;
    const ctx = out.getContext('2d');
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, out.width, out.height);
    ctx.drawImage(this.canvas, MARGIN.left, MARGIN.top);
    ctx.drawImage(this.overlay, 0, 0);
    ctx.drawImage(this.marks, 0, 0);
    return new Promise((resolve) => out.toBlob(resolve, 'image/png'));
  }
}
