// The command lines of velko-apply and velko-sim, with the one exit-code rule
// of both: 2 for a command line that cannot be parsed or a value out of range,
// 1 for a failure of the files or the render, 0 for success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs the two tools as programs and compares each exit code and error text with a table of cases.
// One parameterised test serves both tools: it makes a still and a clip in the scratch folder,
// turns the row's arguments into real paths, picks the runner by the Tool value and then checks
// the result. The inputs have to exist before the run, since many rows name them. A separate test,
// outside the table, reads what velko-sim prints when it is given no arguments.
enum class Tool { Apply, Sim };

// Rows of the table fill this aggregate by position, so a field added in the middle means changing
// the rows as well.
struct CommandCase {
  // Becomes the last part of the test's name, so GoogleTest needs it unique within the table and
  // made of letters, digits or underscores.
  const char* name;
  Tool tool;
  std::vector<std::string> arguments;  // "@" stands for the scratch folder
  int exitCode;
  const char* message;  // part of stderr ("" for none expected)
};

// GoogleTest finds this by argument-dependent lookup and shows the name when it reports a
// parameter; without it the struct would be printed as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class CommandLines : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLines, ExitsByTheRuleAndSaysWhy) {
  const CommandCase& c = GetParam();
  const fs::path folder = ScratchFolder();
  // A small picture and a one-second clip to work on.
  ASSERT_EQ(RunTool({"--pattern", (folder / "in.png").string(), "--size", "32x24", "--quiet"}).exitCode, 0);
  // Ten frames a second for one second gives frames 0 to 9, the figures the FramesBeyondTheClip
  // row expects in its message, so a new rate or duration must be carried over there. The "file:"
  // prefix keeps ffmpeg from taking a colon in the path for a protocol name. Without a working
  // ffmpeg this assertion ends the test for every row, including those for velko-sim.
  ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                        "testsrc2=size=32x24:rate=10:duration=1", "file:" + (folder / "clip.mp4").string()})
                .exitCode,
            0);
  std::vector<std::string> arguments;
  // RunProgram expects the program itself as the first element, while RunTool is given the
  // arguments alone; the path therefore goes in before the loop, and for velko-sim only.
  if (c.tool == Tool::Sim) arguments.push_back(VELKO_SIM_PATH);
  // Taken by value because the "@" is replaced in place and the test parameter is const.
  for (std::string argument : c.arguments) {
    // Searching backwards from position 0 can match at the start only. "@/in.png" becomes the
    // folder followed by "/in.png", while a key list such as "0@0,9@1s" keeps its own "@" signs.
    if (argument.rfind("@", 0) == 0) argument = folder.string() + argument.substr(1);
    arguments.push_back(argument);
  }
  // Rows that expect a notice with exit code 0, such as AngleZeroIsACopy, thus also show that the
  // notice still appears under --quiet.
  if (c.tool == Tool::Apply) arguments.push_back("--quiet");
  const ToolRun run = c.tool == Tool::Apply ? RunTool(arguments) : RunProgram(arguments);
  // Not fatal, so a wrong exit code still lets the message be checked, and the error text is
  // printed with either failure.
  EXPECT_EQ(run.exitCode, c.exitCode) << run.errorText;
  EXPECT_NE(run.errorText.find(c.message), std::string::npos) << run.errorText;
}

