/*
 * Serves decoded frames of a test pattern, a still, a numbered sequence or a video, optionally
 * downsampled. Construction settles the frame range, size, alpha and clock, reading the first
 * picture or probing the video to do so. Frame then answers from a list ordered by recent use and
 * decodes only when no full-size copy is held. Videos are read through one decoder kept open
 * between calls, so forward playback continues where it stopped. A mutex covers both the list and
 * that decoder.
 */
#include "preview/frame_source.h"

#include <limits>
#include <utility>

#include "frontend/image_io.h"
#include "sim/engine/test_pattern.h"

namespace velko::preview {
namespace {

using frontend::UsageError;

// Frames kept decoded: enough for a scrubbed stretch of a small clip, and a few
// 4K frames with their downsampled copies.
constexpr int64_t CacheBytes = int64_t{768} << 20;

int64_t BytesOf(const sim::World& world) { return world.rowBytes() * world.height(); }

}  // namespace

FrameSource::FrameSource(InputSpec spec) : spec_(std::move(spec)) {
  if (spec_.pattern && !spec_.frames) {
    // Without --frames, the files on disk, as velko-apply renders them (and
    // the copied command names them).
    spec_.frames = frontend::RangeOnDisk(spec_.path, *spec_.pattern, frontend::FramesOnDisk(*spec_.pattern));
  }
  // With no range given, a still or a pattern becomes the single frame 0. For a video these values
  // are provisional and are replaced once its length is known.
  const frontend::FrameRange range = spec_.frames.value_or(frontend::FrameRange{0, 0});
  facts_.firstFrame = range.first;
  facts_.lastFrame = range.last;
  facts_.clock = frontend::ClockOfPictures(spec_.framesPerSecond);
  switch (spec_.kind) {
    case InputKind::Pattern:
      frontend::RequireRenderableSize(spec_.patternSize.width, spec_.patternSize.height, "--size");
      facts_.width = static_cast<int32_t>(spec_.patternSize.width);
      facts_.height = static_cast<int32_t>(spec_.patternSize.height);
      facts_.hasAlpha = true;
      return;
    case InputKind::Sequence:
    case InputKind::Still: {
      frontend::LoadedImage image = frontend::ReadImage(PictureName(facts_.firstFrame), std::nullopt);
      facts_.hasAlpha = image.layout.hasAlpha;
      facts_.pixelAspect = image.layout.pixelAspect;
      auto first = std::make_shared<const sim::World>(std::move(image.world));
      facts_.width = first->width();
      facts_.height = first->height();
      // Keeping the picture read for its facts spares the first full-size request a second read.
      cache_.push_front(Cached{facts_.firstFrame, 1, std::move(first)});
      return;
    }
    case InputKind::Video: {
      videoInfo_ = frontend::ProbeVideo(spec_.path);
      facts_.width = videoInfo_.width;
      facts_.height = videoInfo_.height;
      // As velko-apply reads it: a WebM's alpha kept, deep samples at 16 bits.
      facts_.hasAlpha = videoInfo_.hasAlpha;
      facts_.pixelAspect = videoInfo_.pixelAspect;  // an anamorphic clip's sample aspect ratio
      // Denominator first, the reverse of the rate: 30000/1001 frames per second becomes {1001,
      // 30000}.
      facts_.clock = {videoInfo_.rateDenominator, videoInfo_.rateNumerator};
      int64_t frameCount = videoInfo_.frameCount.value_or(0);
      if (!videoInfo_.frameCount) {
        // The container does not say: count by decoding once.
        video_ = std::make_unique<frontend::VideoReader>();
        // Eight bits are enough here, since the pixels are thrown away and only the count is kept.
        frontend::OpenVideoReader(*video_, spec_.path, videoInfo_, sim::PixelDepth::Eight);
        while (frontend::ReadVideoFrame(*video_)) ++frameCount;
        // Dropping the counting reader makes DecodeVideoFrame open its own, at the depth the clip
        // calls for.
        video_.reset();
      }
      if (frameCount == 0) throw UsageError("\"" + spec_.path + "\" holds no video frames");
      facts_.firstFrame = spec_.frames ? spec_.frames->first : 0;
      // Only the end is clamped. In a 10-frame clip, 5 to 20 becomes 5 to 9, while 12 to 20
      // becomes 12 to 9 and is refused below.
      facts_.lastFrame = spec_.frames ? std::min(spec_.frames->last, frameCount - 1) : frameCount - 1;
      if (facts_.firstFrame > facts_.lastFrame) {
        throw UsageError("--frames: \"" + spec_.path + "\" has only " + std::to_string(frameCount) + " frames");
      }
      return;
    }
  }
}

FrameSource::~FrameSource() = default;

std::string FrameSource::PictureName(int64_t number) const {
  return spec_.pattern ? frontend::FrameFileName(*spec_.pattern, number) : spec_.path;
}

std::shared_ptr<const sim::World> FrameSource::Decode(int64_t number) {
  switch (spec_.kind) {
    case InputKind::Pattern:
      return std::make_shared<const sim::World>(
          sim::MakeTestPattern(facts_.width, facts_.height, sim::PixelDepth::Eight));
    case InputKind::Still:
    case InputKind::Sequence: {
      return std::make_shared<const sim::World>(frontend::ReadImage(PictureName(number), std::nullopt).world);
    }
    case InputKind::Video:
      return DecodeVideoFrame(number);
  }
  throw UsageError("unknown input");
}

std::shared_ptr<const sim::World> FrameSource::DecodeVideoFrame(int64_t number) {
  // The decoder runs forwards: a frame behind it starts it again from the top.
  if (!video_ || video_->nextFrame > number) {
    video_.reset();
    // The reader reaches video_ only once it is open, so an exception while opening leaves video_
    // null and the next request starts afresh.
    auto reader = std::make_unique<frontend::VideoReader>();
    frontend::OpenVideoReader(*reader, spec_.path, videoInfo_, frontend::DefaultVideoDepth(videoInfo_));
    video_ = std::move(reader);
  }
  while (std::optional<sim::World> pixels = frontend::ReadVideoFrame(*video_)) {
    // nextFrame is already past the frame just read. With nextFrame at 5, a request for 8 decodes
    // and drops 5, 6 and 7, while a request for 4 reopens the file.
    if (video_->nextFrame - 1 == number) return std::make_shared<const sim::World>(std::move(*pixels));
  }
  video_.reset();
  throw UsageError("\"" + spec_.path + "\" ends before frame " + std::to_string(number));
}

std::shared_ptr<const sim::World> FrameSource::Frame(int64_t number, int32_t downsample) {
  // Held through decoding as well, so a second caller waits for a slow decode instead of moving
  // the shared reader.
  std::lock_guard lock(mutex_);
  // Stills and patterns look the same at every number, so all requests share one key and one
  // decode.
  const int64_t frameKey =
      spec_.kind == InputKind::Still || spec_.kind == InputKind::Pattern ? facts_.firstFrame : number;
  std::shared_ptr<const sim::World> full;
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->number != frameKey) continue;
    if (it->downsample == downsample) {
      // Relinks the entry at the front without copying it, which marks it as the most recently
      // used.
      cache_.splice(cache_.begin(), cache_, it);
      return cache_.front().pixels;
    }
    // Remembered while the search goes on, because an entry with the wanted downsampling may still
    // follow.
    if (it->downsample == 1) full = it->pixels;
  }
  if (!full) {
    full = Decode(frameKey);
    cache_.push_front(Cached{frameKey, 1, full});
  }
  std::shared_ptr<const sim::World> wanted = full;
  if (downsample > 1) {
    wanted = std::make_shared<const sim::World>(frontend::DownsampledWorld(*full, downsample));
    // Pushed after the full-size copy, so the frame being returned is at the front, where the
    // trimming below spares it.
    cache_.push_front(Cached{frameKey, downsample, wanted});
  }
  int64_t bytes = 0;
  for (auto it = cache_.begin(); it != cache_.end();) {
    // Erased entries stay in the sum, so everything older than the first overflow goes too: with
    // 500, 300 and 100 MiB, only the 500 remains. Callers holding an erased frame keep it alive
    // through their shared_ptr.
    bytes += BytesOf(*it->pixels);
    // The entry just used always stays, however large.
    if (bytes > CacheBytes && it != cache_.begin()) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
  return wanted;
}

}  // namespace velko::preview
