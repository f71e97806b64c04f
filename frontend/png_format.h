// What PNG's reader and writer share: the signature, the chunks' big-endian
// numbers, the colour space sRGB's chunks, the Paeth predictor.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace velko::frontend {

inline constexpr std::array<unsigned char, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

inline void PutBigEndian32(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

inline uint32_t BigEndian32(const unsigned char* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// The colour space sRGB as OpenImageIO's PNG writer puts it before the
// pixels (and a plain PNG's reader takes it): a gamma of 1/2.2 (gAMA, in
// 100000ths), the sRGB chunk's intent (absolute colorimetric), sRGB's white
// point and primaries (cHRM: white, red, green and blue x and y, in
// 100000ths), and the colour space's name as text (tEXt).
inline constexpr uint32_t srgbGamma = 45455;
inline constexpr unsigned char srgbIntent = 3;
inline constexpr std::array<uint32_t, 8> srgbChromaticities = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
inline constexpr std::string_view srgbColourSpaceText("oiio:ColorSpace\0sRGB", 20);

// The Paeth filter's predictor: whichever of left, above and above-left is
// nearest to left + above - aboveLeft, in that order on a tie.
inline int PaethPredictor(int left, int above, int aboveLeft) {
  const int toLeft = std::abs(above - aboveLeft);
  const int toAbove = std::abs(left - aboveLeft);
  const int toAboveLeft = std::abs(left + above - 2 * aboveLeft);
  if (toLeft <= toAbove && toLeft <= toAboveLeft) return left;
  return toAbove <= toAboveLeft ? above : aboveLeft;
}

}  // namespace velko::frontend
