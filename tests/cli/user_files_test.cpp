// A user's files through the faults a real machine has and the slips a new
// user makes: each run ends in correct output or in a one-line error with a
// non-zero exit, and nothing of the user's is lost, damaged or changed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// Every file of a folder with its bytes, to show that a run changed nothing.
std::map<std::string, std::string> FolderContents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const std::string& name : FolderListing(folder)) {
    // Links are followed, so a symbolic link to a file is recorded with its target's bytes.
    // Folders get a fixed marker, so their contents are not compared.
    contents[name] = fs::is_regular_file(folder / name) ? FileBytes(folder / name) : std::string("(not a file)");
  }
  return contents;
}

// "@" at the start of an argument stands for the test's folder.
std::vector<std::string> InFolder(const fs::path& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> placed;
  for (const std::string& argument : arguments) {
    // Looks at the first character alone: "@/in.png" in /tmp/x becomes /tmp/x/in.png, while an
    // angle curve such as "0@1,720@2000" passes through unchanged.
    placed.push_back(argument.rfind("@", 0) == 0 ? folder.string() + argument.substr(1) : argument);
  }
  return placed;
}

// The tool's report: exactly one line, its own, at the end of stderr.
void ExpectOneLineReport(const ToolRun& run, const std::string& message) {
  // Stops here on an empty report, because the lines below take its last character. The return
  // leaves this helper alone; the calling test goes on.
  ASSERT_FALSE(run.errorText.empty());
  // The search starts before the final newline. For "a\nvelko-apply: b\n", 17 characters, it
  // starts at 15, finds the newline at 1 and gives 2. With no earlier newline, npos + 1 wraps to
  // 0, the start of the text.
  const size_t lastLine = run.errorText.rfind('\n', run.errorText.size() - 2) + 1;
  // find gives the first occurrence in the whole text, so a second report on an earlier line fails
  // here as well.
  EXPECT_EQ(run.errorText.find("velko-apply: "), lastLine) << run.errorText;
  EXPECT_EQ(run.errorText.back(), '\n');
  // Searched from the last line on, so that a warning printed earlier cannot stand in for the
  // report.
  EXPECT_NE(run.errorText.find(message, lastLine), std::string::npos) << run.errorText;
}

// A forgotten output name never makes the input an output: the command line is
// refused (exit code 2) and the folder is as it was.
struct UsageCase {
  // Becomes part of the gtest name, so it may hold letters and digits only and must be unique in
  // its suite.
  const char* name;
  std::vector<std::string> arguments;
  // Part of the report's text, looked for in the last line of stderr.
  const char* message;
};

class CommandLine : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLine, IsRefusedAndTouchesNothing) {
  const fs::path folder = ScratchFolder();
  WriteInputPicture(folder / "photo.png", 12, 8, 3, OIIO::TypeDesc::UINT8);
  // Taken after the fixture is written and before the tool runs, so that any difference later is
  // the tool's doing.
  const std::map<std::string, std::string> before = FolderContents(folder);
  std::vector<std::string> arguments = InFolder(folder, GetParam().arguments);
  arguments.push_back("--quiet");
  const ToolRun run = RunTool(arguments);
  EXPECT_EQ(run.exitCode, 2) << run.errorText;
  ExpectOneLineReport(run, GetParam().message);
  // Comparing whole maps catches a new file, a missing one and changed bytes at once.
  EXPECT_EQ(FolderContents(folder), before);
}

// The cases lack a name, have one too many, or give an option that needs another. The expected
// text differs with the mistake, so a refusal for the wrong reason fails too.
INSTANTIATE_TEST_SUITE_P(
    LoneName, CommandLine,
    ::testing::Values(
        UsageCase{"NameAlone", {"@/photo.png"}, "no OUTPUT given after"},
        UsageCase{"NameAndOptions", {"@/photo.png", "--angle", "90"}, "no OUTPUT given after"},
        UsageCase{"NoNameAtAll", {"--angle", "90"}, "no INPUT and OUTPUT given"},
        UsageCase{"PatternAndAName", {"--pattern", "@/out.png", "@/photo.png"}, "give no other file name"},
        UsageCase{"SizeWithoutPattern", {"@/photo.png", "@/out.png", "--size", "8x8"}, "needs --pattern"}),
    [](const ::testing::TestParamInfo<UsageCase>& param) { return std::string(param.param.name); });

// Each case: fixture files, a command line, then what must be true: the exit
// code, part of the last line on stderr, and the files the folder holds.
struct FileCase {
  const char* name;
  // Runs before the folder is recorded, so what it writes counts as the user's files. May be
  // empty.
  std::function<void(const fs::path& folder)> makeFixture;
  std::vector<std::string> arguments;  // "@" stands for the folder
  int exitCode;
  const char* message;                                // in the report (or a warning); empty: none asked
  // For a run that must fail, leaving this empty has a meaning: RunFileCase then asks for an
  // unchanged folder. Giving a check replaces that comparison, so the check must cover whatever
  // matters about the files left.
  std::function<void(const fs::path& folder)> check;  // of the files left; may be empty
};

// gtest finds this by argument lookup and prints the case's name in its messages; without it a
// failing parameter would be shown as raw bytes.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }
std::string FileCaseName(const ::testing::TestParamInfo<FileCase>& param) { return param.param.name; }

// Runs a case in folder and checks its exit code, message and that no file of the tool's own stays behind.
void RunFileCase(const FileCase& c, const fs::path& folder) {
  // Calling an empty std::function throws, so both optional steps are tested first.
  if (c.makeFixture) c.makeFixture(folder);
  const std::map<std::string, std::string> before = FolderContents(folder);
  std::vector<std::string> arguments = InFolder(folder, c.arguments);
  arguments.push_back("--quiet");
  const ToolRun run = RunTool(arguments);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.errorText;
  if (c.exitCode != 0) {
    // A failed run must end in the tool's single report, whereas a successful one may print its
    // warning anywhere on stderr.
    ExpectOneLineReport(run, c.message);
    // A refused or failed run leaves the folder as it found it, unless its case says otherwise.
    if (!c.check) {
      EXPECT_EQ(FolderContents(folder), before);
    }
  } else if (*c.message != '\0') {
    EXPECT_NE(run.errorText.find(c.message), std::string::npos) << run.errorText;
  }
  // Must come before the case's own check: some checks run the tool again and add files to the
  // folder.
  for (const std::string& name : FolderListing(folder)) EXPECT_FALSE(IsToolScratchName(name)) << name << " left behind";
  if (c.check) c.check(folder);
}

class UserFiles : public ::testing::TestWithParam<FileCase> {};

// Each case gets its own fresh folder, so the cases do not depend on their order.
TEST_P(UserFiles, EndInCorrectOutputOrAnErrorThatLeavesNothing) { RunFileCase(GetParam(), ScratchFolder()); }

// Typed as empty functions, which test false in RunFileCase. With a non-zero exit code, noCheck
// therefore still asks that the folder be left as it was.
const auto noFixture = std::function<void(const fs::path&)>();
const auto noCheck = std::function<void(const fs::path&)>();

void MakePicture(const fs::path& folder) { WriteInputPicture(folder / "in.png", 24, 16, 4, OIIO::TypeDesc::UINT8); }

