// Bad input: a clear one-line error, a non-zero exit and no output file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// A valid 8-bit PNG of the test pattern, cut to its first part.
void WriteTruncatedPng(const fs::path& path) {
  // Written beside the target, so the helper needs no folder of its own.
  const fs::path whole = path.parent_path() / "whole.png";
  // A fatal assertion leaves only this helper, which is why it returns void; the calling test
  // carries on without the cut file.
  ASSERT_EQ(RunTool({"--pattern", whole.string(), "--size", "64x64", "--angle", "0", "--quiet"}).exitCode, 0);
  std::ifstream file(whole, std::ios::binary);
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  fs::remove(whole);
  // Half the bytes keep the PNG signature at the front, so the file still looks like a PNG but
  // ends too early.
  WriteBytes(path, bytes.substr(0, bytes.size() / 2));
}

// One bad run: what to put in the folder first, what to pass, and which words the report must
// contain.
struct ErrorCase {
  const char* name;
  // May be empty for a case that needs no file. What it creates counts as already present, because
  // the folder is listed after it has run.
  std::function<void(const fs::path& folder)> makeFixture;
  std::vector<std::string> arguments;  // "@" stands for the scratch folder
  const char* message;                 // part of the error line
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

// Gives each test its case's name in place of an index, so names must be unique and free of spaces
// and hyphens.
std::string ErrorCaseName(const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; }

class BadInput : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BadInput, FailsWithOneLineAndWritesNothing) {
  const ErrorCase& c = GetParam();
  const fs::path folder = ScratchFolder();
  // Calling an empty std::function would throw, hence the test before the call.
  if (c.makeFixture) c.makeFixture(folder);
  // Has to come after the fixture and before the run, or the fixture's own files would be taken
  // for output of the tool.
  const std::vector<std::string> before = FolderListing(folder);
  std::vector<std::string> arguments;
  for (std::string argument : c.arguments) {
    // Only a leading "@" is replaced, so the keys in "0@4,90@2" reach the tool as written.
    if (argument.rfind("@", 0) == 0) argument = folder.string() + argument.substr(1);
    arguments.push_back(argument);
  }
  // Added to every case, so NoOutput runs with this option as its whole command line.
  arguments.push_back("--quiet");
  const ToolRun run = RunTool(arguments);
  EXPECT_NE(run.exitCode, 0);
  // Codes from 128 up are taken as death by a signal, which the check for a non-zero code alone
  // would accept as a proper refusal.
  EXPECT_LT(run.exitCode, 128) << "the tool crashed";
  // The tool's own report is the last line, and it is the only one (image
  // libraries may print a line of their own ahead of it).
  ASSERT_FALSE(run.errorText.empty());
  // Starting at size - 2 steps over the final newline. For "a\nb\n" the search starts at index 2,
  // finds the newline at 1 and gives 2, the start of "b". With a single line rfind returns npos,
  // and adding 1 wraps it to 0.
  const size_t lastLine = run.errorText.rfind('\n', run.errorText.size() - 2) + 1;
  const std::string report = run.errorText.substr(lastLine);
  EXPECT_EQ(report.rfind("velko-apply: ", 0), 0u) << run.errorText;
  // The first mention of the tool must be where the last line starts, so a second report ahead of
  // it fails here.
  EXPECT_EQ(run.errorText.find("velko-apply"), lastLine) << run.errorText;
  EXPECT_EQ(report.back(), '\n');
  // Searched in the report alone, so a line printed by an image library cannot satisfy it.
  EXPECT_NE(report.find(c.message), std::string::npos) << run.errorText;
  EXPECT_EQ(FolderListing(folder), before) << "the tool left a file behind";
}

// Typed as the field is and left empty, which the test body reads as nothing to prepare.
const auto noFixture = std::function<void(const fs::path&)>();

