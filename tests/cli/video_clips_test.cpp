// Real clips made with ffmpeg at test time, the kinds an editor meets (remuxed,
// trimmed with an edit list, rotated, 10-bit, cut short, changing size, with
// sound, subtitles and chapters), through velko-apply and checked with ffprobe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "frontend/image_io.h"
#include "frontend/video.h"
#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// Every frame of the base clip is flat grey, its luma 16 + 4 x frame number,
// so the mean luma of a frame tells which one it is, whatever the swirl does.
constexpr int BaseFrames = 50;

void Make(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ToolRun made = RunProgram(command);
  ASSERT_EQ(made.exitCode, 0) << made.errorText;
}

// A Matroska file of ffmpeg's with its picture track's default duration (the
// element 23 E3 83, four bytes of nanoseconds) set to another, as other tools
// may write it; given 0, renamed to an element no reader knows, as if none
// were written.
void SetDefaultDuration(const fs::path& file, uint32_t nanoseconds) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string element = "\x23\xE3\x83\x84";
  const size_t at = bytes.find(element);
  ASSERT_NE(at, std::string::npos) << file;
  ASSERT_EQ(bytes.find(element, at + 1), std::string::npos) << file;
  if (nanoseconds == 0) {
    bytes[at + 2] = '\x84';
  } else {
    for (int i = 0; i < 4; ++i) bytes[at + 4 + static_cast<size_t>(i)] = static_cast<char>(nanoseconds >> (24 - 8 * i));
  }
  std::ofstream(file, std::ios::binary) << bytes;
}

// One folder of clips for the whole table, made once.
class Clips : public ::testing::Test {
 public:
  static fs::path folder;

  static void SetUpTestSuite() {
    folder = fs::temp_directory_path() / ("velko-clips-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string base = (folder / "base.mp4").string();
    Make({"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=25:duration=2,geq=lum='16+N*4':cb=128:cr=128", "-f",
          "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-c:a",
          "aac", "-shortest", base});
    Make({"-i", base, "-c", "copy", (folder / "remux.mkv").string()});
    // The sound first: the picture is not the file's first stream, which most clips hold it in.
    Make({"-i", base, "-map", "0:a", "-map", "0:v", "-c", "copy", (folder / "sound_first.mp4").string()});
    // A cut without re-encoding starts between keyframes: the edit list hides the frames before it.
    Make({"-ss", "0.5", "-i", base, "-t", "0.8", "-c", "copy", (folder / "trim.mp4").string()});
    Make({"-i", base, "-c", "copy", "-metadata:s:v:0", "rotate=90", (folder / "rotated.mp4").string()});
    Make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p10le",
          "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
          (folder / "deep.mkv").string()});
    Make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264", "-bsf:v",
          "h264_mp4toannexb", (folder / "small.ts").string()});
    Make({"-f", "lavfi", "-i", "testsrc2=size=80x60:rate=25:duration=1", "-c:v", "libx264", "-bsf:v",
          "h264_mp4toannexb", (folder / "large.ts").string()});
    Make({"-i", "concat:" + (folder / "small.ts").string() + "|" + (folder / "large.ts").string(), "-c", "copy",
          (folder / "resized.mkv").string()});
    Make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-c:v", "libx264",
          (folder / "whole.mkv").string()});
    const fs::path whole = folder / "whole.mkv";
    fs::copy_file(whole, folder / "truncated.mkv");
    fs::resize_file(folder / "truncated.mkv", fs::file_size(whole) / 2);
    const fs::path late = folder / "whole_late.mkv";
    Make({"-i", whole.string(), "-c", "copy", "-output_ts_offset", "10", late.string()});
    fs::copy_file(late, folder / "truncated_late.mkv");
    fs::resize_file(folder / "truncated_late.mkv", fs::file_size(late) / 2);
    std::ofstream(folder / "words.srt") << "1\n00:00:00,200 --> 00:00:01,000\nhello\n\n";
    std::ofstream(folder / "chapters.txt")
        << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n"
           "title=one\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=two\n";
    // A data track of a codec ffmpeg does not know, as cameras write beside the picture.
    std::ofstream(folder / "telemetry.bin") << std::string(2000, 'x');
    Make({"-i", base, "-f", "data", "-i", (folder / "telemetry.bin").string(), "-map", "0", "-map", "1", "-c", "copy",
          "-tag:d", "gpmd", "-metadata:s:d:0", "handler_name=GoPro MET", (folder / "telemetry.mov").string()});
    Make({"-i", base, "-i", (folder / "words.srt").string(), "-i", (folder / "chapters.txt").string(), "-map", "0",
          "-map", "1", "-map_chapters", "2", "-c", "copy", "-c:s", "srt", (folder / "annotated.mkv").string()});
    // A rate that varies, as phones record: every frame of the first second,
    // then every fifth, each held until the next.
    Make({"-i", base, "-vf", "select='lt(n\\,25)+not(mod(n\\,5))'", "-fps_mode", "vfr", "-c:v", "libx264", "-c:a",
          "copy", (folder / "variable.mp4").string()});
    // Interlaced, each frame coded as two fields; and at NTSC's rate.
    const std::string grey = "color=c=gray:size=64x48:rate=25:duration=2,geq=lum='16+N*4':cb=128:cr=128";
    Make({"-f", "lavfi", "-i", grey, "-c:v", "libx264", "-flags", "+ildct+ilme", (folder / "interlaced.mp4").string()});
    Make({"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=30000/1001,geq=lum='16+N*4':cb=128:cr=128", "-frames:v",
          "50", "-c:v", "libx264", (folder / "ntsc.mp4").string()});
    // Matroska's default duration of a frame contradicting the frames' times,
    // or left out; and a rate that varies in Matroska.
    Make({"-i", base, "-c", "copy", (folder / "base_stored_as_30.mkv").string()});
    SetDefaultDuration(folder / "base_stored_as_30.mkv", 33333333);
    Make({"-i", (folder / "ntsc.mp4").string(), "-c", "copy", (folder / "ntsc_stored_as_25.mkv").string()});
    SetDefaultDuration(folder / "ntsc_stored_as_25.mkv", 40000000);
    Make({"-i", (folder / "ntsc.mp4").string(), "-c", "copy", (folder / "ntsc_unstored.mkv").string()});
    SetDefaultDuration(folder / "ntsc_unstored.mkv", 0);
    Make({"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=25/2,geq=lum='16+N*4':cb=128:cr=128", "-frames:v", "50",
          "-c:v", "libx264", (folder / "half_stored_as_25.mkv").string()});
    SetDefaultDuration(folder / "half_stored_as_25.mkv", 40000000);
    Make({"-i", (folder / "variable.mp4").string(), "-c", "copy", (folder / "variable.mkv").string()});
    Make({"-i", (folder / "interlaced.mp4").string(), "-c", "copy", (folder / "interlaced.mkv").string()});
    // A phone's clip remuxed: 30 fps for 6 s, then two frames of each three
    // (20 fps), beside 10 s of sound; the stored rate is the average, 26.2 fps.
    Make({"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=30:duration=10,geq=lum='16+mod(N\\,50)*4':cb=128:cr=128",
          "-f", "lavfi", "-i", "sine=frequency=440:duration=10", "-vf", "select='lt(n\\,180)+lt(mod(n\\,3)\\,2)'",
          "-fps_mode", "vfr", "-c:v", "libx264", "-c:a", "aac", (folder / "slowing.mp4").string()});
    Make({"-i", (folder / "slowing.mp4").string(), "-c", "copy", (folder / "slowing.mkv").string()});
    // The picture starting half a second after the sound, as a cut from a
    // recording may: both streams are the base's, and the sound a second longer.
    Make({"-itsoffset", "0.5", "-i", base, "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-map", "0:v", "-map",
          "1", "-c:v", "copy", "-c:a", "aac", (folder / "late_picture.mkv").string()});
    // And less than a frame after it, as a sound encoder's delay leaves it.
    Make({"-itsoffset", "0.02", "-i", base, "-c", "copy", (folder / "nearly_late_picture.mkv").string()});
    // Cover art beside the clip, and a second video stream.
    Make({"-f", "lavfi", "-i", "color=c=red:size=16x16:d=1", "-frames:v", "1", (folder / "cover.png").string()});
    Make({"-i", base, "-i", (folder / "cover.png").string(), "-map", "0", "-map", "1", "-c", "copy", "-disposition:v:1",
          "attached_pic", (folder / "cover.mp4").string()});
    // Matroska's cover art is an attachment, which ffmpeg reads as an attached picture.
    Make({"-i", base, "-attach", (folder / "cover.png").string(), "-metadata:s:t", "mimetype=image/png",
          "-metadata:s:t", "filename=cover.png", "-c", "copy", (folder / "cover.mkv").string()});
    // A font attached after the cover: the cover's tags stay the cover's.
    std::ofstream(folder / "font.ttf") << std::string(64, 'f');
    Make({"-i", base, "-attach", (folder / "cover.png").string(), "-metadata:s:t:0", "mimetype=image/png",
          "-metadata:s:t:0", "filename=cover.png", "-attach", (folder / "font.ttf").string(), "-metadata:s:t:1",
          "mimetype=application/x-truetype-font", "-metadata:s:t:1", "filename=font.ttf", "-c", "copy",
          (folder / "cover_font.mkv").string()});
    Make({"-i", base, "-f", "lavfi", "-i", "testsrc2=size=32x24:rate=25:duration=2", "-map", "0:v", "-map", "1", "-c:v",
          "libx264", (folder / "two_videos.mkv").string()});
    // VP9 with alpha, which WebM stores beside the picture: opaque on the
    // right half, transparent on the left.
    Make({"-f", "lavfi", "-i",
          "testsrc2=size=64x48:rate=25:duration=0.4,format=yuva420p,geq=lum='lum(X,Y)':a='if(gt(X,31),255,0)'", "-c:v",
          "libvpx-vp9", "-pix_fmt", "yuva420p", (folder / "alpha.webm").string()});
    // Transparent in its last rows only: the last band a frame's scan looks at.
    Make({"-f", "lavfi", "-i",
          "testsrc2=size=64x48:rate=25:duration=0.4,format=yuva420p,geq=lum='lum(X,Y)':a='if(gt(Y,43),0,255)'", "-c:v",
          "libvpx-vp9", "-pix_fmt", "yuva420p", (folder / "alpha_bottom.webm").string()});
    // HDR10: PQ over BT.2020 in 10 bits, the mastering display and light
    // level in each keyframe; and the same tags without them.
    auto makePq = [](const std::string& x265, const char* name) {
      Make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.4", "-c:v", "libx265", "-pix_fmt",
            "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc",
            "-x265-params", x265, (folder / name).string()});
    };
    makePq(
        "log-level=error:repeat-headers=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)"
        "WP(15635,16450)L(10000000,1):max-cll=1000,400",
        "hdr.mp4");
    makePq("log-level=error", "pq.mkv");
    // MOV's chapters, which it also holds as a text track.
    Make({"-i", base, "-i", (folder / "chapters.txt").string(), "-map", "0", "-map_chapters", "1", "-c", "copy",
          (folder / "chaptered.mov").string()});
  }

  static void TearDownTestSuite() {
    if (!::testing::Test::HasFailure()) fs::remove_all(folder);
  }
};

