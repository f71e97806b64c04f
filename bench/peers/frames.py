"""Frames shared by the peer benchmarks: raw RGBA files written by velko-bench-pattern.

A frame file holds height x width pixels, four channels red, green, blue, alpha,
little-endian, with no header: uint8, uint16 or float32 by depth.
"""

import os
import statistics
import time

import numpy as np

DTYPES = {8: np.uint8, 16: np.dtype("<u2"), 32: np.dtype("<f4")}
DEPTH_NAMES = {8: "8-bit", 16: "16-bit", 32: "float"}


def frame_path(folder, width, height, depth):
    return os.path.join(folder, f"pattern-{width}x{height}-{depth}.rgba")


def load_frame(folder, width, height, depth):
    pixels = np.fromfile(frame_path(folder, width, height, depth), dtype=DTYPES[depth])
    expected = width * height * 4
    if pixels.size != expected:
        raise ValueError(f"{frame_path(folder, width, height, depth)}: {pixels.size} values, expected {expected}")
    return pixels.reshape(height, width, 4)


def median_seconds(action, repeats, warmups=1):
    """Median wall time of action() over repeats runs, after warmups untimed runs."""
    for _ in range(warmups):
        action()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def megapixels_per_second(width, height, seconds):
    if seconds <= 0:
        return float("nan")
    return width * height / seconds / 1e6
