"""ImageMagick peer: convert -swirl confined with -region to Velko's circle.

The swirl's own time is the pipeline with -swirl minus the same pipeline
without it (read the raw frame, set the region, discard the result), both
medians over repeated runs.
"""

import math
import os
import shutil
import subprocess

from frames import frame_path, median_seconds

RAW_OPTIONS = {
    8: ["-depth", "8"],
    16: ["-depth", "16", "-endian", "LSB"],
    32: ["-depth", "32", "-endian", "LSB", "-define", "quantum:format=floating-point"],
}


def convert_program():
    for name in ("convert", "magick"):
        if shutil.which(name):
            return name
    raise RuntimeError("ImageMagick's convert is not installed")


def region_geometry(width, height, radius_fraction):
    """The circle's bounding square, clipped to the frame, as WxH+X+Y."""
    radius = radius_fraction * math.hypot(width, height)
    left = max(0, math.floor(width / 2.0 - radius))
    top = max(0, math.floor(height / 2.0 - radius))
    right = min(width, math.ceil(width / 2.0 + radius))
    bottom = min(height, math.ceil(height / 2.0 + radius))
    return f"{right - left}x{bottom - top}+{left}+{top}"


def version():
    output = subprocess.run([convert_program(), "-version"], capture_output=True, text=True, check=True).stdout
    return output.splitlines()[0].replace("Version: ", "")


def measure(folder, width, height, depth, threads, repeats, angle_degrees, radius_fraction):
    """(seconds of the swirl alone, seconds of the pipeline without it), medians."""
    program = convert_program()
    read = [program, "-limit", "thread", str(threads), "-size", f"{width}x{height}", *RAW_OPTIONS[depth],
            f"rgba:{frame_path(folder, width, height, depth)}", "-region", region_geometry(width, height, radius_fraction)]
    environment = dict(os.environ, MAGICK_THREAD_LIMIT=str(threads))

    def run(arguments):
        subprocess.run(arguments, env=environment, check=True, stdout=subprocess.DEVNULL)

    with_swirl = median_seconds(lambda: run(read + ["-swirl", str(angle_degrees), "null:"]), repeats)
    without_swirl = median_seconds(lambda: run(read + ["null:"]), repeats)
    return with_swirl - without_swirl, without_swirl
