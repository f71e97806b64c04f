"""Picture quality of the swirl: Velko beside ImageMagick and OpenCV on one analytic frame.

The frame (1920x1080, RGBA) is made at 1x and at 4x from the same function,
each pixel the mean of 4x4 point samples of its own (so the 1x frame is the
4x frame box-averaged). It holds a grid of lines, a zone plate half-way out, a
band of opaque green stripes between transparent ones whose colour is magenta
(it must never show), and, in float, highlights of 4.0. Every method swirls it
by the angle within the radius (a fraction of the diagonal) around the
frame's centre; all use the pixel-centre convention, so the 4x render has the
same centre point as the 1x render. Figures, on colour premultiplied by alpha
and scaled to 8-bit levels:

- anti-aliasing: PSNR of the 1x render against the method's own ideal, its
  4x render box-averaged to 1x, inside the swirl and inside the zone plate;
- seam: RMS change against the input in the last 4 pixels inside the radius;
- beyond: the largest change beyond the radius;
- fringe: pixels where the magenta under the transparent stripes shows;
- holes: new black pixels on the frame made opaque, centre near the top left;
- highlight: the largest float value out of a frame whose largest is 4.0.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

WIDTH, HEIGHT = 1920, 1080
ZONE_CENTRE = (1260.0, 540.0)  # half-way out along the swirl's radius, to the right
ZONE_RADIUS = 150.0
BAND = (560.0, 700.0)  # columns of the alpha band, left of the centre
HIGHLIGHTS = [(1100.0, 300.0), (800.0, 800.0), (1500.0, 700.0), (400.0, 450.0)]
MAGENTA_EXCESS = 24.0 / 255  # red and blue both this far above green


def frame_function(x, y, with_highlights):
    """Straight RGBA of the picture at continuous points (pixel i covers [i, i + 1))."""
    shape = np.broadcast(x, y).shape
    rgba = np.empty(shape + (4,), np.float32)
    rgba[...] = (0.8, 0.8, 0.78, 1.0)
    line = (np.mod(x, 48.0) < 2.0) | (np.mod(y, 48.0) < 2.0)
    rgba[line] = (0.15, 0.2, 0.45, 1.0)
    zone_r2 = (x - ZONE_CENTRE[0]) ** 2 + (y - ZONE_CENTRE[1]) ** 2
    zone = zone_r2 < ZONE_RADIUS**2
    # Local frequency r / (2 R) cycles per pixel: half a cycle (Nyquist) at the edge.
    value = 0.5 + 0.45 * np.cos(math.pi * zone_r2 / (2.0 * ZONE_RADIUS))
    rgba[zone, 0] = value[zone]
    rgba[zone, 1] = value[zone]
    rgba[zone, 2] = value[zone]
    band = (x >= BAND[0]) & (x < BAND[1]) & (y >= 150) & (y < 930)
    opaque_stripe = np.mod(y, 24.0) < 12.0
    rgba[band & opaque_stripe] = (0.1, 0.7, 0.2, 1.0)
    rgba[band & ~opaque_stripe] = (1.0, 0.0, 1.0, 0.0)
    if with_highlights:
        for hx, hy in HIGHLIGHTS:
            rgba[(x - hx) ** 2 + (y - hy) ** 2 < 9.0] = (4.0, 4.0, 4.0, 1.0)
    return rgba


def make_frame(scale, with_highlights):
    """The frame at 4x as point samples at its pixel centres; at 1x their 4x4 means."""
    xs = (np.arange(WIDTH * 4, dtype=np.float64) + 0.5) / 4.0
    ys = (np.arange(HEIGHT * 4, dtype=np.float64) + 0.5) / 4.0
    four = np.empty((HEIGHT * 4, WIDTH * 4, 4), np.float32)
    for row_start in range(0, ys.size, 720):
        rows = ys[row_start:row_start + 720]
        four[row_start:row_start + rows.size] = frame_function(xs[np.newaxis, :], rows[:, np.newaxis], with_highlights)
    return four if scale == 4 else box_average(four, 4).astype(np.float32)


def swirl_geometry(scale, angle, radius_fraction, centre):
    """Centre (continuous), radius in pixels and angle of the swirl at this scale."""
    return ((centre[0] * scale, centre[1] * scale), radius_fraction * math.hypot(WIDTH * scale, HEIGHT * scale),
            angle)


def distances(width, height, centre):
    xs = np.arange(width, dtype=np.float64) + 0.5 - centre[0]
    ys = np.arange(height, dtype=np.float64) + 0.5 - centre[1]
    return np.sqrt(xs[np.newaxis, :] ** 2 + ys[:, np.newaxis] ** 2)


# --- Files ------------------------------------------------------------------------------------------

def write_picture(path, rgba, depth):
    """8-bit PNG or float TIFF, straight colour, channels R G B A (or R G B without alpha)."""
    channels = rgba.shape[2]
    bgr = rgba[..., [2, 1, 0, 3]] if channels == 4 else rgba[..., [2, 1, 0]]
    if depth == 8:
        cv2.imwrite(path, np.clip(np.rint(bgr * 255.0), 0, 255).astype(np.uint8))
    else:
        cv2.imwrite(path, bgr.astype(np.float32))


def read_picture(path):
    pixels = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if pixels is None:
        raise RuntimeError(f"cannot read {path}")
    scale = 255.0 if pixels.dtype == np.uint8 else 65535.0 if pixels.dtype == np.uint16 else 1.0
    pixels = pixels.astype(np.float32) / np.float32(scale)
    if pixels.shape[2] == 4:
        return pixels[..., [2, 1, 0, 3]]
    return pixels[..., [2, 1, 0]]


def premultiplied(rgba):
    """RGB premultiplied by alpha (opaque without alpha), float32."""
    if rgba.shape[2] == 3:
        return rgba
    return rgba[..., :3] * rgba[..., 3:4]


# --- The methods --------------------------------------------------------------------------------------

def velko(apply, folder, frame, scale, depth, geometry, name):
    (cx, cy), _, angle = geometry
    source = os.path.join(folder, f"{name}-in.{'png' if depth == 8 else 'tif'}")
    result = os.path.join(folder, f"{name}-out.{'png' if depth == 8 else 'tif'}")
    write_picture(source, frame, depth)
    # velko-apply's pixel-centre coordinates: pixel i's centre is i, continuous i + 0.5.
    arguments = [apply, source, result, "--angle", f"{angle:g}", "--radius", f"{RADIUS_PERCENT:g}", "--center",
                 f"{cx - 0.5:g},{cy - 0.5:g}", "--quiet"]
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
    return read_picture(result)


def swirl_maps(width, height, geometry, supersampling=1):
    """Source points for cv2.remap under the peers' law: rotation falling as (1 - d/R)^2."""
    (cx, cy), radius, angle = geometry
    step = 1.0 / supersampling
    xs = (np.arange(width * supersampling, dtype=np.float64) + 0.5) * step - cx
    ys = (np.arange(height * supersampling, dtype=np.float64) + 0.5) * step - cy
    dx, dy = np.meshgrid(xs, ys)
    d = np.sqrt(dx * dx + dy * dy)
    fall = np.clip(1.0 - d / radius, 0.0, None)
    theta = -math.radians(angle) * fall * fall  # a positive angle turns the picture clockwise
    cos, sin = np.cos(theta), np.sin(theta)
    map_x = (dx * cos - dy * sin + cx - 0.5).astype(np.float32)
    map_y = (dx * sin + dy * cos + cy - 0.5).astype(np.float32)
    return map_x, map_y


