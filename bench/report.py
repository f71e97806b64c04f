"""Readable tables from the Google Benchmark JSON of velko-bench-pixel and velko-bench-frames.

    report.py PIXEL_JSON FRAMES_JSON [--markdown PATH]

Medians where the runs were repeated. Frame throughput is megapixels per second
of the whole frame; "copy floor" is the plain copy of the same frame on as many
threads; scaling is the all-core rate over the one-thread rate, per core, beside
the same figure for plain register arithmetic on the pool's threads (what the
machine's cores give at all when every one is busy). The
processor time per frame summed over all threads stays near the one-thread
figure when the work parallelises well, even on a machine busy with others.
"""

import argparse
import json
import os
import platform
import re

PIXEL_NAME = re.compile(r"^Pixel/depth:(\d+)/([a-z-]+)/host:([a-z-]+)")
HOST_NAME = re.compile(r"^Host/depth:(\d+)/affected/([a-z+-]+)")
ARITHMETIC_NAME = re.compile(r"^PoolArithmetic/threads:(\d+)")
FRAME_NAME = re.compile(r"^(Render|PoolCopy|CopyWorld)/depth:(\d+)/(\d+)x(\d+)(?:/threads:(\d+))?")
DEPTH_NAMES = {8: "8-bit", 16: "16-bit", 32: "float"}
PIXEL_KINDS = ["outside-box", "beyond-radius", "affected"]
MODULE_TARGETS = {"outside-box": "<= 2", "affected": "<= 15"}


def load(path):
    with open(path) as source:
        return json.load(source)


def representative_entries(report):
    """One entry per benchmark: the median aggregate if there is one, else the single run."""
    chosen = {}
    for entry in report["benchmarks"]:
        name = entry.get("run_name", entry["name"])
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                chosen[name] = entry
        elif name not in chosen:
            chosen[name] = entry
    return chosen


