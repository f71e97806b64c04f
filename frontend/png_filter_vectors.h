// The PNG writer's vector loops, written once for a register of any width:
// the measure of every filter over a row, and the Paeth filter. Included by
// png_bands.cpp (SSE2, every x86-64) and png_bands_avx2.cpp (AVX2, compiled
// for it and run only where the processor has it). Everything here is in an
// unnamed namespace, so that no function compiled for AVX2 can stand in for
// its SSE2 twin at link time.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace velko::frontend {
namespace {

struct Sse2Lanes {
  using Vector = __m128i;
  static constexpr size_t width = 16;
  static Vector Load(const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
  static void Store(unsigned char* at, Vector value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value); }
  static Vector Zero() { return _mm_setzero_si128(); }
  static Vector Ones() { return _mm_set1_epi8(1); }
  static Vector And(Vector a, Vector b) { return _mm_and_si128(a, b); }
  static Vector AndNot(Vector a, Vector b) { return _mm_andnot_si128(a, b); }
  static Vector Or(Vector a, Vector b) { return _mm_or_si128(a, b); }
  static Vector Xor(Vector a, Vector b) { return _mm_xor_si128(a, b); }
  static Vector SubBytes(Vector a, Vector b) { return _mm_sub_epi8(a, b); }
  static Vector MinBytes(Vector a, Vector b) { return _mm_min_epu8(a, b); }
  static Vector MeanRoundingUp(Vector a, Vector b) { return _mm_avg_epu8(a, b); }
  static Vector LowHalves(Vector a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
  static Vector HighHalves(Vector a) { return _mm_unpackhi_epi8(a, _mm_setzero_si128()); }
  static Vector Pack(Vector low, Vector high) { return _mm_packus_epi16(low, high); }
  static Vector Add16(Vector a, Vector b) { return _mm_add_epi16(a, b); }
  static Vector Sub16(Vector a, Vector b) { return _mm_sub_epi16(a, b); }
  static Vector Max16(Vector a, Vector b) { return _mm_max_epi16(a, b); }
  static Vector Greater16(Vector a, Vector b) { return _mm_cmpgt_epi16(a, b); }
  // The bytes summed into each 64-bit part.
  static Vector SumBytes(Vector a) { return _mm_sad_epu8(a, _mm_setzero_si128()); }
  static Vector Add64(Vector a, Vector b) { return _mm_add_epi64(a, b); }
  static uint64_t Total(Vector sum) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
  }
};

#if defined(__AVX2__)
// Unpacking and packing work within each 128-bit half, in the same order, so
// the bytes come back where they were.
struct Avx2Lanes {
  using Vector = __m256i;
  static constexpr size_t width = 32;
  static Vector Load(const unsigned char* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }
  static void Store(unsigned char* at, Vector value) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), value); }
  static Vector Zero() { return _mm256_setzero_si256(); }
  static Vector Ones() { return _mm256_set1_epi8(1); }
  static Vector And(Vector a, Vector b) { return _mm256_and_si256(a, b); }
  static Vector AndNot(Vector a, Vector b) { return _mm256_andnot_si256(a, b); }
  static Vector Or(Vector a, Vector b) { return _mm256_or_si256(a, b); }
  static Vector Xor(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
  static Vector SubBytes(Vector a, Vector b) { return _mm256_sub_epi8(a, b); }
  static Vector MinBytes(Vector a, Vector b) { return _mm256_min_epu8(a, b); }
  static Vector MeanRoundingUp(Vector a, Vector b) { return _mm256_avg_epu8(a, b); }
  static Vector LowHalves(Vector a) { return _mm256_unpacklo_epi8(a, _mm256_setzero_si256()); }
  static Vector HighHalves(Vector a) { return _mm256_unpackhi_epi8(a, _mm256_setzero_si256()); }
  static Vector Pack(Vector low, Vector high) { return _mm256_packus_epi16(low, high); }
  static Vector Add16(Vector a, Vector b) { return _mm256_add_epi16(a, b); }
  static Vector Sub16(Vector a, Vector b) { return _mm256_sub_epi16(a, b); }
  static Vector Max16(Vector a, Vector b) { return _mm256_max_epi16(a, b); }
  static Vector Greater16(Vector a, Vector b) { return _mm256_cmpgt_epi16(a, b); }
  static Vector SumBytes(Vector a) { return _mm256_sad_epu8(a, _mm256_setzero_si256()); }
  static Vector Add64(Vector a, Vector b) { return _mm256_add_epi64(a, b); }
  static uint64_t Total(Vector sum) {
    return Sse2Lanes::Total(_mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)));
  }
};
#endif

