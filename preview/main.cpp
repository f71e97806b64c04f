// velko-preview: a local web page to place the swirl on a picture, a sequence
// or a video and see it live, rendered through the module by the host stand-in.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "frontend/frame_pattern.h"
#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "frontend/text_parse.h"
#include "frontend/video.h"
#include "preview/frame_source.h"
#include "preview/preview_renderer.h"
#include "preview/render_job.h"
#include "preview/server.h"

namespace {

using velko::frontend::UsageError;
using velko::preview::InputKind;
using velko::preview::InputSpec;

constexpr const char* description =
    "Serves a web page on 127.0.0.1 that shows the Velko swirl live on a picture,\n"
    "a sequence or a video: drag the centre and the radius, move the angle, scrub\n"
    "and key the frames, copy the velko-apply command or render it.\n\n"
    "Examples:\n"
    "  velko-preview photo.png --output swirled.png\n"
    "  velko-preview shot.%04d.exr --frames 1-48\n"
    "  velko-preview --pattern --size 640x360 --port 8090\n";

struct RawOptions {
  std::string input, size, frames, fps, output, port = "8090", threads = "0", previewDownsample = "0";
  bool pattern = false;
};

InputSpec Understand(const RawOptions& raw) {
  using namespace velko::frontend;
  InputSpec spec;
  if (raw.pattern == !raw.input.empty()) throw UsageError("give an INPUT, or --pattern for the test pattern");
  if (!raw.size.empty() && !raw.pattern)
    throw UsageError("--size sets the size of the test pattern: it needs --pattern");
  if (!raw.size.empty()) spec.patternSize = ParseSize(raw.size);
  if (!raw.frames.empty()) spec.frames = ParseFrameRange(raw.frames);
  if (!raw.fps.empty()) {
    spec.framesPerSecond = ParseFiniteNumber(raw.fps, "--fps");
    if (spec.framesPerSecond <= 0 || spec.framesPerSecond > 1000) {
      throw UsageError("--fps: give a frame rate above 0 and at most 1000");
    }
  }
  spec.path = raw.input;
  if (raw.pattern) {
    spec.kind = InputKind::Pattern;
  } else if (IsVideoInputName(raw.input)) {
    spec.kind = InputKind::Video;
  } else {
    // As velko-apply takes it: a still is animated over --frames when they are
    // given, a sequence without them is its files on disk.
    spec.pattern = InputFramePattern(raw.input, spec.frames.has_value());
    spec.kind = spec.pattern ? InputKind::Sequence : InputKind::Still;
  }
  return spec;
}

// velko-apply beside this program (both land in one folder, built or installed).
std::string ApplyProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path beside = self.parent_path() / "velko-apply";
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return "velko-apply";
}

