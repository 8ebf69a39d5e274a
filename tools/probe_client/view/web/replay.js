// The page's replay: a recording of --record-dir chosen and played again through the page, at a
// speed, looped, by sweep (a slider with the recorded time, a step either way), and a cut of it
// recorded as a new recording. While a replay runs the probe's controls act on it where they make
// sense (Start plays, Stop pauses, Record records the cut, Store sends its bmode.dcm) and say why
// where they do not (the settings are the recording's; the firmware is not the replay's to end).

const $ = (id) => document.getElementById(id);

// The controls whose titles a replay changes, and the titles it gives them.
const REPLAY_TITLES = {
  start: 'plays the replay',
  stop: 'pauses the replay',
  record: 'records sweeps A to B of the replay as a new recording',
  end: 'a replay runs: leave it first, then shut the firmware down',
};

const clock = (ms) => {
  const t = new Date(ms), two = (v) => String(v).padStart(2, '0');
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())} ${two(t.getHours())}:${two(t.getMinutes())}:` +
    `${two(t.getSeconds())}.${String(t.getMilliseconds()).padStart(3, '0')}`;
};

function put(id, text) {
  const element = $(id), value = String(text);
  if (element.textContent !== value) element.textContent = value;
}

function setTitle(id, title) {
  const element = $(id);
  if (element.title !== title) element.title = title;
}

export class Replay {
  // post(path, body) sends a request and shows the state it answers; get(path) fetches JSON;
  // report(error) shows what went wrong.
  constructor({ post, get, report }) {
    this.post = post;
    this.get = get;
    this.report = report;
    this.state = null;       // the replay's, null while none runs
    this.listed = null;      // what the recordings directory held when last asked
    this.lastRecording = '';
    this.titles = Object.fromEntries([...Object.keys(REPLAY_TITLES), 'store'].map((id) => [id, $(id).title]));
    $('replay-open').addEventListener('click', () => {
      const name = $('replay-list').value;
      if (name) this.post('/api/replay', { open: name }).catch(this.report);
    });
    $('replay-list').addEventListener('focus', () => this.list());
    $('replay-play').addEventListener('click', () =>
      this.post('/api/replay', { play: !(this.state && this.state.playing) }).catch(this.report));
    $('replay-back').addEventListener('click', () => this.post('/api/replay', { step: -1 }).catch(this.report));
    $('replay-on').addEventListener('click', () => this.post('/api/replay', { step: 1 }).catch(this.report));
    $('replay-speed').addEventListener('change', () => {
      const v = $('replay-speed').value;
      this.post('/api/replay', { speed: v === 'max' ? 'max' : Number(v) }).catch(this.report);
    });
    $('replay-loop').addEventListener('click', () =>
      this.post('/api/replay', { loop: !(this.state && this.state.loop) }).catch(this.report));
    $('replay-close').addEventListener('click', () => this.post('/api/replay', { close: true }).catch(this.report));
    const slider = $('replay-slider');
    slider.addEventListener('input', () => put('replay-position', `sweep ${slider.value}: release to go there`));
    slider.addEventListener('change', () => this.post('/api/replay', { seek: Number(slider.value) }).catch(this.report));
    $('replay-mark-from').addEventListener('click', () => this.mark('replay-from'));
    $('replay-mark-to').addEventListener('click', () => this.mark('replay-to'));
    this.list();
  }

  // The recordings the page may choose from.
  async list() {
    try {
      this.listed = await this.get('/api/recordings');
    } catch (error) {
      this.listed = { dir: '', recordings: [], more: 0, error: error.message };
    }
    const select = $('replay-list');
    const names = this.listed.recordings;
    if (select.dataset.shown !== names.join('\n')) {
      const chosen = select.value;
      select.dataset.shown = names.join('\n');
      select.replaceChildren(...names.map((name) => Object.assign(document.createElement('option'), { value: name, textContent: name })));
      if (names.includes(chosen)) select.value = chosen;
      else if (names.length) select.value = names[names.length - 1];
    }
    if (this.lastState) this.show(this.lastState);
  }

  // The sweep shown, as the first or the last of the cut.
  mark(id) {
    if (this.state && this.state.sweep !== null) $(id).value = String(this.state.sweep);
  }

  // What Record sends besides {record}: the cut while a replay runs.
  cut() {
    if (!this.state) return {};
    const from = $('replay-from').value.trim(), to = $('replay-to').value.trim();
    return { ...(from === '' ? {} : { from: Number(from) }), ...(to === '' ? {} : { to: Number(to) }) };
  }

  show(s) {
    this.lastState = s;
    const r = s.replay;
    const was = this.state;
    this.state = r;
    $('replay-choose').hidden = false;
    $('replay-controls').hidden = !r;
    const recording = s.recording.last ? s.recording.last.dir : '';
    if (recording !== this.lastRecording) {
      this.lastRecording = recording;
      this.list();
    }
    const names = this.listed ? this.listed.recordings : [];
    const scanning = !r && s.scan !== 'idle';
    const why = scanning ? 'stop the scan to replay a recording'
      : this.listed && this.listed.error ? this.listed.error
      : this.listed && names.length === 0 ? `no recording in ${this.listed.dir} yet: Record makes one` : '';
    $('replay-list').disabled = scanning || names.length === 0;
    $('replay-open').disabled = scanning || names.length === 0;
    setTitle('replay-open', why || 'plays the chosen recording through the page and the viewers');
    put('replay-why', why);
    for (const [id, title] of Object.entries(REPLAY_TITLES)) setTitle(id, r ? title : this.titles[id]);
    // The settings are the recording's, and the firmware is not the replay's.
    setTitle('settings', r ? 'a replay shows the recording\'s settings: they cannot be changed' : '');
    $('end').disabled = !!r;
    if (!r) {
      put('replay-name', '');
      setTitle('store', this.titles.store);
      return;
    }
    if (!was || was.dir !== r.dir) {
      $('replay-from').value = String(r.first_sweep);
      $('replay-to').value = '';
    }
    put('replay-name', `${r.name} (${r.state === 'finished' ? 'finished' : 'cut off'})`);
    put('replay-play', r.playing ? 'Pause' : r.ended ? 'Play again' : 'Play');
    const speed = r.speed === 'max' ? 'max' : String(r.speed);
    if ($('replay-speed') !== document.activeElement && $('replay-speed').value !== speed) $('replay-speed').value = speed;
    $('replay-loop').setAttribute('aria-pressed', String(r.loop));
    $('replay-back').disabled = r.sweep === null || r.sweep <= r.first_sweep;
    $('replay-on').disabled = r.ended;
    const standalone = s.connection.startsWith('none');
    $('replay-close').disabled = standalone;
    setTitle('replay-close', standalone ? 'this view was started with --replay: there is no live scan to go back to'
      : 'back to the live probe');
    const slider = $('replay-slider');
    if (slider !== document.activeElement) {
      slider.min = String(r.first_sweep);
      slider.max = String(r.last_sweep);
      slider.value = String(r.sweep === null ? r.first_sweep : r.sweep);
    }
    slider.disabled = r.last_sweep <= r.first_sweep;
    if (slider !== document.activeElement) {
      const at = r.time_zero ? `, recorded ${clock(Date.parse(r.time_zero) + 1000 * r.position_s)}` : '';
      put('replay-position', `${r.sweep === null ? 'before the first sweep' : `sweep ${r.sweep}`} of ${r.first_sweep} to ` +
        `${r.last_sweep}${r.indexed ? '' : ' (indexing)'}${at}, ${r.position_s.toFixed(2)} of ${r.duration_s.toFixed(2)} s`);
    }
    put('replay-notes', r.notes.join('; '));
    // Store sends this recording's bmode.dcm, which a recording cut off lacks.
    if (!$('store').hidden) {
      $('store').disabled = !r.dicom;
      setTitle('store', r.dicom ? 'send the replayed recording\'s bmode.dcm to the archive'
        : `${r.name} has no bmode.dcm (a recording cut off: probe_client finish makes it)`);
    }
  }
}
