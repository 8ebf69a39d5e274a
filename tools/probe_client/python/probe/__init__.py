"""The ultrasound probe from Python: settings, scans, live sweeps as numpy arrays, recordings,
B-mode pictures and DICOM, through the same C++ code as probe_client.

    import probe
    with probe.connect() as session:
        session.configure(decimation=8, points=1800, tgc_start=30, tgc_end=160)
        scan = session.scan(sweeps=1)
        picture = scan.bmode()
"""

import os

from . import _probe
from ._probe import BMode, FirmwareError, ProbeError, Scan, Settings, StoreError

__all__ = ["connect", "Session", "Scan", "Settings", "BMode", "open_recording", "store",
           "ProbeError", "FirmwareError", "StoreError"]

_PATIENT = {"patient_name": "ANONYMOUS^", "patient_id": "ANON",
            "study_description": "B-mode sector scan"}


def connect(host="127.0.0.1", timeout=10.0):
    """Opens the control connection to the firmware at HOST (TCP 7538) and reads its greeting.

    The firmware serves one control client at a time: while this session is open, others wait.
    """
    from ._probe import _Session
    return Session(_Session(host, float(timeout)))


class Session:
    """The control connection to the firmware: its settings, scans and sweeps. A context
    manager: leaving the `with` block closes the connection (and stops sweeps still running)."""

    def __init__(self, native):
        self._native = native

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self._native.closed else "open"
        return f"<probe.Session {self._native.host} {state}>"

    @property
    def host(self):
        return self._native.host

    @property
    def settings(self):
        """The firmware's settings as its greeting and the replies since left them."""
        return self._native.settings

    def configure(self, **changes):
        """Sends one settings frame with the settings named (lines=32, transport="udp", ...).

        A value the firmware would not store as given raises ValueError with the command line's
        message, and nothing is sent; an unknown name raises TypeError. Returns the settings."""
        return self._native.configure(changes, False)

    def defaults(self, **changes):
        """Every setting back to the firmware's start-up defaults, the changes given on top, in
        one frame. Returns the settings."""
        return self._native.configure(changes, True)

    def scan(self, *, sweeps=None, seconds=None, out=None, range_db=50.0, height=600,
             first_line_timeout=30, **patient):
        """Runs one scan with the settings in force: `sweeps` whole sweeps (default 1) or
        `seconds` from the first line. With `out` it is also recorded there, as `scan --out`.

        Ctrl-C stops the scan on the firmware (the recording is finished) and raises
        KeyboardInterrupt; a firmware that goes away raises FirmwareError."""
        return self._native.scan(sweeps, seconds, _path(out), range_db, height, first_line_timeout,
                                 **_patient(patient))

    def sweeps(self, *, sweeps=None, seconds=None, out=None, queue=2, range_db=50.0, height=600,
               first_line_timeout=30, **patient):
        """Starts a scan and yields each complete sweep as a Scan while it runs, until `sweeps`
        sweeps, `seconds`, or the generator is closed (a `break` closes it).

        At most `queue` sweeps wait for a consumer slower than the probe: the newest are kept,
        and each Scan's `missed` counts those dropped before it."""
        stream = self._native.sweeps(sweeps, seconds, _path(out), queue, range_db, height,
                                     first_line_timeout, **_patient(patient))
        return _yield_sweeps(stream)

    def end(self):
        """Shuts the firmware down (the `end` setting) and closes the session."""
        self._native.end()

    def close(self):
        self._native.close()


def open_recording(path):
    """A recording directory (lines.npy and meta.json, as `scan --out` or `out=` wrote it) read
    back as the Scan its scan returned; an interrupted one as far as it goes."""
    return _probe.open_recording(os.fspath(path))


def store(path, pacs, calling_ae="PROBE"):
    """Sends a recording's bmode.dcm (or a DICOM file) to the archive "AE@HOST:PORT" by C-STORE,
    as `probe_client store` does; returns what came of it, raises StoreError when it failed."""
    return _probe.store(os.fspath(path), pacs, calling_ae)


def _yield_sweeps(stream):
    try:
        while True:
            sweep = stream.next()
            if sweep is None:
                return
            yield sweep
    finally:
        stream.close()


def _path(out):
    return "" if out is None else os.fspath(out)


def _patient(given):
    unknown = set(given) - set(_PATIENT)
    if unknown:
        raise TypeError(f"unexpected keyword argument {sorted(unknown)[0]!r} "
                        f"(the patient's: {', '.join(_PATIENT)})")
    return {**_PATIENT, **given}
