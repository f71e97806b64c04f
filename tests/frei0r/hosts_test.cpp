// The plug-in inside real frei0r hosts, ffmpeg and melt: every frame they
// render equals velko-apply's render at the same settings, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

const fs::path PluginFolder = VELKO_FREI0R_DIR;
constexpr int Width = 320;
constexpr int Height = 240;

// One setting in frei0r's 0..1 values and in velko-apply's units (the centre
// in fractions of the frame for both). Without an edge mode, the plug-in's
// default (clamp) and velko-apply's for the input.
struct Setting {
  const char* name;
  double angle, radius, centerX, centerY;
  const char* degrees;
  const char* percent;
  const char* edge;
};
// Chosen so that both forms are exact in binary: 0.5 + k/4 is k * 360 degrees.
const Setting Settings[] = {
    {"middle", 0.75, 0.3, 0.5, 0.5, "360", "30", "clamp"},
    {"off_centre", 0.375, 0.625, 0.25, 0.75, "-180", "62.5", "mirror"},
    {"centre_outside", 0.5625, 0.5, 1.25, -0.5, "90", "50", "transparent"},
};

std::string FfmpegParams(const Setting& setting) {
  std::string params = "frei0r=velko_swirl:" + std::to_string(setting.angle) + "|" + std::to_string(setting.radius) +
                       "|" + std::to_string(setting.centerX) + "/" + std::to_string(setting.centerY);
  return setting.edge != nullptr ? params + "|" + setting.edge : params;
}

std::vector<std::string> VelkoApplyArguments(const fs::path& input, const fs::path& output, const Setting& setting,
                                             int width, int height) {
  std::vector<std::string> arguments = {
      input.string(), output.string(),
      "--angle",      setting.degrees,
      "--radius",     setting.percent,
      "--center",     std::to_string(setting.centerX * width) + "," + std::to_string(setting.centerY * height),
      "--quiet"};
  if (setting.edge != nullptr) arguments.insert(arguments.end(), {"--edge", setting.edge});
  return arguments;
}

ToolRun RunHost(std::vector<std::string> arguments, const fs::path& pluginFolder = PluginFolder) {
  arguments.insert(arguments.begin(), {"env", "FREI0R_PATH=" + pluginFolder.string()});
  return RunProgram(arguments);
}

fs::path MakePattern(const fs::path& folder) {
  const fs::path pattern = folder / "pattern.png";
  const ToolRun made =
      RunTool({"--pattern", pattern.string(), "--size", std::to_string(Width) + "x" + std::to_string(Height)});
  EXPECT_EQ(made.exitCode, 0) << made.errorText;
  return pattern;
}

void ExpectSamePictures(const fs::path& host, const fs::path& reference) {
  const Picture a = ReadPicture(host);
  const Picture b = ReadPicture(reference);
  ASSERT_EQ(a.spec.width, b.spec.width);
  ASSERT_EQ(a.spec.height, b.spec.height);
  ASSERT_EQ(a.spec.nchannels, b.spec.nchannels) << host;
  ASSERT_EQ(a.spec.format, b.spec.format);
  EXPECT_TRUE(a.bytes == b.bytes) << host << " differs from " << reference;
}

TEST(Frei0rInFfmpeg, RendersThePatternAsVelkoApplyDoes) {
  const fs::path folder = ScratchFolder();
  const fs::path pattern = MakePattern(folder);
  for (const Setting& setting : Settings) {
    SCOPED_TRACE(setting.name);
    const fs::path fromFfmpeg = folder / (std::string(setting.name) + "-ffmpeg.png");
    const ToolRun ffmpeg = RunHost({"ffmpeg", "-v", "error", "-nostdin", "-i", pattern.string(), "-vf",
                                    FfmpegParams(setting), "-pix_fmt", "rgba", fromFfmpeg.string()});
    ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.errorText;
    const fs::path reference = folder / (std::string(setting.name) + "-apply.png");
    const ToolRun run = RunTool(VelkoApplyArguments(pattern, reference, setting, Width, Height));
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    ExpectSamePictures(fromFfmpeg, reference);
  }
}

