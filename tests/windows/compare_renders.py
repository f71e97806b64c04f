#!/usr/bin/env python3
"""Renders the same frames with the Linux module and with the Windows DLL under
Wine, through the same velko-crosscheck program built for each platform, and
requires every file it writes (output pixels, the host's sines and cosines) to
be identical byte for byte.

usage: compare_renders.py WORK_DIR LINUX_PROGRAM LINUX_MODULE WINE WINDOWS_PROGRAM WINDOWS_MODULE

WINE is the wine64 loader; WINEPREFIX and WINEDEBUG come from the environment.
"""
import os
import pathlib
import subprocess
import sys
import time

# A run takes seconds; a hang (a lost thread wake-up, say) must fail the test.
RUN_TIMEOUT_SECONDS = 240


def windows_path(path):
    """Wine's default drive Z: is the Linux root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def render(label, command, output_dir):
    output_dir.mkdir(parents=True, exist_ok=True)
    for stale in output_dir.glob("*.raw"):
        stale.unlink()
    started = time.monotonic()
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=RUN_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        sys.exit(f"FAIL: the {label} run did not finish within {RUN_TIMEOUT_SECONDS} s: {' '.join(command)}")
    seconds = time.monotonic() - started
    sys.stdout.write(f"--- {label} ({seconds:.2f} s): {' '.join(command)}\n{result.stdout}")
    if result.returncode != 0:
        sys.stdout.write(result.stderr)
        sys.exit(f"FAIL: the {label} run ended with code {result.returncode}")
    return {path.name: path.read_bytes() for path in sorted(output_dir.glob("*.raw"))}


def first_difference(a, b):
    for offset, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return offset
    return min(len(a), len(b))


def main(work_dir, linux_program, linux_module, wine, windows_program, windows_module):
    work = pathlib.Path(work_dir)
    linux = render("linux", [linux_program, linux_module, str(work / "linux")], work / "linux")
    windows = render(
        "windows",
        [wine, windows_program, windows_path(windows_module), windows_path(work / "windows")],
        work / "windows",
    )
    failures = []
    if not linux:
        failures.append("the Linux run wrote no files")
    if sorted(linux) != sorted(windows):
        failures.append(f"different files: linux {sorted(linux)}, windows {sorted(windows)}")
    for name in sorted(set(linux) & set(windows)):
        if linux[name] != windows[name]:
            offset = first_difference(linux[name], windows[name])
            failures.append(f"{name}: first difference at byte {offset} "
                            f"(linux {len(linux[name])} bytes, windows {len(windows[name])} bytes)")
    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        return 1
    print(f"ok: {len(linux)} files identical: {', '.join(sorted(linux))}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    os.environ.setdefault("WINEDEBUG", "-all")
    sys.exit(main(*sys.argv[1:]))