void MakeVideo(const fs::path& folder) {
  // 0.3 seconds at 10 frames a second gives a three-frame clip. The size is even both ways, as
  // yuv420p needs, and "file:" makes ffmpeg take the rest as a path even if it holds a colon.
  const ToolRun made =
      RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=10:duration=0.3",
                  "-pix_fmt", "yuv420p", "file:" + (folder / "in.mp4").string()});
  // Reports a missing or failing ffmpeg as the fixture's failure, with ffmpeg's own words. The
  // return leaves this function, not the test.
  ASSERT_EQ(made.exitCode, 0) << made.errorText;
}

// No output is ever one of the inputs, however it is named.
INSTANTIATE_TEST_SUITE_P(
    OutputIsAnInput, UserFiles,
    ::testing::Values(FileCase{"SamePicture", MakePicture, {"@/in.png", "@/in.png"}, 1, "is the input", noCheck},
                      FileCase{"SameVideo", MakeVideo, {"@/in.mp4", "@/in.mp4"}, 1, "is the input", noCheck},
                      FileCase{"HardLink",
                               [](const fs::path& f) {
                                 MakePicture(f);
                                 // The two names share one file but no path leads from one to the
                                 // other, so comparing resolved paths is not enough to see that
                                 // they are the same.
                                 fs::create_hard_link(f / "in.png", f / "linked.png");
                               },
                               {"@/in.png", "@/linked.png"},
                               1,
                               "is the input",
                               noCheck},
                      FileCase{"SymbolicLink",
                               [](const fs::path& f) {
                                 MakePicture(f);
                                 // The target is relative to the link's own folder, so it finds
                                 // in.png wherever the scratch folder lies.
                                 fs::create_symlink("in.png", f / "pointer.png");
                               },
                               {"@/in.png", "@/pointer.png"},
                               1,
                               "is the input",
                               noCheck},
                      FileCase{"OtherSpelling", MakePicture, {"@/in.png", "@/./in.png"}, 1, "is the input", noCheck},
                      FileCase{"SequenceFrame",
                               [](const fs::path& f) {
                                 // For frames 1 and 2, %d and %01d expand to the same names,
                                 // in.1.png and in.2.png. The patterns differ as text, so the
                                 // clash shows only in the names they make.
                                 for (int frame : {1, 2}) {
                                   WriteInputPicture(f / ("in." + std::to_string(frame) + ".png"), 8, 8, 3,
                                                     OIIO::TypeDesc::UINT8);
                                 }
                               },
                               {"@/in.%d.png", "@/in.%01d.png", "--frames", "1-2"},
                               1,
                               "is the input",
                               noCheck},
                      FileCase{"CompareIsTheInput",
                               MakePicture,
                               {"@/in.png", "@/out.png", "--compare", "@/in.png"},
                               1,
                               "is the input",
                               noCheck},
                      FileCase{"CompareIsTheOutput",
                               MakePicture,
                               {"@/in.png", "@/out.png", "--compare", "@/out.png"},
                               1,
                               "written twice",
                               noCheck}),
    FileCaseName);

// A JPEG cut short or with a corrupt middle.
std::string JpegBytes(const fs::path& folder) {
  const fs::path whole = folder / "whole.jpg";
  // Made by the tool itself from its pattern. An EXPECT is used because ASSERT cannot return from
  // a function that gives a value.
  EXPECT_EQ(RunTool({"--pattern", whole.string(), "--size", "96x64", "--quiet"}).exitCode, 0);
  std::ifstream file(whole, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Leaves just the damaged copy in the folder, which the fixture writes next.
  fs::remove(whole);
  return bytes;
}

void ExpectPicture(const fs::path& path) {
  // Stops before the read, so a missing file is reported once and as missing.
  ASSERT_TRUE(fs::exists(path)) << path;
  ReadPicture(path);
}

// Damage is an error by default; --allow-damaged renders what there is, and says so.
INSTANTIATE_TEST_SUITE_P(DamagedInput, UserFiles,
                         ::testing::Values(FileCase{"TruncatedJpeg",
                                                    [](const fs::path& f) {
                                                      const std::string bytes = JpegBytes(f);
                                                      // The first half keeps the start of the file, so it
                                                      // still begins as a JPEG does and breaks off in the
                                                      // middle.
                                                      WriteBytes(f / "cut.jpg", bytes.substr(0, bytes.size() / 2));
                                                    },
                                                    {"@/cut.jpg", "@/out.png"},
                                                    1,
                                                    "damaged",
                                                    noCheck},
                                           FileCase{"TruncatedJpegAllowed",
                                                    [](const fs::path& f) {
                                                      const std::string bytes = JpegBytes(f);
                                                      // The same cut as in TruncatedJpeg; the option alone
                                                      // makes the difference between an error and a
                                                      // warning.
                                                      WriteBytes(f / "cut.jpg", bytes.substr(0, bytes.size() / 2));
                                                    },
                                                    {"@/cut.jpg", "@/out.png", "--allow-damaged"},
                                                    0,
                                                    "warning: ",
                                                    [](const fs::path& f) { ExpectPicture(f / "out.png"); }},
                                           FileCase{"CorruptJpeg",
                                                    [](const fs::path& f) {
                                                      std::string bytes = JpegBytes(f);
                                                      // Overwrites 64 bytes from the middle on and keeps
                                                      // the length, so the file is damaged without being
                                                      // short. The file must have at least 128 bytes for
                                                      // the range to fit.
                                                      for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
                                                        bytes[i] = '\xff';
                                                      WriteBytes(f / "bad.jpg", bytes);
                                                    },
                                                    {"@/bad.jpg", "@/out.png"},
                                                    1,
                                                    "damaged",
                                                    noCheck}),
                         FileCaseName);

// An EXR written with OpenImageIO: a gradient in the given channels, data
// window at (x, y) of width x height inside a display window, with attributes.
struct ExrFixture {
  // In file order. The names decide what ExrPart treats as alpha and green, not the positions.
  std::vector<std::string> channels = {"R", "G", "B", "A"};
  // When given, holds one type per channel, in the same order as channels.
  std::vector<OIIO::TypeDesc> types;  // empty: all half
  // x and y place the data window in a display window that starts at 0, 0.
  int x = 0, y = 0, width = 24, height = 16;
  // Each side falls back on its own, so one can be given without the other.
  int fullWidth = 0, fullHeight = 0;                      // 0: the data window
  std::vector<std::pair<std::string, std::string>> text;  // string attributes
  float pixelAspect = 1;
  // Not 0: every channel but R, G, B and A holds this much of the pixel's
  // straight green (green over alpha), so that it can be followed through a swirl.
  float extrasOfGreen = 0;
};

// Matches whole names: "diffuse.R" is not colour here but an extra channel, and the checks follow
// it as one.
bool IsColourOrAlpha(const std::string& name) { return name == "R" || name == "G" || name == "B" || name == "A"; }

int ChannelIndex(const OIIO::ImageSpec& spec, const std::string& name) {
  // The position among the names is also the sample's offset within a pixel. A missing name gives
  // -1, which callers must test before they index with it.
  const auto found = std::find(spec.channelnames.begin(), spec.channelnames.end(), name);
  return found == spec.channelnames.end() ? -1 : static_cast<int>(found - spec.channelnames.begin());
}

// A part's header and samples (as float).
std::pair<OIIO::ImageSpec, std::vector<float>> ExrPart(const ExrFixture& fixture) {
  const int channels = static_cast<int>(fixture.channels.size());
  OIIO::ImageSpec spec(fixture.width, fixture.height, channels, OIIO::TypeDesc::HALF);
  spec.channelnames = fixture.channels;
  // An empty list leaves the whole part in the spec's own type, half.
  spec.channelformats = fixture.types;
  // Alpha is set by name, whatever the constructor derived from the channel count. Without a
  // channel called "A" it stays -1, which means no alpha to the code below.
  spec.alpha_channel = -1;
  for (int c = 0; c < channels; ++c) {
    if (fixture.channels[static_cast<size_t>(c)] == "A") spec.alpha_channel = c;
  }
  spec.x = fixture.x;
  spec.y = fixture.y;
  spec.full_x = 0;
  spec.full_y = 0;
  spec.full_width = fixture.fullWidth ? fixture.fullWidth : fixture.width;
  spec.full_height = fixture.fullHeight ? fixture.fullHeight : fixture.height;
  for (const auto& [name, value] : fixture.text) spec.attribute(name, value);
  // Written just when it differs from 1, so the ordinary fixtures also cover a file to which no
  // aspect was given.
  if (fixture.pixelAspect != 1) spec.attribute("PixelAspectRatio", fixture.pixelAspect);
  std::vector<float> samples(static_cast<size_t>(fixture.width * fixture.height * channels));
  // Values run from 0.25 to about 0.745, so alpha is never 0 and can be divided by. The pattern
  // repeats after 97 samples, a prime, so it does not line up with the rows: a row of 24 pixels of
  // four channels has 96.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f + 0.5f * static_cast<float>(i % 97) / 97.0f;
  const int green = ChannelIndex(spec, "G");
  if (fixture.extrasOfGreen != 0 && green >= 0) {
    for (size_t pixel = 0; pixel < samples.size(); pixel += static_cast<size_t>(channels)) {
      // EXR colour is stored multiplied by alpha, so green is divided by it first. With R, G, B,
      // A, Z, pixel 0 has green 0.2552 and alpha 0.2655, straight green 0.9612; at extrasOfGreen
      // 0.25 its Z becomes 0.2403.
      float straightGreen = samples[pixel + static_cast<size_t>(green)];
      if (spec.alpha_channel >= 0) straightGreen /= samples[pixel + static_cast<size_t>(spec.alpha_channel)];
      for (int c = 0; c < channels; ++c) {
        if (!IsColourOrAlpha(fixture.channels[static_cast<size_t>(c)])) {
          samples[pixel + static_cast<size_t>(c)] = fixture.extrasOfGreen * straightGreen;
        }
      }
    }
  }
  return {spec, samples};
}

// An EXR of one part per fixture, named by the parts' names.
void WriteExrParts(const fs::path& path, const std::vector<std::pair<std::string, ExrFixture>>& parts) {
  std::vector<OIIO::ImageSpec> specs;
  std::vector<std::vector<float>> samples;
  for (const auto& [name, fixture] : parts) {
    auto [spec, partSamples] = ExrPart(fixture);
    // A single part may go without a name; MakeTwoParts names its parts, as the checks compare the
    // names.
    if (!name.empty()) spec.attribute("oiio:subimagename", name);
    specs.push_back(spec);
    samples.push_back(partSamples);
  }
  auto output = OIIO::ImageOutput::create(path.string());
  // A multi-part EXR needs the headers of its parts at the first open, so they are all collected
  // before any pixels are written.
  ASSERT_TRUE(output && output->open(path.string(), static_cast<int>(specs.size()), specs.data())) << OIIO::geterror();
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i > 0) {
      // Moves on to the next part. The first is already current after the opening call, hence the
      // test on i.
      ASSERT_TRUE(output->open(path.string(), specs[i], OIIO::ImageOutput::AppendSubimage)) << output->geterror();
    }
    ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, samples[i].data())) << output->geterror();
  }
  // Closing finishes the file, so a write that fails late is caught here and not in the tool's
  // run.
  ASSERT_TRUE(output->close());
}