// Some cases fail in one part of an otherwise good value: "0@0,90" lacks the frame of its second
// key, and "10@0,120@1" goes out of range at its second key only. HeaderTooLarge has no pixel
// data, so its message shows that the size is refused from the header.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        ErrorCase{"MissingInput", noFixture, {"@/absent.png", "@/out.png"}, "no such file"},
        ErrorCase{"EmptyInput",
                  [](const fs::path& f) { WriteBytes(f / "empty.png", ""); },
                  {"@/empty.png", "@/out.png"},
                  "empty"},
        ErrorCase{"TruncatedInput",
                  [](const fs::path& f) { WriteTruncatedPng(f / "cut.png"); },
                  {"@/cut.png", "@/out.png"},
                  "cannot read"},
        ErrorCase{"UnknownFormat",
                  [](const fs::path& f) { WriteBytes(f / "notes.xyz", "just some text\n"); },
                  {"@/notes.xyz", "@/out.png"},
                  "cannot read"},
        ErrorCase{"TextNamedPng",
                  [](const fs::path& f) { WriteBytes(f / "fake.png", "just some text\n"); },
                  {"@/fake.png", "@/out.png"},
                  "cannot read"},
        // A picture header claiming 100000 x 100000 pixels and no pixels at all.
        ErrorCase{"HeaderTooLarge",
                  [](const fs::path& f) { WriteBytes(f / "huge.ppm", "P6\n100000 100000\n255\n"); },
                  {"@/huge.ppm", "@/out.png"},
                  "beyond what velko-apply renders"},
        ErrorCase{"PatternTooLarge",
                  noFixture,
                  {"--pattern", "@/out.png", "--size", "16385x8"},
                  "beyond what velko-apply renders"},
        ErrorCase{"UnknownOutputFormat", noFixture, {"--pattern", "@/out.xyz", "--size", "8x8"}, "cannot write"},
        ErrorCase{
            "MissingOutputFolder", noFixture, {"--pattern", "@/nowhere/out.png", "--size", "8x8"}, "cannot write"},
        ErrorCase{"OutputFolderIsAFile",
                  [](const fs::path& f) { WriteBytes(f / "file", "x"); },
                  {"--pattern", "@/file/out.png", "--size", "8x8"},
                  "cannot write"},
        ErrorCase{"MalformedKeyframes", noFixture, {"--pattern", "@/out.png", "--angle", "0@0,90"}, "--angle"},
        ErrorCase{"KeysOutOfOrder",
                  noFixture,
                  {"--pattern", "@/o.%d.png", "--frames", "0-2", "--angle", "0@4,90@2"},
                  "increasing"},
        ErrorCase{"AngleNotFinite", noFixture, {"--pattern", "@/out.png", "--angle", "nan"}, "not a finite number"},
        ErrorCase{"CentreNotFinite", noFixture, {"--pattern", "@/out.png", "--center", "inf,3"}, "not a finite number"},
        ErrorCase{"CentreNotAPair", noFixture, {"--pattern", "@/out.png", "--center", "3"}, "--center"},
        ErrorCase{"RadiusAboveRange", noFixture, {"--pattern", "@/out.png", "--radius", "100.5"}, "outside 0 to 100"},
        ErrorCase{"RadiusBelowRange", noFixture, {"--pattern", "@/out.png", "--radius", "-1"}, "outside 0 to 100"},
        ErrorCase{"KeyedRadiusOutOfRange",
                  noFixture,
                  {"--pattern", "@/o.%d.png", "--frames", "0-1", "--radius", "10@0,120@1"},
                  "outside 0 to 100"},
        ErrorCase{"BadDepth", noFixture, {"--pattern", "@/out.png", "--depth", "12"}, "--depth"},
        ErrorCase{"BadFrameRange", noFixture, {"--pattern", "@/o.%d.png", "--frames", "5-2"}, "--frames"},
        ErrorCase{"BadPixelAspect", noFixture, {"--pattern", "@/out.png", "--pixel-aspect", "1/0"}, "--pixel-aspect"},
        ErrorCase{"BadDownsample", noFixture, {"--pattern", "@/out.png", "--downsample", "0"}, "--downsample"},
        ErrorCase{"UnknownOption", noFixture, {"--pattern", "@/out.png", "--twist", "3"}, "--twist"},
        ErrorCase{"NoOutput", noFixture, {}, "OUTPUT"},
        ErrorCase{
            "SequenceWithoutPlaceholder", noFixture, {"--pattern", "@/out.png", "--frames", "0-3"}, "frame number"},
        ErrorCase{
            "MissingSequenceFrame", noFixture, {"@/in.%04d.png", "@/out.%04d.png", "--frames", "1-2"}, "no such file"}),
    ErrorCaseName);

