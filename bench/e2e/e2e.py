"""Whole jobs, files in and files out: velko-apply beside its peers, timed by hyperfine.

Four jobs: a 1280x720 PNG sequence, one 3840x2160 PNG, one 3840x2160 float
OpenEXR and a 1080p H.264 clip, made once from velko-apply's built-in pattern
and ffmpeg's testsrc2. On each job, side by side: velko-apply with the swirl
(and its anti-aliasing) at default settings, velko-apply with --angle 0 (its
input and output alone), ffmpeg's remap filter with nearest-pixel maps of the
same swirl (no anti-aliasing: the floor for any warp), ImageMagick's -swirl
confined to the swirl's square, G'MIC's twirl (its own law over the whole
frame, it has no radius) and, for the clip, ffmpeg's plain transcode with the
encoder settings velko-apply uses. Sequences go to ImageMagick and G'MIC one
process per frame, as many at once as there are cores, one thread each.

The first round of every job is untimed: it warms the caches and measures
peak memory (GNU time's largest process; velko-apply's own from --stats,
with its time split into decoding, rendering and encoding). The timed
rounds then run every command once each, in turn, so that a change in the
machine's load falls on all of them alike; the table shows medians.
"""

import argparse
import json
import math
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "quality"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))

import numpy as np  # noqa: E402

from magick_swirl import region_geometry  # noqa: E402
from quality import swirl_maps  # noqa: E402

PICTURE = (3840, 2160)
SEQUENCE = (1280, 720)
VIDEO = (1920, 1080)
VIDEO_RATE = 30
CHANNELS = 4  # the pattern has alpha