// What velko-apply would refuse in "Render", refused before the page is
// used: several frames into one picture, or an output frame that is the
// input's frame of that number.
void RequireOutputFor(const velko::preview::FrameSource& frames, const std::string& output) {
  using namespace velko::frontend;
  const velko::preview::InputFacts& facts = frames.facts();
  if (IsVideoName(output)) return;
  // A name whose '%' signs make no pattern ("100%.png") is one picture's, as velko-apply writes it.
  const std::optional<FramePattern> outputPattern = FramePatternIfAny(output);
  if (!outputPattern) {
    if (facts.lastFrame > facts.firstFrame) {
      throw UsageError("--output \"" + output + "\" needs a frame number such as %04d: " +
                       std::to_string(facts.lastFrame - facts.firstFrame + 1) + " frames are rendered");
    }
    return;
  }
  const std::optional<FramePattern>& inputPattern = frames.spec().pattern;
  for (int64_t frame = facts.firstFrame; inputPattern && frame <= facts.lastFrame; ++frame) {
    std::error_code error;
    const std::string input = FrameFileName(*inputPattern, frame);
    if (std::filesystem::equivalent(input, FrameFileName(*outputPattern, frame), error)) {
      throw UsageError("--output \"" + output + "\" names the input's frame \"" + input +
                       "\": the render never writes over it");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM stop the server from a thread of their own; the render
  // child, if any, is stopped on the way out. Blocked before any thread starts
  // (OpenImageIO starts its own), so that none of them dies of the signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  CLI::App app(description, "velko-preview");
  app.get_formatter()->column_width(30);
  RawOptions raw;
  app.add_option("INPUT", raw.input,
                 "picture (PNG, TIFF, EXR, JPEG, ...), sequence (shot.%04d.exr) or video (MP4, MOV)")
      ->type_name("");
  app.add_flag("--pattern", raw.pattern, "preview the built-in test pattern instead of an input");
  app.add_option("--size", raw.size, "size of the test pattern, in pixels (default 1280x720)")->type_name("WxH");
  app.add_option("--frames", raw.frames,
                 "frames of a sequence, of a still or the pattern animated, or a part of a video")
      ->type_name("A-B");
  app.add_option("--fps", raw.fps, "frames per second of a sequence (default 24)")->type_name("FPS");
  app.add_option("--output", raw.output, "where \"Render\" writes; without it the page only copies the command")
      ->type_name("FILE");
  app.add_option("--port", raw.port, "port on 127.0.0.1 (default 8090; 0: any free port)")->type_name("N");
  app.add_option("--preview-downsample", raw.previewDownsample,
                 "downsampling of the fast preview, 1 to 64 (default 0: timed to fit about 25 ms)")
      ->type_name("N");
  app.add_option("--threads", raw.threads, "host threads for the pixel work (default 0: all cores)")->type_name("N");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "velko-preview: %s (see --help)\n", error.what());
    return 2;
  }

  InputSpec spec;
  int port = 0;
  unsigned threads = 0;
  int32_t previewDownsample = 0;
  try {
    spec = Understand(raw);
    port = static_cast<int>(velko::frontend::ParseInteger(raw.port, "--port", 0, 65535));
    threads = static_cast<unsigned>(velko::frontend::ParseInteger(raw.threads, "--threads", 0, 1024));
    previewDownsample =
        static_cast<int32_t>(velko::frontend::ParseInteger(raw.previewDownsample, "--preview-downsample", 0, 64));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "velko-preview: %s\n", error.what());
    return 2;
  }
  velko::frontend::SetCodecThreads(threads);

  try {
    if (!raw.output.empty()) {
      velko::frontend::RequireWritableFolder(raw.output);
      std::error_code error;
      if (!spec.path.empty() && std::filesystem::equivalent(spec.path, raw.output, error)) {
        throw UsageError("--output \"" + raw.output + "\" is the input: the render never writes over it");
      }
    }
    velko::preview::FrameSource frames(spec);
    if (!raw.output.empty()) RequireOutputFor(frames, raw.output);
    velko::sim::LoadResult loaded = velko::sim::LoadModule(VELKO_DEFAULT_MODULE_PATH);
    if (!loaded) throw UsageError("cannot load the effect module: " + loaded.error);
    velko::preview::PreviewRenderer renderer(frames, loaded.module, threads, previewDownsample);
    velko::preview::RenderJob job;
    velko::preview::ServerSettings settings{ApplyProgram(), raw.output, port};

    httplib::Server server;
    server.set_payload_max_length(size_t{1} << 16);
    // An idle connection holds a server thread, and the server's stop waits
    // for it: a second is plenty between a page's requests on this machine.
    server.set_keep_alive_timeout(1);
    if (port == 0) {
      settings.port = server.bind_to_any_port("127.0.0.1");
      if (settings.port < 0) throw UsageError("cannot listen on 127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
      throw UsageError("cannot listen on 127.0.0.1:" + std::to_string(port) + " (in use? try --port 0)");
    }
    velko::preview::AddRoutes(server, settings, frames, renderer, job);

    std::thread stopper([&server, &stopSignals] {
      int received = 0;
      sigwait(&stopSignals, &received);
      server.stop();
    });
    std::printf("velko-preview: open http://127.0.0.1:%d/ in a browser (Ctrl-C stops)\n", settings.port);
    std::fflush(stdout);
    const bool served = server.listen_after_bind();
    // listen_after_bind also returns when the server fails: wake the stopper either way.
    kill(getpid(), SIGTERM);
    stopper.join();
    if (!served) throw UsageError("the server stopped on an error");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velko-preview: %s\n", error.what());
    return 1;
  }
  return 0;
}
