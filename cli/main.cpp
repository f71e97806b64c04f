// velko-apply: swirls a picture, an image sequence or a video with the Velko
// module, driven by the host stand-in as the host application would drive it.
#include <malloc.h>
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/apply.h"
#include "cli/command_line.h"
#include "frontend/host_frames.h"
#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "frontend/text_parse.h"
#include "sim/loader/module.h"

namespace {

using velko::cli::ApplyOptions;
using velko::cli::CheckOptionNames;
using velko::cli::UsageError;

constexpr const char* description =
    "Swirls a picture, an image sequence or a video with the Velko effect.\n"
    "--pattern OUTPUT renders the built-in test pattern instead of an input.\n\n"
    "Parameters may be keyframed as VALUE@FRAME pairs, linear between keys and held\n"
    "outside them; a point takes X,Y@FRAME, in pixels or percent (50%,50%). Keys\n"
    "in seconds (VALUE@SECONDSs) count from a video's first frame, a sequence's\n"
    "first file on disk, or the first frame of --frames for a still.\n"
    "A positive angle turns the picture clockwise on screen (ImageMagick's -swirl\n"
    "turns the other way).\n\n"
    "Examples:\n"
    "  velko-apply photo.png swirled.png --angle 90 --radius 40\n"
    "  velko-apply shot.####.exr out.####.exr --angle 0@0s,720@2s\n"
    "  velko-apply photo.png spin.mp4 --frames 1-48 --angle 0@1,360@48\n"
    "  velko-apply clip.mp4 swirled.mp4 --angle 0@0,360@2s --center 50%,40%\n"
    "  velko-apply --pattern swirled.png --size 640x360 --angle 270\n\n"
    "Exit status: 0 on success, 1 when a file or the render fails, 2 when the\n"
    "command line cannot be parsed or a value is out of range.\n";

// The raw texts of the options; parsed and checked after CLI11 is done.
struct RawOptions {
  std::string input, output, pattern;
  std::string size, depth, angle, radius, center, pixelAspect, frames, fps;
  std::string threads = "0", downsample = "1", edge;
  std::string codec, crf, pixelFormat, stats, compression;
  bool noAudio = false;
};

ApplyOptions Understand(const RawOptions& raw) {
  using namespace velko::cli;
  ApplyOptions options;
  options.modulePath = velko::sim::DefaultModulePath(VELKO_DEFAULT_MODULE_PATH, VELKO_INSTALLED_MODULE);
  // A name is never taken for the output by its place alone: a forgotten
  // output name must not turn the input into one.
  if (!raw.pattern.empty()) {
    if (!raw.input.empty()) {
      throw UsageError("--pattern renders the test pattern to its OUTPUT: give no other file name (\"" + raw.input +
                       "\")");
    }
    options.output = raw.pattern;
  } else {
    if (raw.input.empty()) throw UsageError("no INPUT and OUTPUT given (or --pattern OUTPUT for the test pattern)");
    if (raw.output.empty()) {
      throw UsageError("no OUTPUT given after \"" + raw.input +
                       "\": velko-apply INPUT OUTPUT, or --pattern OUTPUT for the test pattern");
    }
    if (!raw.size.empty()) throw UsageError("--size sets the size of the test pattern: it needs --pattern");
    options.input = raw.input;
    options.output = raw.output;
  }
  if (!raw.size.empty()) options.patternSize = ParseSize(raw.size);
  if (!raw.depth.empty()) {
    options.depth = velko::frontend::ParseRenderDepth(raw.depth);
  }
  if (!raw.angle.empty()) options.angle = ParseTrack<1>(raw.angle, "--angle");
  if (!raw.radius.empty()) options.radius = ParseTrack<1>(raw.radius, "--radius");
  if (!raw.center.empty()) options.center = ParseTrack<2>(raw.center, "--center");
  if (!raw.pixelAspect.empty()) options.pixelAspect = ParsePositiveRatio(raw.pixelAspect, "--pixel-aspect");
  options.downsample = static_cast<int32_t>(ParseInteger(raw.downsample, "--downsample", 1, 64));
  options.threads = static_cast<unsigned>(ParseInteger(raw.threads, "--threads", 0, 1024));
  if (!raw.edge.empty()) {
    options.edge = velko::frontend::EdgeModeNamed(raw.edge);
    if (!options.edge) {
      throw UsageError("--edge: \"" + raw.edge + "\" is not " + velko::frontend::EdgeModeNames);
    }
  }
  if (!raw.frames.empty()) options.frames = ParseFrameRange(raw.frames);
  if (!raw.fps.empty()) {
    options.frameRate = ParseFrameRate(raw.fps, "--fps");
    options.frameRateGiven = true;
  }
  options.video.codec = raw.codec;
  if (!raw.crf.empty()) options.video.crf = static_cast<int>(ParseInteger(raw.crf, "--crf", 0, 63));
  options.video.pixelFormat = raw.pixelFormat;
  options.video.keepSound = !raw.noAudio;
  options.compression = raw.compression;
  return options;
}

// Temporary files a failed run could not remove, named so the user can.
std::string LeftBehindNote() {
  const std::vector<std::string> left = velko::cli::TemporaryFilesLeftBehind();
  if (left.empty()) return {};
  std::string note = "; could not remove";
  for (size_t i = 0; i < left.size(); ++i) note += (i == 0 ? " \"" : ", \"") + left[i] + "\"";
  return note;
}

// Every frame takes blocks of megabytes (its pictures, the decoder's and the
// encoder's buffers) and gives them back once written. By default the C
// library hands such blocks back to the system and the next frame's come
// from it anew, each page faulted in and zeroed again (about 1,000 faults a
// 1280x720 frame) and each unmapping stopping the run's other threads to
// flush their address caches. Blocks below 32 MiB now stay in the process's
// heaps for the frames after, which need as many again: memory stays flat
// over a run, at its peak. Larger ones (a 4K picture in 8 bits or more) are
// still mapped apart and given back whole. The blocks of a frame are taken
// and given back on different threads, and the band writer's threads come
// and go with every frame: with a heap for each (up to 8 a core), each heap
// kept frames' blocks of its own, and over 2,000 frames the peak crept up as
// more heaps had held a frame. Four heaps hold the run flat.
void KeepFrameBlocksForReuse() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_ARENA_MAX, 4);
}

}  // namespace

