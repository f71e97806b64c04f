// File names of image sequences: "shot.%04d.exr" names frame 7 "shot.0007.exr".
// The pattern is read by this code, never handed to printf, so a name with other
// '%' signs cannot misbehave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::frontend {

struct FramePattern {
  std::string before;  // text ahead of the placeholder, "%%" already turned into "%"
  std::string after;
  int width = 0;  // digits, zero-padded; 0 means no padding
};

// The pattern in a name holding one "%d" or "%0Nd" (N at most 9), or else one
// run of '#' and '@' signs, each a digit of padding ("shot.####.exr" is
// "shot.%04d.exr"); nullopt for a plain name (a name with several such runs is
// plain). Throws UsageError for a name with two % placeholders or a stray '%'.
std::optional<FramePattern> FindFramePattern(std::string_view name);

std::string FrameFileName(const FramePattern& pattern, int64_t frame);

// The frame numbers of the files on disk that the pattern names, in order
// (numbers written with the pattern's padding; frames 0 to 2^31 - 1).
std::vector<int64_t> FramesOnDisk(const FramePattern& pattern);

}  // namespace velko::frontend