void WriteExr(const fs::path& path, const ExrFixture& fixture) { WriteExrParts(path, {{"", fixture}}); }

// The default fixture as changed by change.
ExrFixture ExrWith(const std::function<void(ExrFixture&)>& change) {
  ExrFixture fixture;
  // An empty change is allowed and gives the default fixture.
  if (change) change(fixture);
  return fixture;
}

std::function<void(const fs::path&)> Exr(const std::function<void(ExrFixture&)>& change) {
  // The fixture is built now and captured by value, so the returned function can run later, when
  // change no longer exists.
  const ExrFixture fixture = ExrWith(change);
  return [fixture](const fs::path& folder) { WriteExr(folder / "in.exr", fixture); };
}

// The output says what the input said: windows, channels and their types,
// pixel aspect and attributes.
std::function<void(const fs::path&)> SameHeader() {
  return [](const fs::path& folder) {
    const Picture in = ReadPicture(folder / "in.exr");
    const Picture out = ReadPicture(folder / "out.exr");
    EXPECT_EQ(out.spec.x, in.spec.x);
    EXPECT_EQ(out.spec.y, in.spec.y);
    EXPECT_EQ(out.spec.width, in.spec.width);
    EXPECT_EQ(out.spec.full_width, in.spec.full_width);
    EXPECT_EQ(out.spec.full_height, in.spec.full_height);
    EXPECT_EQ(out.spec.channelnames, in.spec.channelnames);
    EXPECT_EQ(out.spec.channelformats, in.spec.channelformats);
    // A missing aspect reads as 1 on both sides, so a file without the attribute equals one that
    // says 1.
    EXPECT_EQ(out.spec.get_float_attribute("PixelAspectRatio", 1), in.spec.get_float_attribute("PixelAspectRatio", 1));
    for (const char* attribute : {"owner", "comments", "oiio:ColorSpace"}) {
      // An attribute missing from both files compares equal as empty text, while one the tool
      // dropped or changed shows up by name.
      EXPECT_EQ(out.spec.get_string_attribute(attribute), in.spec.get_string_attribute(attribute)) << attribute;
    }
  };
}

// All of a picture's samples as float (unsigned integers as OpenImageIO scales them, to 0..1).
std::vector<float> FloatSamples(const fs::path& path, OIIO::ImageSpec& spec) {
  OIIO::ImageSpec hints;
  // Asks for straight colour where the format stores it so; an EXR's colour still arrives
  // multiplied by alpha, which ExtrasFollowGreen allows for.
  hints.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(path.string(), &hints);
  if (!input) {
    ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
    // spec is left as the caller passed it, so a default one still has no channels.
    return {};
  }
  spec = input->spec();
  std::vector<float> samples(spec.image_pixels() * static_cast<size_t>(spec.nchannels));
  EXPECT_TRUE(input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, samples.data())) << input->geterror();
  return samples;
}

