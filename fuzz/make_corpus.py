#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the frame fuzzer into fuzz/corpus/frame/.

Layout of an input (little-endian; missing bytes read as zero):
  0  u8  shape: bits 0-1 depth (0 8-bit, 1 16-bit, 2 float), bit 2 PreRender+RegionRender,
         bit 3 two threads, bit 4 input size differs, bit 5 a second frame,
         bit 6 About first, bit 7 an extra command (the u32 at 64)
  1  u8  width - 1          2  u8  height - 1
  3  u8  input row padding in 4-byte words (mod 64)     4  u8  output row padding
  5  u8  extent left, 6 right-from-end, 7 top, 8 bottom-from-end (zeros: whole world)
  9  u8  input width - 1    10 u8  input height - 1 (when bit 4 is set)
  11 u8  weighting function: 0 host, 1 NaN, 2 +inf, 3 -inf, 4 huge, 5 negative, 6 mixed
  12 ratio resolutionX (i32 numerator, u32 denominator), 20 resolutionY, 28 pixelAspect
  36 i32 angle, 40 radius, 44 centre x, 48 centre y (Fixed, raw)
  52 3 x i32 time words     64 u32 extra command
  68 two faults of 8 bytes: u8 op (0: none, else op + 1), u8 flags (bit 0 null table),
     u16 call (bit 15 set: 1 + low 15 bits, else 1 + value % 8), i32 code
  84 u32 reply flags and 88 u32 flags2 that the host sets before each command
  92 u8  a careless host: bit 0 a frame before GlobalSetup, bit 1 GlobalSetup twice,
         bit 2 GlobalSetdown twice, bit 3 RegionRender without PreRender, bit 4 no
         service broker, bit 5 keyframed parameters (below), bit 6 a large world
         (below), bit 7 a localized text (below)
  93 u8  threads: 0 as the shape says, else 1 + value % 8
  94 u16 large width - 1, 96 u16 large height - 1 (mod 2048), 98 u8 taken only when 0xa5
  99 u8  localized text index (mod 7), 100 32 bytes of text, up to the first zero
  132 keys, two per parameter, each an i32 frame and i32 raw Fixed value (the centre
      two values): angle at 132, radius at 148, centre at 164