def usable_cores():
    """The cores this process may run on (a taskset or a container may allow fewer than the machine has)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1

def log(text):
    print(text, file=sys.stderr, flush=True)


def run(arguments, **kwargs):
    subprocess.run(arguments, check=True, **kwargs)


# --- Inputs and maps --------------------------------------------------------------------------------------

def make_once(path, arguments, last_frame):
    """Runs the arguments to make path (a sequence: up to last_frame) unless it is there."""
    if os.path.exists(path.replace("%04d", f"{last_frame:04d}")):
        return
    log(f"making {path}")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    run(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_inputs(apply, folder, sizes, sequence_frames, video_frames):
    """Input files by job, each made once and kept under a name that says what it holds."""
    os.makedirs(folder, exist_ok=True)
    (seq_w, seq_h), (pic_w, pic_h), (vid_w, vid_h) = sizes["sequence"], sizes["png"], sizes["video"]
    inputs = {
        "sequence": os.path.join(folder, f"seq-{seq_w}x{seq_h}-{sequence_frames}", "frame.%04d.png"),
        "png": os.path.join(folder, f"picture-{pic_w}x{pic_h}.png"),
        "exr": os.path.join(folder, f"picture-{pic_w}x{pic_h}-float.exr"),
        "video": os.path.join(folder, f"clip-{vid_w}x{vid_h}-{video_frames}.mp4"),
    }

    def make(path, arguments):
        make_once(path, arguments, sequence_frames - 1)

    pattern = [apply, "--pattern", "--angle", "0", "--quiet"]
    make(inputs["sequence"], pattern[:2] + [inputs["sequence"], "--size", f"{seq_w}x{seq_h}",
                                            "--frames", f"0-{sequence_frames - 1}"] + pattern[2:])
    make(inputs["png"], pattern[:2] + [inputs["png"], "--size", f"{pic_w}x{pic_h}"] + pattern[2:])
    make(inputs["exr"], pattern[:2] + [inputs["exr"], "--size", f"{pic_w}x{pic_h}", "--depth", "32"] + pattern[2:])
    make(inputs["video"], ["ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                           f"testsrc2=size={vid_w}x{vid_h}:rate={VIDEO_RATE}", "-frames:v", str(video_frames),
                           "-c:v", "libx264", "-pix_fmt", "yuv420p", inputs["video"]])
    return inputs


def swirled_input(apply, folder, source, settings, last_frame):
    """A picture job's input swirled once by velko-apply, whose --angle 0 on it is the input
    and output of a picture that holds the swirl (it compresses slower than the flat pattern)."""
    target = os.path.join(folder, f"swirled-{settings.angle:g}-{settings.radius:g}", os.path.relpath(source, folder))
    make_once(target, [apply, source, target, "--angle", f"{settings.angle:g}", "--radius", f"{settings.radius:g}",
                       "--quiet"], last_frame)
    return target


def write_pgm16(path, values):
    height, width = values.shape
    with open(path, "wb") as file:
        file.write(f"P5\n{width} {height}\n65535\n".encode())
        file.write(values.astype(">u2").tobytes())


def remap_maps(folder, width, height, angle, radius_percent):
    """ffmpeg remap's x and y maps (16-bit PGM) of the swirl about the middle, nearest pixel.

    Sources outside the picture get 65535, which remap fills with black.
    """
    xmap = os.path.join(folder, f"xmap-{width}x{height}-{angle:g}-{radius_percent:g}.pgm")
    ymap = xmap.replace("xmap-", "ymap-")
    if os.path.exists(xmap) and os.path.exists(ymap):
        return xmap, ymap
    geometry = ((width / 2.0 + 0.5, height / 2.0 + 0.5), radius_percent / 100.0 * math.hypot(width, height), angle)
    map_x, map_y = swirl_maps(width, height, geometry)
    xs, ys = np.floor(map_x + 0.5), np.floor(map_y + 0.5)
    outside = (xs < 0) | (xs >= width) | (ys < 0) | (ys >= height)
    write_pgm16(xmap, np.where(outside, 65535, xs))
    write_pgm16(ymap, np.where(outside, 65535, ys))
    return xmap, ymap


# --- Commands ---------------------------------------------------------------------------------------------

class Command:
    def __init__(self, column, shell, output, stats=False):
        self.column = column  # the table's column
        self.shell = shell  # run by sh, as hyperfine runs it
        self.output = output  # a file or a folder, removed before each run
        self.stats = stats  # velko-apply, which can say where its time went


def q(text):
    return shlex.quote(text)


def commands_for(job, source, swirled, work, tools, settings, maps, size):
    angle, radius = settings.angle, settings.radius
    jobs = usable_cores()
    out = os.path.join(work, job)
    sequence = job == "sequence"
    extension = {"sequence": ".png", "png": ".png", "exr": ".exr", "video": ".mp4"}[job]

    def output_of(name):
        return os.path.join(out, name, "frame.%04d.png") if sequence else os.path.join(out, name + extension)

    commands = []
    for column, apply in tools:
        target = output_of(column.replace(" ", "-"))
        commands.append(Command(column, f"{q(apply)} {q(source)} {q(target)} --angle {angle:g} --radius {radius:g} "
                                        "--quiet", target, stats=True))
    io_target = output_of("angle0")
    commands.append(Command("--angle 0", f"{q(tools[0][1])} {q(source)} {q(io_target)} --angle 0 --quiet "
                                         "2>/dev/null", io_target, stats=True))
    if len(tools) > 1:  # the other build's input and output alone, in the same rounds
        target = output_of("angle0-before")
        commands.append(Command("--angle 0 (before)", f"{q(tools[1][1])} {q(source)} {q(target)} --angle 0 "
                                                      "--quiet 2>/dev/null", target, stats=True))
    if swirled:
        target = output_of("angle0-swirled")
        commands.append(Command("--angle 0, swirled input", f"{q(tools[0][1])} {q(swirled)} {q(target)} --angle 0 "
                                                            "--quiet 2>/dev/null", target, stats=True))

    xmap, ymap = maps
    ffmpeg = "ffmpeg -nostdin -v error -y"
    remap = "-filter_complex '[0:v][1:v][2:v]remap'"
    # velko-apply's encoder settings for an H.264 output of a yuv420p source.
    x264 = "-c:v libx264 -crf 12 -pix_fmt yuv420p"
    remap_target = output_of("remap")
    if sequence:
        remap_shell = (f"{ffmpeg} -start_number 0 -i {q(source)} -i {q(xmap)} -i {q(ymap)} {remap} "
                       f"-start_number 0 {q(remap_target)}")
    elif job == "video":
        remap_shell = f"{ffmpeg} -i {q(source)} -i {q(xmap)} -i {q(ymap)} {remap} {x264} {q(remap_target)}"
    else:
        remap_shell = (f"{ffmpeg} -i {q(source)} -i {q(xmap)} -i {q(ymap)} {remap} -frames:v 1 -update 1 "
                       f"{q(remap_target)}")
    commands.append(Command("ffmpeg remap", remap_shell, remap_target))
    if job == "video":
        target = output_of("transcode")
        commands.append(Command("ffmpeg transcode", f"{ffmpeg} -i {q(source)} {x264} {q(target)}", target))
        return commands

    width, height = size
    # ImageMagick turns the other way: the opposite angle.
    magick = f"convert \"$1\" -region {region_geometry(width, height, radius / 100.0)} -swirl {-angle:g}"
    gmic = "gmic -v -99 \"$1\" twirl 1,50%,50%,1 o"
    if sequence:
        folder = os.path.dirname(source)
        for column, program in (("ImageMagick", magick), ("G'MIC", gmic)):
            target = os.path.join(out, column.replace("'", ""))
            each = f"MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 {program} {q(target)}/\"${{1##*/}}\""
            commands.append(Command(column, f"find {q(folder)} -name 'frame.*.png' -print0 | xargs -0 -P {jobs} "
                                            f"-n 1 sh -c {q(each)} sh", target))
    else:
        for column, program in (("ImageMagick", magick), ("G'MIC", gmic)):
            target = os.path.join(out, column.replace("'", "") + extension)
            each = program + ' "$2"'
            commands.append(Command(column, f"sh -c {q(each)} sh {q(source)} {q(target)}", target))
    return commands


def prepare_shell(command):
    """Removes what the last run wrote, and makes the folder the command writes into."""
    folder = command.output if not os.path.splitext(command.output)[1] else os.path.dirname(command.output)
    if "%" in command.output:
        return f"rm -rf {q(folder)} && mkdir -p {q(folder)}"
    if folder == command.output:
        return f"rm -rf {q(folder)} && mkdir -p {q(folder)}"
    return f"rm -f {q(command.output)} && mkdir -p {q(folder)}"


# --- Measuring --------------------------------------------------------------------------------------------

def untimed_round(commands, folder):
    """Each command once: peak memory of its largest process, and velko-apply's stages."""
    figures = {}
    for command in commands:
        run(["sh", "-c", prepare_shell(command)])
        memory = os.path.join(folder, "peak-kib.txt")
        shell = command.shell + (" --stats json > " + q(os.path.join(folder, "stats.json")) if command.stats else "")
        started = time.monotonic()
        run(["/usr/bin/time", "-f", "%M", "-o", memory, "sh", "-c", shell])
        figure = {"seconds": time.monotonic() - started}
        with open(memory) as file:
            figure["peak_mib"] = int(file.read().split()[-1]) / 1024
        if command.stats:
            with open(os.path.join(folder, "stats.json")) as file:
                figure["stats"] = json.loads(file.read().splitlines()[-1])
        figures[command.column] = figure
    return figures


