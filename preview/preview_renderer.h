// Renders the page's frames through the module, driven by the host stand-in as
// velko-apply drives it, with the host's downsampling for the fast preview.
// One render runs at a time; a request that a later one of the same client
// has superseded while it waited is dropped, not rendered.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "frontend/host_frames.h"
#include "preview/frame_source.h"
#include "preview/requests.h"
#include "sim/host/host.h"

namespace velko::preview {

// The module failed a render: the server answers 500 with the message.
struct RenderFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A rendered frame as the page draws it: 8-bit red, green, blue, alpha, rows
// top to bottom, straight colour; opaque for an input without alpha, as
// velko-apply writes it.
struct PageImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t downsample = 1;
  std::string rgba;
  double renderMilliseconds = 0;
};

// Where the page's fast preview aims: the render of one update in about this time.
inline constexpr double PreviewBudgetMilliseconds = 25;

class PreviewRenderer {
 public:
  // Loads nothing: the module comes loaded. previewDownsample 0 lets the
  // renderer choose it. Throws UsageError when the effect refuses GlobalSetup
  // or ParamsSetup.
  PreviewRenderer(FrameSource& frames, std::shared_ptr<const sim::Module> module, unsigned threads,
                  int32_t previewDownsample);

  // The frame, or nullopt when a later request of the same client came in
  // while this one waited. Throws UsageError for a picture that fails to
  // decode, RenderFailure when the module fails.
  std::optional<PageImage> Render(const FrameRequest& request);

  // The one given, or the smallest downsampling at which the slowest update of
  // this input (every pixel inside the radius) renders within
  // PreviewBudgetMilliseconds.
  int32_t previewDownsample() const { return previewDownsample_; }

 private:
  PageImage RenderLocked(const FrameRequest& request);
  int32_t ChoosePreviewDownsample();

  FrameSource& frames_;
  std::mutex renderMutex_;
  std::mutex clientsMutex_;
  uint64_t lastTicket_ = 0;
  std::map<std::string, uint64_t> latestTicket_;  // per client
  sim::Host host_;
  frontend::EffectSession session_;
  int32_t previewDownsample_ = 1;
};

}  // namespace velko::preview
