// The vector code of the small footprints (small_footprint.h), for x86-64
// processors with AVX2: four channels to a register of doubles, in the order
// of the pixel (alpha, red, green, blue). It takes footprints that lie inside
// a world at least four pixels wide and reads each row as four pixels inside
// the world; those the footprint misses weigh exactly 0, and adding their +0
// or -0 to a sum that started from +0 changes nothing. Every product and sum
// rounds as in the portable code, in the same order, so the bits agree. Only
// samplers.cpp includes it.
#pragma once

#if defined(__x86_64__) && !defined(_WIN32)
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "sim/engine/area_tables.h"
#include "sim/engine/footprint_weights.h"
#include "sim/engine/world.h"

// Not for Windows: GCC there does not align the stack to 32 bytes, and may
// spill 256-bit registers with aligned moves.
#define VELKO_VECTOR_SAMPLING 1
#define VELKO_VECTOR_TARGET [[gnu::target("avx2"), gnu::always_inline]] inline

namespace velko::sim::avx2 {

// The next pixel's footprint is mostly this one's moved by a pixel or less, so
// the window's rows just above and below are asked for ahead of that call. In
// integer arithmetic: the rows may lie outside the world, which a prefetch
// never reads.
template <class Pixel>
VELKO_VECTOR_TARGET void PrefetchRowsAround(const WorldStorage& storage, int64_t windowX, int64_t firstRow,
                                            int64_t rowCount) {
  const auto rowBytes = static_cast<uintptr_t>(storage.rowBytes);
  const uintptr_t window = reinterpret_cast<uintptr_t>(storage.data) + static_cast<uintptr_t>(windowX) * sizeof(Pixel) +
                           static_cast<uintptr_t>(firstRow) * rowBytes;
  _mm_prefetch(reinterpret_cast<const char*>(window - rowBytes), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(window + static_cast<uintptr_t>(rowCount) * rowBytes), _MM_HINT_T0);
}

VELKO_VECTOR_TARGET __m256d Absolute(__m256d values) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), values); }

// TentIntegral of each lane.
VELKO_VECTOR_TARGET __m256d TentIntegrals(__m256d q) {
  const __m256d clamped = _mm256_min_pd(_mm256_max_pd(q, _mm256_set1_pd(-1.0)), _mm256_set1_pd(1.0));
  return _mm256_sub_pd(_mm256_add_pd(_mm256_set1_pd(0.5), clamped),
                       _mm256_mul_pd(_mm256_mul_pd(clamped, Absolute(clamped)), _mm256_set1_pd(0.5)));
}

// PixelWeight of the four pixels from start. The branch follows the
// sampling radius, which changes slowly from one pixel to the next.
VELKO_VECTOR_TARGET __m256d WindowWeights(const AxisFilter& filter, int64_t start) {
  const __m256d offset =
      _mm256_sub_pd(_mm256_add_pd(_mm256_set1_pd(static_cast<double>(start)), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0)),
                    _mm256_set1_pd(filter.centre));
  if (filter.taper == 0.0) {
    return _mm256_max_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), Absolute(offset)), _mm256_setzero_pd());
  }
  const __m256d taper = _mm256_set1_pd(filter.taper);
  return _mm256_mul_pd(
      _mm256_sub_pd(TentIntegrals(_mm256_add_pd(offset, taper)), TentIntegrals(_mm256_sub_pd(offset, taper))),
      _mm256_set1_pd(filter.perWidth));
}

VELKO_VECTOR_TARGET __m256d Lane(__m256d values, int lane) {
  switch (lane) {
    case 0:
      return _mm256_permute4x64_pd(values, 0x00);
    case 1:
      return _mm256_permute4x64_pd(values, 0x55);
    case 2:
      return _mm256_permute4x64_pd(values, 0xaa);
    default:
      return _mm256_permute4x64_pd(values, 0xff);
  }
}

// A pixel's channels as doubles, alpha, red, green, blue.
VELKO_VECTOR_TARGET __m256d ChannelsOf(const Pixel8& pixel) {
  int32_t bytes;
  std::memcpy(&bytes, &pixel, sizeof bytes);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)));
}
VELKO_VECTOR_TARGET __m256d ChannelsOf(const Pixel16& pixel) {
  return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&pixel))));
}
VELKO_VECTOR_TARGET __m256d ChannelsOf(const PixelFloat& pixel) { return _mm256_cvtps_pd(_mm_loadu_ps(&pixel.alpha)); }

