// The latest line as an A-line: its raw samples and its envelope against depth; while a kept
// sweep is under review, that sweep's line instead (its envelope: the page keeps no raw samples
// of past sweeps).

export class ALine {
  constructor(canvas) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d');
    this.run = null;
    this.line = -1;
    this.kept = null;
  }

  setRun(run) {
    this.run = run;
    this.line = -1;
    this.kept = null;
  }

  // A line of a kept sweep, {sweep, line, db} (db null where the line was lost), or null for the
  // latest line again.
  showKept(kept) {
    this.kept = kept;
  }

  // What is drawn: the sweep (null for the latest line), the line and its envelope, or null.
  get shown() {
    const k = this.kept;
    if (k) return { sweep: k.sweep, line: k.line, db: k.db, raw: null };
    return this.line >= 0 ? { sweep: null, line: this.line, db: this.db, raw: this.raw } : null;
  }

  // The display samples of one line: envelope in dB x 256 and raw samples.
  set(line, db, raw) {
    this.line = line;
    this.db = db;
    this.raw = raw;
  }

  // The box and its axes are drawn before the first line too: depth in mm (from the settings, once
  // known) along the bottom, counts up the side.
  draw() {
    const ctx = this.context, W = this.canvas.width, H = this.canvas.height;
    const pad = { left: 44, right: 10, top: 16, bottom: 22 };
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, W, H);
    const run = this.run, shown = run ? this.shown : null, hasLine = !!(shown && shown.db);
    const { db, raw } = shown || {};
    const n = hasLine ? run.display_points : 0;
    const d0 = run ? run.first_depth_mm : 0, d1 = run ? run.first_depth_mm + Math.max(0, run.points - 1) * run.depth_step_mm : 0;
    const x = (d) => pad.left + (d - d0) / Math.max(1e-9, d1 - d0) * (W - pad.left - pad.right);
    let peak = 1;
    for (let k = 0; k < n; k++) peak = Math.max(peak, raw ? Math.abs(raw[k]) : 0, Math.pow(10, db[k] / 256 / 20));
    const mid = pad.top + (H - pad.top - pad.bottom) / 2, half = (H - pad.top - pad.bottom) / 2;
    const y = (v) => mid - v / peak * half;

    ctx.strokeStyle = '#333a44';
    ctx.strokeRect(pad.left + 0.5, pad.top + 0.5, W - pad.left - pad.right - 1, H - pad.top - pad.bottom - 1);
    ctx.beginPath();
    ctx.moveTo(pad.left, mid);
    ctx.lineTo(W - pad.right, mid);
    ctx.stroke();
    ctx.fillStyle = '#8a939f';
    ctx.font = '11px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    if (run && d1 > d0) {
      const tick = [1, 2, 5, 10, 20, 50].find((t) => (d1 - d0) / t <= Math.max(2, (W - pad.left - pad.right) / 60)) || 100;
      for (let d = Math.ceil(d0 / tick) * tick; d <= d1; d += tick) {
        ctx.fillRect(Math.round(x(d)), H - pad.bottom, 1, 3);
        ctx.fillText(`${d}`, x(d), H - pad.bottom + 4);
      }
    }
    ctx.textAlign = 'right';
    ctx.fillText('mm', pad.left - 6, H - pad.bottom + 4);
    ctx.textAlign = 'left';
    const title = this.title(shown, peak);
    ctx.fillText(title, pad.left, 2);
    // The legend where the title leaves room for it (a phone's A-line is narrow).
    const legend = pad.left + ctx.measureText(title).width + 130 <= W;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    ctx.fillText(hasLine ? `${Math.round(peak)}` : '+', pad.left - 4, y(peak));
    ctx.fillText('0', pad.left - 4, mid);
    ctx.fillText(hasLine ? `${-Math.round(peak)}` : '\u2212', pad.left - 4, y(-peak));
    if (!hasLine) return;

    const depth = (k) => run.first_depth_mm + (k * run.display_bin + (run.display_bin - 1) / 2) * run.depth_step_mm;

    if (raw) {
      ctx.strokeStyle = '#5aa9e6';
      ctx.beginPath();
      for (let k = 0; k < n; k++) (k ? ctx.lineTo : ctx.moveTo).call(ctx, x(depth(k)), y(raw[k]));
      ctx.stroke();
    }
    ctx.strokeStyle = '#e0a030';
    ctx.beginPath();
    for (let k = 0; k < n; k++) {
      const e = db[k] === 0 ? 0 : Math.pow(10, db[k] / 256 / 20);
      (k ? ctx.lineTo : ctx.moveTo).call(ctx, x(depth(k)), y(e));
    }
    ctx.stroke();
    ctx.textAlign = 'right';
    ctx.textBaseline = 'top';
    if (!legend) return;
    if (raw) {
      ctx.fillStyle = '#5aa9e6';
      ctx.fillText('raw', W - pad.right - 70, 2);
    }
    ctx.fillStyle = '#e0a030';
    ctx.fillText('envelope', W - pad.right, 2);
  }

  title(shown, peak) {
    if (!this.run) return 'A-line: waiting for the firmware\'s settings';
    if (!shown) return 'A-line: no line yet (Start begins the scan)';
    if (shown.sweep === null) return `A-line: line ${shown.line}, peak ${Math.round(peak)}`;
    const which = `A-line: sweep no. ${shown.sweep}, line ${shown.line}`;
    return shown.db ? `${which} (envelope only), peak ${Math.round(peak)}` : `${which}: lost on the way`;
  }
}
