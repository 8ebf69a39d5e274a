// The live view: state and lines from probe_client's WebSocket, the controls through its HTTP
// API. Lines are put in place as they come; the picture is drawn once per display frame. Freeze
// holds the picture and lets the kept sweeps be stepped through; calipers measure on it.

import { ALine } from './aline.js';
import { BMode, MARGIN, sectorKey } from './bmode.js';
import { Calipers } from './calipers.js';
import { expandRawLines } from './raw_lines.js';
import { Replay } from './replay.js';
import { SweepStore } from './review.js';

const HEADER = 24;       // bytes before a record's samples
const KIND_LINE = 1, KIND_LOST = 2, KIND_RAW = 3, KIND_PASSED = 5;

const $ = (id) => document.getElementById(id);
const bmode = new BMode($('bmode'), $('scale'), $('marks'));
const aline = new ALine($('aline'));
const store = new SweepStore();
const calipers = new Calipers(bmode, $('marks'), ({ pointer, point, caliper }) => {
  if (pointer !== undefined) put('pointer', pointer);
  if (point && point.inside && frozen) showKeptLine(Math.round(point.line));
  if (caliper !== undefined) {
    put('caliper', caliper);
    $('clear-calipers').disabled = calipers.points.length === 0;
  }
});

let state = null;
let runId = 0;
let frozen = false;
let review = [];        // the kept sweeps under review, oldest first
let reviewIndex = -1;
let heldRun = null;     // a run that began while frozen: shown once the picture goes live again
let dirty = false;
let pendingArrivals = [];
let socket = null;
let socketOpen = false;
let drawnDue = false;   // a message of lines came: the tool sends the next once it is drawn

// Milliseconds in bins of a quarter, up to ten seconds (the last bin holds what is later): a whole
// run's figures in a fixed size.
class Histogram {
  constructor() { this.bins = new Uint32Array(40001); this.count = 0; }
  add(ms) {
    this.bins[Math.min(this.bins.length - 1, Math.max(0, Math.floor(ms * 4)))]++;
    this.count++;
  }
  percentile(p) {
    if (this.count === 0) return NaN;
    const wanted = Math.min(this.count - 1, Math.floor(p / 100 * this.count));
    let seen = 0;
    for (let k = 0; k < this.bins.length; k++) {
      seen += this.bins[k];
      if (seen > wanted) return (k + 0.5) / 4;
    }
    return NaN;
  }
}

// Figures a test or a benchmark reads: what arrived, what was drawn and what was passed over for
// the screen (replaced by a newer line of its place before this page took it, or come while
// frozen), how late a line reached the page (arrival) and how late it was drawn (latency), in ms
// after the tool took its frame, over the whole run.
const freshStats = () => ({ lineRecords: 0, lostRecords: 0, draws: 0, drawnLines: 0, passedOver: 0, drawMs: 0,
                            latency: new Histogram(), arrival: new Histogram(), maxLatency: 0 });
const stats = freshStats();
window.probeView = {
  stats,
  resetStats() { Object.assign(stats, freshStats()); },
  // Percentiles of both, in ms: { latency: [p50, p99], arrival: [p50, p99] } for percents [50, 99].
  percentiles(percents = [50, 99]) {
    return { latency: percents.map((p) => stats.latency.percentile(p)), arrival: percents.map((p) => stats.arrival.percentile(p)) };
  },
  get geometry() { return bmode.geometry; },
  get sector() { return bmode.run; },      // the run or settings the picture is drawn for
  // The picture laid out for the window as it is now (a test clicks only then: the bar moves with it).
  get laidOut() { return layoutTimer === 0 && laidOutHeight === window.innerHeight && laidOutWidth === $('picture').clientWidth; },
  get state() { return state; },
  // The sweep shown while frozen: its number, its place among those kept and its last line's time.
  get review() {
    const s = review[reviewIndex];
    return frozen ? { kept: review.length, index: reviewIndex, sweep: s ? s.number : null, last: s ? s.last : null } : null;
  },
  get calipers() { return { points: calipers.points, distance: calipers.distance() }; },
  // The A-line's line: its sweep (null for the latest line), number and envelope (null where lost).
  get aline() {
    const a = aline.shown;
    return a && { sweep: a.sweep, line: a.line, db: a.db ? Array.from(a.db) : null };
  },
};

