#!/usr/bin/env python3
"""Reads a recording's bmode.dcm back with pydicom, a second implementation beside the DCMTK that
wrote it, and checks it against the recording: one frame per complete sweep, the last frame the
very pixels of bmode.png's sector (inside the margins of its scale), and the ultrasound region's calibration good for a ruler: the distance
between two of the phantom's reflectors, measured in the picture with the region's physical
deltas, is their known separation within one pixel's size.

read_back.py DIR SWEEPS --reflector ANGLE_DEG DEPTH_MM X Y --reflector ...
X, Y: where the reflector should be in the picture (pixels); it is looked for around there.
Exit status 0 when every check holds; each failure is printed."""

import argparse
import json
import math
import sys

import numpy
import pydicom
from PIL import Image

SEARCH = 15  # pixels around the expected place
TOP = 12  # grey levels below an echo's brightest pixel that its fit takes (about 2.4 dB at 50 dB)


def peak(frame, x, y):
    """The brightest place near (x, y), to a fraction of a pixel: the top of a parabola fitted along
    the row and along the column through the brightest pixel, to the pixels within TOP grey levels
    of it. The picture is in dB, and an echo's peak in dB is a parabola both ways, but it is a
    few pixels wide and flat to one grey level at its top, so no single pixel marks it."""
    x0, y0 = max(0, int(round(x)) - SEARCH), max(0, int(round(y)) - SEARCH)
    window = frame[y0:y0 + 2 * SEARCH + 1, x0:x0 + 2 * SEARCH + 1].astype(float)
    wy, wx = numpy.unravel_index(numpy.argmax(window), window.shape)
    top = window[wy, wx]

    def vertex(values):
        at = numpy.flatnonzero(values >= top - TOP)
        # The run of bright pixels that holds the brightest one.
        centre = int(numpy.argmax(values))
        run = at[(at >= centre - SEARCH) & (at <= centre + SEARCH)]
        if len(run) < 3:
            return float(centre)
        c2, c1, _ = numpy.polyfit(run.astype(float) - centre, values[run], 2)
        return centre - c1 / (2 * c2) if c2 < 0 else float(centre)

    return x0 + vertex(window[wy, :]), y0 + vertex(window[:, wx]), int(top)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("sweeps", type=int)
    parser.add_argument("--reflector", nargs=4, type=float, action="append", default=[])
    a = parser.parse_args()
    failures = []

    ds = pydicom.dcmread(f"{a.dir}/bmode.dcm")
    print(f"SOP class {ds.SOPClassUID.name}, {ds.NumberOfFrames} frames of {ds.Columns} x {ds.Rows}, "
          f"{ds.PhotometricInterpretation}, {ds.BitsAllocated} bits, frame time {ds.FrameTime} ms")
    if ds.SOPClassUID != "1.2.840.10008.5.1.4.1.1.3.1":
        failures.append(f"SOP class {ds.SOPClassUID}, not Ultrasound Multi-frame Image Storage")
    if int(ds.NumberOfFrames) != a.sweeps:
        failures.append(f"{ds.NumberOfFrames} frames for {a.sweeps} sweeps")
    if not float(ds.FrameTime) > 0:
        failures.append(f"frame time {ds.FrameTime}")

    frames = ds.pixel_array
    if frames.ndim == 2:
        frames = frames[numpy.newaxis]
    # bmode.png holds the sector inside the margins of its scale; meta.json says where.
    box = json.load(open(f"{a.dir}/meta.json"))["bmode"]["picture"]
    png = numpy.asarray(Image.open(f"{a.dir}/bmode.png").convert("L"))
    png = png[box["y"]:box["y"] + box["height"], box["x"]:box["x"] + box["width"]]
    if frames[-1].shape != png.shape:
        failures.append(f"last frame {frames[-1].shape}, bmode.png's sector {png.shape}")
    elif not numpy.array_equal(frames[-1], png):
        failures.append(f"last frame differs from bmode.png's sector in {numpy.count_nonzero(frames[-1] != png)} pixels")

    regions = ds.SequenceOfUltrasoundRegions
    if len(regions) != 1:
        failures.append(f"{len(regions)} ultrasound regions")
    r = regions[0]
    if r.PhysicalUnitsXDirection != 3 or r.PhysicalUnitsYDirection != 3:
        failures.append(f"physical units {r.PhysicalUnitsXDirection}, {r.PhysicalUnitsYDirection}, not cm (3)")

    def to_mm(x, y):
        return (10.0 * ((x - r.ReferencePixelX0) * r.PhysicalDeltaX + r.ReferencePixelPhysicalValueX),
                10.0 * ((y - r.ReferencePixelY0) * r.PhysicalDeltaY + r.ReferencePixelPhysicalValueY))

    pixel_mm = 10.0 * max(r.PhysicalDeltaX, r.PhysicalDeltaY)
    print(f"region ({r.RegionLocationMinX0}, {r.RegionLocationMinY0}) to ({r.RegionLocationMaxX1}, "
          f"{r.RegionLocationMaxY1}), a pixel {10 * r.PhysicalDeltaX:.4f} x {10 * r.PhysicalDeltaY:.4f} mm, "
          f"the apex at {to_mm(r.ReferencePixelX0, r.ReferencePixelY0)} mm from pixel "
          f"({r.ReferencePixelX0}, {r.ReferencePixelY0})")
    found = []
    for angle, depth, x, y in a.reflector:
        px, py, level = peak(frames[-1], x, y)
        found.append((angle, depth, to_mm(px, py)))
        print(f"reflector at {angle} deg, {depth} mm: expected at ({x:.1f}, {y:.1f}), found at ({px:.2f}, {py:.2f}), "
              f"grey {level}, {math.hypot(*to_mm(px, py)):.3f} mm from the apex")
        if level < 160:
            failures.append(f"the reflector at {angle} deg, {depth} mm is too faint ({level}) to measure")
    for (a1, d1, p1), (a2, d2, p2) in zip(found, found[1:]):
        known = math.sqrt(d1 * d1 + d2 * d2 - 2 * d1 * d2 * math.cos(math.radians(a2 - a1)))
        measured = math.hypot(p2[0] - p1[0], p2[1] - p1[1])
        print(f"separation of {a1}/{d1} and {a2}/{d2}: measured {measured:.3f} mm, known {known:.3f} mm, "
              f"a pixel {pixel_mm:.3f} mm")
        if abs(measured - known) > pixel_mm:
            failures.append(f"measured {measured:.3f} mm where the reflectors lie {known:.3f} mm apart")

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