// The Paeth predictor (PaethPredictor) of each 16-bit lane.
template <class Lanes>
typename Lanes::Vector PaethPredictorLanes(typename Lanes::Vector left, typename Lanes::Vector above,
                                           typename Lanes::Vector aboveLeft) {
  using L = Lanes;
  auto magnitude = [](typename L::Vector value) { return L::Max16(value, L::Sub16(L::Zero(), value)); };
  const auto toLeft = magnitude(L::Sub16(above, aboveLeft));
  const auto toAbove = magnitude(L::Sub16(left, aboveLeft));
  const auto toAboveLeft = magnitude(L::Sub16(L::Add16(left, above), L::Add16(aboveLeft, aboveLeft)));
  const auto notLeft = L::Or(L::Greater16(toLeft, toAbove), L::Greater16(toLeft, toAboveLeft));
  const auto notAbove = L::Greater16(toAbove, toAboveLeft);
  const auto aboveOrAboveLeft = L::Or(L::And(notAbove, aboveLeft), L::AndNot(notAbove, above));
  return L::Or(L::And(notLeft, aboveOrAboveLeft), L::AndNot(notLeft, left));
}

// The Paeth predictor of each byte.
template <class Lanes>
typename Lanes::Vector PaethPredictorBytes(typename Lanes::Vector left, typename Lanes::Vector above,
                                           typename Lanes::Vector aboveLeft) {
  using L = Lanes;
  return L::Pack(PaethPredictorLanes<L>(L::LowHalves(left), L::LowHalves(above), L::LowHalves(aboveLeft)),
                 PaethPredictorLanes<L>(L::HighHalves(left), L::HighHalves(above), L::HighHalves(aboveLeft)));
}

// The bytes' signed magnitudes (SignedMagnitude), summed into sum.
template <class Lanes>
typename Lanes::Vector AddSignedMagnitudes(typename Lanes::Vector sum, typename Lanes::Vector bytes) {
  using L = Lanes;
  return L::Add64(sum, L::SumBytes(L::MinBytes(bytes, L::SubBytes(L::Zero(), bytes))));
}

// Adds each filter's measure (none, sub, up, average, Paeth) of the bytes
// from `from` on, a register at a time, to costs; returns where it stopped
// (the rest, less than a register, is for the caller). Needs from >= pixelBytes.
template <class Lanes>
size_t AddFilterCosts(const unsigned char* row, const unsigned char* previous, size_t size, size_t pixelBytes,
                      size_t from, uint64_t* costs) {
  using L = Lanes;
  typename L::Vector none = L::Zero(), sub = none, up = none, average = none, paeth = none;
  size_t i = from;
  for (; i + L::width <= size; i += L::width) {
    const auto byte = L::Load(row + i);
    const auto left = L::Load(row + i - pixelBytes);
    const auto above = L::Load(previous + i);
    const auto aboveLeft = L::Load(previous + i - pixelBytes);
    none = AddSignedMagnitudes<L>(none, byte);
    sub = AddSignedMagnitudes<L>(sub, L::SubBytes(byte, left));
    up = AddSignedMagnitudes<L>(up, L::SubBytes(byte, above));
    // The filter's mean rounds down, pavgb's up.
    const auto mean = L::SubBytes(L::MeanRoundingUp(left, above), L::And(L::Xor(left, above), L::Ones()));
    average = AddSignedMagnitudes<L>(average, L::SubBytes(byte, mean));
    paeth = AddSignedMagnitudes<L>(paeth, L::SubBytes(byte, PaethPredictorBytes<L>(left, above, aboveLeft)));
  }
  costs[0] += L::Total(none);
  costs[1] += L::Total(sub);
  costs[2] += L::Total(up);
  costs[3] += L::Total(average);
  costs[4] += L::Total(paeth);
  return i;
}

// The Paeth filter of the bytes from `from` on, a register at a time, into
// out; returns where it stopped. Needs from >= pixelBytes.
template <class Lanes>
size_t PaethFilterBytes(const unsigned char* row, const unsigned char* previous, size_t size, size_t pixelBytes,
                        size_t from, unsigned char* out) {
  using L = Lanes;
  size_t i = from;
  for (; i + L::width <= size; i += L::width) {
    const auto predicted = PaethPredictorBytes<L>(L::Load(row + i - pixelBytes), L::Load(previous + i),
                                                  L::Load(previous + i - pixelBytes));
    L::Store(out + i, L::SubBytes(L::Load(row + i), predicted));
  }
  return i;
}

}  // namespace

// AddFilterCosts and PaethFilterBytes in AVX2 (png_bands_avx2.cpp), for
// processors that have it.
size_t AddFilterCostsAvx2(const unsigned char* row, const unsigned char* previous, size_t size, size_t pixelBytes,
                          size_t from, uint64_t* costs);
size_t PaethFilterBytesAvx2(const unsigned char* row, const unsigned char* previous, size_t size, size_t pixelBytes,
                            size_t from, unsigned char* out);

}  // namespace velko::frontend

#endif