const nowMs = () => performance.timeOrigin + performance.now();

// ---- the token ----

// The address the tool printed carries the token once: the tab keeps it, and the address bar and
// the history lose it. It goes with every request as a header and with the WebSocket as a
// subprotocol, never as a cookie (which the browser would send to every service of this host).
const token = (() => {
  const url = new URL(location.href);
  const given = url.searchParams.get('token');
  if (given !== null) {
    sessionStorage.setItem('probe_view_token', given);
    url.searchParams.delete('token');
    history.replaceState(history.state, '', url.pathname + url.search + url.hash);
  }
  return sessionStorage.getItem('probe_view_token') || '';
})();
const withToken = (headers) => (token ? { ...headers, Authorization: `Bearer ${token}` } : headers);

// ---- WebSocket ----

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const ws = new WebSocket(`${scheme}://${location.host}/ws`, token ? ['probe-view', `probe-view-token.${token}`] : []);
  socket = ws;
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => { socketOpen = true; };
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') {
      showState(JSON.parse(event.data));
      return;
    }
    takeRecords(expandRawLines(event.data));
    drawnDue = true;
  };
  ws.onclose = () => {
    if (socketOpen) showState(state);
    socketOpen = false;
    setBadge($('connection'), token ? 'probe_client not reachable'
      : 'probe_client not reachable, or it asks for its token: open the address it printed', 'bad');
    setTimeout(connect, 1000);
  };
}

function takeRecords(buffer) {
  const view = new DataView(buffer);
  const received = nowMs();
  for (let at = 0; at + HEADER <= buffer.byteLength;) {
    const kind = view.getUint8(at), line = view.getUint16(at + 2, true), run = view.getUint32(at + 4, true);
    const sweep = view.getUint32(at + 8, true), count = view.getUint32(at + 12, true), arrival = view.getFloat64(at + 16, true);
    const size = HEADER + (kind === KIND_LOST || kind === KIND_PASSED ? 0 : 2 * count);
    if (run === runId && bmode.run) {
      // While frozen the lines are counted, not shown or kept: the picture and the sweeps stand.
      if (kind === KIND_LINE) {
        if (!frozen) {
          const db = new Uint16Array(buffer, at + HEADER, count);
          bmode.setLine(line, db);
          store.add(sweep, line, db, arrival);
          pendingArrivals.push(arrival);
        } else {
          stats.passedOver++;
        }
        stats.arrival.add(received - arrival);
        stats.lineRecords++;
      } else if (kind === KIND_LOST) {
        if (!frozen) {
          bmode.lostLine(line);
          store.lost(sweep, line, arrival);
        }
        stats.lostRecords++;
      } else if (kind === KIND_PASSED) {
        stats.passedOver += count;
      } else if (kind === KIND_RAW && !frozen) {
        aline.set(line, bmode.lineDb(line), new Int16Array(buffer, at + HEADER, count));
      }
      dirty = dirty || !frozen;
    }
    at += size;
  }
}

// ---- drawing, once per display frame ----

function frame() {
  if (dirty && frozen) {
    bmode.draw(Number($('range').value), review[reviewIndex] || bmode.live);
    dirty = false;
  } else if (dirty) {
    const began = performance.now();
    bmode.draw(Number($('range').value));
    aline.draw();
    stats.drawMs += performance.now() - began;
    const now = nowMs();
    for (const arrival of pendingArrivals) {
      const late = now - arrival;
      stats.maxLatency = Math.max(stats.maxLatency, late);
      stats.latency.add(late);
    }
    stats.drawnLines += pendingArrivals.length;
    stats.draws++;
    pendingArrivals = [];
    dirty = false;
  }
  if (drawnDue && socket && socket.readyState === WebSocket.OPEN) socket.send('drawn');
  drawnDue = false;
  requestAnimationFrame(frame);
}

