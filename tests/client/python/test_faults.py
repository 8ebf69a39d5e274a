"""What ends a scan from outside: Ctrl-C (a real SIGINT to the Python process) and a firmware
that dies mid-scan. Each test has a firmware of its own."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy
import pytest

import probe

# A Python process that scans until it is interrupted, saying when lines come.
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
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
            print("scanning after it:", session.settings.scanning, flush=True)
            sys.exit(3)
""")


@pytest.mark.parametrize("kind, transport", [("scan", "tcp"), ("sweeps", "udp")])
def test_ctrl_c_stops_the_scan_on_the_firmware_and_keeps_the_recording(own_firmware, tmp_path, kind, transport):
    out = tmp_path / "rec"
    scanner = subprocess.Popen([sys.executable, "-c", SCANNER, kind, str(out), transport],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Two sweeps' lines sent, by the firmware's own line reports (8-bit lines are reported
        # over either transport): not a time that a loaded machine may fill with fewer.
        own_firmware.wait_console(f", {transport}, 8 bits\n", timeout=30, count=64)
        scanner.send_signal(signal.SIGINT)
        stdout, stderr = scanner.communicate(timeout=30)
    finally:
        if scanner.poll() is None:
            scanner.kill()
    assert scanner.returncode == 3, stdout + stderr
    assert "KeyboardInterrupt" in stdout and "scanning after it: False" in stdout, stdout + stderr
    # The scan thread tore the board down before the process went on.
    own_firmware.wait_console("emulator thread off", timeout=5)
    with probe.connect() as session:
        assert not session.settings.scanning, "the firmware still scans"
    meta = json.loads((out / "meta.json").read_text())
    assert meta["stopped_by"] == "interrupt"
    lines = numpy.load(out / "lines.npy")
    assert lines.shape[0] == meta["lines_received"] > 32
    back = probe.open_recording(out)
    assert len(back) >= meta["lines_received"]


def kill_later(firmware, seconds):
    timer = threading.Timer(seconds, firmware.kill)
    timer.start()
    return timer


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
        started = time.monotonic()
        with pytest.raises(probe.FirmwareError, match="the firmware") as raised:
            session.scan(seconds=30, out=tmp_path / "rec")
        # Long before the scan would have ended by itself.
        assert time.monotonic() - started < 15
        assert isinstance(raised.value, ConnectionError)
    meta = json.loads((tmp_path / "rec" / "meta.json").read_text())
    assert meta["lines_received"] > 0 and numpy.load(tmp_path / "rec" / "lines.npy").shape[0] == meta["lines_received"]


def test_a_firmware_killed_while_sweeps_come_raises_from_the_generator(own_firmware):
    with probe.connect() as session:
        session.defaults(transport="udp", bits=8, source="emulated")
        got = 0
        with pytest.raises(probe.FirmwareError, match="the firmware"):
            for _ in session.sweeps(seconds=30):
                got += 1
                if got == 3:
                    kill_later(own_firmware, 0.2)
        assert got >= 3
        with pytest.raises(probe.ProbeError, match="closed"):
            session.configure(lines=20)


def test_a_firmware_not_there_is_a_connection_error(tmp_path):
    with pytest.raises(probe.FirmwareError, match="cannot connect to 127.0.0.1:7538"):
        probe.connect()