def opencv(frame, geometry, variant):
    height, width = frame.shape[:2]
    # OpenCV interpolates whatever it is given: the peers here take straight colour, as files hold it.
    source = frame
    if variant == "cubic":
        maps = swirl_maps(width, height, geometry)
        out = cv2.remap(source, maps[0], maps[1], cv2.INTER_CUBIC, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    elif variant == "2x2":
        maps = swirl_maps(width, height, geometry, 2)
        big = cv2.remap(source, maps[0], maps[1], cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        out = cv2.resize(big, (width, height), interpolation=cv2.INTER_AREA)
    else:
        maps = swirl_maps(width, height, geometry)
        out = cv2.remap(source, maps[0], maps[1], cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    return out


def magick(folder, frame, depth, geometry, name):
    """convert -swirl on a square canvas around the centre, the picture's edges extended onto it.

    -swirl turns a square picture about its middle within half its side;
    the canvas puts that middle on the swirl's centre. It turns the other way
    from Velko, so it is given the opposite angle.
    """
    (cx, cy), radius, angle = geometry
    height, width = frame.shape[:2]
    # ImageMagick's centre is column side/2 of the canvas, i.e. continuous side/2 + 0.5.
    side = int(round(2 * radius))
    if (side / 2.0 + 0.5 - cx) % 1.0 != 0.0:
        side += 1
    left = int(round(cx - side / 2.0 - 0.5))
    top = int(round(cy - side / 2.0 - 0.5))
    xs = np.clip(np.arange(left, left + side), 0, width - 1)
    ys = np.clip(np.arange(top, top + side), 0, height - 1)
    canvas = frame[ys[:, np.newaxis], xs[np.newaxis, :]]
    suffix = "png" if depth == 8 else "tif"
    source = os.path.join(folder, f"{name}-canvas.{suffix}")
    result = os.path.join(folder, f"{name}-swirled.png")
    write_picture(source, canvas, depth)
    # A Q16 build without HDRI keeps float pictures as 16-bit values in 0..1:
    # a 16-bit PNG holds all it gives.
    subprocess.run(["convert", source, "-swirl", f"{-angle:g}", result], check=True)
    swirled = read_picture(result)
    out = frame.copy()
    inside_x = (np.arange(left, left + side) >= 0) & (np.arange(left, left + side) < width)
    inside_y = (np.arange(top, top + side) >= 0) & (np.arange(top, top + side) < height)
    out[ys[inside_y][:, np.newaxis], xs[inside_x][np.newaxis, :]] = swirled[np.ix_(inside_y, inside_x)]
    return out


# --- Figures --------------------------------------------------------------------------------------------

def psnr(a, b, mask):
    error = (premultiplied(a)[mask] - premultiplied(b)[mask]) * 255.0
    mse = float(np.mean(error.astype(np.float64) ** 2))
    return float("inf") if mse == 0 else 10.0 * math.log10(255.0**2 / mse)


def box_average(picture, factor):
    height, width = picture.shape[0] // factor, picture.shape[1] // factor
    pm = np.concatenate([premultiplied(picture), picture[..., 3:4]], axis=2) if picture.shape[2] == 4 else picture
    small = pm.reshape(height, factor, width, factor, pm.shape[2]).mean(axis=(1, 3))
    if picture.shape[2] == 4:
        # Where nothing is opaque the colour is the plain mean: the frame keeps
        # its magenta under the transparent stripes, for the fringe count.
        plain = picture[..., :3].reshape(height, factor, width, factor, 3).mean(axis=(1, 3))
        alpha = small[..., 3:4]
        small[..., :3] = np.where(alpha > 0, small[..., :3] / np.maximum(alpha, 1e-12), plain)
    return small


def swirled_zone_plate(geometry):
    """The output pixels that show the zone plate: those whose source point lies in it."""
    map_x, map_y = swirl_maps(WIDTH, HEIGHT, geometry)
    return (map_x + 0.5 - ZONE_CENTRE[0]) ** 2 + (map_y + 0.5 - ZONE_CENTRE[1]) ** 2 < (ZONE_RADIUS - 2) ** 2


def figures(name, render, inputs, geometry):
    """One row of the table for a method: render(frame, scale, kind) gives its result."""
    (cx, cy), radius, _ = geometry(1)
    d = distances(WIDTH, HEIGHT, (cx, cy))
    one = render(inputs["1x"], 1, "1x")
    four = render(inputs["4x"], 4, "4x")
    ideal = box_average(four, 4)
    zone = swirled_zone_plate(geometry(1))
    row = {"method": name, "swirl": psnr(one, ideal, d < radius - 2), "zone": psnr(one, ideal, zone)}
    change = np.abs(premultiplied(one) - premultiplied(inputs["1x"])) * 255.0
    seam = (d >= radius - 4) & (d < radius)
    row["seam"] = float(np.sqrt(np.mean(change[seam].astype(np.float64) ** 2)))
    row["beyond"] = float(change[d > radius + 0.5].max())
    pm = premultiplied(one)
    row["fringe"] = int(np.count_nonzero((pm[..., 0] - pm[..., 1] > MAGENTA_EXCESS) &
                                         (pm[..., 2] - pm[..., 1] > MAGENTA_EXCESS)))
    opaque = render(inputs["opaque"], 1, "opaque")
    black = lambda p: p[..., :3].max(axis=2) < 8.0 / 255
    row["holes"] = int(np.count_nonzero(black(opaque) & ~black(inputs["opaque"])))
    highlight = render(inputs["float"], 1, "float")
    row["highlight"] = float(highlight[..., :3].max()) if highlight is not None else None
    return row, one


RADIUS_PERCENT = 30.0


def main():
    global RADIUS_PERCENT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--velko-apply", required=True, help="the velko-apply to measure")
    parser.add_argument("--velko-before", help="another velko-apply (an older build) to measure beside it")
    parser.add_argument("--angle", type=float, default=90.0)
    parser.add_argument("--radius", type=float, default=30.0, help="percent of the diagonal")
    parser.add_argument("--velko-only", action="store_true", help="measure Velko alone, for trying its choices")
    parser.add_argument("--markdown", help="also write the table here")
    parser.add_argument("--pictures", help="folder for the crops of Velko beside ImageMagick")
    arguments = parser.parse_args()
    RADIUS_PERCENT = arguments.radius
    cv2.setNumThreads(max(1, min(8, os.cpu_count() or 1)))

    def geometry(scale):
        return swirl_geometry(scale, arguments.angle, arguments.radius / 100.0, (WIDTH / 2.0 + 0.5, HEIGHT / 2.0 + 0.5))

    print("making the frames", file=sys.stderr)
    # Every method reads the frames as 8-bit files hold them (the float frame aside).
    eight_bit = lambda picture: (np.rint(np.clip(picture, 0, 1) * 255.0) / 255.0).astype(np.float32)
    four = make_frame(4, False)
    inputs = {"1x": eight_bit(box_average(four, 4)), "4x": eight_bit(four), "float": make_frame(1, True)}
    # The opaque frame: the picture over grey, its centre near the top left.
    straight = inputs["1x"]
    inputs["opaque"] = eight_bit(straight[..., :3] * straight[..., 3:4] + 0.5 * (1 - straight[..., 3:4]))
    hole_centre = (150.5, 100.5)

    def centred(kind, scale):
        if kind == "opaque":
            _, radius, angle = geometry(1)
            return (hole_centre, radius, angle)
        return geometry(scale)

    rows, pictures = [], {}
    with tempfile.TemporaryDirectory(prefix="velko-quality-") as folder:
        def velko_method(apply, depth, label):
            def render(frame, scale, kind):
                if kind == "float" and depth == 8:
                    return None
                frame_depth = 32 if kind == "float" else depth
                return velko(apply, folder, frame, scale, frame_depth, centred(kind, scale), f"{label}-{kind}")
            return render

        def magick_method(frame, scale, kind):
            return magick(folder, frame, 32 if kind == "float" else 8, centred(kind, scale), f"magick-{kind}")

        def opencv_method(variant):
            def render(frame, scale, kind):
                return opencv(frame, centred(kind, scale), variant)
            return render

        def quantised(render):
            # The 8-bit peers see the frame as an 8-bit file holds it.
            def inner(frame, scale, kind):
                if kind != "float":
                    return np.rint(np.clip(render(frame, scale, kind), 0, 1) * 255.0) / 255.0
                return render(frame, scale, kind)
            return inner

        methods = []
        if arguments.velko_before:
            methods.append(("Velko before, 8-bit", velko_method(arguments.velko_before, 8, "before8")))
            methods.append(("Velko before, float", velko_method(arguments.velko_before, 32, "before32")))
        methods += [
            ("Velko, 8-bit", velko_method(arguments.velko_apply, 8, "velko8")),
            ("Velko, float", velko_method(arguments.velko_apply, 32, "velko32")),
        ]
        if not arguments.velko_only:
            methods += [
            ("ImageMagick -swirl", magick_method),
            ("OpenCV remap bilinear", quantised(opencv_method("linear"))),
            ("OpenCV remap 2x2 + INTER_AREA", quantised(opencv_method("2x2"))),
            ("OpenCV remap cubic", quantised(opencv_method("cubic"))),
            ]
        for name, render in methods:
            print(f"measuring {name}", file=sys.stderr)
            row, one = figures(name, render, inputs, geometry)
            rows.append(row)
            pictures[name] = one

    header = ["method", "AA PSNR swirl (dB)", "AA PSNR zone plate (dB)", "seam RMS (levels)", "beyond radius",
              "magenta fringe px", "new black px", "largest float (in 4.0)"]

    def cells(row):
        highlight = "—" if row["highlight"] is None else f"{row['highlight']:.3f}"
        return [row["method"], f"{row['swirl']:.2f}", f"{row['zone']:.2f}", f"{row['seam']:.2f}",
                f"{row['beyond']:.1f}", f"{row['fringe']:,}", f"{row['holes']:,}", highlight]

    lines = ["| " + " | ".join(header) + " |", "|" + "---|" + "---:|" * (len(header) - 1)]
    lines += ["| " + " | ".join(cells(row)) + " |" for row in rows]
    note = (f"{WIDTH}x{HEIGHT}, angle {arguments.angle:g}, radius {arguments.radius:g} % of the diagonal, "
            "centre in the middle (opaque frame: at 150, 100)")
    print(note)
    print("\n".join(lines))
    if arguments.markdown:
        with open(arguments.markdown, "w") as out:
            out.write(note + "\n\n" + "\n".join(lines) + "\n")
    if arguments.pictures:
        os.makedirs(arguments.pictures, exist_ok=True)
        (cx, cy), radius, _ = geometry(1)
        ys, xs = np.nonzero(swirled_zone_plate(geometry(1)))
        zone_crop = (int(xs.mean()) - 130, int(ys.mean()) - 90)
        crops = {
            "seam": (int(cx + radius * math.cos(math.radians(30)) - 130), int(cy + radius * 0.5 - 90)),
            "zone-plate": zone_crop,
        }
        for crop, (x0, y0) in crops.items():
            x0 = max(0, min(WIDTH - 260, x0))
            y0 = max(0, min(HEIGHT - 180, y0))
            tiles = []
            for name in ("Velko, 8-bit", "ImageMagick -swirl"):
                tile = premultiplied(pictures[name])[y0:y0 + 180, x0:x0 + 260]
                tiles.append(np.kron(np.clip(tile, 0, 1), np.ones((2, 2, 1))))
            gap = np.ones((tiles[0].shape[0], 8, 3))
            write_picture(os.path.join(arguments.pictures, f"quality-{crop}.png"),
                          np.concatenate([tiles[0], gap, tiles[1]], axis=1).astype(np.float32), 8)


if __name__ == "__main__":
    main()