// PremultipliedOf: (alpha, alpha * red, alpha * green, alpha * blue), exact;
// float pixels with a channel that is not finite become +0.
template <class Pixel>
VELKO_VECTOR_TARGET __m256d PremultipliedLanes(const Pixel& pixel) {
  const __m256d channels = ChannelsOf(pixel);
  const __m256d premultiplied =
      _mm256_blend_pd(_mm256_mul_pd(channels, _mm256_permute4x64_pd(channels, 0x00)), channels, 0x1);
  if constexpr (std::is_same_v<Pixel, PixelFloat>) {
    // x - x is 0 for finite x and NaN otherwise; the sum over the lanes is NaN
    // if any lane is.
    const __m256d nanWhereNotFinite = _mm256_sub_pd(channels, channels);
    const __m256d pairs = _mm256_add_pd(nanWhereNotFinite, _mm256_permute4x64_pd(nanWhereNotFinite, 0xb1));
    const __m256d all = _mm256_add_pd(pairs, _mm256_permute4x64_pd(pairs, 0x4e));
    return _mm256_and_pd(premultiplied, _mm256_cmp_pd(all, _mm256_setzero_pd(), _CMP_EQ_OQ));
  } else {
    return premultiplied;
  }
}

struct FourPixels {
  __m256d pixel[4];
};

// PremultipliedLanes of four pixels from pixels.
template <class Pixel>
VELKO_VECTOR_TARGET FourPixels PremultipliedRow(const Pixel* pixels) {
  if constexpr (std::is_same_v<Pixel, Pixel8>) {
    // All four at once in 16-bit integers (alpha times a colour is at most
    // 255 * 255), exact, then widened.
    const __m256i alphaOfPixel = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9, 0, 1, 0, 1, 0, 1, 0,
                                                  1, 8, 9, 8, 9, 8, 9, 8, 9);
    const __m256i channels = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)));
    const __m256i premultiplied = _mm256_mullo_epi16(_mm256_shuffle_epi8(channels, alphaOfPixel),
                                                     _mm256_blend_epi16(channels, _mm256_set1_epi16(1), 0x11));
    const __m256i first = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(premultiplied));
    const __m256i second = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(premultiplied, 1));
    return FourPixels{
        {_mm256_cvtepi32_pd(_mm256_castsi256_si128(first)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(first, 1)),
         _mm256_cvtepi32_pd(_mm256_castsi256_si128(second)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(second, 1))}};
  } else {
    return FourPixels{{PremultipliedLanes(pixels[0]), PremultipliedLanes(pixels[1]), PremultipliedLanes(pixels[2]),
                       PremultipliedLanes(pixels[3])}};
  }
}

// WriteWeighted on the sums in a register. Each lane rounds exactly as the
// scalar code does.
template <class Pixel>
VELKO_VECTOR_TARGET void WriteWeightedLanes(__m256d sums, Pixel* destination) {
  const __m128d alpha = _mm256_castpd256_pd128(sums);
  __m128d perAlpha;
  if constexpr (std::is_same_v<Pixel, PixelFloat>) {
    // No alpha, no colour: the factor is 0 there.
    perAlpha = _mm_andnot_pd(_mm_cmpeq_sd(alpha, _mm_setzero_pd()), _mm_div_sd(_mm_set_sd(1.0), alpha));
  } else {
    // Integer alpha sums are never negative, and where they are 0 so are the
    // colour sums: any finite factor gives colour 0 there.
    perAlpha = _mm_div_sd(_mm_set_sd(1.0), _mm_max_sd(alpha, _mm_set_sd(std::numeric_limits<double>::min())));
  }
  const __m256d values = _mm256_blend_pd(_mm256_mul_pd(sums, _mm256_broadcastsd_pd(perAlpha)), sums, 0x1);
  if constexpr (std::is_same_v<Pixel, PixelFloat>) {
    // Beyond the float range becomes an infinity, as in ToChannel.
    const __m256d largest = _mm256_set1_pd(std::numeric_limits<float>::max());
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d clamped = _mm256_blendv_pd(values, infinity, _mm256_cmp_pd(values, largest, _CMP_GT_OQ));
    clamped = _mm256_blendv_pd(clamped, _mm256_sub_pd(_mm256_setzero_pd(), infinity),
                               _mm256_cmp_pd(clamped, _mm256_sub_pd(_mm256_setzero_pd(), largest), _CMP_LT_OQ));
    _mm_storeu_ps(&destination->alpha, _mm256_cvtpd_ps(clamped));
  } else {
    // min(max(value + 0.5, 0), white): max gives 0 for NaN, as ToChannel does.
    const __m256d rounded =
        _mm256_min_pd(_mm256_set1_pd(PixelTraits<Pixel>::white),
                      _mm256_max_pd(_mm256_add_pd(values, _mm256_set1_pd(0.5)), _mm256_setzero_pd()));
    const __m128i channels = _mm256_cvttpd_epi32(rounded);
    if constexpr (std::is_same_v<Pixel, Pixel8>) {
      const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(channels, channels), channels));
      std::memcpy(destination, &bytes, sizeof *destination);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(destination), _mm_packus_epi32(channels, channels));
    }
  }
}

// The lanes of a pair of float pixels whose exponent is all ones: an infinity
// or a NaN.
VELKO_VECTOR_TARGET __m256i NotFiniteLanes(__m256 pixelPair) {
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(pixelPair), exponent), exponent);
}

