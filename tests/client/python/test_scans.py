"""The package against the real firmware on the simulated board: the phantom where it lies,
the settings and their refusals, live sweeps at the fastest rate, recordings read back."""

import math
import shutil
import resource
import time
import types

import numpy
import pytest

import probe
from conftest import ConsoleTail

# The phantom (docs/simulator.md): angle from the end stop in degrees, depth in mm, the lines of a
# default scan it shows on and the sample it peaks at with decimation 8.
REFLECTORS = [
    (10.0, 4, (13, 14), 84),
    (5.0, 20, (6, 7), 422),
    (15.0, 30, (20, 21), 633),
    (22.5, 35, (31, 32), 739),
    (30.0, 60, (42,), 1267),
    (38.0, 70, (53, 54), 1478),
    (42.0, 80, (59, 60), 1689),
]
# With the default settings line i lies at (1 + 2 i) motor steps from the end stop.
MOTOR_STEP_DEG = 0.3515625


def envelope(lines):
    """|analytic signal| of each row, the mean taken off first (numpy's FFT, not the tool's)."""
    x = lines.astype(float)
    x -= x.mean(axis=1, keepdims=True)
    n = x.shape[1]
    spectrum = numpy.fft.fft(x, axis=1)
    h = numpy.zeros(n)
    h[0] = 1
    h[1:(n + 1) // 2] = 2
    if n % 2 == 0:
        h[n // 2] = 1
    return numpy.abs(numpy.fft.ifft(spectrum * h, axis=1))


@pytest.fixture
def session(firmware):
    with probe.connect() as s:
        yield s


def test_a_scan_shows_each_reflector_at_its_depth_and_angle(session):
    session.defaults(decimation=8, points=1800, tgc_start=30, tgc_end=160)
    scan = session.scan(sweeps=1)
    assert scan.lines.shape == (64, 1800) and scan.lines.dtype == numpy.int16
    assert scan.present.all() and scan.lost == {7539: 0, 7540: 0}
    assert list(scan.line_numbers) == list(range(64)), "the first sweep goes from line 0 to 63"
    power = envelope(scan.lines)
    step_mm = scan.depths_mm[1] - scan.depths_mm[0]
    per_line = scan.angles_deg[1] - scan.angles_deg[0]
    middle = MOTOR_STEP_DEG + 31.5 * 2 * MOTOR_STEP_DEG  # the sector's middle, from the end stop
    for angle, depth, lines, sample in REFLECTORS:
        window = slice(max(sample - 40, 0), sample + 40)
        rows = [r for r in range(64) if abs(scan.line_numbers[r] - lines[0]) <= 3]
        local = power[rows, window]
        row, at = numpy.unravel_index(numpy.argmax(local), local.shape)
        row, at = rows[row], at + window.start
        assert min(abs(scan.line_numbers[row] - line) for line in lines) <= 1, (angle, depth, row)
        assert abs(at - sample) <= 1, (angle, depth, at)
        assert abs(scan.depths_mm[at] - depth) <= step_mm + 0.05, (depth, scan.depths_mm[at])
        assert abs(scan.angles_deg[row] - (angle - middle)) <= abs(per_line) + 1e-9, (angle, scan.angles_deg[row])


def test_the_picture_is_the_tools_with_its_geometry(session, tmp_path):
    session.defaults(decimation=8, points=1800, tgc_start=30, tgc_end=160)
    scan = session.scan(sweeps=1, out=tmp_path / "rec")
    picture = scan.bmode()
    png = numpy.asarray(__import__("PIL.Image", fromlist=["Image"]).open(tmp_path / "rec" / "bmode.png"))
    meta = __import__("json").loads((tmp_path / "rec" / "meta.json").read_text())
    box = meta["bmode"]["picture"]  # bmode.png's sector, inside the margins of its scale
    sector = png[box["y"]:box["y"] + box["height"], box["x"]:box["x"] + box["width"]]
    assert picture.image.dtype == numpy.uint8 and picture.image.shape == sector.shape
    assert (picture.image == sector).all(), "bmode() draws bmode.png's sector"
    assert picture.pixel_mm == pytest.approx(meta["bmode"]["pixel_mm"])
    assert (picture.apex_x + box["x"], picture.apex_y + box["y"]) == pytest.approx(
        (meta["bmode"]["apex_x"], meta["bmode"]["apex_y"]))
    left, right, bottom, top = picture.extent
    assert bottom == pytest.approx((picture.image.shape[0] - 0.5 - picture.apex_y) * picture.pixel_mm)
    for range_db, height, message in [(50, 5, "height 5 refused: it takes 16 to 8192"),
                                      (0, 600, "range_db 0.000000 refused: it takes a number above 0")]:
        with pytest.raises(ValueError, match=message):
            scan.bmode(range_db=range_db, height=height)


# The command line's table of values the firmware would not store as given.
REFUSED = [
    ({"lines": 5}, ValueError, "--lines 5 refused: the firmware would store 10 instead (it takes 10 to 255)"),
    ({"decimation": 12}, ValueError, "--decimation 12 refused: the firmware would store 8 instead"),
    ({"bits": 12}, ValueError, "--bits 12 refused: the firmware would store 16 instead (it takes 8 or 16)"),
    ({"angle": 300}, ValueError, "--angle 300 refused: a frame carries it in one byte, 0 to 255"),
    ({"points": 70000}, ValueError, "--points 70000 refused: a frame carries it in two bytes, 0 to 65535"),
    ({"tgc_end": -1}, ValueError, "--tgc-end -1 refused: a frame carries it in one byte"),
    ({"lines": 2**70}, ValueError, "refused: a frame carries it in one byte"),
    ({"lines": 32.5}, ValueError, "lines wants a whole number, not 32.5"),
    ({"lines": True}, ValueError, "lines wants a whole number, not true"),
    ({"transport": "ftp"}, ValueError, 'transport is "udp" or "tcp", not "ftp"'),
    ({"lines": 20, "bits": 9}, ValueError, "--bits 9 refused"),
    ({"linez": 20}, TypeError, 'no setting is named "linez"'),
]


@pytest.mark.parametrize("changes, error, message", REFUSED, ids=[str(c[0]) for c in REFUSED])
def test_a_refused_value_sends_nothing(firmware, session, changes, error, message):
    before = session.settings
    frames = firmware.console().count("RedPitaya settings:")
    with pytest.raises(error) as raised:
        session.configure(**changes)
    assert message in str(raised.value)
    assert session.settings == before
    # A frame sent after the refusal: the firmware prints each frame before it answers it, so once
    # this one is answered a refused one sent before it would have been printed too.
    session.configure(lines=before.lines)
    assert firmware.console().count("RedPitaya settings:") == frames + 1, "the refused frame reached the firmware"


def test_settings_round_trip_through_the_firmware(firmware):
    with probe.connect() as s:
        s.defaults()
        got = s.configure(lines=20, tgc_end=99, transport="udp", source="emulated")
        assert (got.lines, got.tgc_end, got.transport, got.source) == (20, 99, "udp", "emulated")
        assert got.as_dict()["points"] == 1024
    with probe.connect() as s:
        greeted = s.settings
        assert (greeted.lines, greeted.tgc_end, greeted.transport, greeted.source) == (20, 99, "udp", "emulated")
        assert not greeted.scanning
        assert s.defaults(lines=32).as_dict() == {"transport": "tcp", "bits": 16, "decimation": 1, "lines": 32,
                                                  "points": 1024, "delay": 0, "angle": 60, "tgc_start": 50,
                                                  "tgc_end": 50, "source": "measured"}


SCAN_REFUSED = [
    ({"transport": "udp", "points": 40000}, {"sweeps": 1}, "does not fit one UDP datagram"),
    ({}, {"sweeps": 0}, "sweeps 0 refused: it takes 1 or more"),
    ({}, {"seconds": 0}, "seconds 0.000000 refused: it takes a number above 0"),
    ({}, {"height": 20000}, "height 20000 refused: it takes 16 to 8192"),
    ({}, {"patient_name": "A\\B"}, "patient_name \"A\\B\" refused: a backslash separates values in DICOM"),
]


@pytest.mark.parametrize("settings, scan, message", SCAN_REFUSED, ids=[str(c[1]) for c in SCAN_REFUSED])
def test_a_refused_scan_starts_nothing(firmware, session, tmp_path, settings, scan, message):
    session.defaults(**settings)
    started = firmware.console().count("emulator thread")
    with pytest.raises(ValueError, match=message.replace("\\", "\\\\")):
        session.scan(out=tmp_path / "never", **scan)
    assert not (tmp_path / "never").exists()
    assert firmware.console().count("emulator thread") == started


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return math.nan


HANDED = ("sweep", "missed", "ended", "newest", "arrived", "handed")


def test_live_sweeps_at_the_fastest_rate_keep_the_newest_for_a_slow_consumer(firmware, session, capsys):
    # 255 lines over 10 degrees, 8 bits, emulated, over UDP: about a hundred sweeps a second.
    session.defaults(transport="udp", bits=8, lines=255, angle=10, source="emulated")
    console = ConsoleTail(firmware, ", udp, 8 bits\n", "emulator thread off")
    _, scans_ended = console.counts
    got, memory = [], []
    for sweep in session.sweeps(seconds=5, queue=1):
        assert sweep.lines.shape == (255, 1024) and sweep.lines.dtype == numpy.int8
        # What the queue reported, not the sweep: the consumer keeps no sweep it is done with.
        got.append(types.SimpleNamespace(**{k: getattr(sweep, k) for k in HANDED}))
        memory.append(rss_mb())
        # A consumer slower than the probe, by the firmware's own count: it takes the next sweep
        # only once two more have been sent (or the scan has ended).
        sent, _ = console.read()
        console.wait(lambda c: c[0] >= sent + 2 * 255 or c[1] > scans_ended)
    numbers = [s.sweep for s in got]
    assert len(got) >= 2 and numbers == sorted(set(numbers))
    # Each sweep handed over was the newest the scan had ended then (the queue holds one), and
    # every sweep ended was either handed over or counted as missed.
    assert [s.newest for s in got] == numbers, "a newer sweep had ended than the one handed over"
    handed_or_missed = numpy.cumsum([s.missed + 1 for s in got])
    assert list(handed_or_missed) == [s.ended for s in got], "a sweep dropped was not counted as missed"
    assert sum(s.missed for s in got) > 0, "the consumer never fell behind"
    assert max(memory[len(memory) // 5:]) - memory[len(memory) // 5] < 20, f"memory grew: {memory}"
    # The wall-clock ages of the sweeps handed over, as figures: a loaded machine stretches them.
    period = (got[-1].arrived - got[0].arrived) / max(numbers[-1] - numbers[0], 1)
    ages = sorted(s.handed - s.arrived for s in got[:-1])
    with capsys.disabled():
        print(f"\n  {len(got)} sweeps handed over, {sum(s.missed for s in got)} missed; a sweep took "
              f"{period * 1e3:.1f} ms; age when handed over: median {ages[len(ages) // 2] * 1e3:.1f} ms, "
              f"largest {ages[-1] * 1e3:.1f} ms ({ages[-1] / period:.1f} sweeps)")


def test_every_sweep_reaches_a_consumer_that_keeps_up(session):
    session.defaults(decimation=8, points=1800, lines=32)
    got = [(s.sweep, s.missed, s.present.all()) for s in session.sweeps(sweeps=4)]
    assert got == [(k, 0, True) for k in range(4)]


def test_a_recording_reads_back_as_the_scan_returned(session, tmp_path):
    session.defaults(decimation=8, points=1800, lines=32, bits=8)
    scan = session.scan(sweeps=2, out=tmp_path / "rec")
    back = probe.open_recording(tmp_path / "rec")
    assert back.settings == scan.settings
    assert back.lines.dtype == scan.lines.dtype and (back.lines == scan.lines).all()
    assert (back.line_numbers == scan.line_numbers).all() and (back.present == scan.present).all()
    assert numpy.isfinite(scan.times).all() and (back.times == scan.times).all()
    assert (back.angles_deg == scan.angles_deg).all() and (back.depths_mm == scan.depths_mm).all()
    assert (back.lost, back.late, back.bad) == (scan.lost, scan.late, scan.bad)
    assert (back.bmode().image == scan.bmode().image).all()


def broken(rec, name, change):
    """A copy of the recording `rec` with `name` changed by `change(bytes) -> bytes`."""
    copy = rec.parent / f"{rec.name}-{abs(hash((name, change.__code__)))}"
    shutil.copytree(rec, copy)
    path = copy / name
    path.write_bytes(change(path.read_bytes()))
    return copy


def test_a_broken_recording_is_refused_or_cut_never_trusted(session, tmp_path):
    session.defaults(decimation=8, points=1800, lines=32)
    rec = tmp_path / "rec"
    scan = session.scan(sweeps=1, out=rec)
    row = 2 * 1801
    header = 128
    cases = [
        ("meta.json", lambda b: b"{\"stopped_by\": \"still recording\"}" + b" " * 100, "holds no settings"),
        ("meta.json", lambda b: b"[1, 2", "meta.json: it is no JSON"),
        ("meta.json", lambda b: b"[1, 2]", "not a JSON object"),
        ("meta.json", lambda b: b.replace(b'"number_of_line": 32', b'"number_of_line": 5'), "no value the firmware stores"),
        ("meta.json", lambda b: b.replace(b'"number_of_point_lsb": 8', b'"number_of_point_lsb": 9'),
         "does not hold the frames"),
        ("lines.npy", lambda b: b[:50], "is no .npy file"),
        ("lines.npy", lambda b: b[:header - 20] + b"'shape': (1, 2), }\n" + b[header:], "its header goes on after the dictionary"),
        ("lines.npy", lambda b: b.replace(b"'fortran_order': False", b"'fortran_order': True "), "Fortran order"),
    ]
    for name, change, message in cases:
        with pytest.raises(probe.ProbeError, match=message):
            probe.open_recording(broken(rec, name, change))
    # A last row cut short, as a recording killed while it wrote leaves it: the whole rows read back.
    cut = probe.open_recording(broken(rec, "lines.npy", lambda b: b[:header + 20 * row + 100]))
    assert len(cut) == 20 and (cut.lines == scan.lines[:20]).all()