fs::path Clips::folder;

// What ffprobe finds in a result: "video h264 64x48 yuv420p 50", "audio aac",
// "video png 16x16 rgb24 1 cover" (an attached picture), ...
struct Probed {
  std::vector<std::string> streams;
  int chapters = 0;
  std::string colour;  // color_space/color_range of the picture
};

Probed ProbeResult(const fs::path& video) {
  const ToolRun probe =
      RunProgram({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                  "stream=codec_type,codec_name,width,height,pix_fmt,nb_read_frames,color_space,color_range:"
                  "stream_disposition=attached_pic:chapter=id",
                  "-of", "default=noprint_wrappers=1", "file:" + video.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.errorText;
  Probed result;
  std::map<std::string, std::string> stream;
  auto flush = [&] {
    if (stream.empty()) return;
    std::string line = stream["codec_type"] + " " + stream["codec_name"];
    if (stream["codec_type"] == "video") {
      line += " " + stream["width"] + "x" + stream["height"] + " " + stream["pix_fmt"] + " " + stream["nb_read_frames"];
      result.colour = stream["color_space"] + "/" + stream["color_range"];
    }
    if (stream["DISPOSITION:attached_pic"] == "1") line += " cover";
    result.streams.push_back(line);
    stream.clear();
  };
  std::istringstream lines(probe.outputText);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    if (key == "id") {
      ++result.chapters;
      continue;
    }
    if (key == "codec_name") flush();
    stream[key] = line.substr(equals + 1);
  }
  flush();
  return result;
}

// Mean luma of each frame, in order.
std::vector<double> FrameLumas(const fs::path& video) {
  const ToolRun probe = RunProgram({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
                                    "movie=" + video.string() + ",format=yuv420p,signalstats", "-show_entries",
                                    "frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
  EXPECT_EQ(probe.exitCode, 0) << probe.errorText;
  std::vector<double> lumas;
  std::istringstream lines(probe.outputText);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) lumas.push_back(std::atof(line.c_str()));
  }
  return lumas;
}

// The frames of the base clip, by their luma: each once, in order, none made up.
void ExpectBaseFramesInOrder(const std::vector<double>& lumas, int first, int count) {
  ASSERT_EQ(static_cast<int>(lumas.size()), count);
  ASSERT_LE(first + count, BaseFrames);
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(lumas[static_cast<size_t>(i)], 16 + 4 * (first + i), 1.5) << "frame " << i;
  }
}

struct ClipCase {
  const char* name;
  const char* input;
  const char* output;
  std::vector<std::string> options;
  int exitCode;
  const char* message;  // part of stderr; "" for none at all
  std::vector<std::string> streams;
  std::string colour;
  int chapters;
  int firstBaseFrame;  // -1: not the base clip's frames
};

void PrintTo(const ClipCase& c, std::ostream* out) { *out << c.name; }

class ClipTable : public Clips, public ::testing::WithParamInterface<ClipCase> {};

