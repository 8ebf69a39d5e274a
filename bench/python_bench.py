"""Sweeps delivered to Python against sweeps the firmware made, and the CPU of the Python process
against `probe_client scan` doing the same work, at the firmware's defaults and at the fastest
emulated rate. Prints the figures; measures nothing against a bound.

Run through build/bench/python_bench (a network namespace of its own as root)."""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("--server", required=True)
parser.add_argument("--client", required=True)
parser.add_argument("--image-maker", required=True)
parser.add_argument("--seconds", type=float, default=5.0)
args = parser.parse_args()

import probe  # noqa: E402  (PYTHONPATH is set by the wrapper)

CASES = [
    ("defaults (64 lines of 1024 points, 16 bits, TCP, measured)", {}, []),
    ("fastest emulated (255 lines over 10 degrees, 1024 points, 8 bits, UDP)",
     {"transport": "udp", "bits": 8, "lines": 255, "angle": 10, "source": "emulated"},
     ["--udp", "--bits", "8", "--lines", "255", "--angle", "10", "--emulated"]),
]


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


def python_sweeps(session, settings, seconds):
    session.defaults(**settings)
    before, got, missed, first, last = resource.getrusage(resource.RUSAGE_SELF), 0, 0, None, None
    for sweep in session.sweeps(seconds=seconds):
        got += 1
        missed += sweep.missed
        first = first or sweep
        last = sweep
    cpu = cpu_seconds(resource.getrusage(resource.RUSAGE_SELF)) - cpu_seconds(before)
    span = last.arrived - first.arrived
    made = last.sweep - first.sweep + 1
    return got, missed, made, span, cpu


def python_scan(session, settings, seconds, out):
    session.defaults(**settings)
    before = resource.getrusage(resource.RUSAGE_SELF)
    scan = session.scan(seconds=seconds, out=out)
    return len(scan), cpu_seconds(resource.getrusage(resource.RUSAGE_SELF)) - cpu_seconds(before)


def tool_scan(options, seconds, out):
    process = subprocess.Popen([args.client, "scan", "--defaults", *options, "--seconds", str(seconds), "--out", out],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit(f"probe_client scan failed with status {status}")
    return cpu_seconds(usage)


with tempfile.TemporaryDirectory() as work:
    subprocess.run([args.image_maker, os.path.join(work, "image_hand.txt")], check=True, stdout=subprocess.DEVNULL)
    console = open(os.path.join(work, "console.txt"), "wb")
    firmware = subprocess.Popen([args.server], cwd=work, stdout=console, stderr=subprocess.STDOUT)
    try:
        for _ in range(300):
            if b"in while loop tcp server thread" in open(os.path.join(work, "console.txt"), "rb").read():
                break
            time.sleep(0.05)
        print(f"python_bench: {args.seconds:g} s per run")
        for k, (name, settings, options) in enumerate(CASES):
            # Each run a recording directory of its own: neither writes over an earlier one.
            with probe.connect() as session:
                got, missed, made, span, sweeps_cpu = python_sweeps(session, settings, args.seconds)
                rows, scan_cpu = python_scan(session, settings, args.seconds, os.path.join(work, f"py-{k}"))
            tool_cpu = tool_scan(options, args.seconds, os.path.join(work, f"tool-{k}"))
            print(f"{name}:")
            print(f"  sweeps(): {got / span:8.1f} sweeps/s delivered to Python, the firmware made {made / span:8.1f}/s"
                  f" ({got} of {made}, {missed} missed by a consumer that only counts)")
            print(f"  CPU: sweeps() {sweeps_cpu:.2f} s; scan(out=) {scan_cpu:.2f} s; probe_client scan --out {tool_cpu:.2f} s"
                  f"; scan(out=) / probe_client scan = {scan_cpu / tool_cpu:.2f}")
        with probe.connect() as session:
            session.end()
        firmware.wait(20)
    finally:
        if firmware.poll() is None:
            firmware.kill()
