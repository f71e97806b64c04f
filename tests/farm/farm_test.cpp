// velko-farm against a real one-node Slurm cluster started for these tests.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "farm/process.h"
#include "tests/farm/slurm_cluster.h"
#include "tests/farm/test_support.h"

namespace velko::farm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* Angle = "0@1,720@48";
constexpr const char* Radius = "20@1,45@48";

RunResult Program(const std::vector<std::string>& arguments) { return velko::farm::Run(arguments); }

RunResult RunFarm(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), VELKO_FARM_PATH);
  return Program(arguments);
}

std::string Bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

std::string Frame(const fs::path& folder, const std::string& stem, int frame, int digits = 4) {
  char name[32];
  std::snprintf(name, sizeof name, ".%0*d.png", digits, frame);
  return (folder / (stem + name)).string();
}

// The timecode of a video's picture stream, as ffprobe reads it.
std::string Timecode(const fs::path& video) {
  std::string timecode = Program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream_tags=timecode", "-of", "csv=p=0", video.string()})
                             .output;
  while (!timecode.empty() && timecode.back() == '\n') timecode.pop_back();
  return timecode;
}

// 48 frames of ffmpeg's test picture, small so the renders take no time.
void WriteSequence(const fs::path& folder) {
  fs::create_directories(folder);
  const RunResult made =
      Program({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=24", "-frames:v",
               "48", "-start_number", "1", (folder / "in.%04d.png").string()});
  ASSERT_TRUE(made.ok()) << Describe(made);
}

// The input sequence and one velko-apply run over all of it, shared by the tests.
struct Reference {
  fs::path input;   // in.%04d.png
  fs::path output;  // ref.%04d.png
};
const Reference& SequenceReference() {
  static const Reference reference = [] {
    static Scratch scratch;
    Reference made{scratch.path / "input", scratch.path / "reference"};
    WriteSequence(made.input);
    fs::create_directories(made.output);
    const RunResult applied =
        Program({VELKO_APPLY_PATH, (made.input / "in.%04d.png").string(), (made.output / "ref.%04d.png").string(),
                 "--frames", "1-48", "--angle", Angle, "--radius", Radius, "--quiet"});
    EXPECT_TRUE(applied.ok()) << Describe(applied);
    return made;
  }();
  return reference;
}

void ExpectFramesMatchReference(const fs::path& folder, const std::string& stem, int first, int last, int digits = 4) {
  for (int frame = first; frame <= last; ++frame) {
    const std::string expected = Bytes(Frame(SequenceReference().output, "ref", frame));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Bytes(Frame(folder, stem, frame, digits)), expected) << "frame " << frame;
  }
}

// "failed 15-24: reason" and "missing 30" lines of velko-farm status, by state.
std::map<std::string, std::set<int>> FramesByState(const std::string& status) {
  std::map<std::string, std::set<int>> frames;
  std::stringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::string state, span;
    words >> state >> span;
    if (state != "failed" && state != "missing" && state != "running" && state != "queued") continue;
    if (!span.empty() && span.back() == ':') span.pop_back();
    const size_t dash = span.find('-');
    const int first = std::stoi(span.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(span.substr(dash + 1));
    for (int frame = first; frame <= last; ++frame) frames[state].insert(frame);
  }
  return frames;
}

std::string ArrayJobId(const std::string& submitted) {
  const size_t at = submitted.find("array job ");
  if (at == std::string::npos) return {};
  return submitted.substr(at + 10, submitted.find(':', at) - at - 10);
}

std::string TaskState(const std::string& task) {
  const RunResult queue = Program({"squeue", "--noheader", "--array", "--format=%i %T"});
  std::stringstream lines(queue.output);
  for (std::string id, state; lines >> id >> state;) {
    if (id == task) return state;
  }
  return {};
}

bool QueueEmpty() {
  const RunResult queue = Program({"squeue", "--noheader"});
  return queue.ok() && queue.output.empty();
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Identity of a file on disk: a frame written again gets a new inode by its rename.
std::pair<ino_t, int64_t> Identity(const std::string& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return {status.st_ino, static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

class FarmOnSlurm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Cluster().failure.empty()) FAIL() << Cluster().failure;
    if (!Cluster().unavailable.empty()) GTEST_SKIP() << Cluster().unavailable;
    ASSERT_FALSE(SequenceReference().input.empty());
  }
  Scratch scratch;
};

