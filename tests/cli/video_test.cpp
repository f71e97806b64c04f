// Videos in and out through ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// "key=value" lines of ffprobe about the first video stream.
std::string ProbeStream(const fs::path& video) {
  const ToolRun probe = RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=width,height,r_frame_rate,nb_read_frames", "-of",
                                    "default=noprint_wrappers=1", "file:" + video.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.errorText;
  return probe.outputText;
}

// A yuv420p clip of ffmpeg's testsrc, e.g. "size=32x24:rate=10:duration=0.6".
void MakeClip(const fs::path& path, const std::string& testsrc) {
  const ToolRun made = RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=" + testsrc,
                                   "-pix_fmt", "yuv420p", "file:" + path.string()});
  ASSERT_EQ(made.exitCode, 0) << made.errorText;
}

// The clip with its track's display matrix (MP4's tkhd) set to the turn
// and mirror a, b, c, d (x' = a x + c y, y' = b x + d y, in 16.16).
void SetDisplayMatrix(const fs::path& path, double a, double b, double c, double d) {
  std::string bytes = FileBytes(path);
  const size_t type = bytes.find("tkhd");
  ASSERT_NE(type, std::string::npos);
  const size_t matrix = type + (bytes[type + 4] == 0 ? 44 : 56);  // after version 0's or 1's times
  auto fixed = [](double value, int fraction) {
    const auto number = static_cast<uint32_t>(static_cast<int32_t>(std::lround(value * (1 << fraction))));
    return std::string{static_cast<char>(number >> 24), static_cast<char>(number >> 16), static_cast<char>(number >> 8),
                       static_cast<char>(number)};
  };
  const std::string rows = fixed(a, 16) + fixed(b, 16) + fixed(0, 30) + fixed(c, 16) + fixed(d, 16) + fixed(0, 30) +
                           fixed(0, 16) + fixed(0, 16) + fixed(1, 30);
  bytes.replace(matrix, rows.size(), rows);
  WriteBytes(path, bytes);
}