// The swirl moved the picture, and every channel beyond colour and alpha
// still holds extrasOfGreen of the straight green beside it (to the precision
// of half samples): it went through the same swirl, weighted by the same alpha.
std::function<void(const fs::path&)> ExtrasFollowGreen(const std::string& input, const std::string& output,
                                                       float extrasOfGreen) {
  return [=](const fs::path& folder) {
    OIIO::ImageSpec before, after;
    const std::vector<float> in = FloatSamples(folder / input, before);
    const std::vector<float> out = FloatSamples(folder / output, after);
    // Guards the shared index below. If neither file could be read, both lists are empty and pass,
    // and the missing green channel stops the check next.
    ASSERT_EQ(in.size(), out.size());
    const auto channels = static_cast<size_t>(after.nchannels);
    // The output's channel order serves for both files; that the two orders agree is for
    // SameHeader to check.
    const int green = ChannelIndex(after, "G");
    ASSERT_GE(green, 0);
    size_t moved = 0, extras = 0;
    for (size_t pixel = 0; pixel < out.size(); pixel += channels) {
      const auto g = pixel + static_cast<size_t>(green);
      // A hundredth is well above the rounding of half samples, so just pixels the swirl really
      // changed are counted.
      if (std::fabs(out[g] - in[g]) > 0.01f) ++moved;
      // Undoes the multiplication by alpha, as ExrPart did when it filled the extras. Without
      // alpha, as with R, G and Z, green is straight already.
      const float straightGreen =
          after.alpha_channel >= 0 ? out[g] / out[pixel + static_cast<size_t>(after.alpha_channel)] : out[g];
      for (size_t c = 0; c < channels; ++c) {
        if (IsColourOrAlpha(after.channelnames[c])) continue;
        ++extras;
        // The tolerance is 0.4 percent of the expected value plus a small constant for values near
        // 0. For a straight green of 0.96 and a share of 0.25 the expected value is 0.24, give or
        // take 0.00099.
        ASSERT_NEAR(out[pixel + c], extrasOfGreen * straightGreen, 4e-3f * extrasOfGreen * straightGreen + 3e-5f)
            << after.channelnames[c] << " at pixel " << pixel / channels;
      }
    }
    // Out of the default fixture's 384 pixels. An unswirled copy would meet the comparison above,
    // so this shows that there was a swirl to follow.
    EXPECT_GT(moved, 20u) << "the swirl moved nothing";
    // Fails if the output has no extra channel, in which case the loop compared nothing.
    EXPECT_GT(extras, 0u);
  };
}

std::function<void(const fs::path&)> Both(std::function<void(const fs::path&)> first,
                                          std::function<void(const fs::path&)> second) {
  return [=](const fs::path& folder) {
    // An ASSERT that fails in first returns from first alone, so second still runs and reports its
    // own findings.
    first(folder);
    second(folder);
  };
}

// A TIFF of red, green, blue, alpha and one more channel that equals green, 16 bits a sample.
void MakeTiffWithExtraChannel(const fs::path& folder) {
  constexpr int width = 24, height = 16, channels = 5;
  OIIO::ImageSpec spec(width, height, channels, OIIO::TypeDesc::UINT16);
  // Set by hand, since the channel after alpha has no meaning of its own in the header.
  spec.alpha_channel = 3;
  std::vector<float> samples(static_cast<size_t>(width * height * channels));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f + 0.5f * static_cast<float>(i % 97) / 97.0f;
  // Offset 4 is the extra channel and 1 is green. Equal floats turn into equal 16-bit codes, so
  // the two start out identical.
  for (size_t pixel = 0; pixel < samples.size(); pixel += channels) samples[pixel + 4] = samples[pixel + 1];
  const std::string path = (folder / "in.tif").string();
  auto output = OIIO::ImageOutput::create(path);
  // The null test comes first, so a missing TIFF writer fails the assertion and is not
  // dereferenced.
  ASSERT_TRUE(output && output->open(path, spec)) << OIIO::geterror();
  ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, samples.data())) << output->geterror();
  ASSERT_TRUE(output->close());
}

// In a TIFF, whose colour is straight, the extra channel stays equal to green, code for code.
void ExpectTiffExtraEqualsGreen(const fs::path& folder) {
  const Picture out = ReadPicture(folder / "out.tif");
  // Five channels of 16 bits are what the copy and the step of 5 below rely on, so anything else
  // stops here.
  ASSERT_EQ(out.spec.nchannels, 5);
  ASSERT_EQ(out.spec.format, OIIO::TypeDesc::UINT16);
  std::vector<uint16_t> samples(out.bytes.size() / 2);
  // Copied, because a buffer of bytes may not be read through a pointer to 16-bit values.
  std::memcpy(samples.data(), out.bytes.data(), out.bytes.size());
  for (size_t pixel = 0; pixel < samples.size(); pixel += 5) ASSERT_EQ(samples[pixel + 4], samples[pixel + 1]) << pixel;
}

// Channels named after the 64 a file may hold: colour, alpha and 60 AOVs.
std::vector<std::string> SixtyFourChannels() {
  std::vector<std::string> names = {"R", "G", "B", "A"};
  // Three names a group: i=0 gives aov0.R, i=4 gives aov1.G and the last, i=59, gives aov19.B.
  // With the four before them that makes 64.
  for (int i = 0; names.size() < 64; ++i) names.push_back("aov" + std::to_string(i / 3) + "." + "RGB"[i % 3]);
  return names;
}

// One subimage of a file: header and samples in its own sample type.
Picture ReadSubimage(const fs::path& path, int subimage) {
  Picture picture;
  OIIO::ImageSpec hints;
  hints.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(path.string(), &hints);
  // The seek fails when the file has fewer subimages, and the empty picture returned then has no
  // channels or bytes.
  if (!input || !input->seek_subimage(subimage, 0)) {
    ADD_FAILURE() << "cannot read subimage " << subimage << " of " << path << ": " << OIIO::geterror();
    return picture;
  }
  // Read after the seek, since the header is that of the current subimage.
  picture.spec = input->spec();
  picture.bytes.resize(picture.spec.image_bytes());
  EXPECT_TRUE(input->read_image(subimage, 0, 0, picture.spec.nchannels, picture.spec.format, picture.bytes.data()))
      << input->geterror();
  return picture;
}

int SubimageCount(const fs::path& path) {
  auto input = OIIO::ImageInput::open(path.string());
  // Counts up to the first seek that fails: with two subimages 0 and 1 succeed and 2 does not, so
  // the result is 2. A file that cannot be opened counts 0.
  int count = 0;
  while (input && input->seek_subimage(count, 0)) ++count;
  return count;
}