TEST_F(FarmOnSlurm, ChunksOfAKeyframedSequenceMatchOneRunByteForByte) {
  const fs::path output = scratch.path / "out";
  const RunResult submitted = RunFarm({"submit", (SequenceReference().input / "in.%04d.png").string(),
                                       (output / "o.%04d.png").string(), "--frames", "1-48", "--chunk", "12", "--angle",
                                       Angle, "--cpus-per-task", "2", "--radius", Radius, "--wait"});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  EXPECT_NE(submitted.output.find("48 done, 0 running, 0 queued, 0 failed, 0 missing"), std::string::npos)
      << submitted.output;
  ExpectFramesMatchReference(output, "o", 1, 48);
  // The job folder keeps the script, the record and one log per task.
  const fs::path job = output / "o.farm";
  const std::string script = Bytes(job / "job.sbatch");
  EXPECT_NE(script.find("#SBATCH --array=0-3\n"), std::string::npos) << script;
  EXPECT_NE(script.find("#SBATCH --cpus-per-task=2\n"), std::string::npos) << script;
  for (int chunk = 0; chunk < 4; ++chunk) {
    EXPECT_TRUE(fs::exists(job / "logs" / ("chunk-" + std::to_string(chunk) + ".log")));
    // A chunk without failures leaves no record of them, nor the room set aside for one.
    EXPECT_FALSE(fs::exists(job / "logs" / ("chunk-" + std::to_string(chunk) + ".failures")));
  }
  // More tasks than Slurm's default array limit: sbatch's refusal comes with the way out.
  const RunResult tooMany =
      RunFarm({"submit", (SequenceReference().input / "in.%04d.png").string(),
               (scratch.path / "many" / "o.%04d.png").string(), "--frames", "1-1200", "--chunk", "1"});
  EXPECT_EQ(tooMany.exitCode, 1) << Describe(tooMany);
  EXPECT_NE(tooMany.errors.find("a larger --chunk makes fewer"), std::string::npos) << Describe(tooMany);
  // A second submit into the same folder is refused; the job is resumed instead.
  const RunResult again = RunFarm({"submit", (SequenceReference().input / "in.%04d.png").string(),
                                   (output / "o.%04d.png").string(), "--frames", "1-48"});
  EXPECT_EQ(again.exitCode, 1) << Describe(again);
}

// Frames already there when a job is submitted count as done, whatever
// rendered them (velko-apply would render them again): kept, and said.
TEST_F(FarmOnSlurm, FramesAlreadyThereAreKeptAndSubmitSaysWhich) {
  const fs::path output = scratch.path / "out";
  fs::create_directories(output);
  for (const int frame : {1, 2, 3, 30}) {
    fs::copy_file(Frame(SequenceReference().input, "in", frame), Frame(output, "o", frame));
  }
  const RunResult submitted =
      RunFarm({"submit", (SequenceReference().input / "in.%04d.png").string(), (output / "o.%04d.png").string(),
               "--frames", "1-48", "--chunk", "24", "--angle", Angle, "--radius", Radius, "--wait"});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  EXPECT_NE(submitted.errors.find("frames 1-3,30 of \"" + (output / "o.%04d.png").string() + "\" are there already"),
            std::string::npos)
      << Describe(submitted);
  EXPECT_EQ(Bytes(Frame(output, "o", 30)), Bytes(Frame(SequenceReference().input, "in", 30)));
  ExpectFramesMatchReference(output, "o", 4, 29);
  ExpectFramesMatchReference(output, "o", 31, 48);
}

// velko-apply writes in OUTPUT's folder but does not make it: submit makes
// it, also when the job folder is elsewhere.
TEST_F(FarmOnSlurm, OutputsFolderIsMadeWhereverTheJobFolderIs) {
  const fs::path output = scratch.path / "not" / "there";
  const RunResult submitted = RunFarm({"submit", (SequenceReference().input / "in.%04d.png").string(),
                                       (output / "o.%04d.png").string(), "--frames", "1-6", "--angle", Angle,
                                       "--radius", Radius, "--job-folder", (scratch.path / "job").string(), "--wait"});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  ExpectFramesMatchReference(output, "o", 1, 6);
}