// A clip stored losslessly in RGB, so that ffmpeg's frames and velko-apply's
// start from the same pixels.
TEST(Frei0rInFfmpeg, RendersEveryFrameOfAClipAsVelkoApplyDoes) {
  const fs::path folder = ScratchFolder();
  const fs::path clip = folder / "clip.mkv";
  const ToolRun made =
      RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                  "testsrc2=size=160x120:rate=12:duration=0.5", "-c:v", "ffv1", "-pix_fmt", "bgr0", clip.string()});
  ASSERT_EQ(made.exitCode, 0) << made.errorText;
  // The defaults of both agree on opaque video: its edges are clamped.
  Setting setting = Settings[1];
  setting.edge = nullptr;
  const ToolRun ffmpeg =
      RunHost({"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(), "-vf", FfmpegParams(setting), "-pix_fmt",
               "rgb24", "-start_number", "0", (folder / "ffmpeg-%02d.png").string()});
  ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.errorText;
  std::vector<std::string> arguments = VelkoApplyArguments(clip, folder / "apply-%02d.png", setting, 160, 120);
  const ToolRun run = RunTool(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  for (int frame = 0; frame < 6; ++frame) {
    char name[32];
    std::snprintf(name, sizeof name, "-%02d.png", frame);
    ExpectSamePictures(folder / (std::string("ffmpeg") + name), folder / (std::string("apply") + name));
  }
  EXPECT_FALSE(fs::exists(folder / "ffmpeg-06.png"));
}

// ffmpeg's sendcmd changes the parameters between frames: each frame has the
// values in force at its time.
TEST(Frei0rInFfmpeg, SendcmdChangesTheSettingsFromTheNextFrameOn) {
  const fs::path folder = ScratchFolder();
  const fs::path pattern = MakePattern(folder);
  const Setting& before = Settings[0];
  const Setting& after = Settings[1];
  const std::string params = FfmpegParams(after).substr(std::string("frei0r=velko_swirl:").size());
  const ToolRun ffmpeg =
      RunHost({"ffmpeg", "-v", "error", "-nostdin", "-loop", "1", "-framerate", "4", "-t", "1", "-i", pattern.string(),
               "-vf", "sendcmd=c='0.4 frei0r filter_params " + params + "'," + FfmpegParams(before), "-pix_fmt", "rgba",
               "-start_number", "0", (folder / "ffmpeg-%d.png").string()});
  ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.errorText;
  for (const Setting* setting : {&before, &after}) {
    const ToolRun run =
        RunTool(VelkoApplyArguments(pattern, folder / (std::string(setting->name) + ".png"), *setting, Width, Height));
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
  }
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    ExpectSamePictures(folder / ("ffmpeg-" + std::to_string(frame) + ".png"),
                       folder / (std::string(frame < 2 ? before.name : after.name) + ".png"));
  }
}

// The plug-in copied alone into a folder: construct fails, naming the path it
// tried, and ffmpeg ends with its own error.
TEST(Frei0rInFfmpeg, AMissingModuleEndsWithAnErrorNamingThePath) {
  const fs::path folder = ScratchFolder();
  const fs::path lonely = folder / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(PluginFolder / "velko_swirl.so", lonely / "velko_swirl.so");
  const fs::path pattern = MakePattern(folder);
  const ToolRun ffmpeg = RunHost({"ffmpeg", "-v", "error", "-nostdin", "-i", pattern.string(), "-vf",
                                  FfmpegParams(Settings[0]), "-pix_fmt", "rgba", (folder / "out.png").string()},
                                 lonely);
  EXPECT_NE(ffmpeg.exitCode, 0);
  EXPECT_LT(ffmpeg.exitCode, 128) << "ffmpeg died of a signal";
  EXPECT_NE(ffmpeg.errorText.find((lonely / "velko.so").string()), std::string::npos) << ffmpeg.errorText;
  EXPECT_FALSE(fs::exists(folder / "out.png"));
}

// melt scales its input to the profile: a profile of the pattern's own size.
fs::path WriteProfile(const fs::path& folder) {
  const fs::path profile = folder / "profile";
  // melt needs a description to copy the profile.
  std::ofstream(profile) << "description=frame size of the test\nwidth=" << Width << "\nheight=" << Height
                         << "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                            "display_aspect_num=4\ndisplay_aspect_den=3\nframe_rate_num=24\nframe_rate_den=1\n"
                            "colorspace=709\n";
  return profile;
}