// ---- state ----

// Text into an element only when it changed: a state comes twice a second, and rewriting the
// same text would lay the page out again for nothing.
function put(id, text) {
  const element = typeof id === 'string' ? $(id) : id;
  const value = String(text);
  if (element.textContent !== value) element.textContent = value;
}

function setBadge(element, text, kind) {
  put(element, text);
  const className = 'badge' + (kind ? ' ' + kind : '');
  if (element.className !== className) element.className = className;
}

function showState(s) {
  if (!s) return;
  state = s;
  if (s.connected) setBadge($('connection'), `connected to ${s.host}`, 'good');
  else if (s.connection.startsWith('none')) setBadge($('connection'), 'a replay: no firmware', '');  // view --replay
  else setBadge($('connection'), `not connected to the firmware at ${s.host} (${s.connection})`, 'bad');
  const scanText = { idle: 'not scanning', starting: 'starting', scanning: 'scanning', stopping: 'stopping' }[s.scan] || s.scan;
  setBadge($('scan-state'), scanText, s.scanning ? 'good' : '');
  put('message', s.message || '');

  if (s.run && s.run.id !== runId) {
    if (frozen) heldRun = s.run;
    else showRun(s.run);
  } else if (!s.run && s.sector && !frozen && sectorKey(s.sector) !== bmode.key) {
    showRun(s.sector);  // before a scan: the outline and scales of the sector the settings give
  }
  const run = s.run;
  put('lines-per-s', s.rates.lines_per_s.toFixed(0));
  put('sweeps-per-s', s.rates.sweeps_per_s.toFixed(1));
  put('lines-received', run ? run.lines_received : '-');
  put('page-drawn', stats.drawnLines);
  put('page-passed', stats.passedOver);
  put('sweeps', run ? run.sweeps : '-');
  for (const port of ['7539', '7540']) {
    const c = s.ports[port];
    put(`received-${port}`, c.received);
    put(`lost-${port}`, c.lost);
    put(`ooo-${port}`, c.out_of_order);
    put(`bad-${port}`, c.bad_frames);
    put(`foreign-${port}`, c.foreign);
  }
  const rec = s.recording;
  put('record', rec.active ? 'Stop recording' : 'Record');
  $('record').classList.toggle('active', rec.active);
  put('recording-state', rec.active ? `recording into ${rec.dir}: ${rec.lines} lines`
    : rec.last ? `last recording: ${rec.last.dir}, ${rec.last.lines} lines${rec.last.written ? '' : ' (not all written)'}`
    : 'not recording');
  showStore(s.dicom, rec);
  showImageServer(s.igtl);
  put('settings-text', s.settings_text);
  put('last-sent', s.last_sent || '-');
  put('last-reply', s.last_reply || '-');
  const frames = s.frames.map((f) => `sent ${f.sent}\u2192 reply ${f.reply}`).reverse();
  const list = $('frames');
  if (list.dataset.shown !== frames.join('\n')) {
    list.dataset.shown = frames.join('\n');
    list.replaceChildren(...frames.map((text) => Object.assign(document.createElement('li'), { textContent: text })));
  }
  showSettings(s.settings, !!s.replay);
  replay.show(s);
}

// A run's (or the settings') sector: an empty picture, the A-line's axes, no kept sweeps.
function showRun(run) {
  if (run.id !== undefined) runId = run.id;
  bmode.setRun(run, pictureBox());
  aline.setRun(run);
  store.reset(run);
  pendingArrivals = [];
  calipers.draw();
  aline.draw();
  dirty = true;
}