"""
import os
import struct

OPS = ["CheckoutParam", "CheckinParam", "AddParam", "RegisterStringTable", "GetString",
       "ReleaseStringTable", "PointSample8", "AreaSample8", "CopyWorld", "Iterate8", "NewHandle",
       "LockHandle", "UnlockHandle", "DisposeHandle", "GetCallbackAddress", "Cos", "Sin", "Sqrt",
       "FormatText", "CopyText", "PointSample16", "AreaSample16", "Iterate16", "AcquireService",
       "ReleaseService", "GetPixelFormat", "IterateFloat", "PointSampleFloat", "AreaSampleFloat",
       "CheckoutLayer", "CheckoutLayerPixels", "CheckoutOutput", "WeightFunction"]
DEPTHS = {8: 0, 16: 1, "float": 2}


def fixed(value):
    return int(round(value * 65536))


def frame(depth=8, smart=False, threads=1, width=32, height=32, in_pad=0, out_pad=0,
          extent=(0, 0, 0, 0), input_size=None, second=False, about=False, command=None,
          weight=0, res_x=(1, 1), res_y=(1, 1), aspect=(1, 1), angle=fixed(90), radius=fixed(30),
          center=None, time=(0, 1, 24), faults=(), preset_flags=None, careless=0, threads_up_to_8=0,
          large=None, text=None, keys=None):
    shape = DEPTHS[depth] | (4 if smart else 0) | (8 if threads == 2 else 0)
    shape |= (16 if input_size else 0) | (32 if second else 0) | (64 if about else 0)
    shape |= 128 if command is not None else 0
    if center is None:
        center = (fixed(width / 2), fixed(height / 2))
    in_w, in_h = input_size or (1, 1)
    data = struct.pack("<BBBBBBBBBBBB", shape, width - 1, height - 1, in_pad, out_pad, *extent,
                       in_w - 1, in_h - 1, weight)
    for numerator, denominator in (res_x, res_y, aspect):
        data += struct.pack("<iI", numerator, denominator)
    data += struct.pack("<iiii", angle, radius, *center)
    data += struct.pack("<iii", *time)
    data += struct.pack("<I", command or 0)
    for op, call, code, null_table in faults:
        position = call - 1 if call <= 8 else 0x8000 | (call - 1)
        data += struct.pack("<BBHi", OPS.index(op) + 1, 1 if null_table else 0, position, code)
    if preset_flags is not None or careless or threads_up_to_8:
        data += b"\0" * (8 * (2 - len(faults)))
        data += struct.pack("<II", *(preset_flags or (0, 0)))
    if careless or threads_up_to_8:
        careless |= (64 if large else 0) | (128 if text else 0) | (32 if keys else 0)
        large_w, large_h = large or (1, 1)
        index, words = text or (0, b"")
        data += struct.pack("<BBHHBB", careless, threads_up_to_8, large_w - 1, large_h - 1, 0xa5 if large else 0,
                            index)
        data += words[:32].ljust(32, b"\0")
        angle_keys, radius_keys, center_keys = keys or (((0, 0), (0, 0)), ((0, 0), (0, 0)), ((0, 0, 0), (0, 0, 0)))
        for key in angle_keys + radius_keys:
            data += struct.pack("<ii", *key)
        for key in center_keys:
            data += struct.pack("<iii", *key)
    return data


I32_MIN, I32_MAX = -2**31, 2**31 - 1
SEEDS = {
    "render-8": frame(),
    "render-16": frame(depth=16),
    "render-float": frame(depth="float"),
    "smart-8": frame(smart=True),
    "smart-16-two-threads": frame(depth=16, smart=True, threads=2),
    "smart-float": frame(depth="float", smart=True),
    "copy-zero-angle": frame(angle=0, depth=16),
    "copy-zero-radius": frame(radius=0, smart=True),
    "world-1x1": frame(width=1, height=1),
    "world-256-padded-extent": frame(width=256, height=256, in_pad=63, out_pad=17, extent=(9, 30, 4, 77),
                                     radius=fixed(50)),
    "extent-empty": frame(extent=(10, 22, 0, 0)),
    "center-far-outside": frame(center=(I32_MIN, I32_MAX), radius=fixed(100)),
    "center-corner-full-radius": frame(width=200, height=120, center=(0, 0), radius=fixed(100)),
    "radius-max": frame(radius=I32_MAX, depth="float"),
    "radius-min": frame(radius=I32_MIN),
    "radius-tiny": frame(radius=1, width=10, height=10),
    "radius-negative": frame(radius=fixed(-40), depth=16),
    "angle-extremes": frame(angle=I32_MIN, radius=fixed(45)),
    "angle-max-float": frame(angle=I32_MAX, depth="float", smart=True),
    "resolution-zero-numerator": frame(res_x=(0, 1)),
    "resolution-zero-denominator": frame(res_y=(1, 0), depth=16),
    "resolution-top-bit-denominator": frame(res_x=(1, 0x80000000), aspect=(3, 0xffffffff)),
    "resolution-half-aspect-odd": frame(res_x=(1, 2), aspect=(10, 11), depth="float"),
    "aspect-negative": frame(aspect=(-4, 3), radius=fixed(60)),
    "weight-nan": frame(weight=1),
    "weight-plus-infinity": frame(weight=2, depth=16),
    "weight-minus-infinity": frame(weight=3, depth="float"),
    "weight-huge": frame(weight=4, angle=fixed(720)),
    "weight-negative": frame(weight=5, smart=True),
    "weight-mixed": frame(weight=6, radius=1, width=10, height=10),
    "input-smaller": frame(input_size=(20, 40)),
    "input-larger-second-frame": frame(input_size=(64, 64), extent=(3, 3, 3, 3), second=True),
    "about-and-unknown-command": frame(about=True, command=0xffffffff, time=(I32_MIN, -1, 0)),
    "fault-global-handle": frame(faults=[("NewHandle", 1, 0, False)]),
    "fault-register-strings": frame(faults=[("RegisterStringTable", 1, 9, False)]),
    "fault-add-param": frame(faults=[("AddParam", 2, -3, False)]),
    "fault-weights-handle": frame(faults=[("NewHandle", 2, 0, False)]),
    "fault-aa-handle-float": frame(depth="float", faults=[("NewHandle", 3, 0, False), ("GetString", 1, 0, False)]),
    "fault-checkout-center": frame(faults=[("CheckoutParam", 2, 77, False)]),
    "fault-checkin-angle": frame(depth=16, faults=[("CheckinParam", 3, I32_MIN, False)]),
    "fault-float-sampling-service": frame(depth="float", faults=[("AcquireService", 2, 0, True)]),
    "fault-float-iterate-service": frame(depth="float", smart=True, faults=[("AcquireService", 3, 5, True)]),
    "fault-world-service-no-broker-table": frame(faults=[("AcquireService", 1, 3, False)]),
    "fault-pixel-format": frame(depth=16, faults=[("GetPixelFormat", 1, 0, False)]),
    "fault-iterate": frame(faults=[("Iterate8", 1, 7, False)]),
    "fault-sampler-late": frame(depth=16, width=64, height=64, faults=[("AreaSample16", 200, 123, False)]),
    "fault-sampler-float": frame(depth="float", faults=[("AreaSampleFloat", 3, I32_MAX, False)]),
    "fault-callback-address": frame(smart=True, faults=[("GetCallbackAddress", 1, 31, False)]),
    "fault-maths-nan": frame(faults=[("Sqrt", 1, 0, False), ("Sin", 5, 0, False)]),
    "fault-layer-pixels": frame(smart=True, faults=[("CheckoutLayerPixels", 1, 11, False)]),
    "fault-output-claims-success": frame(smart=True, depth=16, faults=[("CheckoutOutput", 1, 0, False)]),
    "fault-copy-world": frame(angle=0, faults=[("CopyWorld", 1, 21, False)]),
    "fault-weight-function": frame(depth="float", faults=[("WeightFunction", 4, 0, False)]),
    "preset-flags-all-set": frame(about=True, preset_flags=(0xffffffff, 0xffffffff)),
    # A careless host.
    "careless-frame-before-setup": frame(careless=1),
    "careless-setup-twice-setdown-twice": frame(careless=2 | 4, about=True),
    "careless-setup-twice-second-fails": frame(careless=2, faults=[("NewHandle", 2, 0, False)]),
    "careless-region-render-alone": frame(careless=8, smart=True),
    "careless-no-service-broker-8": frame(careless=16),
    "careless-no-service-broker-float": frame(careless=16, depth="float", smart=True),
    "careless-about-text-with-percent": frame(careless=128, about=True, text=(0, b"%s %n %ld.%ld.%ld%% %c%x%")),
    "careless-angle-name-with-percent": frame(careless=128, text=(1, b"%s Angle %ld")),
    "careless-error-text-with-percent": frame(careless=128, depth=16, text=(4, b"%s%s%s no weights"),
                                              faults=[("NewHandle", 2, 0, False)]),
    "careless-keyframes": frame(careless=32, time=(12, 1, 24), keys=(
        ((0, fixed(0)), (24, fixed(720))), ((0, fixed(10)), (24, fixed(90))),
        ((0, fixed(3), fixed(4)), (24, fixed(28), fixed(20))))),
    "careless-keyframes-extreme": frame(careless=32, time=(I32_MAX, 1, 24), keys=(
        ((I32_MIN, I32_MIN), (I32_MAX, I32_MAX)), ((I32_MIN, I32_MAX), (I32_MAX, I32_MIN)),
        ((I32_MIN, I32_MIN, I32_MAX), (I32_MAX, I32_MAX, I32_MIN)))),
    "careless-eight-threads": frame(careless=0, threads_up_to_8=7, width=200, height=150, radius=fixed(40)),
    "careless-large-world": frame(careless=64, large=(2048, 1100), threads_up_to_8=7, radius=fixed(10)),
    "preset-flags-on-failure": frame(depth="float", faults=[("NewHandle", 3, 0, False)],
                                     preset_flags=(0x80000001, 0x00010002)),
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "frame")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    print(f"wrote {len(SEEDS)} seeds into {folder}")


if __name__ == "__main__":
    main()