TEST_F(FarmOnSlurm, VideoIsAssembledWithTheSourcesFrameCountRateSoundAndPixelShape) {
  // The folder's '%' and '$' reach ffmpeg's sequence reader and Slurm's log names unharmed.
  const fs::path folder = scratch.path / "video %d $(x)";
  fs::create_directories(folder);
  const fs::path clip = folder / "clip.mp4";
  const RunResult made = Program({"ffmpeg",    "-v",          "error",     "-nostdin",
                                  "-f",        "lavfi",       "-i",        "testsrc=size=64x36:rate=24,setsar=8/9",
                                  "-f",        "lavfi",       "-i",        "sine=frequency=440:sample_rate=48000",
                                  "-t",        "2",           "-c:v",      "libx264",
                                  "-pix_fmt",  "yuv420p",     "-c:a",      "aac",
                                  "-timecode", "01:00:00:00", "-shortest", clip.string()});
  ASSERT_TRUE(made.ok()) << Describe(made);
  const fs::path swirled = folder / "swirled.mp4";
  const RunResult submitted = RunFarm(
      {"submit", clip.string(), swirled.string(), "--chunk", "12", "--angle", "0@0,360@2s", "--crf", "20", "--wait"});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  EXPECT_TRUE(fs::exists(folder / "swirled.mp4.farm" / "encode.sbatch"));
  const auto streams = [](const fs::path& path) {
    return Program({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                    "stream=codec_type,nb_read_frames,r_frame_rate", "-of", "csv=p=0", path.string()})
        .output;
  };
  EXPECT_EQ(streams(swirled),
            "video,24/1,48\naudio,0/0," + streams(clip).substr(streams(clip).find("audio,0/0,") + 10));
  const auto duration = [](const fs::path& path) {
    return std::stod(Program({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration",
                              "-of", "csv=p=0", path.string()})
                         .output);
  };
  EXPECT_NEAR(duration(swirled), duration(clip), 0.05);
  // An anamorphic clip's pixels keep their shape.
  EXPECT_EQ(Program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=sample_aspect_ratio",
                     "-of", "csv=p=0", swirled.string()})
                .output,
            "8:9\n");
  // The encoder's settings are checked before anything is submitted.
  const RunResult refused = RunFarm({"submit", clip.string(), (folder / "other.mp4").string(), "--codec", "none"});
  EXPECT_EQ(refused.exitCode, 2) << Describe(refused);
  EXPECT_FALSE(fs::exists(folder / "other.mp4.farm"));
  // The pictures are those of one velko-apply run over the whole clip, encoded alike.
  const fs::path single = scratch.path / "single.mp4";
  ASSERT_TRUE(
      Program({VELKO_APPLY_PATH, clip.string(), single.string(), "--angle", "0@0,360@2s", "--crf", "20", "--quiet"})
          .ok());
  const auto pictures = [](const fs::path& path) {
    return Program({"ffmpeg", "-v", "error", "-nostdin", "-i", path.string(), "-map", "0:v", "-f", "framemd5", "-"})
        .output;
  };
  EXPECT_EQ(pictures(swirled), pictures(single));
  EXPECT_EQ(streams(swirled), streams(single));
  EXPECT_FALSE(pictures(single).empty());
  EXPECT_EQ(Timecode(swirled), "01:00:00:00");
  EXPECT_EQ(Timecode(single), Timecode(swirled));
}

