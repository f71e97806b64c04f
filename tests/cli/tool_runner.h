// Runs the built velko-apply and reads pictures back, for the end-to-end tests.
#pragma once

#include <OpenImageIO/imageio.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velko::cli::testing {

struct ToolRun {
  int exitCode = -1;
  std::string errorText;   // everything the tool wrote on stderr
  std::string outputText;  // and on stdout
};

// Runs the tool (its path comes from the build) with the given arguments and
// an empty stdin.
ToolRun RunTool(const std::vector<std::string>& arguments);
// Runs any program the same way.
ToolRun RunProgram(const std::vector<std::string>& arguments);

// Starts a program in the background with an empty stdin, its stderr to
// errorLog and its stdout to outputLog (inherited when empty); -1 when it
// cannot be started.
pid_t StartProgram(const std::vector<std::string>& arguments, const std::filesystem::path& errorLog,
                   const std::filesystem::path& outputLog = {});

// Waits for a program started in the background to end and returns its wait
// status. One still running after the limit is killed first: a test that goes
// wrong must not leave a long run writing frames behind it.
int WaitForExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(300));

// Kills and reaps a background program that is still running when the scope
// ends (a failed assertion returns early).
struct KillWhenDone {
  pid_t pid;
  ~KillWhenDone();
};

// The environment those runs get: this one, with the sanitizer suppressions
// the tool needs.
std::vector<std::string> ChildEnvironment();

struct Picture {
  OIIO::ImageSpec spec;
  std::vector<std::byte> bytes;  // in the file's own sample type
};
// Fails the test (and returns an empty picture) when the file cannot be read.
Picture ReadPicture(const std::filesystem::path& path);

// A small picture with a gradient, a checker and, when it has alpha, a ramp of
// transparency, in the given sample type; channels 1 to 4; tiled when
// tileSize is not 0.
void WriteInputPicture(const std::filesystem::path& path, int width, int height, int channels, OIIO::TypeDesc type,
                       int tileSize = 0);

// A fresh, empty folder for one test.
std::filesystem::path ScratchFolder();

// A file's bytes, and a file made of the given bytes.
std::string FileBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

// True for the names of velko-apply's temporary and lock files.
bool IsToolScratchName(const std::string& name);

// Names in a folder, sorted.
std::vector<std::string> FolderListing(const std::filesystem::path& folder);

}  // namespace velko::cli::testing
