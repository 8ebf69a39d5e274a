"""What ends a scan from outside: Ctrl-C (a real SIGINT to the Python process) and a firmware
that dies mid-scan. Each test has a firmware of its own."""

import json
import signal
import subprocess
import textwrap
import threading

import numpy
import pytest

import probe
from conftest import CLIENT, program, python, wait_output

# A Python process that scans until it is interrupted, saying when lines come. "busy": a consumer
# that, once it has a sweep, spends its time in its own code, where Ctrl-C then lands.
SCANNER = textwrap.dedent("""
    import sys, time, probe
    kind, out = sys.argv[1], sys.argv[2]
    with probe.connect() as session:
        session.defaults(decimation=8, points=1800, lines=32, bits=8, transport=sys.argv[3])
        try:
            if kind == "scan":
                print("scanning", flush=True)
                session.scan(seconds=60, out=out)
            else:
                for sweep in session.sweeps(seconds=60, out=out):
                    print("sweep", sweep.sweep, flush=True)
                    if kind == "busy" and sweep.sweep == 1:
                        print("consuming", flush=True)
                        time.sleep(60)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
            print("scanning after it:", session.settings.scanning, flush=True)
            sys.exit(3)
""")


def scanner(kind, out, transport):
    return subprocess.Popen(python("-c", SCANNER, kind, out, transport), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def assert_reads_back(out):
    """open_recording gives what numpy reads of the recording, row for row, with its times (NaN
    for a row whose time never reached the disk); the Scan and numpy's rows, times."""
    lines, times = numpy.load(out / "lines.npy"), numpy.load(out / "times.npy")
    back = probe.open_recording(out)
    assert len(back) >= len(lines) and len(times) >= len(lines)
    assert (back.lines[:len(lines)] == lines[:, 1:]).all()
    assert (back.line_numbers[:len(lines)] == lines[:, 0].view(numpy.uint8)).all()
    assert numpy.array_equal(back.times[:len(lines)], times[:len(lines)], equal_nan=True)
    return back, lines, times


def whole_rows(path):
    """The whole rows an .npy file holds, whatever its header counts."""
    with open(path, "rb") as f:
        version = numpy.lib.format.read_magic(f)
        read_header = numpy.lib.format.read_array_header_1_0 if version == (1, 0) else numpy.lib.format.read_array_header_2_0
        shape, _, dtype = read_header(f)
        return (path.stat().st_size - f.tell()) // (shape[1] * dtype.itemsize)


# Where Ctrl-C lands: in the tool's own wait (a scan, a sweep awaited: by the firmware's reports of
# two sweeps sent) or in the consumer's code between two sweeps.
CTRL_C = [("scan", "tcp"), ("sweeps", "udp"), ("busy", "udp")]


@pytest.mark.parametrize("kind, transport", CTRL_C, ids=[k for k, _ in CTRL_C])
def test_ctrl_c_stops_the_scan_on_the_firmware_and_keeps_the_recording(own_firmware, tmp_path, kind, transport):
    out = tmp_path / "rec"
    process = scanner(kind, out, transport)
    try:
        if kind == "busy":
            wait_output(process, "consuming")
        else:
            # 8-bit lines are reported over either transport: not a time that a loaded machine
            # may fill with fewer.
            own_firmware.wait_console(f", {transport}, 8 bits\n", timeout=30, count=64)
        process.send_signal(signal.SIGINT)
        stdout, stderr = (text.decode(errors="replace") for text in process.communicate(timeout=60))
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 3, stdout + stderr
    assert "KeyboardInterrupt" in stdout and "scanning after it: False" in stdout, stdout + stderr
    own_firmware.wait_console("emulator thread off")
    with probe.connect() as session:
        assert not session.settings.scanning, "the firmware still scans"
    meta = json.loads((out / "meta.json").read_text())
    assert (meta["state"], meta["stopped_by"]) == ("finished", "interrupt")
    assert meta["bmode"]["file"] == "bmode.png" and meta["bmode_dcm"]["file"] == "bmode.dcm"
    lines = numpy.load(out / "lines.npy")
    assert lines.shape[0] == meta["lines_received"] >= 32
    back, _, times = assert_reads_back(out)
    assert times.shape == (lines.shape[0],) and numpy.isfinite(times).all() and len(back) == lines.shape[0]
    # Nothing is left for finish to do.
    finish = subprocess.run(program(CLIENT, "finish", out), capture_output=True, text=True)
    assert finish.returncode == 0 and "is a finished recording already: nothing changed" in finish.stdout, finish


# Moments of a SIGKILL, by the firmware's count of 8-bit lines sent over TCP (sweeps of 32): in the
# second sweep, and at the end of the fourth.
KILLED_AFTER = [40, 128]


@pytest.mark.parametrize("lines_sent", KILLED_AFTER)
def test_a_killed_scan_reads_back_as_far_as_it_goes_before_and_after_finish(own_firmware, tmp_path, lines_sent):
    out = tmp_path / "rec"
    process = scanner("scan", out, "tcp")
    try:
        own_firmware.wait_console(", tcp, 8 bits\n", timeout=30, count=lines_sent)
        process.kill()
        process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
    assert json.loads((out / "meta.json").read_text())["state"] == "recording"
    cut, shown, _ = assert_reads_back(out)
    # Every row numpy shows has its time; the rows after them are offered too, as far as they go.
    assert len(shown) >= 32 and numpy.isfinite(cut.times[:len(shown)]).all()
    assert len(cut) == whole_rows(out / "lines.npy") >= len(shown)
    assert cut.stopped_by == ""
    finish = subprocess.run(program(CLIENT, "finish", out), capture_output=True, text=True)
    assert finish.returncode == 0 and finish.stdout.startswith("Finished "), finish
    finished, kept, _ = assert_reads_back(out)
    assert len(kept) == len(cut) and finished.stopped_by == "cut off" and len(finished) == len(cut)
    assert (finished.lines == cut.lines).all() and (finished.present == cut.present).all()
    assert numpy.array_equal(finished.times, cut.times, equal_nan=True)


def kill_after_lines(firmware, transport, count):
    """Kills the firmware once it has reported `count` 8-bit lines sent: mid-scan on any machine."""
    def wait_and_kill():
        firmware.wait_console(f", {transport}, 8 bits\n", timeout=60, count=count)
        firmware.kill()
    killer = threading.Thread(target=wait_and_kill, daemon=True)
    killer.start()
    return killer


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_a_firmware_killed_mid_scan_raises_firmware_error(own_firmware, tmp_path, transport):
    with probe.connect() as session:
        session.defaults(decimation=8, points=1800, bits=8, transport=transport)
        kill_after_lines(own_firmware, transport, 32)
        # Far longer than the suite would wait: only the firmware's end can end it.
        with pytest.raises(probe.FirmwareError, match="the firmware") as raised:
            session.scan(seconds=3600, out=tmp_path / "rec")
        assert isinstance(raised.value, ConnectionError)
    meta = json.loads((tmp_path / "rec" / "meta.json").read_text())
    assert meta["state"] == "finished" and "firmware" in meta["stopped_by"], meta["stopped_by"]
    assert meta["lines_received"] > 0 and numpy.load(tmp_path / "rec" / "lines.npy").shape[0] == meta["lines_received"]


def test_a_firmware_killed_while_sweeps_come_raises_from_the_generator(own_firmware):
    with probe.connect() as session:
        session.defaults(transport="udp", bits=8, source="emulated")
        got = 0
        with pytest.raises(probe.FirmwareError, match="the firmware"):
            for _ in session.sweeps(seconds=3600):
                got += 1
                if got == 3:
                    own_firmware.kill()
        assert got >= 3
        with pytest.raises(probe.ProbeError, match="closed"):
            session.configure(lines=20)


def test_a_firmware_not_there_is_a_connection_error(tmp_path):
    with pytest.raises(probe.FirmwareError, match="cannot connect to 127.0.0.1:7538"):
        probe.connect()