def timed_rounds(commands, rounds, folder):
    """Wall seconds of every command, one run each per round, in turn; by column."""
    times = {command.column: [] for command in commands}
    for index in range(rounds):
        export = os.path.join(folder, f"round-{index + 1}.json")
        arguments = ["hyperfine", "--runs", "1", "--style", "basic", "--export-json", export]
        for command in commands:
            arguments.append("--prepare=" + prepare_shell(command))
        for command in commands:
            arguments += ["--command-name=" + command.column, command.shell]
        run(arguments, stdout=sys.stderr)
        with open(export) as file:
            for result in json.load(file)["results"]:
                times[result["command"]].extend(result["times"])
    return times


# --- Report -----------------------------------------------------------------------------------------------

def seconds_cell(values):
    if not values:
        return "—"
    median = statistics.median(values)
    if len(values) >= 3:
        return f"{median:.2f} s ({min(values):.2f}-{max(values):.2f})"
    return f"{median:.2f} s"


def mib_cell(figure):
    return "—" if figure is None else f"{figure['peak_mib']:.0f}"


def stage_cell(stats, key):
    return f"{stats[key]:.2f} s" if key in stats else "—"


def report(results, titles, sizes, before, notes):
    tools = ["velko-apply"] + (["velko-apply (before)"] if before else [])
    io_runs = ["--angle 0"] + (["--angle 0 (before)"] if before else []) + ["--angle 0, swirled input"]
    columns = tools + io_runs + ["ffmpeg remap", "ImageMagick", "G'MIC", "ffmpeg transcode"]
    headings = {"--angle 0": "its I/O alone (`--angle 0`)", "--angle 0 (before)": "`--angle 0` (before)",
                "--angle 0, swirled input": "`--angle 0` on a swirled input"}

    def table(heading, cell):
        lines = ["| job | " + " | ".join(headings.get(c, c) for c in columns) + " |",
                 "|---|" + "---:|" * len(columns)]
        for job in results:
            lines.append(f"| {titles[job]} | " + " | ".join(cell(job, c) for c in columns) + " |")
        return [heading, ""] + lines + [""]

    lines = table("Wall time:", lambda job, c: seconds_cell(results[job][0].get(c, [])))
    lines += table("Peak resident memory (MiB, GNU time's largest process):",
                   lambda job, c: mib_cell(results[job][1].get(c)))
    lines += ["velko-apply's own figures (`--stats`):", "",
              "| job | run | decode | render | encode | wall | peak MiB | x input and output frames |",
              "|---|---|" + "---:|" * 6]
    for job, (_, figures) in results.items():
        for column in tools + io_runs:
            if column not in figures:
                continue
            stats = figures[column]["stats"]
            frames = "—"
            if job in ("png", "exr"):
                width, height = sizes[job]
                sample_bytes = 4 if job == "exr" else 1
                frames = f"{stats['peak_resident_mib'] / (2 * width * height * CHANNELS * sample_bytes / 2**20):.2f}"
            stages = " | ".join(stage_cell(stats, key) for key in ("decode_seconds", "render_seconds",
                                                                     "encode_seconds", "seconds"))
            lines.append(f"| {titles[job]} | {headings.get(column, column)} | {stages} | "
                         f"{stats['peak_resident_mib']:.0f} | {frames} |")
    lines.append("")
    lines += notes
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--velko-apply", required=True)
    parser.add_argument("--before", help="another build's velko-apply (e.g. installed with cmake --install), "
                                         "timed in turn beside this one")
    parser.add_argument("--out", required=True, help="folder for the inputs, the outputs and the results")
    parser.add_argument("--quick", action="store_true",
                        help="a short run: 20 sequence frames, 60 video frames, 1 timed round")
    parser.add_argument("--rounds", type=int, help="timed rounds (default 3; --quick 1)")
    parser.add_argument("--sequence-frames", type=int, help="frames of the PNG sequence (default 200; --quick 20)")
    parser.add_argument("--video-frames", type=int, help="frames of the H.264 clip (default 300; --quick 60)")
    parser.add_argument("--jobs", default="sequence,png,exr,video", help="which jobs, comma-separated")
    parser.add_argument("--shrink", type=int, default=1, help="divide every frame size by this (for a smoke test)")
    parser.add_argument("--angle", type=float, default=90.0)
    parser.add_argument("--radius", type=float, default=30.0, help="percent of the diagonal (velko-apply's default)")
    parser.add_argument("--markdown", help="also write the tables here")
    parser.add_argument("--tree", default="unknown", help="what was built, for the note under the tables")
    settings = parser.parse_args()
    rounds = settings.rounds or (1 if settings.quick else 3)
    sequence_frames = settings.sequence_frames or (20 if settings.quick else 200)
    video_frames = settings.video_frames or (60 if settings.quick else 300)
    jobs = [job for job in settings.jobs.split(",") if job]
    for job in jobs:
        if job not in ("sequence", "png", "exr", "video"):
            parser.error(f"--jobs: no job named {job}")
    for program in ("hyperfine", "ffmpeg", "convert", "gmic", "/usr/bin/time"):
        if not shutil.which(program):
            sys.exit(f"bench-e2e: {program} is not installed (scripts/deps.sh installs it)")

    def shrunk(size):
        # Even sides, as yuv420p wants.
        return tuple(max(16, side // settings.shrink // 2 * 2) for side in size)

    sizes = {"sequence": shrunk(SEQUENCE), "png": shrunk(PICTURE), "exr": shrunk(PICTURE), "video": shrunk(VIDEO)}
    apply = os.path.abspath(settings.velko_apply)
    tools = [("velko-apply", apply)]
    if settings.before:
        tools.append(("velko-apply (before)", os.path.abspath(settings.before)))
    out = os.path.abspath(settings.out)
    inputs = make_inputs(apply, os.path.join(out, "inputs"), sizes, sequence_frames, video_frames)
    titles = {
        "sequence": f"{sequence_frames} x {sizes['sequence'][0]}x{sizes['sequence'][1]} PNG sequence",
        "png": f"one {sizes['png'][0]}x{sizes['png'][1]} PNG",
        "exr": f"one {sizes['exr'][0]}x{sizes['exr'][1]} float EXR",
        "video": f"{video_frames} frames {sizes['video'][1]}p H.264",
    }
    loads = []
    results = {}
    for job in jobs:
        width, height = sizes[job]
        maps = remap_maps(os.path.join(out, "inputs"), width, height, settings.angle, settings.radius)
        folder = os.path.join(out, "results", job)
        os.makedirs(folder, exist_ok=True)
        swirled = None
        if job != "video":
            swirled = swirled_input(apply, os.path.join(out, "inputs"), inputs[job], settings, sequence_frames - 1)
        commands = commands_for(job, inputs[job], swirled, os.path.join(out, "outputs"), tools, settings, maps,
                                (width, height))
        log(f"{titles[job]}: untimed round")
        figures = untimed_round(commands, folder)
        loads.append(os.getloadavg()[0])
        log(f"{titles[job]}: {rounds} timed round(s)")
        times = timed_rounds(commands, rounds, folder)
        loads.append(os.getloadavg()[0])
        results[job] = (times, figures)

    notes = [
        f"Wall time, median of {rounds} run(s) each (range when 3 or more), every command once per round in turn; "
        f"angle {settings.angle:g}, radius {settings.radius:g} % of the diagonal, centre in the middle. "
        f"{usable_cores()} cores; 1-minute load average {min(loads):.1f} to {max(loads):.1f} while it ran; "
        f"tree {settings.tree}.",
        "velko-apply's own figures come from its `--stats json` in the untimed round: decode, render and encode "
        "each summed over its stage's threads (they overlap, so together they may exceed the wall time, which "
        "starts once the module is loaded), and its resident peak without its ffmpeg processes, for a single "
        "picture also over the input and output frames together.",
    ]
    table = report(results, titles, sizes, settings.before, notes)
    print(table, end="")
    if settings.markdown:
        with open(settings.markdown, "w") as file:
            file.write(table)


if __name__ == "__main__":
    main()
