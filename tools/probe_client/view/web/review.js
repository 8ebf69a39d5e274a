// The last sweeps of the run, as the page shows them (each line's envelope per display bin), for
// a look back after Freeze. A sweep is one pass of the motor; the newest ones are kept, 100 at
// most and no more than 64 MB, the oldest making room. While frozen nothing is added, so the
// sweeps under review stay as they were.

export const KEEP_SWEEPS = 100;
export const KEEP_BYTES = 64 * 1024 * 1024;

export class SweepStore {
  constructor() {
    this.sweeps = [];  // oldest first
    this.frozen = false;
    this.lines = 0;
    this.points = 0;
    this.limit = 0;
  }

  // A new run: its sweeps start afresh.
  reset(run) {
    this.lines = run.lines;
    this.points = run.display_points;
    const bytes = this.lines * this.points * 2 + this.lines * 4;
    this.limit = Math.max(1, Math.min(KEEP_SWEEPS, Math.floor(KEEP_BYTES / bytes)));
    this.sweeps = [];
  }

  // The kept sweep of that number, made (or the oldest reused) when it is new; null for a late
  // line of a sweep no longer kept.
  sweep(number, arrival) {
    const newest = this.sweeps[this.sweeps.length - 1];
    if (newest && newest.number === number) return newest;
    if (newest && number < newest.number) return this.sweeps.find((s) => s.number === number) || null;
    let s;
    if (this.sweeps.length >= this.limit) {
      s = this.sweeps.shift();
      s.present.fill(0);
      s.seen.fill(0);
      s.lineTop.fill(0);
    } else {
      s = { db: new Uint16Array(this.lines * this.points), present: new Uint8Array(this.lines),
            seen: new Uint8Array(this.lines), lineTop: new Uint16Array(this.lines) };
    }
    Object.assign(s, { number, count: 0, first: arrival, last: arrival });
    this.sweeps.push(s);
    return s;
  }

  add(number, line, db, arrival) {
    if (this.frozen || line >= this.lines) return;
    const s = this.sweep(number, arrival);
    if (!s) return;
    const n = this.points;
    s.db.set(db.subarray(0, n), line * n);
    let top = 0;
    for (let k = 0; k < n; k++) if (db[k] > top) top = db[k];
    s.lineTop[line] = top;
    s.present[line] = 1;
    this.seeLine(s, line, arrival);
  }

  lost(number, line, arrival) {
    if (this.frozen || line >= this.lines) return;
    const s = this.sweep(number, arrival);
    if (!s) return;
    s.present[line] = 0;
    this.seeLine(s, line, arrival);
  }

  seeLine(s, line, arrival) {
    if (!s.seen[line]) s.count++;
    s.seen[line] = 1;
    s.first = Math.min(s.first, arrival);
    s.last = Math.max(s.last, arrival);
  }

  // The sweeps a person can look at: every one kept but the newest while it is still filling in.
  reviewable(running) {
    const newest = this.sweeps[this.sweeps.length - 1];
    return this.sweeps.filter((s) => s !== newest || !running || s.count === this.lines);
  }
}