int main(int argc, char** argv) {
  KeepFrameBlocksForReuse();
  // A helper program that dies must show up as a failed write, not kill the tool.
  std::signal(SIGPIPE, SIG_IGN);
  velko::cli::RemovePartialOutputsOnInterrupt();

  CLI::App app(description, "velko-apply");
  app.get_formatter()->column_width(30);
  RawOptions raw;
  ApplyOptions flags;
  // INPUT OUTPUT, or --pattern OUTPUT; one name alone is refused after parsing.
  app.add_option("INPUT", raw.input,
                 "picture (PNG, TIFF, EXR, JPEG, ...), sequence (shot.%04d.exr) or video (MP4, MOV)")
      ->type_name("");
  app.add_option("OUTPUT", raw.output, "where the result goes, in any of the same forms")->type_name("");
  app.add_option("--angle", raw.angle, "rotation at the centre, in degrees, -32767 to 32767 (default 0)")
      ->type_name("DEG");
  app.add_option("--radius", raw.radius, "reach, in percent of the picture's diagonal, 0 to 100 (default 30)")
      ->type_name("PCT");
  app.add_option("--center,--centre", raw.center,
                 "centre in pixels of the full-resolution input, -32767 to 32767, or in percent (default: 50%,50%)")
      ->type_name("X,Y");
  app.add_option("--pattern", raw.pattern, "render the built-in test pattern to OUTPUT instead of an input")
      ->type_name("OUTPUT");
  app.add_option("--size", raw.size, "size of the test pattern, in pixels (default 1280x720)")->type_name("WxH");
  app.add_option("--depth", raw.depth, "render depth 8, 16 or 32 (float) bits (default: the input's)")
      ->type_name("8|16|32");
  app.add_option("--frames", raw.frames, "frames to render, numbered as the files or from 0 in a video")
      ->type_name("A-B");
  app.add_option("--fps", raw.fps,
                 "frames per second of pictures, 30000/1001 or 29.97 (the same), at most 1000 (default 24)")
      ->type_name("FPS");
  app.add_option("--downsample", raw.downsample, "render as a host previewing at 1/N resolution, 1 to 64 (default 1)")
      ->type_name("N");
  app.add_option("--pixel-aspect", raw.pixelAspect,
                 "width over height of a pixel, N/D or decimal, 1/100 to 100 (default: the picture's own, else 1/1)")
      ->type_name("N/D");
  app.add_option("--edge", raw.edge,
                 "what lies beyond the picture's edges: transparent, clamp (its edge pixels extend) or mirror "
                 "(default: clamp for pictures without alpha, transparent for pictures with alpha)")
      ->type_name("MODE");
  app.add_flag("--smart", flags.smart, "PreRender + RegionRender instead of Render");
  app.add_option("--threads", raw.threads, "host threads for the pixel work, 0 to 1024 (default 0: all cores)")
      ->type_name("N");
  app.add_option("--compare", flags.compare, "also write input and result side by side to this picture")
      ->type_name("FILE");
  app.add_option("--compression", raw.compression,
                 "how a picture OUTPUT is compressed: a PNG's zlib level, 0 (none) to 9 (smallest; default 1, the "
                 "fastest, for 1 to 36 % more bytes than 6), or an OpenEXR or TIFF method with an optional level: "
                 "zip, zip:9, piz, dwaa:45, none, ... (a bare level is zip's; default: the input's method, else zip)")
      ->type_name("LEVEL|METHOD");
  app.add_option(
         "--codec", raw.codec,
         std::string("video codec: ") + velko::cli::CodecNames() + " (default: h264; vp9 for .webm, mpeg4 for .avi)")
      ->type_name("NAME");
  app.add_option("--crf", raw.crf, "quality of h264 and h265 (0 to 51, default 12, 14) and vp9 (0 to 63, default 24)")
      ->type_name("N");
  app.add_option("--pix-fmt", raw.pixelFormat, "ffmpeg pixel format of a video output (default: the source's)")
      ->type_name("FMT");
  app.add_flag("--no-audio", raw.noAudio, "leave the sound of a video input out of a video output");
  app.add_flag("--allow-damaged", flags.allowDamaged, "render what a damaged picture holds instead of stopping");
  app.add_option("--stats", raw.stats,
                 "each frame's render time, the run's time in decoding, rendering and encoding, and the peak "
                 "resident size: text on stderr, or json, one object a line on stdout")
      ->expected(0, 1)
      ->type_name("[text|json]");
  app.add_flag("-q,--quiet", flags.quiet, "no progress bar");
  app.add_flag("--check", flags.checkOnly,
               "check the options and read the input's first header, then stop: nothing is rendered or written, "
               "and OUTPUT's folder need not be there yet");

  app.set_version_flag("--version", "velko-apply " VELKO_VERSION);

  try {
    CheckOptionNames(app, std::vector<std::string>(argv + 1, argv + argc));
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {  // --help, --version
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "velko-apply: %s (see --help)\n", error.what());
    return 2;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "velko-apply: %s (see --help)\n", error.what());
    return 2;
  }
  ApplyOptions options;
  try {
    options = Understand(raw);
    options.compare = flags.compare;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "velko-apply: %s\n", error.what());
    return 2;
  }
  options.smart = flags.smart;
  if (app.count("--stats") > 0) {
    if (raw.stats.empty() || raw.stats == "text") {
      options.stats = velko::cli::StatsFormat::Text;
    } else if (raw.stats == "json") {
      options.stats = velko::cli::StatsFormat::Json;
    } else {
      std::fprintf(stderr, "velko-apply: --stats: \"%s\" is not text or json\n", raw.stats.c_str());
      return 2;
    }
  }
  options.allowDamaged = flags.allowDamaged;
  options.quiet = flags.quiet;
  options.checkOnly = flags.checkOnly;
  velko::frontend::SetCodecThreads(options.threads);
  try {
    velko::cli::Apply(options);
  } catch (const velko::cli::CommandLineError& error) {
    std::fprintf(stderr, "velko-apply: %s%s\n", error.what(), LeftBehindNote().c_str());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velko-apply: %s%s\n", error.what(), LeftBehindNote().c_str());
    return 1;
  }
  return 0;
}