// Store, where the view has an archive (--pacs): it sends the last recording's bmode.dcm there.
function showStore(dicom, rec) {
  const archive = dicom ? dicom.pacs : null;
  $('store').hidden = !archive;
  $('store-state').hidden = !archive;
  if (!archive) return;
  $('store').disabled = !rec.last || (dicom.store !== null && dicom.store.state === 'storing');
  put('store-state', dicom.store ? dicom.store.message : `archive: ${archive}`);
}

// The OpenIGTLink server's viewers, when the tool serves them: what each took and skipped.
function showImageServer(igtl) {
  $('igtl').hidden = !igtl;
  if (!igtl) return;
  const here = igtl.clients.filter((c) => !c.left_at);
  put('igtl-summary', `OpenIGTLink on port ${igtl.port}: ${here.length} viewer${here.length === 1 ? '' : 's'}, ` +
    `${igtl.sweeps_sent} of ${igtl.sweeps} sweeps sent`);
  const rows = here.map((c) => `${c.peer}\t${c.messages_sent}\t${c.messages_skipped}`);
  const body = $('igtl-clients');
  if (body.dataset.shown === rows.join('\n')) return;
  body.dataset.shown = rows.join('\n');
  body.replaceChildren(...rows.map((row) => {
    const tr = document.createElement('tr');
    tr.replaceChildren(...row.split('\t').map((text, k) =>
      Object.assign(document.createElement(k === 0 ? 'th' : 'td'), { textContent: text })));
    return tr;
  }));
}

// The firmware's values in the controls, but for the one being edited; while the firmware is
// away they are unknown (it may come back with others), and the controls wait for it. A replay's
// are the recording's, shown and not changed.
function showSettings(settings, readOnly) {
  const known = !!settings;
  put('settings-known', readOnly ? '(the recording\'s: a replay)' : known ? '' : '(unknown: the firmware is not connected)');
  $('settings-text').classList.toggle('unknown', !known);
  if (!known) put('settings-text', 'unknown while the firmware is not connected: it may come back with other settings');
  for (const input of document.querySelectorAll('#settings input, #settings select')) {
    if (input.disabled !== (!known || readOnly)) input.disabled = !known || readOnly;
    if (!known && input.value !== '' && input.type !== 'range') input.value = '';
  }
  if (!known) return;
  for (const [name, value] of Object.entries(settings)) {
    const input = $(`set-${name}`);
    if (!input || input === document.activeElement) continue;
    if (input.value !== String(value)) input.value = String(value);
    const slider = $(`slide-${name}`);
    if (slider && slider !== document.activeElement && slider.value !== String(value)) slider.value = String(value);
  }
}

// ---- controls ----

async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: withToken({ 'Content-Type': 'application/json' }),
    body: body === undefined ? '' : JSON.stringify(body),
  });
  const text = await response.text();
  let json = {};
  try { json = JSON.parse(text); } catch { json = { error: text }; }
  if (!response.ok) throw new Error(json.error || `${response.status}`);
  showState(json);
  return json;
}

function report(error) { $('message').textContent = error.message; }

async function get(path) {
  const response = await fetch(path, { headers: withToken({}) });
  const json = await response.json().catch(() => ({ error: `${response.status}` }));
  if (!response.ok) throw new Error(json.error || `${response.status}`);
  return json;
}

const replay = new Replay({ post, get, report });

function sendSetting(input) {
  const name = input.name;
  const refusal = $(`refusal-${name}`);
  let value = input.value;
  if (input.type === 'number' || name === 'bits') value = input.value.trim() === '' ? input.value : Number(input.value);
  refusal.textContent = '';
  post('/api/settings', { [name]: value }).catch((error) => {
    refusal.textContent = error.message;
    if (state && state.settings) input.value = String(state.settings[name]);
  });
}

for (const input of document.querySelectorAll('#settings [name]')) {
  input.addEventListener('change', () => sendSetting(input));
}
for (const slider of document.querySelectorAll('#settings input[type="range"]')) {
  const target = $(slider.dataset.for);
  slider.addEventListener('input', () => { target.value = slider.value; });
  slider.addEventListener('change', () => sendSetting(target));
}
$('settings').addEventListener('submit', (event) => event.preventDefault());