// A clip's display matrix is shown as ffmpeg's decoding shows it: quarter
// turns and mirrors as asked, and silently; any other turn within the stored
// frame, its corners cut off, which is said, and so is a mirror beside it,
// which is left out, and a turn of a degree, which is left out too.
TEST(Video, DisplayTurnsNotShownAsAskedAreSaid) {
  const double turn = std::numbers::pi / 4, degree = std::numbers::pi / 180;
  struct Case {
    const char* name;
    double a, b, c, d;
    std::string said;  // after "the display matrix of CLIP "; empty: nothing
    int width = 32, height = 24;
  };
  const std::string cut = "which ffmpeg does within the stored 32x24 frame: its corners are cut off and filled black";
  const std::vector<Case> cases = {
      {"QuarterTurn", 0, 1, -1, 0, "", 24, 32},
      {"Mirror", -1, 0, 0, 1, ""},
      {"QuarterTurnMirrored", 0, 1, 1, 0, "", 24, 32},
      {"EighthTurn", std::cos(turn), std::sin(turn), -std::sin(turn), std::cos(turn),
       "turns the picture 45 degrees clockwise, " + cut},
      {"EighthTurnBack", std::cos(turn), -std::sin(turn), std::sin(turn), std::cos(turn),
       "turns the picture 315 degrees clockwise, " + cut},
      {"EighthTurnMirrored", std::cos(turn), std::sin(turn), std::sin(turn), -std::cos(turn),
       "turns the picture 45 degrees clockwise, " + cut + ", and the mirror beside the turn is left out"},
      {"OneDegree", std::cos(degree), std::sin(degree), -std::sin(degree), std::cos(degree),
       "turns the picture 1 degree clockwise, which ffmpeg leaves out"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path folder = ScratchFolder();
    const fs::path input = folder / "clip.mp4";
    ASSERT_NO_FATAL_FAILURE(MakeClip(input, "size=32x24:rate=10:duration=0.1"));
    ASSERT_NO_FATAL_FAILURE(SetDisplayMatrix(input, test.a, test.b, test.c, test.d));
    const ToolRun run = RunTool({input.string(), (folder / "f.%d.png").string(), "--angle", "30"});
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    const std::string said = "velko-apply: warning: the display matrix of \"" + input.string() + "\" ";
    if (test.said.empty()) {
      EXPECT_EQ(run.errorText.find("display matrix"), std::string::npos) << run.errorText;
    } else {
      EXPECT_NE(run.errorText.find(said + test.said + "\n"), std::string::npos) << run.errorText;
    }
    const Picture frame = ReadPicture(folder / "f.0.png");
    EXPECT_EQ(std::vector<int>({frame.spec.width, frame.spec.height}), std::vector<int>({test.width, test.height}));
  }
}

// A name a shell would split and run: it must reach ffmpeg as one argument.
TEST(Video, RoundTripsFrameCountSizeAndRateWhateverTheName) {
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / "clip; touch injected $(touch injected2).mp4";
  ASSERT_NO_FATAL_FAILURE(MakeClip(input, "size=48x32:rate=12:duration=0.5"));
  const fs::path output = folder / "swirled 'out'.mov";
  const ToolRun run = RunTool({input.string(), output.string(), "--angle", "0@0,180@0.25s", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_EQ(ProbeStream(output), "width=48\nheight=32\nr_frame_rate=12/1\nnb_read_frames=6\n");
  EXPECT_FALSE(fs::exists(folder / "injected"));
  EXPECT_FALSE(fs::exists("injected2"));
}

// Video frames count from 0; --frames picks a part, at any render depth.
TEST(Video, ASubrangeOfFramesKeepsTheVideoNumbers) {
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / "clip.mp4";
  ASSERT_NO_FATAL_FAILURE(MakeClip(input, "size=32x24:rate=10:duration=0.6"));
  const fs::path frames = folder / "frames";
  fs::create_directory(frames);
  const ToolRun toPictures =
      RunTool({input.string(), (frames / "f.%d.png").string(), "--frames", "2-4", "--angle", "90", "--quiet"});
  ASSERT_EQ(toPictures.exitCode, 0) << toPictures.errorText;
  EXPECT_EQ(FolderListing(frames), (std::vector<std::string>{"f.2.png", "f.3.png", "f.4.png"}));
  for (const char* depth : {"16", "32"}) {
    const fs::path output = folder / (std::string("part-") + depth + ".mp4");
    const ToolRun toVideo =
        RunTool({input.string(), output.string(), "--frames", "2-4", "--depth", depth, "--angle", "90", "--quiet"});
    ASSERT_EQ(toVideo.exitCode, 0) << toVideo.errorText;
    EXPECT_EQ(ProbeStream(output), "width=32\nheight=24\nr_frame_rate=10/1\nnb_read_frames=3\n") << depth;
  }
}

// Mean difference of the colour channels of two 8-bit RGBA pictures of one size.
double ColourDistance(const Picture& a, const Picture& b) {
  double sum = 0;
  for (size_t i = 0; i < a.bytes.size() && i < b.bytes.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(std::to_integer<int>(a.bytes[i]) - std::to_integer<int>(b.bytes[i]));
  }
  return sum / static_cast<double>(a.bytes.size());
}

// Frames of a video keep their order: each frame decoded from the result is
// closest to the picture rendered alone for the same frame (the codec is lossy).
TEST(Video, KeepsTheOrderOfTheFrames) {
  const fs::path folder = ScratchFolder();
  const std::vector<std::string> swirl = {"--size", "32x24", "--frames", "0-5", "--angle", "0@0,250@5", "--quiet"};
  auto run = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--pattern");
    arguments.insert(arguments.end(), swirl.begin(), swirl.end());
    const ToolRun result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.errorText;
  };
  run({(folder / "swirl.mp4").string()});
  run({(folder / "frame.%d.png").string()});
  const ToolRun unpack =
      RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", "file:" + (folder / "swirl.mp4").string(), "-pix_fmt",
                  "rgba", "file:" + (folder / "unpacked.%d.png").string()});
  ASSERT_EQ(unpack.exitCode, 0) << unpack.errorText;
  std::vector<Picture> direct;
  for (int frame = 0; frame < 6; ++frame)
    direct.push_back(ReadPicture(folder / ("frame." + std::to_string(frame) + ".png")));
  for (int frame = 0; frame < 6; ++frame) {
    // ffmpeg numbers the pictures it writes from 1.
    const Picture decoded = ReadPicture(folder / ("unpacked." + std::to_string(frame + 1) + ".png"));
    int closest = -1;
    double best = 1e9;
    for (int candidate = 0; candidate < 6; ++candidate) {
      const double distance = ColourDistance(decoded, direct[static_cast<size_t>(candidate)]);
      if (distance < best) {
        best = distance;
        closest = candidate;
      }
    }
    EXPECT_EQ(closest, frame);
  }
}

// Every sample of a clip's frames decoded to 16-bit RGBA (ffmpeg dithers the
// 16-bit frames it brings down to 8 bits).
std::vector<uint16_t> DecodedRgba64(const fs::path& video) {
  const ToolRun decoded = RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", "file:" + video.string(), "-f",
                                      "rawvideo", "-pix_fmt", "rgba64le", "-"});
  EXPECT_EQ(decoded.exitCode, 0) << decoded.errorText;
  std::vector<uint16_t> samples(decoded.outputText.size() / 2);
  std::memcpy(samples.data(), decoded.outputText.data(), samples.size() * 2);
  return samples;
}

