// A user's files through the faults a real machine has and the slips a new
// user makes: each run ends in correct output or in a one-line error with a
// non-zero exit, and nothing of the user's is lost, damaged or changed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/tool_runner.h"

namespace velko::cli::testing {
namespace {

namespace fs = std::filesystem;

std::string FileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Every file of a folder with its bytes, to show that a run changed nothing.
std::map<std::string, std::string> FolderContents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const std::string& name : FolderListing(folder)) contents[name] = FileBytes(folder / name);
  return contents;
}

// "@" at the start of an argument stands for the test's folder.
std::vector<std::string> InFolder(const fs::path& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> placed;
  for (const std::string& argument : arguments) {
    placed.push_back(argument.rfind("@", 0) == 0 ? folder.string() + argument.substr(1) : argument);
  }
  return placed;
}

// The tool's report: exactly one line, its own, at the end of stderr.
void ExpectOneLineReport(const ToolRun& run, const std::string& message) {
  ASSERT_FALSE(run.errorText.empty());
  const size_t lastLine = run.errorText.rfind('\n', run.errorText.size() - 2) + 1;
  EXPECT_EQ(run.errorText.find("velko-apply: "), lastLine) << run.errorText;
  EXPECT_EQ(run.errorText.back(), '\n');
  EXPECT_NE(run.errorText.find(message, lastLine), std::string::npos) << run.errorText;
}

// A forgotten output name never makes the input an output: the command line is
// refused (exit code 2) and the folder is as it was.
struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* message;
};

class CommandLine : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLine, IsRefusedAndTouchesNothing) {
  const fs::path folder = ScratchFolder();
  WriteInputPicture(folder / "photo.png", 12, 8, 3, OIIO::TypeDesc::UINT8);
  const std::map<std::string, std::string> before = FolderContents(folder);
  std::vector<std::string> arguments = InFolder(folder, GetParam().arguments);
  arguments.push_back("--quiet");
  const ToolRun run = RunTool(arguments);
  EXPECT_EQ(run.exitCode, 2) << run.errorText;
  ExpectOneLineReport(run, GetParam().message);
  EXPECT_EQ(FolderContents(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    LoneName, CommandLine,
    ::testing::Values(
        UsageCase{"NameAlone", {"@/photo.png"}, "no OUTPUT given after"},
        UsageCase{"NameAndOptions", {"@/photo.png", "--angle", "90"}, "no OUTPUT given after"},
        UsageCase{"NoNameAtAll", {"--angle", "90"}, "no INPUT and OUTPUT given"},
        UsageCase{"PatternAndAName", {"--pattern", "@/out.png", "@/photo.png"}, "give no other file name"},
        UsageCase{"SizeWithoutPattern", {"@/photo.png", "@/out.png", "--size", "8x8"}, "needs --pattern"}),
    [](const ::testing::TestParamInfo<UsageCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velko::cli::testing
