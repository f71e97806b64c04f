"""Velko beside its peers on the same frames: megapixels per second and Velko's ratio.

Velko's figures come from velko-bench-frames (the render through the host
stand-in, no image coding), run here for each frame, depth and thread count just
before the peers of the same case, so that both meet the same load on a shared
machine; the peers are timed on the raw frames that velko-bench-pattern wrote.
Prints a table to stdout and writes the same table as markdown.
"""

import argparse
import json
import os
import platform
import re
import subprocess
import sys
import tempfile

import cv2
import numpy as np

import magick_swirl
import opencv_swirl
from frames import DEPTH_NAMES, load_frame, megapixels_per_second

VELKO_NAME = re.compile(r"^Render/depth:(\d+)/(\d+)x(\d+)/threads:(\d+)")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def velko_rate(executable, width, height, depth, threads, repetitions):
    """Median megapixels per second of Velko's render of one case, or None when it did not run."""
    with tempfile.NamedTemporaryFile(suffix=".json") as output:
        subprocess.run([executable, f"--threads={threads}",
                        f"--benchmark_filter=^Render/depth:{depth}/{width}x{height}/threads:{threads}/",
                        f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
                        f"--benchmark_out={output.name}", "--benchmark_out_format=json"],
                       check=True, stdout=sys.stderr)
        return velko_rates(output.name).get((width, height, depth, threads))


def velko_rates(json_path):
    """Megapixels per second of Velko's renders, by (width, height, depth, threads), medians."""
    with open(json_path) as source:
        report = json.load(source)
    rates = {}
    for entry in report["benchmarks"]:
        match = VELKO_NAME.match(entry["name"])
        if not match:
            continue
        is_median = entry.get("aggregate_name") == "median"
        is_single = entry.get("run_type") == "iteration" and int(entry.get("repetitions", 1)) <= 1
        if not (is_median or is_single):
            continue
        depth, width, height, threads = (int(group) for group in match.groups())
        rates[(width, height, depth, threads)] = entry["items_per_second"] / 1e6
    return rates


def format_rate(rate):
    return "n/a" if rate != rate else f"{rate:,.1f}"


def format_ratio(velko, peer):
    if velko is None or not peer or peer != peer or peer <= 0:
        return "n/a"
    return f"{velko / peer:.2f}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--frames", required=True, help="folder of the raw pattern frames")
    parser.add_argument("--velko-bench", required=True, help="the velko-bench-frames executable")
    parser.add_argument("--velko-repetitions", type=int, default=5, help="repetitions of each Velko render case")
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--depths", default="8,16,32")
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--repeats", type=int, default=7, help="timed runs of each OpenCV variant")
    parser.add_argument("--magick-repeats", type=int, default=3, help="timed runs of each ImageMagick pipeline")
    parser.add_argument("--angle", type=float, default=90.0)
    parser.add_argument("--radius", type=float, default=0.30, help="fraction of the diagonal")
    parser.add_argument("--markdown", help="where to write the markdown copy")
    parser.add_argument("--tree", help="which source tree was measured, e.g. a commit")
    arguments = parser.parse_args()

    sizes = [tuple(int(n) for n in size.split("x")) for size in arguments.sizes.split(",")]
    depths = [int(depth) for depth in arguments.depths.split(",")]
    thread_counts = [int(count) for count in arguments.threads.split(",")]
    load_at_start = os.getloadavg()

    header = [
        "# Velko and its peers",
        "",
        f"- machine: {cpu_model()}, {os.cpu_count()} cores, {platform.system()} {platform.release()}",
        f"- peers: {magick_swirl.version()}; OpenCV {cv2.__version__}, numpy {np.__version__}",
        f"- swirl: angle {arguments.angle:g} degrees, radius {arguments.radius * 100:g} % of the diagonal, "
        "centre in the middle; built-in test pattern, RGBA",
        f"- medians: Velko over {arguments.velko_repetitions} benchmark repetitions, OpenCV over {arguments.repeats} runs, "
        f"ImageMagick over {arguments.magick_repeats} runs per pipeline",
        "- ImageMagick: `-region` set to the circle's bounding square; time of the same pipeline without "
        "`-swirl` subtracted; its Q16 build quantises float frames to 16 bits",
        "- MP/s counts every pixel of the frame; ratio = Velko's MP/s over the peer's; each case's Velko "
        "render runs just before its peers",
        "",
    ]
    columns = ["frame", "depth", "threads", "renderer", "MP/s", "Velko ratio"]
    rows = []
    for width, height in sizes:
        for depth in depths:
            frame = load_frame(arguments.frames, width, height, depth)
            for threads in thread_counts:
                label = [f"{width}x{height}", DEPTH_NAMES[depth], str(threads)]
                velko = velko_rate(arguments.velko_bench, width, height, depth, threads, arguments.velko_repetitions)
                rows.append(label + ["Velko (stand-in render)",
                                     format_rate(velko) if velko else "missing", ""])
                swirl_seconds, _ = magick_swirl.measure(arguments.frames, width, height, depth, threads,
                                                        arguments.magick_repeats, arguments.angle, arguments.radius)
                peer_rates = {"ImageMagick -swirl -region": megapixels_per_second(width, height, swirl_seconds)}
                for name, seconds in opencv_swirl.measure(frame, threads, arguments.repeats, arguments.angle,
                                                          arguments.radius).items():
                    peer_rates["OpenCV " + name] = megapixels_per_second(width, height, seconds)
                for name, rate in peer_rates.items():
                    rows.append(label + [name, format_rate(rate), format_ratio(velko, rate)])
                print(f"measured {width}x{height} {DEPTH_NAMES[depth]} {threads} threads", file=sys.stderr, flush=True)

    load_line = (f"- load average when the peers started {' '.join(f'{v:.1f}' for v in load_at_start)}, when they "
                 f"ended {' '.join(f'{v:.1f}' for v in os.getloadavg())} (other work skews the all-core figures)")
    header.insert(-2, load_line)
    if arguments.tree:
        header.insert(-2, f"- tree: {arguments.tree}")
    widths = [max(len(columns[i]), *(len(row[i]) for row in rows)) for i in range(len(columns))]
    numeric = {4, 5}

    def text_line(cells):
        return "  ".join(cell.rjust(widths[i]) if i in numeric else cell.ljust(widths[i]) for i, cell in enumerate(cells))

    print("\n".join(header[2:-1]))
    print()
    print(text_line(columns))
    print(text_line(["-" * width for width in widths]))
    previous = None
    for row in rows:
        if previous is not None and row[:3] != previous:
            print()
        previous = row[:3]
        print(text_line(row))

    if arguments.markdown:
        os.makedirs(os.path.dirname(os.path.abspath(arguments.markdown)), exist_ok=True)
        with open(arguments.markdown, "w") as markdown:
            markdown.write("\n".join(header) + "\n")
            markdown.write("| " + " | ".join(columns) + " |\n")
            markdown.write("|" + "|".join("---:" if i in numeric else "---" for i in range(len(columns))) + "|\n")
            for row in rows:
                markdown.write("| " + " | ".join(row) + " |\n")


if __name__ == "__main__":
    main()