VELKO_VECTOR_TARGET __m256d FinitePremultipliedLanes(__m128 pixel) {
  const __m256d channels = _mm256_cvtps_pd(pixel);
  return _mm256_blend_pd(_mm256_mul_pd(channels, _mm256_permute4x64_pd(channels, 0x00)), channels, 0x1);
}

// PremultipliedLanes of four finite pixels, read two to a register.
VELKO_VECTOR_TARGET FourPixels FinitePremultipliedRow(__m256 firstPair, __m256 secondPair) {
  return FourPixels{{FinitePremultipliedLanes(_mm256_castps256_ps128(firstPair)),
                     FinitePremultipliedLanes(_mm256_extractf128_ps(firstPair, 1)),
                     FinitePremultipliedLanes(_mm256_castps256_ps128(secondPair)),
                     FinitePremultipliedLanes(_mm256_extractf128_ps(secondPair, 1))}};
}

// The footprint of columns x rows, inside the world, its rows read as the four
// pixels from windowX. assumeFinite: float pixels are summed as if finite and
// checked as they are read, once; false, with nothing written, when one is not.
template <class Pixel, bool assumeFinite>
VELKO_VECTOR_TARGET bool SumSmallFootprint(const WorldStorage& storage, const AxisFilter& columns,
                                           const AxisFilter& rows, int64_t windowX, Pixel* destination) {
  static_assert(!assumeFinite || std::is_same_v<Pixel, PixelFloat>);
  const int64_t rowCount = rows.last - rows.first + 1;
  const __m256d columnWeights = WindowWeights(columns, windowX);
  const __m256d rowWeights = WindowWeights(rows, rows.first);
  const __m256d columnWeight[4] = {Lane(columnWeights, 0), Lane(columnWeights, 1), Lane(columnWeights, 2),
                                   Lane(columnWeights, 3)};
  // Integer pixels and weights are never negative, so no product is -0 and
  // the first sum from +0 is the product itself: the adds are left out.
  constexpr bool fromFirstProduct = !std::is_same_v<Pixel, PixelFloat>;
  __m256d weighted = _mm256_setzero_pd();
  __m256i notFinite = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int row = 0; row < SmallFootprintPixels; ++row) {
    if (row == rowCount) break;
    const Pixel* pixels =
        PixelAddress<Pixel>(storage, static_cast<int32_t>(windowX), static_cast<int32_t>(rows.first + row));
    FourPixels premultiplied;
    if constexpr (assumeFinite) {
      const __m256 firstPair = _mm256_loadu_ps(&pixels[0].alpha);
      const __m256 secondPair = _mm256_loadu_ps(&pixels[2].alpha);
      notFinite = _mm256_or_si256(notFinite, _mm256_or_si256(NotFiniteLanes(firstPair), NotFiniteLanes(secondPair)));
      premultiplied = FinitePremultipliedRow(firstPair, secondPair);
    } else {
      premultiplied = PremultipliedRow(pixels);
    }
    __m256d across = fromFirstProduct
                         ? _mm256_mul_pd(premultiplied.pixel[0], columnWeight[0])
                         : _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(premultiplied.pixel[0], columnWeight[0]));
#pragma GCC unroll 3
    for (int i = 1; i < SmallFootprintPixels; ++i) {
      across = _mm256_add_pd(across, _mm256_mul_pd(premultiplied.pixel[i], columnWeight[i]));
    }
    const __m256d product = _mm256_mul_pd(across, Lane(rowWeights, row));
    weighted = fromFirstProduct && row == 0 ? product : _mm256_add_pd(weighted, product);
  }
  if constexpr (assumeFinite) {
    if (_mm256_testz_si256(notFinite, notFinite) == 0) return false;
  }
  WriteWeightedLanes(weighted, destination);
  return true;
}

template <class Pixel>
[[gnu::target("avx2")]] void WriteSmallFootprint(const WorldStorage& storage, const AxisFilter& columns,
                                                 const AxisFilter& rows, int64_t windowX, Pixel* destination) {
  const int64_t rowCount = rows.last - rows.first + 1;
  PrefetchRowsAround<Pixel>(storage, windowX, rows.first, rowCount);
  if constexpr (std::is_same_v<Pixel, PixelFloat>) {
    // Pictures hold an infinity or a NaN seldom, if ever: the general code,
    // which zeroes such pixels one by one, runs only where the window has one.
    if (SumSmallFootprint<Pixel, true>(storage, columns, rows, windowX, destination)) return;
  }
  SumSmallFootprint<Pixel, false>(storage, columns, rows, windowX, destination);
}

inline bool ProcessorRuns() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

}  // namespace velko::sim::avx2

#undef VELKO_VECTOR_TARGET
#else
#define VELKO_VECTOR_SAMPLING 0
#endif
