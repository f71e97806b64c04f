/*
 * Renders one requested frame through the effect module and returns it as 8-bit RGBA bytes. Render
 * gives each request a ticket, waits its turn, drops the request if its client has sent a newer
 * one, and otherwise passes it to RenderLocked. That sets up the single shared host, runs it and
 * converts the output through PageBytes. The host keeps state between renders, so RenderLocked
 * must run under renderMutex_; the constructor may call it without the lock because no other
 * thread has the object yet.
 */
#include "preview/preview_renderer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "host/codes.h"
#include "sim/engine/world.h"

namespace velko::preview {
namespace {

// Clients remembered for dropping superseded requests; a page is one client.
constexpr size_t RememberedClients = 256;

uint8_t EightBit(uint8_t value) { return value; }
// Rounds to the nearest step instead of cutting off: 32768 is 127.502 on the 8-bit scale and
// becomes 128, and 65535 becomes exactly 255.
uint8_t EightBit(uint16_t value) { return static_cast<uint8_t>((uint32_t{value} * 255 + 32767) / 65535); }
uint8_t EightBit(float value) {
  if (!(value > 0)) return 0;  // NaN too
  if (value >= 1) return 255;
  return static_cast<uint8_t>(std::lround(value * 255.0f));
}

// opaque: the input has no alpha, and neither has velko-apply's output of it.
template <class Pixel>
void CopyToPage(const sim::World& world, bool opaque, std::string& rgba) {
  // Writes through a bare pointer, so rgba must already hold width * height * 4 bytes.
  char* out = rgba.data();
  for (int32_t y = 0; y < world.height(); ++y) {
    const Pixel* row = world.row<Pixel>(y);
    for (int32_t x = 0; x < world.width(); ++x) {
      *out++ = static_cast<char>(EightBit(row[x].red));
      *out++ = static_cast<char>(EightBit(row[x].green));
      *out++ = static_cast<char>(EightBit(row[x].blue));
      *out++ = static_cast<char>(opaque ? uint8_t{255} : EightBit(row[x].alpha));
    }
  }
}

std::string PageBytes(const sim::World& world, bool opaque) {
  std::string rgba(static_cast<size_t>(world.width()) * static_cast<size_t>(world.height()) * 4, '\0');
  switch (world.depth()) {
    case sim::PixelDepth::Eight:
      CopyToPage<Pixel8>(world, opaque, rgba);
      break;
    case sim::PixelDepth::Sixteen:
      CopyToPage<Pixel16>(world, opaque, rgba);
      break;
    case sim::PixelDepth::Float:
      CopyToPage<PixelFloat>(world, opaque, rgba);
      break;
  }
  return rgba;
}

}  // namespace

PreviewRenderer::PreviewRenderer(FrameSource& frames, std::shared_ptr<const sim::Module> module, unsigned threads,
                                 int32_t previewDownsample)
    : frames_(frames), host_(std::move(module), sim::HostOptions{threads}), session_(host_) {
  // A server renders for hours: keep counting calls, but keep no log of them.
  host_.SetCallLogLimit(0);
  host_.ClearCallLog();
  host_.SetPixelAspect(frontend::RatioNear(frames_.facts().pixelAspect));
  // Must follow SetPixelAspect, since choosing the factor already renders with the host.
  previewDownsample_ = previewDownsample > 0 ? previewDownsample : ChoosePreviewDownsample();
  // The first preview of the first frame then finds its downsampled picture made.
  if (previewDownsample_ > 1) frames_.Frame(frames_.facts().firstFrame, previewDownsample_);
}

// Assumes that render time grows with the number of pixels. With 1920x1080 and a probe of 4,
// 129600 pixels in 12.96 ms make 0.0001 ms each; factor 2 would then take 51.84 ms and factor 3
// (640x360) 23.04 ms, so 3 is returned.
int32_t PreviewRenderer::ChoosePreviewDownsample() {
  const InputFacts& facts = frames_.facts();
  // Timed where it is cheap, at a quarter of each side, with every pixel
  // inside the radius; the first render also warms the host's threads.
  const int32_t probe = std::min({int32_t{4}, facts.width, facts.height});
  FrameRequest request;
  request.frame = facts.firstFrame;
  request.downsample = probe;
  request.settings.tracks.angle = frontend::Track<1>{{{90}, {}}};
  request.settings.tracks.radius = frontend::Track<1>{{{100}, {}}};
  // RenderLocked reads these only at downsample 1, which the probe is when a side is one pixel
  // long.
  request.settings.hostTracks = frontend::HostTracksOf(request.settings.tracks, facts.clock.framesPerSecond());
  RenderLocked(request);
  const double milliseconds = RenderLocked(request).renderMilliseconds;
  const double probePixels =
      static_cast<double>(frontend::Downsampled(facts.width, probe)) * frontend::Downsampled(facts.height, probe);
  const double perPixel = milliseconds / std::max(1.0, probePixels);
  for (int32_t factor = 1; factor < 16; ++factor) {
    const double pixels =
        static_cast<double>(frontend::Downsampled(facts.width, factor)) * frontend::Downsampled(facts.height, factor);
    if (pixels * perPixel <= PreviewBudgetMilliseconds) return factor;
  }
  // The ceiling, taken when none of the factors 1 to 15 fits the budget.
  return 16;
}

std::optional<PageImage> PreviewRenderer::Render(const FrameRequest& request) {
  uint64_t ticket = 0;
  {
    // The ticket is taken before the wait for renderMutex_, so newer requests can register while a
    // render runs. If a client holds tickets 7 and 8, request 7 finds 8 on record when its turn
    // comes and returns nullopt.
    std::lock_guard lock(clientsMutex_);
    if (latestTicket_.size() >= RememberedClients && !latestTicket_.count(request.client)) latestTicket_.clear();
    ticket = ++lastTicket_;
    latestTicket_[request.client] = ticket;
  }
  // clientsMutex_ is released by now. Keeping it during this wait would deadlock with a thread
  // that holds renderMutex_ and needs clientsMutex_ for the check below.
  std::lock_guard render(renderMutex_);
  {
    std::lock_guard lock(clientsMutex_);
    const auto latest = latestTicket_.find(request.client);
    // A client missing after the map was cleared counts as current, so its request is rendered,
    // not dropped.
    if (latest != latestTicket_.end() && latest->second != ticket) return std::nullopt;
  }
  return RenderLocked(request);
}

PageImage PreviewRenderer::RenderLocked(const FrameRequest& request) {
  // The full frame is fetched for a downsampled render too, because SetHostFrame below takes its
  // middle.
  const std::shared_ptr<const sim::World> full = frames_.Frame(request.frame, 1);
  const std::shared_ptr<const sim::World> input =
      request.downsample > 1 ? frames_.Frame(request.frame, request.downsample) : full;
  const auto factor = static_cast<uint32_t>(request.downsample);
  host_.SetResolution({1, factor}, {1, factor});
  // Clears what the previous request left in the shared host, so that a track absent from this one
  // does not inherit an old value.
  for (const int32_t index : {ParamIndexAngle, ParamIndexRadius, ParamIndexCenter}) host_.ResetParam(index);
  const frontend::EffectTracks& tracks = request.settings.tracks;
  frontend::SetHostTracks(
      host_,
      request.downsample == 1
          ? request.settings.hostTracks
          : frontend::HostTracksOf(frontend::EffectTracks{tracks.angle, tracks.radius,
                                                          frontend::PreviewCenter(tracks.center, request.downsample)},
                                   frames_.facts().clock.framesPerSecond()));
  host_.SetEdgeMode(request.settings.edge.value_or(frontend::DefaultEdgeMode(frames_.facts().hasAlpha)));
  frontend::SetHostFrame(host_, request.frame, frames_.facts().clock, tracks.center.has_value(),
                         frontend::MiddleOf(*full), request.downsample);

  sim::World output(input->width(), input->height(), input->depth());
  // Times the host's render alone; fetching the frame and converting the result stay outside, and
  // so outside the preview budget.
  const auto start = std::chrono::steady_clock::now();
  const sim::CommandResult result = host_.Render(*input, output);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  // Comes before the check of the result, so a failed render leaves no log behind either.
  host_.ClearCallLog();
  if (result.code != ErrNone) throw RenderFailure("the effect failed: " + frontend::CodeText(result));
  return PageImage{output.width(), output.height(), request.downsample, PageBytes(output, !frames_.facts().hasAlpha),
                   took.count()};
}

}  // namespace velko::preview
