// Lines that probe_client sends as they came (`view --page-envelope`, the board's setting: the
// board's cores stay with the scan) made here into the records the page draws, as the tool makes
// them otherwise: a line's envelope (the magnitude of its analytic signal, through an FFT, the
// line's mean taken off first), each display bin's peak in dB x 256, and for the message's latest
// line each bin's raw sample of largest magnitude, for the A-line.

const HEADER = 24;
const KIND_LINE = 1, KIND_LOST = 2, KIND_RAW = 3, KIND_SAMPLES = 4, KIND_PASSED = 5;
const DISPLAY_POINTS = 1024;
const DB_PER_LOG2 = 6.0205999 * 256;  // 20 log10(2), in units of 1/256 dB

// Bins of `bin` samples, `count` of them, as the tool lays out a line of n samples.
export function displayLayout(n) {
  if (n <= 0) return { bin: 1, count: 0 };
  const bin = Math.ceil(n / DISPLAY_POINTS);
  return { bin, count: Math.ceil(n / bin) };
}

// An FFT of one power-of-two length: its tables and work arrays, made once.
const plans = new Map();
function planOf(size) {
  let plan = plans.get(size);
  if (plan) return plan;
  const reverse = new Uint32Array(size);
  for (let i = 1, j = 0; i < size; i++) {
    let bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    reverse[i] = j;
  }
  const cos = new Float64Array(size / 2), sin = new Float64Array(size / 2);
  for (let k = 0; k < size / 2; k++) {
    cos[k] = Math.cos((2 * Math.PI * k) / size);
    sin[k] = Math.sin((2 * Math.PI * k) / size);
  }
  plan = { size, reverse, cos, sin, re: new Float64Array(size), im: new Float64Array(size), envelope: new Float32Array(size) };
  plans.set(size, plan);
  return plan;
}

// In place, radix 2; sign -1 forward, +1 backward (unscaled).
function fft(plan, sign) {
  const { size, reverse, cos, sin, re, im } = plan;
  for (let i = 0; i < size; i++) {
    const j = reverse[i];
    if (j > i) {
      let t = re[i]; re[i] = re[j]; re[j] = t;
      t = im[i]; im[i] = im[j]; im[j] = t;
    }
  }
  for (let half = 1; half < size; half <<= 1) {
    const step = size / (2 * half);
    for (let k = 0; k < half; k++) {
      const wr = cos[k * step], wi = sign * sin[k * step];
      for (let a = k; a < size; a += 2 * half) {
        const b = a + half;
        const xr = re[b] * wr - im[b] * wi, xi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - xr; im[b] = im[a] - xi;
        re[a] += xr; im[a] += xi;
      }
    }
  }
}

// The envelope of n samples, padded with zeros to a power of two: the plan's `envelope`.
export function envelopeOf(samples, n) {
  let size = 2;
  while (size < n) size <<= 1;
  const plan = planOf(size);
  const { re, im } = plan;
  let mean = 0;
  for (let i = 0; i < n; i++) mean += samples[i];
  mean = n > 0 ? mean / n : 0;
  for (let i = 0; i < n; i++) re[i] = samples[i] - mean;
  re.fill(0, n);
  im.fill(0);
  fft(plan, -1);
  // The analytic signal: positive frequencies doubled, negative ones gone.
  for (let k = 1; k < size / 2; k++) { re[k] *= 2; im[k] *= 2; }
  re.fill(0, size / 2 + 1);
  im.fill(0, size / 2 + 1);
  fft(plan, 1);
  const out = plan.envelope;
  for (let i = 0; i < n; i++) out[i] = Math.hypot(re[i], im[i]) / size;
  return out;
}

// Per bin the envelope's peak in dB x 256 (0 at one count and below) and the raw sample of the
// largest magnitude, as the tool reduces a line.
export function reduceLine(samples, envelope, n, layout, db, raw) {
  for (let k = 0; k < layout.count; k++) {
    const first = k * layout.bin, last = Math.min(n, first + layout.bin);
    let peak = 0, strongest = 0;
    for (let j = first; j < last; j++) {
      if (envelope[j] > peak) peak = envelope[j];
      if (Math.abs(samples[j]) > Math.abs(strongest)) strongest = samples[j];
    }
    const level = peak > 1 ? DB_PER_LOG2 * Math.log2(peak) : 0;
    db[k] = Math.min(65535, Math.floor(level + 0.5));
    raw[k] = strongest;
  }
}

function copyHeader(from, at, to, kind, count) {
  new Uint8Array(to.buffer, to.byteOffset, HEADER).set(new Uint8Array(from.buffer, from.byteOffset + at, HEADER));
  to.setUint8(0, kind);
  to.setUint8(1, 0);
  to.setUint32(12, count, true);
}

// A WebSocket message with its raw lines (kind 4) turned into line records (kind 1) and, for the
// latest of them, a raw record (kind 3) at the end; the message itself when it holds none.
export function expandRawLines(buffer) {
  const view = new DataView(buffer);
  const records = [];
  let size = 0, latest = null;
  for (let at = 0; at + HEADER <= buffer.byteLength;) {
    const kind = view.getUint8(at), width = view.getUint8(at + 1), count = view.getUint32(at + 12, true);
    let bytes = kind === KIND_SAMPLES ? width * count : kind === KIND_LOST || kind === KIND_PASSED ? 0 : 2 * count;
    bytes += bytes % 2;
    if (at + HEADER + bytes > buffer.byteLength) break;
    records.push({ at, kind, width, count, bytes });
    size += HEADER + (kind === KIND_SAMPLES ? 2 * displayLayout(count).count : bytes);
    if (kind === KIND_SAMPLES) latest = records[records.length - 1];
    at += HEADER + bytes;
  }
  if (!latest) return buffer;
  size += HEADER + 2 * displayLayout(latest.count).count;
  const out = new ArrayBuffer(size);
  const bytesOut = new Uint8Array(out);
  let to = 0;
  for (const r of records) {
    if (r.kind !== KIND_SAMPLES) {
      bytesOut.set(new Uint8Array(buffer, r.at, HEADER + r.bytes), to);
      to += HEADER + r.bytes;
      continue;
    }
    const samples = r.width === 2 ? new Int16Array(buffer, r.at + HEADER, r.count) : new Int8Array(buffer, r.at + HEADER, r.count);
    const layout = displayLayout(r.count);
    const db = new Uint16Array(out, to + HEADER, layout.count);
    const raw = new Int16Array(layout.count);
    reduceLine(samples, envelopeOf(samples, r.count), r.count, layout, db, raw);
    copyHeader(view, r.at, new DataView(out, to, HEADER), KIND_LINE, layout.count);
    to += HEADER + 2 * layout.count;
    if (r === latest) r.raw = raw;
  }
  copyHeader(view, latest.at, new DataView(out, to, HEADER), KIND_RAW, latest.raw.length);
  new Int16Array(out, to + HEADER, latest.raw.length).set(latest.raw);
  return out;
}