// velko-apply on a clip of the table's folder at angle 40, with the case's
// options; what it says must hold the case's message, or be nothing.
ToolRun RunOnClip(const fs::path& input, const fs::path& output, const std::vector<std::string>& options,
                  const char* message) {
  std::vector<std::string> arguments = {input.string(), output.string(), "--angle", "40", "--quiet"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  ToolRun run = RunTool(arguments);
  if (*message == '\0') {
    EXPECT_EQ(run.errorText, "");
  } else {
    EXPECT_NE(run.errorText.find(message), std::string::npos) << run.errorText;
  }
  return run;
}

// velko-apply with ffprobe behind a script, for what no clip made here gives
// (a probe held back as on a long clip, a report of another kind of file):
// cases of "case "$*" in", the real ffprobe ($VELKO_TEST_FFPROBE) for the rest.
// A case's exit code is ffprobe's, not that of a filter after it.
ToolRun RunWithProbeScript(const std::string& cases, const std::vector<std::string>& arguments) {
  const fs::path programs = ScratchFolder() / "programs";
  fs::create_directories(programs);
  std::ofstream(programs / "ffprobe") << "#!/bin/bash\nset -o pipefail\ncase \"$*\" in\n"
                                      << cases << "\n*) exec \"$VELKO_TEST_FFPROBE\" \"$@\";;\nesac\n";
  fs::permissions(programs / "ffprobe", fs::perms::owner_all);
  std::vector<std::string> command = {"sh", "-c",
                                      "export VELKO_TEST_FFPROBE=\"$(command -v ffprobe)\"; PATH=\"" +
                                          programs.string() + ":$PATH\" exec \"$0\" \"$@\"",
                                      VELKO_APPLY_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunProgram(command);
}

TEST_P(ClipTable, FramesSoundAndTagsAsTheSourceHasThem) {
  const ClipCase& c = GetParam();
  const fs::path output = ScratchFolder() / c.output;
  const ToolRun run = RunOnClip(folder / c.input, output, c.options, c.message);
  ASSERT_EQ(run.exitCode, c.exitCode) << run.errorText;
  if (c.exitCode != 0) {
    EXPECT_FALSE(fs::exists(output));
    return;
  }
  const Probed probed = ProbeResult(output);
  EXPECT_EQ(probed.streams, c.streams);
  EXPECT_EQ(probed.chapters, c.chapters);
  if (!c.colour.empty()) {
    EXPECT_EQ(probed.colour, c.colour);
  }
  if (c.firstBaseFrame >= 0) {
    const int frames = std::atoi(c.streams.front().substr(c.streams.front().rfind(' ') + 1).c_str());
    ExpectBaseFramesInOrder(FrameLumas(output), c.firstBaseFrame, frames);
  }
}

// A WebM's alpha is read (by libvpx's decoder: ffmpeg's own leaves it out) and
// written: the output's first frame is transparent on the left, opaque on the
// right, as the source's.
TEST_F(Clips, AWebmsAlphaIsKept) {
  const fs::path output = ScratchFolder() / "out.webm";
  const ToolRun run = RunTool({(folder / "alpha.webm").string(), output.string(), "--angle", "0.5", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  const fs::path frame = ScratchFolder() / "frame.png";
  const ToolRun decoded = RunProgram(
      {"ffmpeg", "-v", "error", "-c:v", "libvpx-vp9", "-i", output.string(), "-frames:v", "1", frame.string()});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.errorText;
  const Picture picture = ReadPicture(frame);
  ASSERT_EQ(picture.spec.nchannels, 4);
  const auto alphaAt = [&](int x, int y) {
    return std::to_integer<int>(picture.bytes[static_cast<size_t>((y * picture.spec.width + x) * 4 + 3)]);
  };
  EXPECT_LT(alphaAt(8, 24), 16);
  EXPECT_GT(alphaAt(56, 24), 240);
}

// Matroska holds cover art as an attachment named cover.*, which goes in
// from a file of its own beside the output: none is left behind.
TEST_F(Clips, CoverArtIsAnMkvsCoverAttachment) {
  const fs::path scratch = ScratchFolder();
  const fs::path output = scratch / "out.mkv";
  const ToolRun run = RunTool({(folder / "cover.mp4").string(), output.string(), "--angle", "40", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_EQ(FolderListing(scratch), std::vector<std::string>{"out.mkv"});
  const ToolRun probe = RunProgram({"ffprobe", "-v", "error", "-select_streams", "2", "-show_entries",
                                    "stream_tags=filename,mimetype", "-of", "csv=p=0", "file:" + output.string()});
  EXPECT_EQ(probe.outputText, "cover.png,image/png\n") << probe.errorText;
  const fs::path picture = scratch / "cover.png";
  ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-i", output.string(), "-map", "0:2", "-c", "copy", "-f", "image2",
                        picture.string()})
                .exitCode,
            0);
  EXPECT_EQ(ReadPicture(picture).bytes, ReadPicture(folder / "cover.png").bytes);
}

// A clip whose rate varies keeps its frames' times, and so its sound's: read
// at its stored rate, a frame held for five shows five times, and that is said.
TEST_F(Clips, AVariableRateKeepsEachFramesTime) {
  const fs::path output = ScratchFolder() / "out.mp4";
  const ToolRun run = RunTool({(folder / "variable.mp4").string(), output.string(), "--angle", "40", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_NE(run.errorText.find("the frame rate of \"" + (folder / "variable.mp4").string() + "\" varies"),
            std::string::npos)
      << run.errorText;
  // Thirty frames, the last stored as lasting 1/25 s: to 1.84 s, which ffmpeg
  // holds to a frame or three more.
  const std::vector<double> lumas = FrameLumas(output);
  ASSERT_GE(lumas.size(), 46u);
  ASSERT_LE(lumas.size(), static_cast<size_t>(BaseFrames));
  for (int i = 0; i < static_cast<int>(lumas.size()); ++i) {
    // The base frame on screen at that time; ffmpeg may start showing the
    // next one a frame early.
    const int held = i < 25 ? i : i - i % 5;
    const double luma = lumas[static_cast<size_t>(i)];
    const bool next = i >= 25 && i % 5 == 4 && std::fabs(luma - (16 + 4 * (held + 5))) <= 1.5;
    if (!next) {
      EXPECT_NEAR(luma, 16 + 4 * held, 1.5) << "frame " << i;
    }
  }
}

// In Matroska, the stored rate is the default duration ffmpeg wrote from its
// average over the first frames (19.7 fps): read at it, each frame keeping its
// time, the clip keeps its length, not its count of frames at that rate.
TEST_F(Clips, AVariableRateInMatroskaKeepsItsLength) {
  const fs::path input = folder / "variable.mkv";
  const fs::path output = ScratchFolder() / "out.mkv";
  const ToolRun run = RunTool({input.string(), output.string(), "--angle", "40", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  // That, and nothing else: no frame is missed at the end.
  EXPECT_EQ(run.errorText.find("velko-apply: warning: the frame rate of \"" + input.string() + "\" varies"), 0u)
      << run.errorText;
  EXPECT_EQ(std::count(run.errorText.begin(), run.errorText.end(), '\n'), 1) << run.errorText;
  const ToolRun rate = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=avg_frame_rate", "-of", "csv=p=0", "file:" + input.string()});
  ASSERT_EQ(rate.outputText, "375/19\n");
  // The source's last frame, at 1.8 s, lasts 1/25 s or to the end of the sound, 2 s.
  const double seconds = static_cast<double>(FrameLumas(output).size()) * 19 / 375;
  EXPECT_GE(seconds, 1.84);
  EXPECT_LE(seconds, 2 + 19.0 / 375);
}

// When a file's picture starts, and its sound packets (copied as they are)
// by their bytes' hash, each with its time.
struct StreamTimes {
  double picture = 0;
  std::vector<std::pair<std::string, double>> sound;
};

StreamTimes ProbeStreamTimes(const fs::path& video) {
  StreamTimes times;
  const ToolRun picture = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=start_time", "-of", "csv=p=0", "file:" + video.string()});
  EXPECT_EQ(picture.exitCode, 0) << picture.errorText;
  times.picture = std::atof(picture.outputText.c_str());
  const ToolRun sound =
      RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_data_hash", "MD5", "-show_entries",
                  "packet=pts_time,data_hash", "-of", "default=nw=1", "file:" + video.string()});
  EXPECT_EQ(sound.exitCode, 0) << sound.errorText;
  std::istringstream lines(sound.outputText);
  double time = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pts_time=", 0) == 0) time = std::atof(line.c_str() + 9);
    if (line.rfind("data_hash=", 0) == 0) times.sound.emplace_back(line.substr(10), time);
  }
  return times;
}

// When the source plays the sound a written file plays with its first frame:
// the written packet that starts then, found among the source's by its bytes.
double SourceTimeOfSoundAtFirstFrame(const StreamTimes& source, const StreamTimes& written) {
  for (const auto& [hash, time] : written.sound) {
    if (time < written.picture - 0.001) continue;
    for (const auto& [sourceHash, sourceTime] : source.sound) {
      if (sourceHash == hash) return sourceTime - (time - written.picture);
    }
    ADD_FAILURE() << "the sound packet written at " << time << " s is not the source's";
    return -1;
  }
  ADD_FAILURE() << "no sound written from the first frame on";
  return -1;
}

// A picture that starts after its sound keeps its time against it: from the
// first frame on, all the sound goes along and the picture starts as late
// after it (neither cut at a keyframe, nor the gap filled with copies of the
// first frame); from a later frame on, the sound starts with that frame.
TEST_F(Clips, APictureThatStartsAfterItsSoundKeepsItsTimeAgainstIt) {
  const fs::path input = folder / "late_picture.mkv";
  const StreamTimes source = ProbeStreamTimes(input);
  ASSERT_FALSE(source.sound.empty());
  ASSERT_NEAR(source.picture - source.sound.front().second, 0.5, 0.1);
  for (const char* container : {"out.mkv", "out.mp4"}) {
    const fs::path whole = ScratchFolder() / container;
    ASSERT_EQ(RunOnClip(input, whole, {}, "").exitCode, 0);
    const StreamTimes written = ProbeStreamTimes(whole);
    ASSERT_FALSE(written.sound.empty()) << container;
    EXPECT_EQ(written.sound.size(), source.sound.size()) << container;
    EXPECT_NEAR(written.picture - written.sound.front().second, source.picture - source.sound.front().second, 0.03)
        << container;
    EXPECT_NEAR(SourceTimeOfSoundAtFirstFrame(source, written), source.picture, 0.03) << container;
    ExpectBaseFramesInOrder(FrameLumas(whole), 0, BaseFrames);

    const fs::path part = ScratchFolder() / container;
    ASSERT_EQ(RunOnClip(input, part, {"--frames", "10-29"}, "").exitCode, 0);
    const StreamTimes cut = ProbeStreamTimes(part);
    ASSERT_FALSE(cut.sound.empty()) << container;
    EXPECT_NEAR(SourceTimeOfSoundAtFirstFrame(source, cut), source.picture + 10 / 25.0, 0.03) << container;
    ExpectBaseFramesInOrder(FrameLumas(part), 10, 20);
  }
  // AVI's picture starts with the file: the sound before it is cut, and that is said.
  const fs::path avi = ScratchFolder() / "out.avi";
  ASSERT_EQ(
      RunOnClip(input, avi, {}, "before its first frame (0.523 s) are left out: AVI starts its picture with the file")
          .exitCode,
      0);
  EXPECT_NEAR(SourceTimeOfSoundAtFirstFrame(source, ProbeStreamTimes(avi)), source.picture, 0.03);
  ExpectBaseFramesInOrder(FrameLumas(avi), 0, BaseFrames);
  // Less than a frame is let be there: nothing cut, nothing said.
  const fs::path nearly = folder / "nearly_late_picture.mkv";
  const fs::path nearlyAvi = ScratchFolder() / "out.avi";
  ASSERT_EQ(RunOnClip(nearly, nearlyAvi, {}, "").exitCode, 0);
  EXPECT_EQ(ProbeStreamTimes(nearlyAvi).sound.size(), ProbeStreamTimes(nearly).sound.size());
}

// MPEG audio Layer II, as discs and broadcasts carry it, at 48 kHz (MPEG-1)
// and at 24 kHz (MPEG-2's lower rates). MP4 would label it as MP3, which
// players seldom decode it as, so it is re-encoded, and that is said; MOV
// labels it as its own and it is copied, the source's packets. Either way
// the sound decodes cleanly.
TEST_F(Clips, LayerTwoSoundIsCopiedIntoMovAndReEncodedForMp4) {
  struct Case {
    const char* output;
    const char* message;  // "" for a copy
    const char* sound;
  };
  for (const Case& c : {Case{"out.mp4", "is re-encoded with aac: MP4 players seldom decode mp2", "audio aac"},
                        Case{"out.mov", "", "audio mp2"}}) {
    for (const char* rate : {"48000", "24000"}) {
      const std::string name = std::string(c.output) + " at " + rate;
      const fs::path input = ScratchFolder() / "layer_two.mkv";
      Make({"-i", (folder / "base.mp4").string(), "-map", "0", "-c:v", "copy", "-c:a", "mp2", "-ar", rate,
            input.string()});
      const fs::path output = ScratchFolder() / c.output;
      ASSERT_EQ(RunOnClip(input, output, {}, c.message).exitCode, 0) << name;
      const std::vector<std::string> streams = ProbeResult(output).streams;
      ASSERT_EQ(streams.size(), 2u) << name;
      EXPECT_EQ(streams[1], c.sound) << name;
      if (*c.message == '\0') {
        const StreamTimes source = ProbeStreamTimes(input), written = ProbeStreamTimes(output);
        ASSERT_FALSE(source.sound.empty()) << name;
        ASSERT_EQ(written.sound.size(), source.sound.size()) << name;
        for (size_t i = 0; i < source.sound.size(); ++i) {
          EXPECT_EQ(written.sound[i].first, source.sound[i].first) << name << ", packet " << i;
        }
      }
      const ToolRun decoded =
          RunProgram({"ffmpeg", "-v", "error", "-i", "file:" + output.string(), "-map", "0:a", "-f", "null", "-"});
      EXPECT_EQ(decoded.exitCode, 0) << name;
      EXPECT_EQ(decoded.errorText, "") << name;
    }
  }
}

// Clips whose two rates differ though their frames come at one steady rate,
// and one at NTSC's: each frame is read once, at the rate it plays at.
struct RateCase {
  const char* name;
  const char* input;
  const char* probeScript;  // cases of RunWithProbeScript; "" for ffprobe itself
  const char* rate;         // the output's
  const char* message;      // part of stderr; "" for none at all
  // The output's frames: the base's, each once in order; or more, of the
  // base's pattern (luma 16 + 4 x (n mod 50)), frame n showing the source's
  // frame at its time or one beside it (where that was dropped, the one
  // before; ffmpeg may show the next a frame early).
  int frames = BaseFrames;
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class RateTable : public Clips, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateTable, EachFrameShowsOnceAtItsRate) {
  const RateCase& c = GetParam();
  const fs::path output = ScratchFolder() / "out.mp4";
  const std::vector<std::string> arguments = {(folder / c.input).string(), output.string(), "--angle", "40", "--quiet"};
  const ToolRun run = *c.probeScript == '\0' ? RunTool(arguments) : RunWithProbeScript(c.probeScript, arguments);
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  if (*c.message == '\0') {
    EXPECT_EQ(run.errorText, "");
  } else {
    EXPECT_NE(run.errorText.find(c.message), std::string::npos) << run.errorText;
  }
  const ToolRun rate = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=avg_frame_rate", "-of", "csv=p=0", "file:" + output.string()});
  EXPECT_EQ(rate.outputText, std::string(c.rate) + "\n");
  const std::vector<double> lumas = FrameLumas(output);
  if (c.frames == BaseFrames) {
    ExpectBaseFramesInOrder(lumas, 0, BaseFrames);
    return;
  }
  ASSERT_EQ(static_cast<int>(lumas.size()), c.frames);
  for (int i = 0; i < c.frames; ++i) {
    const double luma = lumas[static_cast<size_t>(i)];
    const auto shows = [&](int frame) { return std::fabs(luma - (16 + 4 * (frame % 50))) <= 1.5; };
    EXPECT_TRUE(shows(i) || shows(i + 49) || shows(i + 1)) << "frame " << i << ": " << luma;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, RateTable,
    ::testing::Values(
        // A clip coded as fields, each its own packet (a broadcast's), is
        // probed so: stored at the field rate, averaging the frame rate.
        // ffmpeg writes no such clip, so the probe's report is changed.
        RateCase{"fields", "interlaced.mp4",
                 "*r_frame_rate*) \"$VELKO_TEST_FFPROBE\" \"$@\" | sed -e 's|^r_frame_rate=25/1$|r_frame_rate=50/1|';;",
                 "25/1", ""},
        RateCase{"ntsc", "ntsc.mp4", "", "30000/1001", ""},
        // A Matroska track's rate is its frames' times', not a default
        // duration that contradicts them; nor is it said to vary where ffmpeg
        // averages times rounded to the millisecond (30.3 fps).
        RateCase{"matroska_stored_as_30", "base_stored_as_30.mkv", "", "25/1", ""},
        RateCase{"matroska_stored_as_25", "ntsc_stored_as_25.mkv", "", "30000/1001", ""},
        RateCase{"matroska_without_default_duration", "ntsc_unstored.mkv", "", "30000/1001", ""},
        RateCase{"matroska_half_rate_stored_as_25", "half_stored_as_25.mkv", "", "25/2", ""},
        // Nor are the packets of an interlaced track coded as fields, each
        // its own, taken for frames at twice its rate (the packets' times
        // changed so, as ffmpeg writes no such clip).
        RateCase{
            "matroska_fields", "interlaced.mkv",
            "*packet=pts_time*) \"$VELKO_TEST_FFPROBE\" \"$@\" | awk '{print $1; printf \"%.6f\\n\", $1 + 0.02}';;",
            "25/1", ""},
        // Nor does a rate its first frames keep to shorten the picture
        // against its sound when later frames slow: read at it, each frame
        // keeps its time, the last (source frame 298) at 9.93 s.
        RateCase{"matroska_slowing_after_the_first_frames", "slowing.mkv", "", "30/1", "", 299},
        // The same two rates from an encoder that writes half the rate, but
        // the frames come at the stored one: read at it.
        RateCase{
            "average_halved", "interlaced.mp4",
            "*r_frame_rate*) \"$VELKO_TEST_FFPROBE\" \"$@\" | sed -e 's|^avg_frame_rate=25/1$|avg_frame_rate=25/2|';;",
            "25/1", "varies (12.5 fps on average, stored as 25 fps)"}),
    [](const ::testing::TestParamInfo<RateCase>& clip) { return std::string(clip.param.name); });

// The trimmed clip plays frames 13 to 34 of the base, as ffmpeg and players
// show it: its packets start at the keyframe before, and the edit list hides those.
INSTANTIATE_TEST_SUITE_P(
    Clips, ClipTable,
    ::testing::Values(
        ClipCase{"base", "base.mp4", "out.mp4", {}, 0, "", {"video h264 64x48 yuv420p 50", "audio aac"}, "", 0, 0},
        ClipCase{"remux", "remux.mkv", "out.mkv", {}, 0, "", {"video h264 64x48 yuv420p 50", "audio aac"}, "", 0, 0},
        ClipCase{"sound_first",
                 "sound_first.mp4",
                 "out.mp4",
                 {},
                 0,
                 "",
                 {"video h264 64x48 yuv420p 50", "audio aac"},
                 "",
                 0,
                 0},
        ClipCase{
            "edit_list", "trim.mp4", "out.mp4", {}, 0, "", {"video h264 64x48 yuv420p 22", "audio aac"}, "", 0, 13},
        ClipCase{
            "rotated", "rotated.mp4", "out.mp4", {}, 0, "", {"video h264 48x64 yuv420p 50", "audio aac"}, "", 0, 0},
        ClipCase{
            "ten_bit_bt709", "deep.mkv", "out.mkv", {}, 0, "", {"video h264 64x48 yuv420p10le 25"}, "bt709/tv", 0, -1},
        ClipCase{"size_change",
                 "resized.mkv",
                 "out.mkv",
                 {},
                 1,
                 "from frame 25 (1.000 s) on, the picture is 80x60",
                 {},
                 "",
                 0,
                 -1},
        ClipCase{"no_audio", "base.mp4", "out.mp4", {"--no-audio"}, 0, "", {"video h264 64x48 yuv420p 50"}, "", 0, 0},
        ClipCase{"subtitles_and_chapters",
                 "annotated.mkv",
                 "out.mp4",
                 {},
                 0,
                 "is re-encoded with mov_text",
                 {"video h264 64x48 yuv420p 50", "audio aac", "subtitle mov_text", "data bin_data"},
                 "",
                 2,
                 0},
        ClipCase{"subtitles_kept_in_mkv",
                 "annotated.mkv",
                 "out.mkv",
                 {},
                 0,
                 "",
                 {"video h264 64x48 yuv420p 50", "audio aac", "subtitle subrip"},
                 "",
                 2,
                 0},
        ClipCase{"chapter_track_as_the_chapters",
                 "chaptered.mov",
                 "out.mov",
                 {},
                 0,
                 "",
                 {"video h264 64x48 yuv420p 50", "audio aac", "data bin_data"},
                 "",
                 2,
                 0},
        // Cover art goes along where the container's writer keeps it as cover
        // art; the picture's encoder options do not reach it.
        ClipCase{"cover_art_kept_in_mp4",
                 "cover.mp4",
                 "out.mp4",
                 {},
                 0,
                 "",
                 {"video h264 64x48 yuv420p 50", "audio aac", "video png 16x16 rgb24 1 cover"},
                 "",
                 0,
                 0},
        ClipCase{"cover_art_of_part_of_a_clip",
                 "cover.mp4",
                 "out.mp4",
                 {"--frames", "20-29", "--codec", "h265"},
                 0,
                 "",
                 {"video hevc 64x48 yuv420p 10", "audio aac", "video png 16x16 rgb24 1 cover"},
                 "",
                 0,
                 20},
        ClipCase{"matroska_cover_art_into_mp4",
                 "cover.mkv",
                 "out.mp4",
                 {},
                 0,
                 "",
                 {"video h264 64x48 yuv420p 50", "audio aac", "video png 16x16 rgb24 1 cover"},
                 "",
                 0,
                 0},
        ClipCase{"cover_art_attached_to_mkv",
                 "cover.mp4",
                 "out.mkv",
                 {},
                 0,
                 "",
                 {"video h264 64x48 yuv420p 50", "audio aac", "video png 16x16 rgb24 1 cover"},
                 "",
                 0,
                 0},
        ClipCase{"matroska_cover_art_kept",
                 "cover.mkv",
                 "out.mkv",
                 {"--frames", "5-14"},
                 0,
                 "",
                 {"video h264 64x48 yuv420p 10", "audio aac", "video png 16x16 rgb24 1 cover"},
                 "",
                 0,
                 5},
        ClipCase{"cover_art_before_a_font",
                 "cover_font.mkv",
                 "out.mkv",
                 {},
                 0,
                 "",
                 {"video h264 64x48 yuv420p 50", "audio aac", "attachment ttf", "video png 16x16 rgb24 1 cover"},
                 "",
                 0,
                 0},
        ClipCase{"cover_art_said_for_mov",
                 "cover.mp4",
                 "out.mov",
                 {},
                 0,
                 "is left out: ffmpeg writes no cover art into MOV",
                 {"video h264 64x48 yuv420p 50", "audio aac"},
                 "",
                 0,
                 0},
        ClipCase{"second_video_stream",
                 "two_videos.mkv",
                 "out.mkv",
                 {},
                 0,
                 "is left out: only the first video stream is swirled and written",
                 {"video h264 64x48 yuv420p 50"},
                 "",
                 0,
                 0},
        ClipCase{"alpha_into_h264",
                 "alpha.webm",
                 "out.mp4",
                 {},
                 0,
                 "is transparent in places, and the video written holds no alpha: it is written opaque",
                 {"video h264 64x48 yuv420p 10"},
                 "",
                 0,
                 -1},
        // Looked for on every way a frame goes to the encoder: as planes we
        // convert, as 16-bit and float samples, and as the world's own bytes.
        ClipCase{"alpha_into_h264_at_16_bits",
                 "alpha.webm",
                 "out.mp4",
                 {"--depth", "16"},
                 0,
                 "frame 0 is transparent in places, and the video written holds no alpha",
                 {"video h264 64x48 yuv420p 10"},
                 "",
                 0,
                 -1},
        ClipCase{"alpha_into_h264_in_float",
                 "alpha.webm",
                 "out.mp4",
                 {"--depth", "32"},
                 0,
                 "frame 0 is transparent in places, and the video written holds no alpha",
                 {"video h264 64x48 yuv420p 10"},
                 "",
                 0,
                 -1},
        ClipCase{"alpha_into_ten_bit_h264",
                 "alpha.webm",
                 "out.mp4",
                 {"--pix-fmt", "yuv420p10le"},
                 0,
                 "frame 0 is transparent in places, and the video written holds no alpha",
                 {"video h264 64x48 yuv420p10le 10"},
                 "",
                 0,
                 -1},
        ClipCase{"alpha_in_the_last_rows_into_h264",
                 "alpha_bottom.webm",
                 "out.mp4",
                 {},
                 0,
                 "frame 0 is transparent in places, and the video written holds no alpha",
                 {"video h264 64x48 yuv420p 10"},
                 "",
                 0,
                 -1},
        ClipCase{"alpha_kept_in_vp9", "alpha.webm", "out.webm", {}, 0, "", {"video vp9 64x48 yuv420p 10"}, "", 0, -1},
        ClipCase{"unknown_data_named",
                 "telemetry.mov",
                 "out.mkv",
                 {},
                 0,
                 "data stream 2 (gpmd, \"GoPro MET\") of",
                 {"video h264 64x48 yuv420p 50", "audio aac"},
                 "",
                 0,
                 0},
        ClipCase{"telemetry_kept_in_mp4",
                 "telemetry.mov",
                 "out.mp4",
                 {},
                 0,
                 "",
                 {"video h264 64x48 yuv420p 50", "audio aac", "data bin_data"},
                 "",
                 0,
                 0},
        ClipCase{"prores",
                 "base.mp4",
                 "out.mov",
                 {"--codec", "prores"},
                 0,
                 "",
                 {"video prores 64x48 yuv422p10le 50", "audio aac"},
                 "",
                 0,
                 0},
        ClipCase{"ffv1",
                 "deep.mkv",
                 "out.mkv",
                 {"--codec", "ffv1"},
                 0,
                 "",
                 {"video ffv1 64x48 yuv420p10le 25"},
                 "bt709/tv",
                 0,
                 -1},
        ClipCase{"h265",
                 "base.mp4",
                 "out.mp4",
                 {"--codec", "h265", "--crf", "20"},
                 0,
                 "",
                 {"video hevc 64x48 yuv420p 50", "audio aac"},
                 "",
                 0,
                 0},
        ClipCase{"gif", "base.mp4", "out.gif", {}, 0, "sound stream 1 (aac) of", {"video gif 64x48 bgra 50"}, "", 0, 0},
        ClipCase{"frames_past_the_end",
                 "base.mp4",
                 "out.mp4",
                 {"--frames", "40-60"},
                 0,
                 "frames 50 to 60 are not there",
                 {"video h264 64x48 yuv420p 10", "audio aac"},
                 "",
                 0,
                 40}),
    [](const ::testing::TestParamInfo<ClipCase>& clip) { return std::string(clip.param.name); });

// Clips stamped with a timecode: MOV's on the picture stream and a timecode
// track, Matroska's on the file; and OpenEXR frames that each stamp their own.
class Timecodes : public ::testing::Test {
 public:
  static fs::path folder;

  static void SetUpTestSuite() {
    folder = fs::temp_directory_path() / ("velko-timecodes-" + std::to_string(getpid()));
    fs::create_directories(folder);
    auto make = [](const std::string& rate, const std::string& timecode, const std::string& name) {
      Make({"-f", "lavfi", "-i", "testsrc2=size=32x24:rate=" + rate + ":duration=1.2", "-f", "lavfi", "-i",
            "sine=duration=1.2", "-c:v", "libx264", "-c:a", "aac", "-timecode", timecode, (folder / name).string()});
    };
    make("24", "01:00:00:00", "24.mov");
    make("30000/1001", "00:00:59;28", "29.97.mov");
    make("24", "10:00:00:00", "24.mkv");
    make("25/2", "00:00:10:00", "12.5.mkv");
    for (const auto& [frame, timecode] : {std::pair{3, "01:00:00:12"}, std::pair{4, "01:00:00:13"}}) {
      const ToolRun made =
          RunProgram({"oiiotool", "--create", "32x24", "3", "--attrib:type=timecode", "smpte:TimeCode", timecode, "-d",
                      "half", "-o", (folder / ("frame.000" + std::to_string(frame) + ".exr")).string()});
      ASSERT_EQ(made.exitCode, 0) << made.errorText;
    }
  }

  static void TearDownTestSuite() {
    if (!::testing::Test::HasFailure()) fs::remove_all(folder);
  }
};

fs::path Timecodes::folder;

// Every timecode ffprobe finds in a file, on its streams and on the file
// itself, and whether one is a timecode track.
struct ProbedTimecode {
  std::vector<std::string> timecodes;
  bool track = false;
};

ProbedTimecode ProbeTimecode(const fs::path& video) {
  const ToolRun probe = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_tag_string:stream_tags=timecode:format_tags=timecode", "-of",
                                    "default=noprint_wrappers=1", "file:" + video.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.errorText;
  ProbedTimecode result;
  std::istringstream lines(probe.outputText);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "codec_tag_string") {
      result.track = result.track || value == "tmcd";
    } else if (std::find(result.timecodes.begin(), result.timecodes.end(), value) == result.timecodes.end()) {
      result.timecodes.push_back(value);
    }
  }
  return result;
}

// The mastering display and light level in a clip's first access unit, as
// its SEI messages hold them (ffprobe shows no H.264 frame's): "white_point_x"
// -> "15635", ...; empty when it has none.
std::map<std::string, std::string> HdrSei(const fs::path& video) {
  const ToolRun trace = RunProgram({"ffmpeg", "-nostdin", "-i", "file:" + video.string(), "-map", "0:v:0", "-c", "copy",
                                    "-bsf:v", "trace_headers", "-frames:v", "1", "-f", "null", "-"});
  EXPECT_EQ(trace.exitCode, 0) << trace.errorText;
  std::map<std::string, std::string> values;
  std::istringstream lines(trace.errorText);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[trace_headers", 0) != 0) continue;
    std::istringstream fields(line.substr(line.find("] ") + 2));
    std::string position, name, bits, equals, value;
    fields >> position >> name >> bits >> equals >> value;
    const bool hdr = name.rfind("display_primaries_", 0) == 0 || name.rfind("white_point_", 0) == 0 ||
                     name.find("display_mastering_luminance") != std::string::npos ||
                     name == "max_content_light_level" || name == "max_pic_average_light_level";
    if (hdr && equals == "=") values.emplace(name, value);
  }
  return values;
}

struct HdrCase {
  const char* name;
  const char* input;
  const char* output;
  std::vector<std::string> options;
  // The output's SEI: the source's mastering display and light level, none,
  // or a codec without such SEI (ProRes), so not looked at.
  enum { Held, Absent, NotH26x } sei;
  const char* message;  // part of stderr; "" for none at all
};

void PrintTo(const HdrCase& c, std::ostream* out) { *out << c.name; }

class HdrTable : public Clips, public ::testing::WithParamInterface<HdrCase> {};

TEST_P(HdrTable, TheMasteringDisplayAndLightLevelGoAlongOrAreSaidToBeLeftOut) {
  const HdrCase& c = GetParam();
  const fs::path input = folder / c.input;
  const fs::path output = ScratchFolder() / c.output;
  std::vector<std::string> arguments = {input.string(), output.string(), "--angle", "40", "--quiet"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  const ToolRun run = RunTool(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  if (*c.message == '\0') {
    EXPECT_EQ(run.errorText, "");
  } else {
    EXPECT_NE(run.errorText.find(c.message), std::string::npos) << run.errorText;
  }
  if (c.sei == HdrCase::Held) {
    const std::map<std::string, std::string> source = HdrSei(input);
    ASSERT_EQ(source.size(), 12u);
    EXPECT_EQ(source.at("white_point_x"), "15635");
    EXPECT_EQ(HdrSei(output), source);
  } else if (c.sei == HdrCase::Absent) {
    EXPECT_EQ(HdrSei(output), (std::map<std::string, std::string>{}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, HdrTable,
    ::testing::Values(HdrCase{"h265", "hdr.mp4", "out.mp4", {"--codec", "h265"}, HdrCase::Held, ""},
                      HdrCase{"h264_by_default", "hdr.mp4", "out.mkv", {}, HdrCase::Held, ""},
                      HdrCase{"prores",
                              "hdr.mp4",
                              "out.mov",
                              {"--codec", "prores"},
                              HdrCase::NotH26x,
                              "hdr.mp4\" (mastering display and content light level) is left out: the prores "
                              "encoder here cannot write it"},
                      HdrCase{"none_to_carry", "pq.mkv", "out.mp4", {"--codec", "h265"}, HdrCase::Absent, ""}),
    [](const ::testing::TestParamInfo<HdrCase>& clip) { return std::string(clip.param.name); });

struct UnreadableHdrCase {
  const char* name;
  const char* sed;      // applied to ffprobe's report of the first frame's side data
  const char* message;  // the warning's end
  bool displayHeld;     // the output's SEI holds the source's mastering display
  const char* maxCll;   // and this MaxCLL: the source's 1000, or 0 (unknown), which x265 writes beside a display
};

void PrintTo(const UnreadableHdrCase& c, std::ostream* out) { *out << c.name; }

class UnreadableHdrTable : public Clips, public ::testing::WithParamInterface<UnreadableHdrCase> {};

// A value ffprobe gives that does not read as x265 takes it leaves its part
// of the metadata out, named, and the rest goes along: no number is made up.
TEST_P(UnreadableHdrTable, LeavesOutOnlyWhatDoesNotReadAndSaysSo) {
  const UnreadableHdrCase& c = GetParam();
  const fs::path output = ScratchFolder() / "out.mp4";
  const ToolRun run = RunWithProbeScript(
      "*frame_side_data*) \"$VELKO_TEST_FFPROBE\" \"$@\" | sed -e '" + std::string(c.sed) + "';;",
      {(folder / "hdr.mp4").string(), output.string(), "--codec", "h265", "--angle", "40", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_NE(run.errorText.find("hdr.mp4\" that does not read is left out: " + std::string(c.message) + "\n"),
            std::string::npos)
      << run.errorText;
  const std::map<std::string, std::string> sei = HdrSei(output);
  EXPECT_EQ(sei.count("white_point_x") ? sei.at("white_point_x") : "", c.displayHeld ? "15635" : "");
  EXPECT_EQ(sei.count("max_content_light_level") ? sei.at("max_content_light_level") : "", c.maxCll);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, UnreadableHdrTable,
    ::testing::Values(UnreadableHdrCase{"chromaticity_past_one", "s|^red_x=.*|red_x=60000/50000|", "red_x=60000/50000",
                                        false, "1000"},
                      UnreadableHdrCase{"no_denominator", "s|^white_point_y=.*|white_point_y=16450/0|",
                                        "white_point_y=16450/0", false, "1000"},
                      UnreadableHdrCase{"negative", "s|^green_y=.*|green_y=-1/50000|", "green_y=-1/50000", false,
                                        "1000"},
                      UnreadableHdrCase{"light_level_not_whole", "s|^max_content=.*|max_content=1000.5|",
                                        "max_content=1000.5", true, "0"},
                      UnreadableHdrCase{"light_level_past_16_bits", "s|^max_average=.*|max_average=65536|",
                                        "max_average=65536", true, "0"},
                      UnreadableHdrCase{"primaries_without_luminance", "/_luminance=/d",
                                        "no min_luminance, no max_luminance", false, "1000"}),
    [](const ::testing::TestParamInfo<UnreadableHdrCase>& clip) { return std::string(clip.param.name); });

// The HDR probe runs beside the decoder's start; its failure still fails the
// run before anything is written.
TEST_F(Clips, AFailedHdrProbeLeavesNoOutput) {
  const fs::path output = ScratchFolder() / "out.mp4";
  const ToolRun run = RunWithProbeScript(
      "*frame_side_data*) echo 'the first frame is damaged' >&2; exit 1;;",
      {(folder / "hdr.mp4").string(), output.string(), "--codec", "h265", "--angle", "40", "--quiet"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errorText.find("cannot read \"" + (folder / "hdr.mp4").string() +
                               "\": ffprobe failed: the first frame is damaged"),
            std::string::npos)
      << run.errorText;
  EXPECT_EQ(FolderListing(output.parent_path()), std::vector<std::string>{});
}

struct TimecodeCase {
  const char* name;
  const char* input;
  const char* output;
  std::vector<std::string> options;
  std::vector<std::string> timecodes;  // as ffprobe finds them in the output
  bool track;                          // a timecode track
  const char* message;                 // part of stderr; "" for none at all
};

void PrintTo(const TimecodeCase& c, std::ostream* out) { *out << c.name; }

class TimecodeTable : public Timecodes, public ::testing::WithParamInterface<TimecodeCase> {};

// The output's first frame carries the timecode of the source's frame it was
// rendered from; a timecode track goes as that, not as a stream left out.
TEST_P(TimecodeTable, TheFirstFrameKeepsItsTimecode) {
  const TimecodeCase& c = GetParam();
  const fs::path output = ScratchFolder() / c.output;
  const ToolRun run = RunOnClip(folder / c.input, output, c.options, c.message);
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  EXPECT_EQ(run.errorText.find("data stream"), std::string::npos) << run.errorText;
  const ProbedTimecode probed = ProbeTimecode(output);
  EXPECT_EQ(probed.timecodes, c.timecodes);
  EXPECT_EQ(probed.track, c.track);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, TimecodeTable,
    ::testing::Values(
        TimecodeCase{"mov", "24.mov", "out.mov", {}, {"01:00:00:00"}, true, ""},
        TimecodeCase{"mp4_from_frame_24", "24.mov", "out.mp4", {"--frames", "24-27"}, {"01:00:01:00"}, true, ""},
        TimecodeCase{
            "drop_frame_past_a_minute", "29.97.mov", "out.mov", {"--frames", "4-7"}, {"00:01:00;04"}, true, ""},
        TimecodeCase{"mkv", "24.mov", "out.mkv", {"--frames", "3-5"}, {"01:00:00:03"}, false, ""},
        TimecodeCase{"webm", "24.mov", "out.webm", {}, {"01:00:00:00"}, false, "re-encoded with libopus"},
        TimecodeCase{"avi", "24.mov", "out.avi", {}, {"01:00:00:00"}, false, ""},
        // The file's own tag, copied with its other tags, is replaced.
        TimecodeCase{"file_tag_into_mov", "24.mkv", "out.mov", {"--frames", "2-3"}, {"10:00:00:02"}, true, ""},
        TimecodeCase{"gif", "24.mov", "out.gif", {"--frames", "0-1"}, {}, false, "\" is left out: GIF holds none"},
        // A rate a timecode cannot count gives none, not the source's unchanged.
        TimecodeCase{"rate_of_no_timecode",
                     "12.5.mkv",
                     "out.mkv",
                     {"--frames", "0-1"},
                     {},
                     false,
                     "is left out: a timecode counts no whole number of frames at 25/2"},
        TimecodeCase{"pictures", "frame.%04d.exr", "out.mov", {"--frames", "3-4"}, {"01:00:00:12"}, true, ""},
        TimecodeCase{
            "pictures_from_frame_4", "frame.%04d.exr", "out.mp4", {"--frames", "4"}, {"01:00:00:13"}, true, ""},
        TimecodeCase{"pictures_at_a_rate_of_no_timecode",
                     "frame.%04d.exr",
                     "out.mov",
                     {"--frames", "3-4", "--fps", "12.5"},
                     {},
                     false,
                     "frame.0003.exr\" is left out: a timecode counts no whole number of frames at 25/2"}),
    [](const ::testing::TestParamInfo<TimecodeCase>& clip) { return std::string(clip.param.name); });

// A clip cut short keeps exactly the frames that decode: as many as ffmpeg
// itself finds, never more; and the rest are named, counted from its first
// frame, however late it starts (ffmpeg's Matroska muxer stamps the stream's
// length with its end).
TEST_F(Clips, ACutShortClipGivesTheFramesThatDecodeAndNamesTheRest) {
  for (const char* clip : {"truncated.mkv", "truncated_late.mkv"}) {
    const fs::path output = ScratchFolder() / "out.mkv";
    const ToolRun run = RunTool({(folder / clip).string(), output.string(), "--angle", "40", "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    const ToolRun count =
        RunProgram({"ffprobe", "-v", "quiet", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=nb_read_frames", "-of", "csv=p=0", "file:" + (folder / clip).string()});
    const int decodable = std::atoi(count.outputText.c_str());
    ASSERT_GT(decodable, 10) << clip;
    ASSERT_LT(decodable, 100) << clip;
    EXPECT_EQ(ProbeResult(output).streams.front(), "video h264 320x240 yuv420p " + std::to_string(decodable)) << clip;
    EXPECT_NE(run.errorText.find("frames " + std::to_string(decodable) + " to 99 could not be decoded"),
              std::string::npos)
        << run.errorText;
  }
}

// The keyframes are probed beside the rendering: a clip whose picture changes
// size is refused before any frame of a sequence is committed, however long
// the probe takes (here held back, as on a long clip, while every frame renders).
TEST_F(Clips, AClipThatChangesSizeLeavesNoFrameOfASequence) {
  const fs::path frames = ScratchFolder() / "frames";
  fs::create_directories(frames);
  const ToolRun run = RunWithProbeScript(
      "*nokey*) sleep 3; exec \"$VELKO_TEST_FFPROBE\" \"$@\";;",
      {(folder / "resized.mkv").string(), (frames / "f.%02d.png").string(), "--angle", "40", "--quiet"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errorText.find("from frame 25 (1.000 s) on, the picture is 80x60 instead of 64x48"), std::string::npos)
      << run.errorText;
  EXPECT_NE(run.errorText.find("no frame was written"), std::string::npos) << run.errorText;
  EXPECT_EQ(FolderListing(frames), std::vector<std::string>{});
}

// --check scans a clip's keyframes as a run does, to the end: a clip whose
// picture changes size, which would fail every run of it, is refused before
// anything is queued or written.
TEST_F(Clips, ACheckRefusesAClipThatChangesSize) {
  const fs::path frames = ScratchFolder() / "frames";
  fs::create_directories(frames);
  const ToolRun checked = RunTool({(folder / "resized.mkv").string(), (frames / "f.%02d.png").string(), "--check"});
  EXPECT_EQ(checked.exitCode, 1);
  EXPECT_NE(checked.errorText.find("from frame 25 (1.000 s) on, the picture is 80x60 instead of 64x48"),
            std::string::npos)
      << checked.errorText;
  EXPECT_EQ(FolderListing(frames), std::vector<std::string>{});
}

// A file's sample aspect ratio as ffprobe reads it: "8:9", or "N/A" for none.
std::string SampleAspect(const fs::path& file) {
  const ToolRun probe = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=sample_aspect_ratio", "-of", "csv=p=0", "file:" + file.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.errorText;
  return probe.outputText.substr(0, probe.outputText.find('\n'));
}

std::string RgbaBytes(const fs::path& picture) {
  const ToolRun decoded = RunProgram(
      {"ffmpeg", "-v", "error", "-i", "file:" + picture.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  EXPECT_EQ(decoded.exitCode, 0) << decoded.errorText;
  return decoded.outputText;
}

// An anamorphic clip (DV's 8:9 pixels) is swirled round on screen, as with
// --pixel-aspect 8/9, and what it renders to keeps its pixels' shape.
TEST_F(Clips, AnAnamorphicClipKeepsItsPixelAspect) {
  const fs::path scratch = ScratchFolder();
  const std::string pattern = "testsrc2=size=72x48:rate=25:duration=0.2";
  Make({"-f", "lavfi", "-i", pattern, "-c:v", "libx264", "-qp", "0", (scratch / "square.mp4").string()});
  Make({"-f", "lavfi", "-i", pattern + ",setsar=8/9", "-c:v", "libx264", "-qp", "0",
        (scratch / "anamorphic.mp4").string()});
  ASSERT_EQ(SampleAspect(scratch / "anamorphic.mp4"), "8:9");
  const std::vector<std::string> swirl = {"--angle", "120", "--radius", "60", "--frames", "0-0", "--quiet"};
  auto render = [&](const char* input, const char* output, std::vector<std::string> extra) {
    std::vector<std::string> arguments = {(scratch / input).string(), (scratch / output).string()};
    arguments.insert(arguments.end(), swirl.begin(), swirl.end());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.errorText;
  };
  render("anamorphic.mp4", "anamorphic.%d.png", {});
  render("square.mp4", "told.%d.png", {"--pixel-aspect", "8/9"});
  render("square.mp4", "square.%d.png", {});
  const std::string anamorphic = RgbaBytes(scratch / "anamorphic.0.png");
  ASSERT_FALSE(anamorphic.empty());
  EXPECT_TRUE(anamorphic == RgbaBytes(scratch / "told.0.png"));
  EXPECT_FALSE(anamorphic == RgbaBytes(scratch / "square.0.png"));
  EXPECT_NEAR(frontend::RequireReadableImage((scratch / "anamorphic.0.png").string()).pixelAspect, 8.0 / 9, 1e-6);
  render("anamorphic.mp4", "anamorphic.mkv", {"--codec", "ffv1"});
  render("square.mp4", "told.mp4", {"--pixel-aspect", "8/9"});
  render("square.mp4", "square.mov", {});
  EXPECT_EQ(SampleAspect(scratch / "anamorphic.mkv"), "8:9");
  EXPECT_EQ(SampleAspect(scratch / "told.mp4"), "8:9");
  EXPECT_EQ(SampleAspect(scratch / "square.mov"), "N/A");
}

// One frame of a clip goes to a picture of its own name, as a still would;
// more than one needs a frame number in the name.
TEST_F(Clips, OneFrameOfAClipRendersToAPicture) {
  const fs::path still = ScratchFolder() / "still.png";
  const ToolRun one = RunTool({(folder / "base.mp4").string(), still.string(), "--frames", "10-10", "--quiet"});
  ASSERT_EQ(one.exitCode, 0) << one.errorText;
  ExpectBaseFramesInOrder(FrameLumas(still), 10, 1);
  const ToolRun two = RunTool({(folder / "base.mp4").string(), still.string(), "--frames", "10-11", "--quiet"});
  EXPECT_EQ(two.exitCode, 2);
  EXPECT_NE(two.errorText.find("needs a frame number"), std::string::npos) << two.errorText;
}

// A damaged packet in a sound the encoder re-encodes is ffmpeg's warning,
// not the end of the job: the clip is written with its sound.
TEST_F(Clips, ADamagedSoundPacketDoesNotStopTheJob) {
  const fs::path scratch = ScratchFolder();
  const fs::path damaged = scratch / "damaged.mkv";
  Make({"-i", (folder / "base.mp4").string(), "-c", "copy", "-bsf:a", "noise=amount=20", damaged.string()});
  const fs::path output = scratch / "out.webm";
  const ToolRun run = RunTool({damaged.string(), output.string(), "--angle", "40", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  const std::vector<std::string> streams = ProbeResult(output).streams;
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1], "audio opus");
}

// What cameras and broadcasts hand over is read as the other clips are, each
// frame once, in order; written, those kinds are refused for what they are.
TEST_F(Clips, CameraAndBroadcastFilesAreRead) {
  const fs::path scratch = ScratchFolder();
  const std::string base = (folder / "base.mp4").string();
  const std::vector<std::pair<std::string, std::vector<std::string>>> inputs = {
      {"camera.mts", {"-c", "copy"}},
      {"broadcast.ts", {"-c", "copy"}},
      {"disc.mpg", {"-c:v", "mpeg2video", "-q:v", "2", "-c:a", "mp2"}},
      {"studio.mxf", {"-c:v", "mpeg2video", "-q:v", "2", "-an"}}};
  for (const auto& [name, encode] : inputs) {
    std::vector<std::string> make = {"-i", base};
    make.insert(make.end(), encode.begin(), encode.end());
    make.push_back((scratch / name).string());
    Make(make);
    const fs::path output = scratch / (name + ".mp4");
    const ToolRun run = RunTool({(scratch / name).string(), output.string(), "--angle", "40", "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << name << ": " << run.errorText;
    ExpectBaseFramesInOrder(FrameLumas(output), 0, BaseFrames);
  }
  const ToolRun refused =
      RunTool({(scratch / "broadcast.ts").string(), (scratch / "out.ts").string(), "--angle", "40", "--quiet"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.errorText.find(".ts is read, not written"), std::string::npos) << refused.errorText;
  EXPECT_FALSE(fs::exists(scratch / "out.ts"));
}

// A transport stream cut short states no length that shows it; the packet
// the cut leaves incomplete does, where ffmpeg finds it the wrong size: that
// is said, and the frames there are rendered. Here the cut falls two TS
// packets into the last packet of sound (PID 0x101, ffmpeg's for the second
// stream), after the last frame's; the whole file says nothing.
TEST_F(Clips, ATransportStreamCutInItsLastPacketIsSaid) {
  const fs::path scratch = ScratchFolder();
  const fs::path whole = scratch / "whole.ts", cut = scratch / "cut.ts";
  Make({"-i", (folder / "base.mp4").string(), "-c", "copy", whole.string()});
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  constexpr size_t packet = 188;
  size_t lastSoundStart = 0;
  for (size_t at = 0; at + packet <= bytes.size(); at += packet) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const bool startsPes = (byte(1) & 0x40) != 0;
    if (byte(0) == 0x47 && startsPes && ((byte(1) & 0x1f) << 8 | byte(2)) == 0x101) lastSoundStart = at;
  }
  ASSERT_GT(lastSoundStart, bytes.size() / 2);
  ASSERT_LT(lastSoundStart + 2 * packet, bytes.size());
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, lastSoundStart + 2 * packet);

  for (const fs::path& input : {whole, cut}) {
    const fs::path output = scratch / "out.mp4";
    const char* said =
        input == cut ? "\" may be cut short: a packet near its end is incomplete (ffmpeg: Packet corrupt" : "";
    ASSERT_EQ(RunOnClip(input, output, {}, said).exitCode, 0) << input;
    ExpectBaseFramesInOrder(FrameLumas(output), 0, BaseFrames);
    // The end is read only for a caller that asks (velko-apply does).
    EXPECT_TRUE(frontend::ProbeVideo(input.string()).damagedEnd.empty()) << input;
    EXPECT_EQ(frontend::ProbeVideo(input.string(), nullptr, nullptr, true).damagedEnd.empty(), input == whole) << input;
  }
}

}  // namespace
}  // namespace velko::cli::testing
