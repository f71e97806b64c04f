// File names of image sequences: "shot.%04d.exr" names frame 7 "shot.0007.exr".
// The pattern is read by this code, never handed to printf, so a name with other
// '%' signs cannot misbehave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/text_parse.h"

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

// FindFramePattern, but nullopt too for a name whose '%' signs make no
// pattern ("100%.png"): a name taken as it stands, refused only where frames
// must be numbered.
std::optional<FramePattern> FramePatternIfAny(std::string_view name);

std::string FrameFileName(const FramePattern& pattern, int64_t frame);

// The frame numbers of the files on disk that the pattern names, in order
// (numbers written with the pattern's padding; frames 0 to 2^31 - 1).
std::vector<int64_t> FramesOnDisk(const FramePattern& pattern);

// The range of a sequence given without --frames: its files on disk (frames,
// from FramesOnDisk), as ffmpeg finds them. Throws UsageError naming the
// sequence when there are none, or gaps.
FrameRange RangeOnDisk(const std::string& name, const FramePattern& pattern, const std::vector<int64_t>& frames);

// How every front end reads an input's name that is not a video's: a file
// of that very name is a still ("take#2.png", "100%.png"), else the name's
// frame pattern, if it has one, makes it a sequence. A name whose '%' signs
// make no pattern is a still's (which its reader then finds missing); with
// framesGiven, when a sequence is the likelier meaning, it is refused instead
// (FindFramePattern's UsageError says what is wrong with it).
std::optional<FramePattern> InputFramePattern(const std::string& name, bool framesGiven);

}  // namespace velko::frontend