$('start').addEventListener('click', () => post('/api/start').catch(report));
$('stop').addEventListener('click', () => post('/api/stop').catch(report));
// A recording holds the lines as they arrive from the moment it starts (the page keeps only the
// pictures of past sweeps): Record on a frozen picture goes live first, so what is recorded is
// what is shown.
$('record').addEventListener('click', () => {
  const start = !(state && state.recording.active);
  if (start && frozen) setFrozen(false);
  post('/api/record', { record: start, ...(start ? replay.cut() : {}) }).catch(report);
});
// The answer comes once the archive has answered: its message, not the state.
$('store').addEventListener('click', async () => {
  $('store').disabled = true;
  try {
    const response = await fetch('/api/store', { method: 'POST', headers: withToken({ 'Content-Type': 'application/json' }) });
    const answer = await response.json().catch(() => ({ error: `${response.status}` }));
    put('store-state', answer.message || answer.error);
  } catch (error) {
    report(error);
  }
});
$('freeze').addEventListener('click', () => setFrozen(!frozen));
$('range').addEventListener('input', () => {
  $('range-value').textContent = `${$('range').value} dB`;
  dirty = true;
});
$('clear-calipers').addEventListener('click', () => calipers.clear());
$('snapshot').addEventListener('click', async () => {
  if (!bmode.run) return report(new Error('no image yet: start a scan'));
  const blob = await bmode.snapshot();
  const shown = frozen && review[reviewIndex] ? new Date(review[reviewIndex].last) : new Date();
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = `probe-snapshot-${shown.toISOString().replace(/[:.]/g, '-')}.png`;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
});

// ---- freeze and review ----

function setFrozen(on) {
  frozen = on;
  store.frozen = on;
  $('freeze').setAttribute('aria-pressed', String(on));
  $('freeze').textContent = on ? 'Frozen' : 'Freeze';
  review = on ? store.reviewable(!!(state && state.scanning)) : [];
  reviewIndex = review.length - 1;
  $('review').hidden = !on;
  if (!on) {
    aline.showKept(null);
    aline.draw();
  }
  if (!on && heldRun) {
    showRun(heldRun);
    heldRun = null;
  }
  showReview();
}

function step(by) {
  if (!frozen || review.length === 0) return;
  reviewIndex = Math.min(review.length - 1, Math.max(0, reviewIndex + by));
  showReview();
}