// Pictures into a video: the first rendered picture's own timecode, as
// velko-apply gives it; their half samples render in float, through EXR frames.
TEST_F(FarmOnSlurm, AVideoOfPicturesTakesTheFirstRenderedPicturesTimecode) {
  const fs::path input = scratch.path / "stamped";
  fs::create_directories(input);
  for (int frame = 1; frame <= 3; ++frame) {
    const RunResult made = Program({"oiiotool", "--create", "32x24", "3", "--attrib:type=timecode", "smpte:TimeCode",
                                    "10:00:00:0" + std::to_string(frame), "-d", "half", "-o",
                                    (input / ("in.000" + std::to_string(frame) + ".exr")).string()});
    ASSERT_TRUE(made.ok()) << Describe(made);
  }
  const fs::path video = scratch.path / "stamped.mov";
  const RunResult submitted = RunFarm({"submit", (input / "in.%04d.exr").string(), video.string(), "--frames", "2-3",
                                       "--chunk", "1", "--angle", Angle, "--wait"});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  EXPECT_EQ(Timecode(video), "10:00:00:02");
}

// --depth as velko-apply reads it, whatever its spelling: "032" is a float
// render, whose frames only EXR holds.
TEST_F(FarmOnSlurm, AVideosFramesKeepTheRenderDepthVelkoApplyReads) {
  const fs::path video = scratch.path / "deep.mkv";
  const RunResult submitted = RunFarm({"submit", (SequenceReference().input / "in.%04d.png").string(), video.string(),
                                       "--frames", "1-2", "--chunk", "1", "--angle", Angle, "--depth=032", "--wait"});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  EXPECT_TRUE(fs::exists(scratch.path / "deep.mkv.farm" / "frames" / "frame.000001.exr"));
  EXPECT_TRUE(fs::exists(video));
}

