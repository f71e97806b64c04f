"""OpenCV peers of the swirl: cv2.remap with swirl maps, and the floors beside it.

The maps follow the geometry Velko renders: centre in the middle, radius a
fraction of the diagonal, the rotation falling off as exp(-4 x^2) with x the
distance over 7/8 of the radius, nothing moved beyond the radius.
"""

import math

import cv2
import numpy as np

from frames import median_seconds


def swirl_maps(width, height, angle_degrees, radius_fraction, supersampling=1):
    """float32 maps for cv2.remap: the source point of every output sample.

    With supersampling n the maps have n*width x n*height samples, each at the
    centre of its sub-pixel, in source pixel coordinates.
    """
    centre_x, centre_y = width / 2.0, height / 2.0
    radius = radius_fraction * math.hypot(width, height)
    step = np.float32(1.0 / supersampling)
    offset = np.float32((1.0 - supersampling) / (2.0 * supersampling))
    xs = np.arange(width * supersampling, dtype=np.float32) * step + offset
    ys = np.arange(height * supersampling, dtype=np.float32) * step + offset
    dx = xs[np.newaxis, :] - np.float32(centre_x)
    dy = ys[:, np.newaxis] - np.float32(centre_y)
    distance = np.sqrt(dx * dx + dy * dy)
    falloff = distance / np.float32(0.875 * radius)
    theta = np.float32(-math.radians(angle_degrees)) * np.exp(np.float32(-4.0) * falloff * falloff)
    theta[distance > radius] = 0.0
    cosine, sine = np.cos(theta), np.sin(theta)
    map_x = (dx * cosine - dy * sine + np.float32(centre_x)).astype(np.float32)
    map_y = (dy * cosine + dx * sine + np.float32(centre_y)).astype(np.float32)
    return map_x, map_y


def identity_maps(width, height):
    map_x = np.broadcast_to(np.arange(width, dtype=np.float32)[np.newaxis, :], (height, width)).copy()
    map_y = np.broadcast_to(np.arange(height, dtype=np.float32)[:, np.newaxis], (height, width)).copy()
    return map_x, map_y


def remap(frame, maps):
    return cv2.remap(frame, maps[0], maps[1], cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)


def measure(frame, threads, repeats, angle_degrees, radius_fraction):
    """Median seconds per frame of every OpenCV variant, by variant name."""
    cv2.setNumThreads(threads)
    height, width = frame.shape[:2]
    maps = swirl_maps(width, height, angle_degrees, radius_fraction)
    maps_2x2 = swirl_maps(width, height, angle_degrees, radius_fraction, supersampling=2)
    identity = identity_maps(width, height)
    copy_target = np.empty_like(frame)

    def remap_with_fresh_maps():
        remap(frame, swirl_maps(width, height, angle_degrees, radius_fraction))

    def remap_2x2_area():
        cv2.resize(remap(frame, maps_2x2), (width, height), interpolation=cv2.INTER_AREA)

    return {
        "remap, maps per frame": median_seconds(remap_with_fresh_maps, repeats),
        "remap, maps prebuilt": median_seconds(lambda: remap(frame, maps), repeats),
        "remap 2x2 + INTER_AREA": median_seconds(remap_2x2_area, repeats),
        "floor: remap identity": median_seconds(lambda: remap(frame, identity), repeats),
        "floor: copy": median_seconds(lambda: np.copyto(copy_target, frame), repeats),
    }