// Every subimage of out.EXT says what the input's said and holds what the
// tool writes for that subimage alone (alone0.EXT, alone1.EXT, ... in the
// folder), run with the same options.
std::function<void(const fs::path&)> EachSubimageAsAlone(const std::string& extension,
                                                         const std::vector<std::string>& options) {
  return [=](const fs::path& folder) {
    const fs::path in = folder / ("in." + extension), out = folder / ("out." + extension);
    const int subimages = SubimageCount(in);
    // A fixture with a single subimage would leave nothing to test, so it fails here.
    ASSERT_GT(subimages, 1);
    ASSERT_EQ(SubimageCount(out), subimages);
    for (int i = 0; i < subimages; ++i) {
      const std::string alone = "alone" + std::to_string(i);
      // The input aloneN must have been written by the fixture, from the same data as subimage N.
      // The name with "-out" is made here.
      std::vector<std::string> arguments = {(folder / (alone + "." + extension)).string(),
                                            (folder / (alone + "-out." + extension)).string(), "--quiet"};
      // Must be the options of the case itself; with others the pixels would differ for a reason
      // that has nothing to do with subimages.
      arguments.insert(arguments.end(), options.begin(), options.end());
      const ToolRun run = RunTool(arguments);
      ASSERT_EQ(run.exitCode, 0) << run.errorText;
      const Picture before = ReadSubimage(in, i), after = ReadSubimage(out, i);
      EXPECT_EQ(after.spec.channelnames, before.spec.channelnames) << i;
      EXPECT_EQ(after.spec.format, before.spec.format) << i;
      EXPECT_EQ(after.spec.channelformats, before.spec.channelformats) << i;
      EXPECT_EQ(after.spec.x, before.spec.x) << i;
      EXPECT_EQ(after.spec.y, before.spec.y) << i;
      EXPECT_EQ(after.spec.full_width, before.spec.full_width) << i;
      EXPECT_EQ(after.spec.get_string_attribute("oiio:subimagename"),
                before.spec.get_string_attribute("oiio:subimagename"));
      // Compared inside EXPECT_TRUE so that a failure prints the subimage's number and not two
      // whole buffers.
      EXPECT_TRUE(after.bytes == ReadPicture(folder / (alone + "-out." + extension)).bytes) << "subimage " << i;
      // Without this, a tool that copied its input both times would pass the comparison above.
      EXPECT_FALSE(after.bytes == before.bytes) << "subimage " << i << " was not swirled";
    }
  };
}

// Two parts of their own channels, types and data windows in one display window.
const std::vector<std::pair<std::string, ExrFixture>> twoParts = {{"beauty", ExrWith([](ExrFixture& e) {
                                                                     // The first part keeps the default 24x16 at the
                                                                     // corner of the 32x24 window; the second covers
                                                                     // columns 4 to 19 and rows 3 to 14. An offset or
                                                                     // size taken from the wrong part would therefore
                                                                     // show.
                                                                     e.fullWidth = 32;
                                                                     e.fullHeight = 24;
                                                                   })},
                                                                  {"depth", ExrWith([](ExrFixture& e) {
                                                                     // One float channel with neither colour nor alpha,
                                                                     // so neither the type nor the channel count of the
                                                                     // first part can be carried over to it.
                                                                     e.channels = {"Z"};
                                                                     e.types = {OIIO::TypeDesc::FLOAT};
                                                                     e.x = 4;
                                                                     e.y = 3;
                                                                     e.width = 16;
                                                                     e.height = 12;
                                                                     e.fullWidth = 32;
                                                                     e.fullHeight = 24;
                                                                   })}};

void MakeTwoParts(const fs::path& folder) {
  WriteExrParts(folder / "in.exr", twoParts);
  for (size_t i = 0; i < twoParts.size(); ++i) {
    // Written from the same entry, part name included, so that EachSubimageAsAlone compares like
    // with like.
    WriteExrParts(folder / ("alone" + std::to_string(i) + ".exr"), {twoParts[i]});
  }
}

// Pages of their own sizes and channels; page N alone in aloneN.tif too.
void MakeTiffPages(const fs::path& folder) {
  WriteInputPicture(folder / "alone0.tif", 16, 12, 3, OIIO::TypeDesc::UINT8);
  WriteInputPicture(folder / "alone1.tif", 12, 10, 4, OIIO::TypeDesc::UINT8);
  // oiiotool appends the pages in the order given, so page 0 is alone0.tif and page 1 is
  // alone1.tif. EachSubimageAsAlone relies on these numbers.
  const ToolRun made = RunProgram({"oiiotool", (folder / "alone0.tif").string(), (folder / "alone1.tif").string(),
                                   "--siappendall", "-o", (folder / "in.tif").string()});
  ASSERT_EQ(made.exitCode, 0) << made.errorText;
}

// Many small pages, each of its own grey.
void MakeManyPages(const fs::path& folder, int pages) {
  const std::string path = (folder / "in.tif").string();
  auto output = OIIO::ImageOutput::create(path);
  OIIO::ImageSpec spec(6, 4, 1, OIIO::TypeDesc::UINT8);
  ASSERT_TRUE(output && output->open(path, spec));
  for (int page = 0; page < pages; ++page) {
    if (page > 0) {
      ASSERT_TRUE(output->open(path, spec, OIIO::ImageOutput::AppendSubimage)) << output->geterror();
    }
    // One sample for each of the 6x4 pixels, in one channel.
    std::vector<uint8_t> samples(24);
    // Depends on both page and position, so a page shows its own gradient: page 2, sample 3 gives
    // 14 + 33 = 47, and page 299, sample 23 gives 2346 modulo 256, 42.
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<uint8_t>((page * 7 + static_cast<int>(i) * 11) % 256);
    ASSERT_TRUE(output->write_image(OIIO::TypeDesc::UINT8, samples.data()));
  }
  ASSERT_TRUE(output->close());
}