TEST_F(FarmOnSlurm, ResumeRendersOnlyTheFramesACancelledTaskAndADeletionLost) {
  // Frame 15 is a pipe nobody writes to, so chunk 1 (13-24) hangs on it until cancelled.
  const fs::path input = scratch.path / "input";
  fs::create_directories(input);
  for (int frame = 1; frame <= 48; ++frame) {
    if (frame != 15) fs::copy_file(Frame(SequenceReference().input, "in", frame), Frame(input, "in", frame));
  }
  ASSERT_EQ(mkfifo(Frame(input, "in", 15).c_str(), 0644), 0);
  const fs::path output = scratch.path / "out";
  const fs::path job = output / "o.farm";
  const RunResult submitted = RunFarm({"submit", (input / "in.%04d.png").string(), (output / "o.%04d.png").string(),
                                       "--frames", "1-48", "--chunk", "12", "--angle", Angle, "--radius", Radius});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  const std::string task = ArrayJobId(submitted.output) + "_1";
  ASSERT_TRUE(WaitFor([&] { return TaskState(task) == "RUNNING"; }, 60s));
  // Most likely some of its frames are written by now; which ones does not matter.
  WaitFor([&] { return fs::exists(Frame(output, "o", 13)); }, 5s);
  ASSERT_TRUE(Program({"scancel", task}).ok());
  ASSERT_TRUE(WaitFor(QueueEmpty, 60s));
  fs::remove(Frame(output, "o", 30));

  std::set<int> lost;
  std::map<int, std::pair<ino_t, int64_t>> kept;
  for (int frame = 1; frame <= 48; ++frame) {
    if (fs::exists(Frame(output, "o", frame))) {
      kept[frame] = Identity(Frame(output, "o", frame));
    } else {
      lost.insert(frame);
    }
  }
  ASSERT_TRUE(lost.count(15) && lost.count(30));
  // The cancelled task left no partial file behind.
  for (const fs::directory_entry& entry : fs::directory_iterator(output)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
  const RunResult status = RunFarm({"status", job.string()});
  ASSERT_TRUE(status.ok()) << Describe(status);
  std::map<std::string, std::set<int>> states = FramesByState(status.output);
  std::set<int> named = states["failed"];
  named.insert(states["missing"].begin(), states["missing"].end());
  EXPECT_EQ(named, lost) << status.output;
  EXPECT_TRUE(states["missing"].count(30)) << status.output;
  EXPECT_NE(status.output.find("stopped by SIGTERM"), std::string::npos) << status.output;

  fs::remove(Frame(input, "in", 15));
  fs::copy_file(Frame(SequenceReference().input, "in", 15), Frame(input, "in", 15));
  const RunResult resumed = RunFarm({"resume", job.string(), "--wait"});
  ASSERT_TRUE(resumed.ok()) << Describe(resumed);
  EXPECT_NE(resumed.output.find("resuming 2 chunks"), std::string::npos) << resumed.output;
  ExpectFramesMatchReference(output, "o", 1, 48);
  for (const auto& [frame, identity] : kept) {
    EXPECT_EQ(Identity(Frame(output, "o", frame)), identity) << "frame " << frame << " was rendered again";
  }
}

TEST_F(FarmOnSlurm, CancelStopsTheArrayAndTheEncoderAndResumeFinishesTheVideo) {
  // Frame 5 is a pipe nobody writes to, so chunk 1 (5-8) hangs on it.
  const fs::path input = scratch.path / "input";
  fs::create_directories(input);
  for (int frame = 1; frame <= 12; ++frame) {
    if (frame != 5) fs::copy_file(Frame(SequenceReference().input, "in", frame), Frame(input, "in", frame));
  }
  ASSERT_EQ(mkfifo(Frame(input, "in", 5).c_str(), 0644), 0);
  const fs::path video = scratch.path / "swirled.mp4";
  const fs::path job = scratch.path / "swirled.mp4.farm";
  const RunResult submitted = RunFarm({"submit", (input / "in.%04d.png").string(), video.string(), "--frames", "1-12",
                                       "--chunk", "4", "--angle", Angle, "--fps", "12"});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  // Cancelled once its velko-apply has started.
  ASSERT_TRUE(WaitFor(
      [&] { return Bytes(job / "logs" / "chunk-1.log").find("velko-farm: rendering") != std::string::npos; }, 60s));
  const RunResult cancelled = RunFarm({"cancel", job.string()});
  ASSERT_TRUE(cancelled.ok()) << Describe(cancelled);
  ASSERT_TRUE(WaitFor(QueueEmpty, 60s));
  const RunResult status = RunFarm({"status", job.string()});
  EXPECT_NE(status.output.find("stopped by SIGTERM"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("video not written"), std::string::npos) << status.output;
  EXPECT_FALSE(fs::exists(video));

  fs::remove(Frame(input, "in", 5));
  fs::copy_file(Frame(SequenceReference().input, "in", 5), Frame(input, "in", 5));
  const RunResult resumed = RunFarm({"resume", job.string(), "--wait"});
  ASSERT_TRUE(resumed.ok()) << Describe(resumed);
  EXPECT_EQ(Program({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames,r_frame_rate",
                     "-of", "csv=p=0", video.string()})
                .output,
            "12/1,12\n");
}

// Into a video: the encoder, which can no longer run, leaves the queue, so --wait returns.
TEST_F(FarmOnSlurm, ATruncatedInputFrameFailsOnlyItselfAndStatusSaysWhy) {
  const fs::path input = scratch.path / "input";
  fs::create_directories(input);
  for (int frame = 1; frame <= 48; ++frame)
    fs::copy_file(Frame(SequenceReference().input, "in", frame), Frame(input, "in", frame));
  fs::resize_file(Frame(input, "in", 30), 100);
  const fs::path video = scratch.path / "swirled.mp4";
  const fs::path job = scratch.path / "swirled.mp4.farm";
  const RunResult submitted = RunFarm({"submit", (input / "in.%04d.png").string(), video.string(), "--frames", "1-48",
                                       "--chunk", "12", "--angle", Angle, "--radius", Radius, "--wait"});
  EXPECT_EQ(submitted.exitCode, 1) << Describe(submitted);
  const RunResult status = RunFarm({"status", job.string()});
  std::map<std::string, std::set<int>> states = FramesByState(status.output);
  EXPECT_EQ(states["failed"], std::set<int>{30}) << status.output;
  EXPECT_TRUE(states["missing"].empty()) << status.output;
  // The reason is velko-apply's own line, naming the file.
  EXPECT_NE(status.output.find("failed 30: velko-apply: "), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("in.0030.png"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("video not written: its frames are not all done"), std::string::npos) << status.output;
  EXPECT_FALSE(fs::exists(video));
  // The lossless frames in the job folder are velko-apply's pictures, byte for byte.
  ExpectFramesMatchReference(job / "frames", "frame", 1, 29, 6);
  ExpectFramesMatchReference(job / "frames", "frame", 31, 48, 6);
}

// A small file system of its own (the tests run as root), unmounted when it goes.
struct SmallDisk {
  fs::path path;
  std::string unavailable;  // why it could not be mounted
  SmallDisk(const fs::path& at, const char* size) : path(at) {
    fs::create_directories(path);
    const std::string options = std::string("size=") + size;
    if (mount("velko-farm-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      unavailable = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (unavailable.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

// The output's disk fills while the task renders: the frames that found no
// room are failed with velko-apply's reason, none missing without one, though
// the job folder sits on that full disk too.
TEST_F(FarmOnSlurm, FramesThatAFullDiskRefusesFailWithTheReason) {
  const SmallDisk disk(scratch.path / "disk", "128k");
  if (!disk.unavailable.empty()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.unavailable;
  const RunResult submitted =
      RunFarm({"submit", (SequenceReference().input / "in.%04d.png").string(), (disk.path / "out.%04d.png").string(),
               "--frames", "1-48", "--chunk", "48", "--angle", Angle, "--radius", Radius, "--wait"});
  EXPECT_EQ(submitted.exitCode, 1) << Describe(submitted);
  const RunResult status = RunFarm({"status", (disk.path / "out.farm").string()});
  std::map<std::string, std::set<int>> states = FramesByState(status.output);
  EXPECT_TRUE(states["missing"].empty()) << status.output;
  ASSERT_FALSE(states["failed"].empty()) << status.output;
  EXPECT_NE(status.output.find("No space left on device"), std::string::npos) << status.output;
  for (int frame = 1; frame <= 48; ++frame) {
    if (!states["failed"].count(frame)) ExpectFramesMatchReference(disk.path, "out", frame, frame);
  }
}

// The encode takes every frame at the first's depth, as velko-apply does: a
// 16-bit picture among 8-bit ones renders at 16 bits and is refused by name.
TEST_F(FarmOnSlurm, AFrameOfAnotherDepthFailsTheVideoNamingIt) {
  const fs::path input = scratch.path / "input";
  fs::create_directories(input);
  for (int frame = 1; frame <= 4; ++frame)
    fs::copy_file(Frame(SequenceReference().input, "in", frame), Frame(input, "in", frame));
  fs::remove(Frame(input, "in", 3));
  const RunResult deep = Program({"ffmpeg", "-v", "error", "-nostdin", "-i", Frame(SequenceReference().input, "in", 3),
                                  "-pix_fmt", "rgb48be", Frame(input, "in", 3)});
  ASSERT_TRUE(deep.ok()) << Describe(deep);
  const fs::path video = scratch.path / "swirled.mp4";
  const RunResult submitted = RunFarm({"submit", (input / "in.%04d.png").string(), video.string(), "--frames", "1-4",
                                       "--chunk", "2", "--angle", Angle, "--wait"});
  EXPECT_EQ(submitted.exitCode, 1) << Describe(submitted);
  const std::string log = Bytes(scratch.path / "swirled.mp4.farm" / "logs" / "encode.log");
  EXPECT_NE(log.find("frame 3 differs in depth from the first frame (16 bits a channel, not 8)"), std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(video));
}

// A depth channel goes through the array's EXR frames but no video holds
// it: the encode refuses the frame, as velko-apply does, rather than drop it.
TEST_F(FarmOnSlurm, ChannelsAVideoCannotHoldFailTheEncodeNamingTheFrame) {
  const fs::path input = scratch.path / "input";
  fs::create_directories(input);
  for (int frame = 1; frame <= 2; ++frame) {
    const RunResult made = Program({"oiiotool", "--create", "32x24", "5", "--chnames", "R,G,B,A,Z", "-d", "float", "-o",
                                    (input / ("in.000" + std::to_string(frame) + ".exr")).string()});
    ASSERT_TRUE(made.ok()) << Describe(made);
  }
  const fs::path video = scratch.path / "deep.mkv";
  const RunResult submitted = RunFarm({"submit", (input / "in.%04d.exr").string(), video.string(), "--frames", "1-2",
                                       "--chunk", "2", "--angle", Angle, "--wait"});
  EXPECT_EQ(submitted.exitCode, 1) << Describe(submitted);
  const std::string log = Bytes(scratch.path / "deep.mkv.farm" / "logs" / "encode.log");
  EXPECT_NE(log.find("frame 1 holds channels other than colour and alpha, which a video frame cannot hold"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(video));
}

// Pictures with alpha into h264, which holds none: the encode says so once,
// naming the first frame that is transparent, as velko-apply does.
TEST_F(FarmOnSlurm, TransparencyTheVideoCannotHoldIsSaidOnce) {
  const fs::path input = scratch.path / "input";
  fs::create_directories(input);
  const RunResult made = Program({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                  "testsrc=size=32x24:rate=24,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':"
                                  "a='if(gt(X,15),255,0)'",
                                  "-frames:v", "4", "-start_number", "1", (input / "in.%04d.png").string()});
  ASSERT_TRUE(made.ok()) << Describe(made);
  const fs::path video = scratch.path / "swirled.mp4";
  const RunResult submitted = RunFarm({"submit", (input / "in.%04d.png").string(), video.string(), "--frames", "1-4",
                                       "--chunk", "2", "--angle", Angle, "--wait"});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  const std::string log = Bytes(scratch.path / "swirled.mp4.farm" / "logs" / "encode.log");
  const std::string said = "velko-farm: frame 1 is transparent in places, and the video written holds no alpha";
  const size_t first = log.find(said);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("transparent in places", first + said.size()), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(video));
}

TEST_F(FarmOnSlurm, NamesWithSpacesQuotesAndCommandSubstitutionsAreTakenLiterally) {
  const fs::path folder = scratch.path / "a b 'c' \"d\" $(touch pwned) `touch pwned` $HOME; %x";
  const fs::path input = folder / "in $(touch pwned)";
  fs::create_directories(input);
  for (int frame = 1; frame <= 6; ++frame)
    fs::copy_file(Frame(SequenceReference().input, "in", frame), Frame(input, "in", frame));
  const fs::path output = folder / "out 'x' $y";
  // A percent sign in a sequence name is written "%%", as velko-apply reads it.
  const auto pattern = [](const fs::path& path) {
    std::string escaped;
    for (const char character : path.string())
      escaped += character == '%' ? std::string("%%") : std::string(1, character);
    return escaped;
  };
  const RunResult submitted =
      RunFarm({"submit", pattern(input) + "/in.%04d.png", pattern(output) + "/o.%04d.png", "--frames", "1-6", "--chunk",
               "2", "--angle", Angle, "--radius", Radius, "--wait"});
  ASSERT_TRUE(submitted.ok()) << Describe(submitted);
  ExpectFramesMatchReference(output, "o", 1, 6);
  EXPECT_TRUE(fs::exists(output / "o.farm" / "logs" / "chunk-2.log"));
  for (const fs::path& place : {scratch.path, folder, input, output, output / "o.farm", fs::current_path()}) {
    EXPECT_FALSE(fs::exists(place / "pwned")) << place;
  }
  const RunResult status = RunFarm({"status", (output / "o.farm").string()});
  EXPECT_NE(status.output.find("6 done"), std::string::npos) << Describe(status);
}

struct ClusterEnvironment : ::testing::Environment {
  void SetUp() override {
    Cluster().Start();
    if (!Cluster().unavailable.empty()) std::printf("velko-farm tests skipped: %s\n", Cluster().unavailable.c_str());
  }
  void TearDown() override { Cluster().Stop(); }
};

}  // namespace
}  // namespace velko::farm::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The jobs inherit this environment: velko-apply built with the sanitizers
  // ignores what they report inside OpenImageIO, as in the tool's own tests.
  std::string leaks = "suppressions=" VELKO_LSAN_SUPPRESSIONS ":print_suppressions=0";
  if (const char* given = std::getenv("LSAN_OPTIONS")) leaks += std::string(":") + given;
  setenv("LSAN_OPTIONS", leaks.c_str(), 1);
  ::testing::AddGlobalTestEnvironment(new velko::farm::testing::ClusterEnvironment);
  return RUN_ALL_TESTS();
}
