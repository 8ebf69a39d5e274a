// Calipers on the sector: two taps or clicks give the distance between them in mm, from the
// picture's own geometry (the figures its depth scale is drawn from); a third starts anew. The
// depth and angle under the pointer are shown as it moves. Points are kept in mm from the apex,
// so they stay where they were when the picture is laid out again.

// Angles are from the sector's middle, positive toward the last line, as on the scale.
const NO_POINT = "depth, and angle from the sector's middle: point at the picture";

export class Calipers {
  constructor(bmode, marks, show) {
    this.bmode = bmode;
    this.marks = marks;
    this.show = show;  // show({pointer, point, caliper}): texts and the point under the pointer, each may be undefined
    this.points = [];
    marks.addEventListener('pointermove', (e) => this.hover(e));
    marks.addEventListener('pointerdown', (e) => this.hover(e));
    marks.addEventListener('pointerleave', () => this.show({ pointer: NO_POINT, point: null }));
    marks.addEventListener('click', (e) => this.take(e));
  }

  // The picture's point under an event, or null off the picture.
  at(event) {
    if (!this.bmode.run || !this.bmode.geometry) return null;
    const canvas = this.bmode.canvas, rect = canvas.getBoundingClientRect();
    const cx = (event.clientX - rect.left) * canvas.width / rect.width;
    const cy = (event.clientY - rect.top) * canvas.height / rect.height;
    if (cx < 0 || cy < 0 || cx > canvas.width || cy > canvas.height) return null;
    return this.bmode.pointAt(cx, cy);
  }

  hover(event) {
    const p = this.at(event);
    this.show({ point: p, pointer: !p ? NO_POINT
      : `depth ${p.depth.toFixed(1)} mm, angle ${signed(p.angle)}\u00b0 from the sector's middle (line ${p.line.toFixed(1)})` +
        `${p.inside ? '' : ', outside the sector'}` });
  }

  take(event) {
    const p = this.at(event);
    if (!p) return;
    if (this.points.length === 2) this.points = [];
    this.points.push(p);
    this.draw();
  }

  clear() {
    this.points = [];
    this.draw();
  }

  // The distance between the two points in mm, or null.
  distance() {
    if (this.points.length < 2) return null;
    const [a, b] = this.points;
    return Math.hypot(a.x - b.x, a.y - b.y);
  }

  text() {
    const place = (p) => `${p.depth.toFixed(1)} mm, ${signed(p.angle)}\u00b0`;
    if (this.points.length === 0) return 'calipers: tap or click two points';
    if (this.points.length === 1) return `A at ${place(this.points[0])}: tap or click the second point`;
    return `A\u2013B ${this.distance().toFixed(2)} mm (A ${place(this.points[0])}; B ${place(this.points[1])})`;
  }

  // The marks on their own canvas over the scale, redrawn after each change or layout.
  draw() {
    const ctx = this.marks.getContext('2d');
    ctx.clearRect(0, 0, this.marks.width, this.marks.height);
    this.show({ caliper: this.text() });
    if (!this.bmode.geometry) return;
    const spots = this.points.map((p) => this.bmode.overlayAt(p.x, p.y));
    ctx.strokeStyle = '#7fe07f';
    ctx.fillStyle = '#7fe07f';
    ctx.lineWidth = 1;
    spots.forEach(([x, y], k) => {
      ctx.beginPath();
      ctx.moveTo(x - 6, y); ctx.lineTo(x - 2, y);
      ctx.moveTo(x + 2, y); ctx.lineTo(x + 6, y);
      ctx.moveTo(x, y - 6); ctx.lineTo(x, y - 2);
      ctx.moveTo(x, y + 2); ctx.lineTo(x, y + 6);
      ctx.stroke();
      ctx.font = '11px system-ui, sans-serif';
      ctx.textAlign = 'left';
      ctx.textBaseline = 'bottom';
      ctx.fillText(k === 0 ? 'A' : 'B', x + 5, y - 4);
    });
    if (spots.length < 2) return;
    const [[x0, y0], [x1, y1]] = spots;
    ctx.setLineDash([4, 3]);
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    ctx.lineTo(x1, y1);
    ctx.stroke();
    ctx.setLineDash([]);
    const label = `${this.distance().toFixed(2)} mm`;
    ctx.font = '12px system-ui, sans-serif';
    const w = ctx.measureText(label).width + 8;
    const mx = Math.min(this.marks.width - w - 2, Math.max(2, (x0 + x1) / 2 + 8)), my = (y0 + y1) / 2;
    ctx.fillStyle = 'rgba(0, 0, 0, 0.7)';
    ctx.fillRect(mx, my - 9, w, 18);
    ctx.fillStyle = '#7fe07f';
    ctx.textBaseline = 'middle';
    ctx.fillText(label, mx + 4, my);
  }
}

function signed(deg) {
  return `${deg >= 0 ? '+' : '\u2212'}${Math.abs(deg).toFixed(1)}`;
}