// What a file holds is kept, or the run is refused saying what would be lost.
INSTANTIATE_TEST_SUITE_P(
    WhatTheFileSays, UserFiles,
    ::testing::Values(
        FileCase{"DataWindowInsideDisplayWindow",
                 Exr([](ExrFixture& e) {
                   // Puts the 24x16 data window at columns 10 to 33 and rows 6 to 21 of a 64x48
                   // display window, clear of all four edges.
                   e.x = 10;
                   e.y = 6;
                   e.fullWidth = 64;
                   e.fullHeight = 48;
                 }),
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 SameHeader()},
        FileCase{"MixedChannelTypes",
                 Exr([](ExrFixture& e) {
                   // Alpha alone is float, so a tool that wrote one type for all channels would
                   // fail the comparison of channelformats.
                   e.types = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::FLOAT};
                 }),
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 SameHeader()},
        FileCase{"PixelAspectAndAttributes",
                 Exr([](ExrFixture& e) {
                   // These are the three attributes SameHeader reads; one added here without being
                   // added there would go unchecked.
                   e.text = {{"owner", "a studio"}, {"comments", "take 3"}, {"oiio:ColorSpace", "ACEScg"}};
                   e.pixelAspect = 2;
                 }),
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 SameHeader()},
        FileCase{"DepthChannel",
                 Exr([](ExrFixture& e) {
                   e.channels = {"R", "G", "B", "A", "Z"};
                   // Gives Z a quarter of the straight green, the same share that
                   // ExtrasFollowGreen is told to expect. The two numbers must be changed
                   // together.
                   e.extrasOfGreen = 0.25f;
                 }),
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 Both(SameHeader(), ExtrasFollowGreen("in.exr", "out.exr", 0.25f))},
        FileCase{"Aovs",
                 Exr([](ExrFixture& e) {
                   // Layer names such as "diffuse.G" sit beside the real G, so matching on the
                   // last letter would take the wrong channel for green.
                   e.channels = {"R", "G", "B", "A", "diffuse.R", "diffuse.G", "diffuse.B", "N.X", "Z"};
                   e.extrasOfGreen = 0.25f;
                 }),
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 Both(SameHeader(), ExtrasFollowGreen("in.exr", "out.exr", 0.25f))},
        FileCase{"SixtyFourChannels",
                 Exr([](ExrFixture& e) {
                   // Four colour and alpha channels and 60 extras, each of which is followed
                   // through the swirl.
                   e.channels = SixtyFourChannels();
                   e.extrasOfGreen = 0.25f;
                 }),
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 Both(SameHeader(), ExtrasFollowGreen("in.exr", "out.exr", 0.25f))},
        FileCase{"MixedHalfFloatUint",
                 Exr([](ExrFixture& e) {
                   e.channels = {"R", "G", "B", "A", "Z", "id"};
                   // One entry for each name above, in order: four halves, a float for Z and an
                   // unsigned integer for id. OpenImageIO scales 0..1 to the integer range when
                   // writing and back when reading, so the quarter of green can still be compared.
                   e.types = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF,  OIIO::TypeDesc::HALF,
                              OIIO::TypeDesc::HALF, OIIO::TypeDesc::FLOAT, OIIO::TypeDesc::UINT};
                   e.extrasOfGreen = 0.25f;
                 }),
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 Both(SameHeader(), ExtrasFollowGreen("in.exr", "out.exr", 0.25f))},
        FileCase{"LargeIntegersSaid",
                 Exr([](ExrFixture& e) {
                   e.channels = {"R", "G", "B", "A", "id"};
                   // Here id holds the plain gradient from 0.25 up. Scaled to 32 bits that is
                   // about 1.07 billion and more, far beyond 2^23, 8388608. The run must still
                   // succeed, with the warning on stderr.
                   e.types = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF,
                              OIIO::TypeDesc::UINT};
                 }),
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "holds integers beyond 2^23",
                 SameHeader()},
        FileCase{"RedGreenDepth",
                 Exr([](ExrFixture& e) {
                   // No alpha at all: the quarter is taken of green as stored, and the check does
                   // not divide either.
                   e.channels = {"R", "G", "Z"};
                   e.extrasOfGreen = 0.25f;
                 }),
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 Both(SameHeader(), ExtrasFollowGreen("in.exr", "out.exr", 0.25f))},
        FileCase{"DepthAlone",
                 [](const fs::path& f) {
                   // ExrPart's samples depend on their index alone, so the two files hold the same
                   // values and differ in the channel's name.
                   WriteExr(f / "in.exr", ExrWith([](ExrFixture& e) { e.channels = {"Z"}; }));
                   WriteExr(f / "grey.exr", ExrWith([](ExrFixture& e) { e.channels = {"Y"}; }));
                 },
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 Both(SameHeader(),
                      [](const fs::path& f) {
                        // Depth alone is swirled as a grey picture of the same samples is.
                        const ToolRun grey =
                            RunTool({(f / "grey.exr").string(), (f / "grey-out.exr").string(), "--angle", "90"});
                        ASSERT_EQ(grey.exitCode, 0) << grey.errorText;
                        EXPECT_TRUE(ReadPicture(f / "out.exr").bytes == ReadPicture(f / "grey-out.exr").bytes);
                        // Rules out that both runs merely copied their input, which would satisfy
                        // the line above.
                        EXPECT_FALSE(ReadPicture(f / "out.exr").bytes == ReadPicture(f / "in.exr").bytes);
                      })},
        FileCase{"TiffExtraChannel",
                 MakeTiffWithExtraChannel,
                 {"@/in.tif", "@/out.tif", "--angle", "90"},
                 0,
                 "",
                 ExpectTiffExtraEqualsGreen},
        FileCase{"ExtraChannelsIntoPng",
                 Exr(
                     [](ExrFixture& e) {
                       // Five channels, one more than a PNG can hold, so the run must be refused
                       // and the message must list them.
                       e.channels = {"R", "G", "B", "A", "Z"};
                     }),
                 {"@/in.exr", "@/out.png"},
                 1,
                 "not the channels R,G,B,A,Z",
                 noCheck},
        FileCase{"ChannelNamesIntoTiff",
                 Exr(
                     [](ExrFixture& e) {
                       // The same channels as in the PNG case. A TIFF has room for all five but
                       // not for their names, so this run goes ahead with a warning.
                       e.channels = {"R", "G", "B", "A", "Z"};
                     }),
                 {"@/in.exr", "@/out.tif"},
                 0,
                 "tiff holds no channel names",
                 [](const fs::path& f) { EXPECT_EQ(ReadPicture(f / "out.tif").spec.nchannels, 5); }},
        FileCase{"MultiPartExr",
                 MakeTwoParts,
                 {"@/in.exr", "@/out.exr", "--angle", "90"},
                 0,
                 "",
                 EachSubimageAsAlone("exr", {"--angle", "90"})},
        FileCase{"MultiPartExrCentreGiven",
                 MakeTwoParts,
                 {"@/in.exr", "@/out.exr", "--angle", "90", "--center", "12,9"},
                 0,
                 "",
                 EachSubimageAsAlone("exr", {"--angle", "90", "--center", "12,9"})},
        FileCase{"TiffPages",
                 MakeTiffPages,
                 {"@/in.tif", "@/out.tif", "--angle", "90"},
                 0,
                 "",
                 EachSubimageAsAlone("tif", {"--angle", "90"})},
        FileCase{"ManyPages",
                 [](const fs::path& f) { MakeManyPages(f, 300); },
                 {"@/in.tif", "@/out.tif", "--angle", "90"},
                 0,
                 "",
                 [](const fs::path& f) {
                   EXPECT_EQ(SubimageCount(f / "out.tif"), 300);
                   // Page 299 is the last. If it differs from the input, the swirl was applied to
                   // the end of the file and not just to the first pages.
                   EXPECT_TRUE(ReadSubimage(f / "out.tif", 299).bytes != ReadSubimage(f / "in.tif", 299).bytes);
                 }},
        FileCase{"PagesIntoPng", MakeTiffPages, {"@/in.tif", "@/out.png"}, 1, "holds one picture", noCheck},
        FileCase{"PartsIntoVideo",
                 MakeTwoParts,
                 {"@/in.exr", "@/out.mp4", "--frames", "1-2"},
                 1,
                 "a video frame cannot hold",
                 noCheck},
        FileCase{"ExtraChannelsIntoVideo",
                 Exr(
                     [](ExrFixture& e) {
                       // A single part this time, so the refusal must come from the extra channel
                       // and not from the number of parts.
                       e.channels = {"R", "G", "B", "A", "Z"};
                     }),
                 {"@/in.exr", "@/out.mp4", "--frames", "1-2"},
                 1,
                 "a video frame cannot hold",
                 noCheck},
        // A video's frames all take the first's size and depth.
        FileCase{"SequenceChangesSizeIntoVideo",
                 [](const fs::path& f) {
                   // The widths differ, 8 and then 10, with height, channels and depth alike. The
                   // message gives the later frame's size first: 10x8, not 8x8.
                   WriteInputPicture(f / "in.1.png", 8, 8, 3, OIIO::TypeDesc::UINT8);
                   WriteInputPicture(f / "in.2.png", 10, 8, 3, OIIO::TypeDesc::UINT8);
                 },
                 {"@/in.%d.png", "@/out.mp4"},
                 1,
                 "frame 2 differs in size from the first frame (10x8, not 8x8)",
                 noCheck},
        FileCase{"SequenceChangesDepthIntoVideo",
                 [](const fs::path& f) {
                   // Same size and channels, 8 bits and then 16, so depth is the one thing left to
                   // object to.
                   WriteInputPicture(f / "in.1.png", 8, 8, 3, OIIO::TypeDesc::UINT8);
                   WriteInputPicture(f / "in.2.png", 8, 8, 3, OIIO::TypeDesc::UINT16);
                 },
                 {"@/in.%d.png", "@/out.mp4"},
                 1,
                 "frame 2 differs in depth from the first frame (16 bits a channel, not 8)",
                 noCheck},
        FileCase{"DeeperThanTheFormat",
                 [](const fs::path& f) { WriteInputPicture(f / "in.png", 8, 8, 4, OIIO::TypeDesc::UINT16); },
                 {"@/in.png", "@/out.png", "--depth", "32"},
                 1,
                 "cannot hold float",
                 noCheck},
        FileCase{"SixteenBitsStay",
                 [](const fs::path& f) { WriteInputPicture(f / "in.png", 8, 8, 4, OIIO::TypeDesc::UINT16); },
                 {"@/in.png", "@/out.png", "--angle", "45"},
                 0,
                 "",
                 [](const fs::path& f) { EXPECT_EQ(ReadPicture(f / "out.png").spec.format, OIIO::TypeDesc::UINT16); }}),
    FileCaseName);