// A lossless RGB clip with a ramp of alpha, through the tool without a swirl
// into a lossless output, comes back unchanged at every render depth: the
// frames cross both pipes with each channel in its place, every row band of
// the conversions included (the size is prime, so bands end unevenly). An RGB
// source keeps its RGB tag, which ffprobe and ffmpeg's option spell apart.
TEST(Video, FramesCrossThePipesUnchangedAtEveryDepth) {
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / "lossless.mkv";
  const ToolRun made = RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                   "testsrc2=size=37x23:rate=10:duration=0.4,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='"
                                   "b(X,Y)':a='7*X+3*Y'",
                                   "-c:v", "ffv1", "-pix_fmt", "bgra", "file:" + input.string()});
  ASSERT_EQ(made.exitCode, 0) << made.errorText;
  const std::vector<uint16_t> source = DecodedRgba64(input);
  ASSERT_EQ(source.size(), size_t{37} * 23 * 4 * 4);  // 4 frames
  struct Case {
    const char* depth;
    const char* pixelFormat;  // of the output, holding the source's precision
    int largestDifference;    // in 16-bit steps: ffmpeg's float to 16-bit conversion is off by up to 34
  };
  for (const Case& test : {Case{"8", "bgra", 0}, Case{"16", "gbrap16le", 0}, Case{"32", "gbrap16le", 64}}) {
    const fs::path output = folder / (std::string("copy-") + test.depth + ".mkv");
    const ToolRun run = RunTool({input.string(), output.string(), "--depth", test.depth, "--codec", "ffv1", "--pix-fmt",
                                 test.pixelFormat, "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    const std::vector<uint16_t> copy = DecodedRgba64(output);
    ASSERT_EQ(copy.size(), source.size()) << "depth " << test.depth;
    int largest = 0;
    for (size_t i = 0; i < copy.size(); ++i) largest = std::max(largest, std::abs(copy[i] - source[i]));
    EXPECT_LE(largest, test.largestDifference) << "depth " << test.depth;
  }
  // Into YUV the RGB source's frames are tagged with the matrix they are converted with.
  const fs::path lossy = folder / "lossy.mp4";
  const ToolRun run = RunTool({input.string(), lossy.string(), "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  const ToolRun probe = RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=color_space", "-of",
                                    "default=noprint_wrappers=1", "file:" + lossy.string()});
  EXPECT_EQ(probe.outputText, "color_space=bt709\n");
}

// The stored planes of a clip's frames, in its own pixel format, one after another.
std::string StoredPlanes(const fs::path& video) {
  const ToolRun decoded =
      RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", "file:" + video.string(), "-f", "rawvideo", "-"});
  EXPECT_EQ(decoded.exitCode, 0) << decoded.errorText;
  return decoded.outputText;
}

std::string StreamTags(const fs::path& video) {
  const ToolRun probe =
      RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=color_space,color_range",
                  "-of", "default=noprint_wrappers=1", "file:" + video.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.errorText;
  return probe.outputText;
}

int LargestDifference(const std::string& a, const std::string& b) {
  int largest = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    largest = std::max(largest, std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])));
  }
  return largest;
}