ToolRun RunMelt(const fs::path& folder, const fs::path& pattern, int lastFrame, std::vector<std::string> filter,
                const std::string& output) {
  std::vector<std::string> arguments = {"melt",
                                        "-quiet",
                                        "-profile",
                                        WriteProfile(folder).string(),
                                        "avformat:" + pattern.string(),
                                        "in=0",
                                        "out=" + std::to_string(lastFrame),
                                        "-filter",
                                        "frei0r.velko_swirl"};
  arguments.insert(arguments.end(), filter.begin(), filter.end());
  // real_time=-1: MLT's default drops frames when the machine is busy.
  for (const char* consumer : {"-consumer", "", "vcodec=png", "pix_fmt=rgba", "start_number=0", "real_time=-1"}) {
    arguments.push_back(*consumer ? consumer : "avformat:" + output);
  }
  return RunHost(arguments);
}

// MLT has no position parameters: the centre goes in as its two doubles, by
// name here.
TEST(Frei0rInMelt, RendersThePatternAsVelkoApplyDoes) {
  const fs::path folder = ScratchFolder();
  const fs::path pattern = MakePattern(folder);
  for (const Setting& setting : Settings) {
    SCOPED_TRACE(setting.name);
    const ToolRun melt =
        RunMelt(folder, pattern, 0,
                {"Angle=" + std::to_string(setting.angle), "Velko Radius=" + std::to_string(setting.radius),
                 "Velko Center X=" + std::to_string(setting.centerX),
                 "Velko Center Y=" + std::to_string(setting.centerY), std::string("Edge Mode=") + setting.edge},
                (folder / (std::string(setting.name) + "-melt-%d.png")).string());
    ASSERT_EQ(melt.exitCode, 0) << melt.errorText;
    const fs::path reference = folder / (std::string(setting.name) + "-apply.png");
    const ToolRun run = RunTool(VelkoApplyArguments(pattern, reference, setting, Width, Height));
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
    ExpectSamePictures(folder / (std::string(setting.name) + "-melt-0.png"), reference);
  }
}

// With its threads property set, MLT cuts the frame into strips and calls one
// instance from several threads at once: served in turn, no crash. (Whether
// the strips meet inside the plug-in, and so whether it says so, is up to the
// scheduler.)
TEST(Frei0rInMelt, ThreadsSetOnTheFilterAreSurvived) {
  const fs::path folder = ScratchFolder();
  const fs::path pattern = MakePattern(folder);
  const ToolRun melt = RunMelt(folder, pattern, 4, {"0=0.75", "threads=4"}, (folder / "melt-%d.png").string());
  EXPECT_EQ(melt.exitCode, 0) << melt.errorText;
  EXPECT_TRUE(fs::exists(folder / "melt-4.png"));
}

// MLT interpolates the keys in frei0r's range; velko-apply's keys in degrees
// give the same frames.
TEST(Frei0rInMelt, AKeyframedAngleGivesVelkoApplysFrames) {
  const fs::path folder = ScratchFolder();
  const fs::path pattern = MakePattern(folder);
  constexpr int LastFrame = 8;
  const ToolRun melt = RunMelt(folder, pattern, LastFrame, {"0=0=0.5;4=0.75;8=0.25", "1=0.4", "4=0.25"},
                               (folder / "melt-%d.png").string());
  ASSERT_EQ(melt.exitCode, 0) << melt.errorText;
  const fs::path frames = folder / "frames";
  fs::create_directory(frames);
  for (int frame = 0; frame <= LastFrame; ++frame) {
    fs::copy_file(pattern, frames / ("in-" + std::to_string(frame) + ".png"));
  }
  const ToolRun run = RunTool({(frames / "in-%d.png").string(), (folder / "apply-%d.png").string(), "--frames",
                               "0-" + std::to_string(LastFrame), "--angle", "0@0,360@4,-360@8", "--radius", "40",
                               "--center", "80,120", "--edge", "clamp", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  for (int frame = 0; frame <= LastFrame; ++frame) {
    SCOPED_TRACE(frame);
    const std::string name = "-" + std::to_string(frame) + ".png";
    ExpectSamePictures(folder / ("melt" + name), folder / ("apply" + name));
  }
}

}  // namespace
}  // namespace velko::cli::testing