// The pixel aspect the file gives is the host's, as --pixel-aspect would make it.
TEST(UserFilesPixelAspect, TheFilesPixelAspectReachesTheHost) {
  const fs::path folder = ScratchFolder();
  WriteExr(folder / "wide.exr", ExrWith([](ExrFixture& e) { e.pixelAspect = 2; }));
  WriteExr(folder / "square.exr", ExrFixture());
  // Three runs on the same samples: the aspect read from the header, the same aspect given as an
  // option, and none. Just the way the aspect arrives differs between the first two.
  for (const std::vector<std::string>& run :
       {std::vector<std::string>{"@/wide.exr", "@/from-file.exr"},
        std::vector<std::string>{"@/square.exr", "@/given.exr", "--pixel-aspect", "2"},
        std::vector<std::string>{"@/square.exr", "@/plain.exr"}}) {
    std::vector<std::string> arguments = InFolder(folder, run);
    // Shared by all three runs, so that the pixel aspect stays the one variable.
    arguments.insert(arguments.end(), {"--angle", "120", "--radius", "60", "--quiet"});
    const ToolRun result = RunTool(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.errorText;
  }
  EXPECT_TRUE(ReadPicture(folder / "from-file.exr").bytes == ReadPicture(folder / "given.exr").bytes);
  // Shows that the aspect has an effect at these settings; if it had none, the equality above
  // would prove nothing.
  EXPECT_FALSE(ReadPicture(folder / "from-file.exr").bytes == ReadPicture(folder / "plain.exr").bytes);
  // The input was square, so the 2 in this header can have come from the option alone.
  EXPECT_EQ(ReadPicture(folder / "given.exr").spec.get_float_attribute("PixelAspectRatio", 1), 2.0f);
}

// The rows of a data window that starts below the display window's top are
// written where they were read, as a picture without windows has them.
TEST(UserFilesDataWindow, KeepsEachRowInItsPlace) {
  const fs::path folder = ScratchFolder();
  WriteExr(folder / "windowed.exr", ExrWith([](ExrFixture& e) {
             // The samples are those of plain.exr, since ExrPart fills them without regard to the
             // windows.
             e.x = 10;
             e.y = 6;
             e.fullWidth = 64;
             e.fullHeight = 48;
           }));
  WriteExr(folder / "plain.exr", ExrFixture());
  for (const char* name : {"windowed", "plain"}) {
    // An angle of 0 leaves the picture unswirled, so a difference in the end can come from the
    // handling of rows. Row 0 of this data window is row 6 of the display window.
    const ToolRun run = RunTool({(folder / (std::string(name) + ".exr")).string(),
                                 (folder / (std::string(name) + "-out.exr")).string(), "--angle", "0", "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errorText;
  }
  // ReadPicture reads the data window, 24x16 in both files, so the bytes can be compared although
  // the headers differ.
  EXPECT_TRUE(ReadPicture(folder / "windowed-out.exr").bytes == ReadPicture(folder / "plain-out.exr").bytes);
}

// Output names: as long as the file system allows, through links, keeping modes.
INSTANTIATE_TEST_SUITE_P(
    OutputNames, UserFiles,
    ::testing::Values(FileCase{"LongestName",
                               noFixture,
                               {"--pattern", "@/" + std::string(251, 'n') + ".png", "--size", "8x8"},
                               0,
                               "",
                               [](const fs::path& f) { ExpectPicture(f / (std::string(251, 'n') + ".png")); }},
                      FileCase{
                          "LongSequenceName",
                          noFixture,
                          {"--pattern", "@/" + std::string(240, 's') + ".%04d.png", "--size", "8x8", "--frames", "1-2"},
                          0,
                          "",
                          [](const fs::path& f) { ExpectPicture(f / (std::string(240, 's') + ".0002.png")); }},
                      FileCase{"SymlinkWrittenThrough",
                               [](const fs::path& f) {
                                 fs::create_directory(f / "real");
                                 // Not a picture, so reading the target as one afterwards proves
                                 // that it was rewritten.
                                 WriteBytes(f / "real" / "target.png", "old");
                                 // A relative target inside a subfolder: the tool must resolve it
                                 // from the link's place and write in another folder than the one
                                 // it was given.
                                 fs::create_symlink("real/target.png", f / "link.png");
                               },
                               {"--pattern", "@/link.png", "--size", "8x8"},
                               0,
                               "",
                               [](const fs::path& f) {
                                 // Replacing the name it was given would turn the link into an
                                 // ordinary file.
                                 EXPECT_TRUE(fs::is_symlink(f / "link.png"));
                                 ExpectPicture(f / "real" / "target.png");
                                 // RunFileCase looks for scratch files in the test's folder but
                                 // not below it, so the target's own folder is checked here.
                                 EXPECT_EQ(FolderListing(f / "real"), std::vector<std::string>{"target.png"});
                               }},
                      FileCase{"ModeKept",
                               [](const fs::path& f) {
                                 WriteBytes(f / "private.png", "old");
                                 // Read and write for the owner and nothing for others, narrower
                                 // than a newly created file usually gets.
                                 fs::permissions(f / "private.png", fs::perms::owner_read | fs::perms::owner_write);
                               },
                               {"--pattern", "@/private.png", "--size", "8x8"},
                               0,
                               "",
                               [](const fs::path& f) {
                                 ExpectPicture(f / "private.png");
                                 // A file made anew and put in the old one's place would carry its
                                 // own mode, so the mode has to be carried over.
                                 EXPECT_EQ(fs::status(f / "private.png").permissions(),
                                           fs::perms::owner_read | fs::perms::owner_write);
                               }}),
    FileCaseName);

// A sequence that stops at a missing frame leaves the same frames every time,
// and says which: with one writer, and with sixteen writers and eight readers
// (--threads 24) that finish frames out of order.
TEST(UserFilesSequence, AStoppedRunLeavesTheSameFramesEveryTime) {
  // Repeated because the order in which threads finish varies from run to run; even rounds use one
  // thread, odd ones 24.
  for (int run = 0; run < 8; ++run) {
    const std::string threads = run % 2 == 0 ? "1" : "24";
    const fs::path folder = ScratchFolder();
    for (int frame = 1; frame <= 10; ++frame) {
      // Frame 5 is the missing one, in the middle of the range, so that with many threads frames 6
      // to 10 may be under way when the gap is met.
      if (frame != 5)
        WriteInputPicture(folder / ("in." + std::to_string(frame) + ".png"), 16, 12, 4, OIIO::TypeDesc::UINT8);
    }
    const ToolRun result =
        RunTool(InFolder(folder, {"@/in.%d.png", "@/out.%d.png", "--frames", "1-10", "--threads", threads, "--quiet"}));
    EXPECT_EQ(result.exitCode, 1);
    ExpectOneLineReport(result, "frames 1-4 were written");
    std::vector<std::string> outputs;
    for (const std::string& name : FolderListing(folder)) {
      // Everything but the inputs counts as output, so a scratch file left behind would fail the
      // comparison as well.
      if (name.rfind("in.", 0) != 0) outputs.push_back(name);
    }
    // Frames past the gap must not stay, even if they were finished before the run stopped.
    EXPECT_EQ(outputs, (std::vector<std::string>{"out.1.png", "out.2.png", "out.3.png", "out.4.png"}));
  }
}

// A one-frame range with a frame number in the name writes that frame's file.
TEST(UserFilesSequence, AOneFrameRangeNamesItsFrame) {
  const fs::path folder = ScratchFolder();
  const ToolRun run =
      RunTool(InFolder(folder, {"--pattern", "@/f5.%04d.exr", "--size", "8x8", "--frames", "1005-1005", "--quiet"}));
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  // The whole folder is compared, so a file named without its frame number would fail, as would a
  // second file.
  EXPECT_EQ(FolderListing(folder), std::vector<std::string>{"f5.1005.exr"});
}

// A small file system, mounted by the test, that fills up part way.
class FullDisk : public ::testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown is still called.
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; the full-disk cases are skipped";
    folder_ = ScratchFolder() / "small";
    fs::create_directory(folder_);
    // A tmpfs of 3 MiB, 3145728 bytes, enough for several small files and too little for what the
    // cases write.
    if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=3m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); the full-disk cases are skipped";
    }
    // Set once the mount has succeeded, so TearDown does not try to unmount a plain folder after a
    // skip.
    mounted_ = true;
  }
  void TearDown() override {
    // Detaches at once even if something still holds a file there. It has to happen before the
    // scratch folder around it is removed at the end of the test.
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  fs::path folder_;
  bool mounted_ = false;
};