// An 8-bit planar YUV source crosses the pipes in its own planes and is
// converted by the tool, both ways. A lossless clip of smooth colours (each
// fits RGB's range) comes back through --angle 0 within one code of every
// stored sample: the world rounds to 8-bit RGB, which moves a full-range code
// by at most half a step either way (a limited-range code by less, as its
// steps are coarser than RGB's). A round trip cannot show a matrix or range
// read wrongly both ways, so the tool's RGB frames are held against ffmpeg's
// own conversion (swscale, which the tool used before): within 2 codes at
// 4:4:4 (swscale rounds), 6 where ffmpeg repeats chroma that the tool
// interpolates (these chroma ramps climb 3 codes a sample). Odd sizes give
// chroma planes rounded up and bands that end unevenly.
TEST(Video, PlanarYuvFramesRoundTripAndDecodeAsFfmpegDoes) {
  struct Case {
    const char* pixelFormat;
    int width;
    int height;
    const char* matrix;  // empty: untagged, read as BT.601
    const char* range;   // empty: untagged, full only for yuvj
    const char* encoder;
    bool subsampled;  // chroma: ffmpeg repeats each sample where the tool interpolates
  };
  const Case cases[] = {
      {"yuv420p", 37, 23, "bt709", "tv", "ffv1", true},  {"yuv420p", 38, 24, "", "", "libx264", true},
      {"yuvj420p", 30, 18, "", "", "libx264", true},     {"yuv420p", 33, 19, "bt470bg", "pc", "ffv1", true},
      {"yuv422p", 29, 17, "bt709", "pc", "ffv1", true},  {"yuv444p", 31, 17, "smpte170m", "tv", "ffv1", false},
      {"yuv444p", 27, 15, "bt709", "pc", "ffv1", false}, {"yuv444p", 28, 16, "", "", "libx264", false},
  };

  const fs::path folder = ScratchFolder();
  for (const Case& test : cases) {
    const std::string name = std::string(test.pixelFormat) + "-" + std::to_string(test.width) + "x" +
                             std::to_string(test.height) + "-" + test.matrix + test.range + "-" + test.encoder;
    SCOPED_TRACE(name);
    const fs::path input = folder / (name + ".mkv");
    // Luma rises to the lower right, blue difference falls to the right, red
    // rises downwards. ffv1 holds no yuvj form: that source goes out as
    // yuv420p tagged full range.
    const std::string baseFormat = std::string(test.pixelFormat) == "yuvj420p" ? "yuv420p" : test.pixelFormat;
    const std::string size = std::to_string(test.width) + "x" + std::to_string(test.height);
    std::vector<std::string> make = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-nostdin",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "nullsrc=size=" + size + ":rate=10:duration=0.3,format=" + baseFormat +
                                         ",geq=lum='90+2*X+2*Y+3*N':cb='154-3*X':cr='110+3*Y'",
                                     "-pix_fmt",
                                     test.pixelFormat,
                                     "-c:v",
                                     test.encoder};
    if (std::string(test.encoder) == "libx264") make.insert(make.end(), {"-qp", "0"});
    if (*test.matrix) make.insert(make.end(), {"-colorspace", test.matrix});
    if (*test.range) make.insert(make.end(), {"-color_range", test.range});
    make.push_back("file:" + input.string());
    const ToolRun made = RunProgram(make);
    ASSERT_EQ(made.exitCode, 0) << made.errorText;
    const fs::path output = folder / (name + "-copy.mkv");
    const ToolRun run =
        RunTool({input.string(), output.string(), "--codec", "ffv1", "--pix-fmt", baseFormat, "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    const std::string source = StoredPlanes(input);
    const std::string copy = StoredPlanes(output);
    ASSERT_EQ(copy.size(), source.size());
    EXPECT_LE(LargestDifference(copy, source), 1);
    EXPECT_EQ(StreamTags(output), StreamTags(input));

    // The tool's RGB frames against ffmpeg's own conversion of the source.
    const ToolRun toPictures = RunTool({input.string(), (folder / (name + ".%d.png")).string(), "--quiet"});
    ASSERT_EQ(toPictures.exitCode, 0) << toPictures.errorText;
    auto rgb = [](const fs::path& frames) {
      const ToolRun decoded = RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", "file:" + frames.string(), "-f",
                                          "rawvideo", "-pix_fmt", "rgb24", "-"});
      EXPECT_EQ(decoded.exitCode, 0) << decoded.errorText;
      return decoded.outputText;
    };
    const std::string tool = rgb(folder / (name + ".%d.png"));
    const std::string ffmpeg = rgb(input);
    ASSERT_EQ(tool.size(), ffmpeg.size());
    EXPECT_LE(LargestDifference(tool, ffmpeg), test.subsampled ? 6 : 2);
  }
}

// --threads sets ffmpeg's threads too, within what every encoder takes
// (libx265 refuses more than 16).
TEST(Video, ManyThreadsSuitEveryEncoder) {
  const fs::path folder = ScratchFolder();
  const fs::path input = folder / "clip.mp4";
  ASSERT_NO_FATAL_FAILURE(MakeClip(input, "size=32x24:rate=10:duration=0.3"));
  for (const char* codec : {"h264", "h265", "prores", "ffv1"}) {
    const fs::path output = folder / (std::string(codec) + ".mkv");
    const ToolRun run =
        RunTool({input.string(), output.string(), "--codec", codec, "--threads", "64", "--angle", "90", "--quiet"});
    EXPECT_EQ(run.exitCode, 0) << codec << ": " << run.errorText;
    EXPECT_EQ(ProbeStream(output), "width=32\nheight=24\nr_frame_rate=10/1\nnb_read_frames=3\n") << codec;
  }
}

TEST(Video, AFileThatIsNoVideoFailsWithoutOutput) {
  const fs::path folder = ScratchFolder();
  const ToolRun made = RunProgram({"sh", "-c", "echo not a video > \"$0\"", (folder / "fake.mp4").string()});
  ASSERT_EQ(made.exitCode, 0);
  const ToolRun run = RunTool({(folder / "fake.mp4").string(), (folder / "out.mp4").string(), "--quiet"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errorText.find("cannot read"), std::string::npos) << run.errorText;
  EXPECT_FALSE(fs::exists(folder / "out.mp4"));
}

}  // namespace
}  // namespace velko::cli::testing