const clock = (ms) => {
  const t = new Date(ms), two = (v) => String(v).padStart(2, '0');
  return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}.${String(t.getMilliseconds()).padStart(3, '0')}`;
};

function showReview() {
  const slider = $('review-slider');
  slider.max = String(Math.max(0, review.length - 1));
  slider.value = String(Math.max(0, reviewIndex));
  slider.disabled = review.length < 2;
  $('review-back').disabled = reviewIndex <= 0;
  $('review-on').disabled = reviewIndex >= review.length - 1;
  const s = review[reviewIndex];
  if (frozen) {
    const newest = review[review.length - 1];
    put('review-text', !s ? 'no whole sweep kept yet: the picture as it was'
      : `sweep ${reviewIndex + 1} of ${review.length} kept (no. ${s.number}): ${clock(s.first)} to ${clock(s.last)}` +
        `${s === newest ? ', the latest' : `, ${((newest.last - s.last) / 1000).toFixed(2)} s before the latest`}` +
        `${s.count < store.lines ? `, ${s.count} of ${store.lines} lines` : ''}`);
    showKeptLine(aline.kept ? aline.kept.line : aline.line);
  }
  dirty = true;
}

// The A-line follows the review: the line asked for (the one under the pointer, else the one it
// showed) of the sweep shown.
function showKeptLine(line) {
  const s = review[reviewIndex];
  if (!s) return;
  const n = store.points, at = Math.min(store.lines - 1, Math.max(0, line >= 0 ? line : Math.round((store.lines - 1) / 2)));
  aline.showKept({ sweep: s.number, line: at, db: s.present[at] ? s.db.subarray(at * n, (at + 1) * n) : null });
  aline.draw();
}

$('review-slider').addEventListener('input', () => {
  reviewIndex = Number($('review-slider').value);
  showReview();
});
$('review-back').addEventListener('click', () => step(-1));
$('review-on').addEventListener('click', () => step(1));
// The arrow keys step through the sweeps, but where a field or another slider takes them.
document.addEventListener('keydown', (event) => {
  if (!frozen || (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight')) return;
  const target = event.target;
  if (target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement) return;
  if (target instanceof HTMLInputElement) return;  // the review slider steps by itself
  event.preventDefault();
  step(event.key === 'ArrowLeft' ? -1 : 1);
});

// ---- shutting the firmware down ----

$('end').addEventListener('click', () => $('end-dialog').showModal());
$('end-dialog').addEventListener('close', () => {
  if ($('end-dialog').returnValue === 'end') post('/api/end').catch(report);
});

// ---- layout: the sector as large as fits ----

// Room for the picture: the column's width and the window's height below the header, less what
// is kept at hand with it: beside it (less the at-hand column's width) where the window is too low
// for both, else below it (less the buttons, the readouts and the review's row, shown or not, so
// that Freeze does not resize the picture; and the A-line, where the controls stand beside the
// picture, unless that shrinks the picture by more than 30 %: then it goes below the fold).
// The stylesheet decides which, and the at-hand column's width.
const REVIEW_ROW = 70, BOTTOM = 10;
function pictureBox() {
  const width = $('picture').clientWidth - 2;
  const top = $('stack').getBoundingClientRect().top + window.scrollY;
  const room = window.innerHeight - top - BOTTOM;
  const live = getComputedStyle($('live')), gap = parseFloat(live.rowGap) || 0;
  if (live.flexDirection === 'row') {
    const side = parseFloat(getComputedStyle($('at-hand')).flexBasis) + (parseFloat(live.columnGap) || 0);
    return { width: width - side - MARGIN.left - MARGIN.right, height: Math.max(220, room) - MARGIN.top - MARGIN.bottom };
  }
  const below = room - ($('bar').offsetHeight + $('readout').offsetHeight + REVIEW_ROW + 3 * gap);
  const withALine = below - ($('aline').offsetHeight + gap);
  const beside = window.matchMedia('(min-width: 1000px)').matches;
  const height = Math.max(220, beside && withALine >= 0.7 * below ? withALine : below);
  return { width: width - MARGIN.left - MARGIN.right, height: height - MARGIN.top - MARGIN.bottom };
}

let laidOutWidth = -1, laidOutHeight = -1, layoutTimer = 0;
function layout() {
  const width = $('picture').clientWidth, height = window.innerHeight;
  const canvas = $('aline'), alineWidth = Math.max(200, canvas.clientWidth);
  const alineHeight = window.innerWidth < 600 ? 150 : 190;
  if (canvas.width !== alineWidth || canvas.height !== alineHeight) {
    canvas.width = alineWidth;
    canvas.height = alineHeight;
    aline.draw();
  }
  if (width === laidOutWidth && height === laidOutHeight) return;
  laidOutWidth = width;
  laidOutHeight = height;
  bmode.layout(pictureBox());
  calipers.draw();
  dirty = true;
}
const layoutSoon = () => {
  clearTimeout(layoutTimer);
  layoutTimer = setTimeout(() => {
    layoutTimer = 0;
    layout();
  }, 100);
};
window.addEventListener('resize', layoutSoon);
new ResizeObserver(layoutSoon).observe($('picture'));
new ResizeObserver(() => { laidOutHeight = -1; layoutSoon(); }).observe(document.querySelector('header'));

layout();
aline.draw();
calipers.draw();
connect();
requestAnimationFrame(frame);
