// The live view: state and lines from probe_client's WebSocket, the controls through its HTTP
// API. Lines are put in place as they come; the picture is drawn once per display frame.

import { ALine } from './aline.js';
import { BMode } from './bmode.js';
import { expandRawLines } from './raw_lines.js';

const IMAGE_HEIGHT = 560;
const HEADER = 24;       // bytes before a record's samples
const KIND_LINE = 1, KIND_LOST = 2, KIND_RAW = 3;

const $ = (id) => document.getElementById(id);
const bmode = new BMode($('bmode'), $('scale'));
const aline = new ALine($('aline'));

let state = null;
let runId = 0;
let frozen = false;
let dirty = false;
let pendingArrivals = [];
let socketOpen = false;

// Figures a test or a benchmark reads: what arrived, how late it reached the page (arrivals) and
// how late it was drawn (latencies), in ms after the tool took its frame.
const stats = { lineRecords: 0, lostRecords: 0, draws: 0, drawnLines: 0, drawMs: 0, latencies: [], arrivals: [], maxLatency: 0 };
window.probeView = {
  stats,
  resetStats() {
    Object.assign(stats, { lineRecords: 0, lostRecords: 0, draws: 0, drawnLines: 0, drawMs: 0, latencies: [], arrivals: [], maxLatency: 0 });
  },
  get geometry() { return bmode.geometry; },
  get state() { return state; },
};

const nowMs = () => performance.timeOrigin + performance.now();

// ---- WebSocket ----

function connect() {
  const ws = new WebSocket(`ws://${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => { socketOpen = true; };
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') showState(JSON.parse(event.data));
    else takeRecords(expandRawLines(event.data));
  };
  ws.onclose = () => {
    if (socketOpen) showState(state);
    socketOpen = false;
    setBadge($('connection'), 'probe_client not reachable', 'bad');
    setTimeout(connect, 1000);
  };
}

function takeRecords(buffer) {
  const view = new DataView(buffer);
  const received = nowMs();
  for (let at = 0; at + HEADER <= buffer.byteLength;) {
    const kind = view.getUint8(at), line = view.getUint16(at + 2, true), run = view.getUint32(at + 4, true);
    const count = view.getUint32(at + 12, true), arrival = view.getFloat64(at + 16, true);
    const size = HEADER + (kind === KIND_LOST ? 0 : 2 * count);
    if (run === runId && bmode.run) {
      if (kind === KIND_LINE) {
        bmode.setLine(line, new Uint16Array(buffer, at + HEADER, count));
        pendingArrivals.push(arrival);
        if (stats.arrivals.length < 100000) stats.arrivals.push(received - arrival);
        stats.lineRecords++;
      } else if (kind === KIND_LOST) {
        bmode.lostLine(line);
        stats.lostRecords++;
      } else if (kind === KIND_RAW) {
        aline.set(line, bmode.lineDb(line), new Int16Array(buffer, at + HEADER, count));
      }
      dirty = true;
    }
    at += size;
  }
}

// ---- drawing, once per display frame ----

function frame() {
  if (dirty && !frozen) {
    const began = performance.now();
    bmode.draw(Number($('range').value));
    aline.draw();
    stats.drawMs += performance.now() - began;
    const now = nowMs();
    for (const arrival of pendingArrivals) {
      const late = now - arrival;
      stats.maxLatency = Math.max(stats.maxLatency, late);
      if (stats.latencies.length < 100000) stats.latencies.push(late);
    }
    stats.drawnLines += pendingArrivals.length;
    stats.draws++;
    pendingArrivals = [];
    dirty = false;
  }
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
  else setBadge($('connection'), `not connected to the firmware at ${s.host} (${s.connection})`, 'bad');
  const scanText = { idle: 'not scanning', starting: 'starting', scanning: 'scanning', stopping: 'stopping' }[s.scan];
  setBadge($('scan-state'), scanText, s.scan === 'scanning' ? 'good' : '');
  put('message', s.message || '');

  if (s.run && s.run.id !== runId) {
    runId = s.run.id;
    bmode.setRun(s.run, IMAGE_HEIGHT);
    aline.setRun(s.run);
    pendingArrivals = [];
    dirty = true;
  }
  const run = s.run;
  put('lines-per-s', s.rates.lines_per_s.toFixed(0));
  put('sweeps-per-s', s.rates.sweeps_per_s.toFixed(1));
  put('lines-received', run ? run.lines_received : '-');
  put('sweeps', run ? run.sweeps : '-');
  for (const port of ['7539', '7540']) {
    const c = s.ports[port];
    put(`received-${port}`, c.received);
    put(`lost-${port}`, c.lost);
    put(`ooo-${port}`, c.out_of_order);
    put(`bad-${port}`, c.bad_frames);
  }
  const rec = s.recording;
  put('record', rec.active ? 'Stop recording' : 'Record');
  $('record').classList.toggle('active', rec.active);
  put('recording-state', rec.active ? `recording into ${rec.dir}: ${rec.lines} lines`
    : rec.last ? `last recording: ${rec.last.dir}, ${rec.last.lines} lines${rec.last.written ? '' : ' (not all written)'}`
    : 'not recording');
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
  if (s.settings) showSettings(s.settings);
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

// The firmware's values in the controls, but for the one being edited.
function showSettings(settings) {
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
    headers: { 'Content-Type': 'application/json' },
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
$('record').addEventListener('click', () =>
  post('/api/record', { record: !(state && state.recording.active) }).catch(report));
$('freeze').addEventListener('click', () => {
  frozen = !frozen;
  $('freeze').setAttribute('aria-pressed', String(frozen));
  $('freeze').textContent = frozen ? 'Frozen' : 'Freeze';
  dirty = true;
});
$('range').addEventListener('input', () => {
  $('range-value').textContent = `${$('range').value} dB`;
  dirty = true;
});
$('snapshot').addEventListener('click', async () => {
  if (!bmode.run) return report(new Error('no image yet: start a scan'));
  const blob = await bmode.snapshot();
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = `probe-snapshot-${new Date().toISOString().replace(/[:.]/g, '-')}.png`;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
});

connect();
requestAnimationFrame(frame);
