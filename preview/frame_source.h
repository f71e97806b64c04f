// The frames a preview shows: the built-in pattern, a picture, a sequence of
// pictures or a video, read with the same code as velko-apply and kept in a
// bounded cache, with the host's downsampled copies beside them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frontend/frame_pattern.h"
#include "frontend/host_frames.h"
#include "frontend/text_parse.h"
#include "frontend/video.h"
#include "sim/engine/world.h"

namespace velko::preview {

enum class InputKind { Pattern, Still, Sequence, Video };

// The input as the user named it on the command line.
struct InputSpec {
  InputKind kind = InputKind::Pattern;
  std::string path;  // empty for the pattern
  frontend::Size2 patternSize{1280, 720};
  std::optional<frontend::FrameRange> frames;  // as given with --frames (a sequence: else its files on disk)
  double framesPerSecond = 24;
  // A sequence's, as frontend::InputFramePattern found it in path; a
  // Sequence always holds it.
  std::optional<frontend::FramePattern> pattern;
};

// What the page needs to know about the input.
struct InputFacts {
  int32_t width = 0;
  int32_t height = 0;
  int64_t firstFrame = 0;
  int64_t lastFrame = 0;
  bool hasAlpha = true;
  double pixelAspect = 1;  // the first picture's, as velko-apply takes it
  frontend::FrameClock clock;
};

class FrameSource {
 public:
  // Opens the input and reads the first frame's header (the whole first frame
  // of a video); throws UsageError when it cannot be read.
  explicit FrameSource(InputSpec spec);
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  const InputSpec& spec() const { return spec_; }
  const InputFacts& facts() const { return facts_; }

  // The frame at full resolution (downsample 1) or scaled down as a host
  // previewing at 1/downsample. The caller has checked the frame number against
  // facts(). Throws UsageError for a picture that fails to decode. Safe to call
  // from several threads.
  std::shared_ptr<const sim::World> Frame(int64_t number, int32_t downsample);

 private:
  std::string PictureName(int64_t number) const;
  std::shared_ptr<const sim::World> Decode(int64_t number);
  std::shared_ptr<const sim::World> DecodeVideoFrame(int64_t number);

  struct Cached {
    int64_t number;
    int32_t downsample;
    std::shared_ptr<const sim::World> pixels;
  };
  InputSpec spec_;
  InputFacts facts_;
  std::unique_ptr<frontend::VideoReader> video_;
  frontend::VideoInfo videoInfo_;
  std::mutex mutex_;         // guards the cache and the video reader
  std::list<Cached> cache_;  // most recently used first
};

}  // namespace velko::preview