// The folder is the mount itself, so RunFileCase's search for leftover scratch files covers the
// full disk.
TEST_P(FullDisk, SaysNoSpaceAndLeavesOnlyCompleteFiles) { RunFileCase(GetParam(), folder_); }

// Every file a full disk leaves is whole: the frames before the one that did not fit.
const auto onlyCompleteFiles = [](const fs::path& folder) {
  for (const std::string& name : FolderListing(folder)) {
    // ReadPicture fails the test on a file that was cut short. Names starting with "in." are left
    // out as fixtures, and an empty folder passes.
    if (name.rfind("in.", 0) != 0) ReadPicture(folder / name);
  }
};

// A video is written whole or not at all.
const auto nothingLeft = [](const fs::path& folder) { EXPECT_EQ(FolderListing(folder), std::vector<std::string>{}); };

// Each case expects the system's own text for a full disk, so the cause must survive from the
// failing write to the report. All of them give a check, which takes the place of the
// unchanged-folder comparison.
INSTANTIATE_TEST_SUITE_P(
    Tmpfs, FullDisk,
    ::testing::Values(FileCase{"PngSequence",
                               noFixture,
                               {"--pattern", "@/f.%04d.png", "--size", "300x200", "--frames", "1-2000", "--angle",
                                "0@1,720@2000"},
                               1,
                               "No space left on device",
                               onlyCompleteFiles},
                      FileCase{"OnePng",
                               noFixture,
                               {"--pattern", "@/big.png", "--size", "4000x3000", "--depth", "16", "--angle", "30"},
                               1,
                               "No space left on device",
                               onlyCompleteFiles},
                      FileCase{"OneJpeg",
                               noFixture,
                               {"--pattern", "@/big.jpg", "--size", "4000x3000", "--angle", "30"},
                               1,
                               "No space left on device",
                               onlyCompleteFiles},
                      FileCase{"OneTiff",
                               noFixture,
                               {"--pattern", "@/big.tif", "--size", "3000x2000", "--depth", "16", "--angle", "30"},
                               1,
                               "No space left on device",
                               onlyCompleteFiles},
                      FileCase{"TiffPages",
                               // Beside the small file system: pages of noise no compression makes fit.
                               [](const fs::path& f) {
                                 // One level above the mount, on the ordinary disk, so the input
                                 // takes none of the 3 MiB. The case reaches it as
                                 // "@/../pages.tif".
                                 const std::string path = (f.parent_path() / "pages.tif").string();
                                 auto output = OIIO::ImageOutput::create(path);
                                 // 1000 x 700 pixels of three 16-bit samples make 4.2 million
                                 // bytes, so a single page is already more than the disk holds.
                                 OIIO::ImageSpec spec(1000, 700, 3, OIIO::TypeDesc::UINT16);
                                 ASSERT_TRUE(output && output->open(path, spec));
                                 std::vector<uint16_t> samples(1000 * 700 * 3);
                                 for (size_t i = 0; i < samples.size(); ++i) {
                                   // Keeps bits 16 to 31 of the product, which puts neighbouring
                                   // samples far apart: i=1 gives 40503 and i=2 gives 15470.
                                   samples[i] = static_cast<uint16_t>((i * 2654435761u) >> 16);
                                 }
                                 // Two pages make this a file of several subimages, so the disk
                                 // fills up on the path that writes pages one after another.
                                 for (int page = 0; page < 2; ++page) {
                                   if (page > 0) {
                                     ASSERT_TRUE(output->open(path, spec, OIIO::ImageOutput::AppendSubimage));
                                   }
                                   ASSERT_TRUE(output->write_image(OIIO::TypeDesc::UINT16, samples.data()));
                                 }
                                 ASSERT_TRUE(output->close());
                               },
                               {"@/../pages.tif", "@/out.tif", "--angle", "30"},
                               1,
                               "No space left on device",
                               onlyCompleteFiles},
                      FileCase{"OneExr",
                               noFixture,
                               {"--pattern", "@/big.exr", "--size", "3000x2000", "--depth", "32", "--angle", "30"},
                               1,
                               "No space left on device",
                               onlyCompleteFiles},
                      // The encoder fails while rendered frames wait for it.
                      FileCase{"Video",
                               noFixture,
                               {"--pattern", "@/clip.mkv", "--size", "640x480", "--frames", "0-499", "--codec", "ffv1",
                                "--angle", "30"},
                               1,
                               "No space left on device",
                               nothingLeft},
                      // A little more than the disk holds: ffmpeg's Matroska muxer finds
                      // no room only as it ends the file, and ffmpeg's exit code is 0.
                      FileCase{"VideoEndingPastTheDisk",
                               noFixture,
                               {"--pattern", "@/clip.mkv", "--size", "640x480", "--frames", "0-15", "--codec", "ffv1",
                                "--angle", "30"},
                               1,
                               "No space left on device",
                               nothingLeft}),
    FileCaseName);

}  // namespace
}  // namespace velko::cli::testing