def machine_lines(report):
    context = report.get("context", {})
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            cpu = next(line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return [
        f"machine: {cpu}, {context.get('num_cpus', os.cpu_count())} cores at {context.get('mhz_per_cpu', '?')} MHz, "
        f"{platform.system()} {platform.release()}",
        f"run {context.get('date', '?')}; load average when it started "
        f"{' '.join(f'{value:.1f}' for value in context.get('load_avg', []))}, when it ended "
        f"{' '.join(f'{value:.1f}' for value in os.getloadavg())} (other work on the machine skews the all-core figures)",
    ]


def table(columns, rows, numeric):
    widths = [max([len(columns[i])] + [len(row[i]) for row in rows]) for i in range(len(columns))]

    def line(cells):
        return "  ".join(c.rjust(widths[i]) if i in numeric else c.ljust(widths[i]) for i, c in enumerate(cells))

    text = [line(columns), line(["-" * w for w in widths])] + [line(row) for row in rows]
    markdown = ["| " + " | ".join(columns) + " |",
                "|" + "|".join("---:" if i in numeric else "---" for i in range(len(columns))) + "|"]
    markdown += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(text), "\n".join(markdown)


def pixel_table(report):
    costs = {}
    for name, entry in representative_entries(report).items():
        match = PIXEL_NAME.match(name)
        if match and "ns_per_pixel" in entry:
            depth, kind, host = int(match.group(1)), match.group(2), match.group(3)
            costs[(depth, kind, host)] = entry["ns_per_pixel"] * 1e9
    rows = []
    for depth in sorted({key[0] for key in costs}):
        for kind in PIXEL_KINDS:
            stand_in = costs.get((depth, kind, "stand-in"))
            trivial = costs.get((depth, kind, "trivial"))
            rows.append([DEPTH_NAMES.get(depth, str(depth)), kind,
                         "n/a" if stand_in is None else f"{stand_in:.2f}",
                         "n/a" if trivial is None else f"{trivial:.2f}",
                         MODULE_TARGETS.get(kind, "")])
    return table(["depth", "pixel", "ns/pixel, stand-in host", "ns/pixel, trivial host (module)", "module target"],
                 rows, {2, 3})


def host_table(report):
    costs = {}
    for name, entry in representative_entries(report).items():
        match = HOST_NAME.match(name)
        if match and "ns_per_pixel" in entry:
            costs[(int(match.group(1)), match.group(2))] = entry["ns_per_pixel"] * 1e9
    rows = [[DEPTH_NAMES.get(depth, str(depth)), part, f"{cost:.2f}"] for (depth, part), cost in sorted(costs.items())]
    return table(["depth", "host part", "ns/pixel"], rows, {2})


def frame_table(report):
    rates = {}
    arithmetic = {}
    for name, entry in representative_entries(report).items():
        match = ARITHMETIC_NAME.match(name)
        if match and "items_per_second" in entry:
            arithmetic[int(match.group(1))] = entry["items_per_second"]
        match = FRAME_NAME.match(name)
        if match and "items_per_second" in entry:
            what, depth, width, height = match.group(1), int(match.group(2)), int(match.group(3)), int(match.group(4))
            threads = int(match.group(5) or 1)
            rates[(what, width, height, depth, threads)] = (entry["items_per_second"] / 1e6,
                                                            entry["real_time"], entry["time_unit"],
                                                            entry.get("process_cpu_ms_per_frame"))
    rows = []
    frames = sorted({key[1:4] for key in rates if key[0] == "Render"}, key=lambda f: (f[0] * f[1], f[2]))
    for width, height, depth in frames:
        thread_counts = sorted({key[4] for key in rates if key[0] == "Render" and key[1:4] == (width, height, depth)})
        single = rates.get(("Render", width, height, depth, 1))
        for threads in thread_counts:
            render = rates[("Render", width, height, depth, threads)]
            pool_copy = rates.get(("PoolCopy", width, height, depth, threads))
            host_copy = rates.get(("CopyWorld", width, height, depth, 1))
            scaling = machine_scaling = ""
            if single and threads > 1:
                scaling = f"{render[0] / single[0] / threads:.2f}"
            if 1 in arithmetic and threads in arithmetic and threads > 1:
                machine_scaling = f"{arithmetic[threads] / arithmetic[1] / threads:.2f}"
            rows.append([f"{width}x{height}", DEPTH_NAMES.get(depth, str(depth)), str(threads),
                         f"{render[1]:.2f} {render[2]}",
                         "n/a" if render[3] is None else f"{render[3]:.1f} ms",
                         f"{render[0]:,.1f}",
                         "n/a" if pool_copy is None else f"{pool_copy[0]:,.0f}",
                         f"{render[0] / pool_copy[0] * 100:.1f} %" if pool_copy else "n/a",
                         "n/a" if host_copy is None else f"{host_copy[0]:,.0f}",
                         scaling, machine_scaling])
    return table(["frame", "depth", "threads", "time/frame", "CPU/frame, all threads", "render MP/s",
                  "copy floor MP/s", "of floor", "CopyWorld MP/s (1 thread)", "scaling per core",
                  "plain arithmetic's scaling"],
                 rows, {3, 4, 5, 6, 7, 8, 9, 10})


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("pixel_json")
    parser.add_argument("frames_json")
    parser.add_argument("--markdown")
    parser.add_argument("--tree", help="which source tree was measured, e.g. a commit")
    arguments = parser.parse_args()
    pixel_report, frames_report = load(arguments.pixel_json), load(arguments.frames_json)

    header = machine_lines(frames_report)
    if arguments.tree:
        header.append(f"tree: {arguments.tree}")
    pixel_text, pixel_markdown = pixel_table(pixel_report)
    host_text, host_markdown = host_table(pixel_report)
    frame_text, frame_markdown = frame_table(frames_report)
    print("\n".join(header))
    print()
    print("Pixel function, 1920x1080 setting, runs of 256 pixels of one kind, one thread")
    print(pixel_text)
    print()
    print("The host's part of the affected run alone: the stand-in's Sin and Cos, and its area sampler")
    print(host_text)
    print()
    print("Whole frames through the stand-in (Render command), angle 90, radius 30 %, centre middle, test pattern")
    print(frame_text)
    if arguments.markdown:
        os.makedirs(os.path.dirname(os.path.abspath(arguments.markdown)), exist_ok=True)
        with open(arguments.markdown, "w") as markdown:
            markdown.write("# Velko benchmarks\n\n" + "\n".join(f"- {line}" for line in header) + "\n\n")
            markdown.write("## Pixel function\n\n" + pixel_markdown + "\n\n")
            markdown.write("## The host's part of an affected pixel\n\n" + host_markdown + "\n\n")
            markdown.write("## Whole frames\n\n" + frame_markdown + "\n")


if __name__ == "__main__":
    main()