// --check says what the run would refuse before its first frame, as the run
// says it, and writes nothing: a command line it passes starts a run.
TEST(Check, RefusesWhatTheRunRefusesAndWritesNothing) {
  const fs::path folder = ScratchFolder();
  ASSERT_EQ(RunTool({"--pattern", (folder / "photo.png").string(), "--size", "16x12", "--quiet"}).exitCode, 0);
  const std::string photo = (folder / "photo.png").string();
  const std::string out = (folder / "out.png").string();
  const std::string clip = (folder / "clip.mp4").string();
  // Three frames, 0 to 2, which the keys of the last check below rely on.
  ASSERT_EQ(RunTool({"--pattern", clip, "--size", "16x12", "--frames", "0-2", "--quiet"}).exitCode, 0);
  // The temporary stream is destroyed at the end of this statement, so the words are on disk
  // before the tool reads them.
  std::ofstream(folder / "words.mp4") << "not a video";
  // Each list is a full command line without --check or --quiet, because the loop runs it both
  // ways and compares everything printed.
  const std::vector<std::vector<std::string>> mistakes = {
      {photo, out, "--radius", "200"},
      {photo, out, "--centre", "50%"},
      {photo, (folder / "o.%d.png").string(), "--frames", "1-3", "--angle", "0@3,9@1"},
      {photo, (folder / "out.mp4").string(), "--codec", "none"},
      {photo, (folder / "o.%d.png").string(), "--frames", "0-1", "--compression", "dwaa"},
      {(folder / "absent.png").string(), out},
      {(folder / "in.%04d.png").string(), (folder / "o.%04d.png").string()},
      {clip, (folder / "out.mp4").string(), "--compression", "9"},
      {clip, out},
      {(folder / "words.mp4").string(), (folder / "out.mp4").string()},
      {(folder / "absent.mp4").string(), (folder / "o.%d.png").string()},
      // Folders that are there but take no file.
      {photo, (folder / "photo.png" / "o.%d.png").string(), "--frames", "0-1"},
      {photo, out, "--compare", (folder / "photo.png" / "side.png").string()},
  };
  // Listed once the inputs exist; the same listing must still hold after all the runs below.
  const std::vector<std::string> before = FolderListing(folder);
  for (const std::vector<std::string>& arguments : mistakes) {
    const ToolRun run = RunTool(arguments);
    // A copy, since the list of mistakes is const and the plain run must not see --check.
    std::vector<std::string> checking = arguments;
    checking.push_back("--check");
    const ToolRun checked = RunTool(checking);
    // Without this, a command line that both runs accepted would pass the comparison of exit
    // codes.
    EXPECT_NE(run.exitCode, 0) << run.errorText;
    EXPECT_EQ(checked.exitCode, run.exitCode) << checked.errorText;
    // The whole text is compared, so --check may neither reword a message nor add a line.
    EXPECT_EQ(checked.errorText, run.errorText);
  }
  // An output folder that is not there yet is left to whoever makes it.
  const ToolRun passed = RunTool({photo, (folder / "later" / "out.%d.png").string(), "--frames", "1-2", "--check"});
  EXPECT_EQ(passed.exitCode, 0) << passed.errorText;
  // Joined so that one comparison shows both streams empty: a check that passes prints nothing,
  // even without --quiet.
  EXPECT_EQ(passed.errorText + passed.outputText, "");
  // A video input with no --frames, written as numbered stills; the keys at 0 and 2 fall on the
  // clip's first and last frames.
  const ToolRun video = RunTool({clip, (folder / "o.%d.png").string(), "--angle", "0@0,30@2", "--check"});
  EXPECT_EQ(video.exitCode, 0) << video.errorText;
  EXPECT_EQ(video.errorText + video.outputText, "");
  // Covers the refused runs and the passed checks together, so --check must not have made the
  // "later" folder either.
  EXPECT_EQ(FolderListing(folder), before);
}

}  // namespace
}  // namespace velko::cli::testing
