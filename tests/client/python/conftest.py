"""What the Python package's tests share: the real firmware of the build on the simulated board,
started in a directory of its own (with the emulated image), and ended with the test or module.

The ctest entry (python.cmake) runs pytest in a network namespace of its own, so the firmware's
fixed ports are the test's alone."""

import os
import pathlib
import selectors
import signal
import socket
import subprocess
import sys
import time

import pytest

SERVER = os.environ.get("PROBE_SERVER", "")
IMAGE_MAKER = os.environ.get("PROBE_IMAGE_MAKER", "")
CLIENT = os.environ.get("PROBE_CLIENT", "")
# What runs the build's programs: qemu-arm with the armhf tree for the ARM build, nothing natively.
# This interpreter runs under it too, and an emulated process starts no other-architecture program
# by itself.
EMULATOR = os.environ.get("PROBE_EMULATOR", "").split()

# The firmware's start-up report, and the line it prints once its acceptor waits for clients.
READY = "in while loop tcp server thread"


def program(path, *args):
    """The command line that runs one of the build's programs (or this interpreter) here."""
    return [*EMULATOR, str(path), *map(str, args)]


def python(*args):
    """The command line of another process of this interpreter, with this environment."""
    return program(sys.executable, *args)


def wait_output(process, text, timeout=60.0):
    """Reads the process's stdout (a pipe) until it has printed `text`; what it printed so far."""
    got = b""
    fd = process.stdout.fileno()
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        while text.encode() not in got and time.monotonic() < deadline:
            if selector.select(deadline - time.monotonic()):
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                got += chunk
    if text.encode() not in got:
        raise AssertionError(f"it never printed {text!r}; it printed: {got.decode(errors='replace')}")
    return got.decode(errors="replace")


class Firmware:
    def __init__(self, workdir):
        self.workdir = pathlib.Path(workdir)
        self.console_path = self.workdir / "console.txt"
        self.process = None

    def start(self):
        image = self.workdir / "image_hand.txt"
        if IMAGE_MAKER and not image.exists():
            subprocess.run(program(IMAGE_MAKER, image), check=True, stdout=subprocess.DEVNULL)
        self._console = open(self.console_path, "ab")
        self.process = subprocess.Popen(program(SERVER), cwd=self.workdir, stdout=self._console,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.wait_console(READY, timeout=30)
        return self

    def console(self):
        return self.console_path.read_text(errors="replace")

    def wait_console(self, text, timeout=15.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.console().count(text) >= count:
                return True
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"the firmware did not print {text!r}:\n{self.console()[-2000:]}")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.kill()
        self._console.close()


class ConsoleTail:
    """Counts texts in a firmware's console as it grows, reading each byte once (a fast scan's
    console grows by megabytes)."""

    def __init__(self, firmware, *texts):
        self.firmware, self.texts = firmware, [t.encode() for t in texts]
        self.offset, self.carry, self.counts = 0, b"", [0] * len(texts)
        self.read()

    def read(self):
        with open(self.firmware.console_path, "rb") as console:
            console.seek(self.offset)
            new = console.read()
        self.offset += len(new)
        # No text fits in what is carried over, so every one found here is new.
        data = self.carry + new
        for k, text in enumerate(self.texts):
            self.counts[k] += data.count(text)
        self.carry = data[-(max(map(len, self.texts)) - 1):]
        return list(self.counts)

    def wait(self, done, timeout=60.0):
        """Waits until done(counts) holds; the counts then."""
        deadline = time.monotonic() + timeout
        while not done(self.read()):
            if time.monotonic() > deadline or self.firmware.process.poll() is not None:
                raise AssertionError(f"the firmware's console never got there: {self.counts}")
            time.sleep(0.005)
        return list(self.counts)


def control_port_open():
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", 7538)) == 0


def _firmware(tmp_path_factory, name):
    if not SERVER:
        pytest.skip("PROBE_SERVER does not name the firmware to start")
    if control_port_open():
        pytest.fail("port 7538 is taken: the tests need a network namespace of their own")
    return Firmware(tmp_path_factory.mktemp(name)).start()


@pytest.fixture(scope="module")
def firmware(tmp_path_factory):
    """One firmware for the module's tests that leave it running."""
    fw = _firmware(tmp_path_factory, "firmware")
    yield fw
    fw.stop()


@pytest.fixture
def own_firmware(tmp_path_factory):
    """A firmware of the test's own, for tests that kill or interrupt it."""
    fw = _firmware(tmp_path_factory, "own-firmware")
    yield fw
    fw.stop()