// Several rows depend on the 32x24 still and the ten-frame clip. In
// CentreInPercentBeyondAParameter, 200000% of a width of 32 is 64000, above the 32767 named in the
// message. VideoOutputOfAStill fails for want of frames, and NotAVideo gives the same still a
// frame range and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLines,
    ::testing::Values(
        CommandCase{"Misspelt",
                    Tool::Apply,
                    {"@/in.png", "@/out.png", "--angel", "30"},
                    2,
                    "unknown option --angel (did you mean --angle?)"},
        CommandCase{
            "UnknownFarFromAny", Tool::Apply, {"@/in.png", "@/out.png", "--twist", "30"}, 2, "unknown option --twist"},
        CommandCase{"GivenTwice",
                    Tool::Apply,
                    {"@/in.png", "@/out.png", "--angle", "1", "--angle", "2"},
                    2,
                    "--angle is given twice"},
        CommandCase{"CentreAndCenter",
                    Tool::Apply,
                    {"@/in.png", "@/out.png", "--center", "1,1", "--centre", "2,2"},
                    2,
                    "--centre is given twice"},
        CommandCase{
            "RadiusOutOfRange", Tool::Apply, {"@/in.png", "@/out.png", "--radius", "150"}, 2, "outside 0 to 100"},
        CommandCase{"AngleNotANumber", Tool::Apply, {"@/in.png", "@/out.png", "--angle", "abc"}, 2, "not a number"},
        CommandCase{"AngleBeyondAParameter", Tool::Apply, {"@/in.png", "@/out.png", "--angle", "40000"}, 2, "32767"},
        CommandCase{"CentreInPercentBeyondAParameter",
                    Tool::Apply,
                    {"@/in.png", "@/out.png", "--angle", "9", "--center", "200000%,50%"},
                    2,
                    "32767"},
        CommandCase{"FpsOnAVideo", Tool::Apply, {"@/clip.mp4", "@/out.mp4", "--fps", "10"}, 2, "keeps its own rate"},
        CommandCase{"FramesBeyondTheClip",
                    Tool::Apply,
                    {"@/clip.mp4", "@/out.mp4", "--frames", "20-30"},
                    2,
                    "has 10 frames, 0 to 9"},
        CommandCase{"CodecTheContainerCannotHold",
                    Tool::Apply,
                    {"@/clip.mp4", "@/out.mp4", "--codec", "prores"},
                    2,
                    "MP4 cannot hold it; write MOV, MKV"},
        CommandCase{"UnknownCodec", Tool::Apply, {"@/clip.mp4", "@/out.mp4", "--codec", "theora"}, 2, "not one of"},
        CommandCase{"CrfForProRes",
                    Tool::Apply,
                    {"@/clip.mp4", "@/out.mov", "--codec", "prores", "--crf", "3"},
                    2,
                    "takes no crf"},
        CommandCase{"VideoOutputOfAStill", Tool::Apply, {"@/in.png", "@/out.mp4"}, 2, "a video output needs"},
        CommandCase{"PngLevelBeyondNine",
                    Tool::Apply,
                    {"@/in.png", "@/out.png", "--compression", "10"},
                    2,
                    "is out of range (0 to 9)"},
        CommandCase{"PngTakesNoMethod",
                    Tool::Apply,
                    {"@/in.png", "@/out.png", "--compression", "piz"},
                    2,
                    "a PNG takes a zlib level, 0 (none) to 9"},
        CommandCase{"ExrMethodUnknown",
                    Tool::Apply,
                    {"@/in.png", "@/out.exr", "--compression", "lzma"},
                    2,
                    "\"lzma\" is not a method of openexr (none, rle, zips, zip, piz"},
        CommandCase{"ExrMethodWithoutLevel",
                    Tool::Apply,
                    {"@/in.png", "@/out.exr", "--compression", "piz:3"},
                    2,
                    "piz takes no level"},
        CommandCase{"JpegHasNoCompression",
                    Tool::Apply,
                    {"@/in.png", "@/out.jpg", "--compression", "9"},
                    2,
                    "jpeg has none to set"},
        CommandCase{"VideoHasNoCompression",
                    Tool::Apply,
                    {"@/clip.mp4", "@/out.mp4", "--compression", "9"},
                    2,
                    "a video's encoding is set by --codec and --crf"},
        CommandCase{"CompressionOfASequence",
                    Tool::Apply,
                    {"@/in.png", "@/o.%d.png", "--frames", "0-1", "--compression", "zip:9"},
                    0,
                    ""},
        CommandCase{"MissingFile", Tool::Apply, {"@/absent.png", "@/out.png"}, 1, "no such file"},
        CommandCase{"NotAVideo", Tool::Apply, {"@/in.png", "@/out.mp4", "--frames", "0-1", "--codec", "h264"}, 0, ""},
        CommandCase{"DecimalPixelAspect",
                    Tool::Apply,
                    {"@/in.png", "@/out.png", "--pixel-aspect", "0.9", "--angle", "9"},
                    0,
                    ""},
        CommandCase{"RationalFps",
                    Tool::Apply,
                    {"@/in.png", "@/o.%d.png", "--frames", "0-1", "--fps", "30000/1001", "--angle", "0@0,9@1s"},
                    0,
                    ""},
        CommandCase{"CentreInPercentWithBlanks",
                    Tool::Apply,
                    {"@/in.png", "@/out.png", "--center", "50%, 25%", "--angle", "9"},
                    0,
                    ""},
        CommandCase{"AngleZeroIsACopy", Tool::Apply, {"@/in.png", "@/out.png"}, 0, "the output is a copy of the input"},
        CommandCase{"KeysAllBeforeTheFrames",
                    Tool::Apply,
                    {"@/in.png", "@/o.%d.png", "--frames", "1001-1002", "--angle", "0@1,90@48"},
                    0,
                    "every key lies at or before the frames rendered"},
        CommandCase{"Version", Tool::Apply, {"--version"}, 0, ""},
        CommandCase{"SimRadiusOutOfRange", Tool::Sim, {"--radius", "150"}, 2, "--radius"},
        CommandCase{"SimUnknownOption", Tool::Sim, {"--twist"}, 2, "--twist"},
        CommandCase{"SimMissingModule", Tool::Sim, {"@/absent.so"}, 1, ""},
        CommandCase{"SimCentreMalformed", Tool::Sim, {"--center", "3"}, 2, "--center"},
        CommandCase{"SimKeyedLikeApply", Tool::Sim, {"--angle", "45", "--radius", "20", "--centre", "25%,50%"}, 0, ""}),
    [](const ::testing::TestParamInfo<CommandCase>& command) { return std::string(command.param.name); });

// The host's text markup is expanded where velko-sim shows the About text.
TEST(VelkoSim, ShowsTheAboutTextAsAHostDoes) {
  const ToolRun run = RunProgram({VELKO_SIM_PATH});
  ASSERT_EQ(run.exitCode, 0) << run.errorText;
  // Marks where the slice below begins; the text before it is left out of the checks.
  const size_t shown = run.outputText.find("About text: ");
  ASSERT_NE(shown, std::string::npos);
  // The second search starts at the label, so an earlier "ParamsSetup" cannot make the length
  // negative. If none follows, the huge length is cut by substr to the end of the output.
  const std::string about = run.outputText.substr(shown, run.outputText.find("ParamsSetup", shown) - shown);
  // An opening "#{" left in the slice would mean that some markup was printed unexpanded.
  EXPECT_EQ(about.find("#{"), std::string::npos) << about;
  // The line breaks are part of the match: a blank line has to follow the version, and another has
  // to precede the description.
  EXPECT_NE(about.find("Velko, v2.4\n\n"), std::string::npos) << about;
  EXPECT_NE(about.find("\n\nSmear the image by rotating around a given point."), std::string::npos) << about;
}

}  // namespace
}  // namespace velko::cli::testing
