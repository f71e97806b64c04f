// Value types shared by the effect and its host. Every number is little-endian;
// pointers, handles and EffectRef are 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko {

static_assert(sizeof(void*) == 8, "the host boundary is defined for 64-bit code only");

// Signed 16.16 fixed point: 65536 is 1.0.
using Fixed = int32_t;
inline constexpr Fixed FixedOne = 65536;

struct HostRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
static_assert(sizeof(HostRect) == 16);
static_assert(offsetof(HostRect, left) == 0x0);
static_assert(offsetof(HostRect, top) == 0x4);
static_assert(offsetof(HostRect, right) == 0x8);
static_assert(offsetof(HostRect, bottom) == 0xc);

// numerator / denominator, the denominator read as unsigned: a top bit set is a
// large positive denominator, never a negative one.
struct HostRatio {
  int32_t numerator;
  uint32_t denominator;
};
static_assert(sizeof(HostRatio) == 8);
static_assert(offsetof(HostRatio, numerator) == 0x0);
static_assert(offsetof(HostRatio, denominator) == 0x4);

// The ratio in double precision. A zero denominator gives an infinity or NaN,
// which callers that cannot take one must test for.
constexpr double HostRatioValue(HostRatio ratio) {
  return static_cast<double>(ratio.numerator) / static_cast<double>(ratio.denominator);
}

// A pointer to a pointer to a block of host memory: one dereference finds the block.
using HostHandle = void**;
static_assert(sizeof(HostHandle) == 8);

// Identifies the effect instance to the host; the effect only hands it back.
struct EffectInstance;
using EffectRef = EffectInstance*;
static_assert(sizeof(EffectRef) == 8);

// Opaque reference to a registered string table.
using StringTableRef = void*;
static_assert(sizeof(StringTableRef) == 8);

// A four-character code: the first character at the lowest address.
using FourCharCode = uint32_t;
constexpr FourCharCode MakeFourCharCode(const char (&text)[5]) {
  return static_cast<FourCharCode>(static_cast<uint8_t>(text[0])) |
         static_cast<FourCharCode>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<FourCharCode>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<FourCharCode>(static_cast<uint8_t>(text[3])) << 24;
}

inline constexpr FourCharCode PixelFormat8 = MakeFourCharCode("argb");
inline constexpr FourCharCode PixelFormat16 = MakeFourCharCode("ko16");
inline constexpr FourCharCode PixelFormatFloat = MakeFourCharCode("ko32");
static_assert(PixelFormat8 == 0x62677261);

// Pixels: four channels in the order alpha, red, green, blue. The effect never
// reads a channel; it copies whole pixels and hands pointers to the host.
struct Pixel8 {
  uint8_t alpha, red, green, blue;
};
struct Pixel16 {
  uint16_t alpha, red, green, blue;
};
struct PixelFloat {
  float alpha, red, green, blue;
};
static_assert(sizeof(Pixel8) == 4);
static_assert(sizeof(Pixel16) == 8);
static_assert(sizeof(PixelFloat) == 16);

}  // namespace velko
