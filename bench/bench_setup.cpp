/*
 * Turns the command line into what a benchmark run needs, the module and the thread counts, and
 * brings a host to the shared setting. The argument readers go through TakeFlag, which shrinks
 * argc, so they must run before Google Benchmark parses what is left. A bad value or failed setup
 * command ends the process with status 2 through Fail, so callers get no error to check.
 */
#include "bench/bench_setup.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/engine/thread_pool.h"
#include "sim/loader/module.h"

namespace velko::bench {
namespace {

// The value of --name=value, removed from argv so that Google Benchmark never
// sees a flag it does not know; empty when absent.
std::string TakeFlag(int* argc, char** argv, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  std::string value;
  // Starts past the program name; kept never exceeds i, so compacting in place overwrites no
  // unread argument.
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.substr(0, prefix.size()) == prefix) {
      // When the flag is repeated, the last value wins.
      value = std::string(argument.substr(prefix.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return value;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "velko bench: %s\n", what.c_str());
  std::exit(2);
}

void Require(const sim::CommandResult& result, const char* command) {
  if (result.code != ErrNone)
    Fail(std::string(command) + " failed with " + std::to_string(result.code) + ": " + result.message);
}

}  // namespace

std::shared_ptr<const sim::Module> LoadModuleOrExit(int* argc, char** argv) {
  std::string path = TakeFlag(argc, argv, "module");
  if (path.empty()) path = VELKO_DEFAULT_MODULE_PATH;
  sim::LoadResult loaded = sim::LoadModule(path);
  if (!loaded) Fail(loaded.error);
  return loaded.module;
}

std::vector<unsigned> ThreadCountsFromArgs(int* argc, char** argv) {
  const std::string list = TakeFlag(argc, argv, "threads");
  if (list.empty()) {
    const unsigned all = sim::ThreadPool::DefaultThreadCount();
    // One core gives {1}, not {1, 1}, which would register each benchmark twice.
    return all > 1 ? std::vector<unsigned>{1, all} : std::vector<unsigned>{1};
  }
  std::vector<unsigned> counts;
  size_t start = 0;
  // With <=, a trailing comma yields an empty item, which is rejected: "1," has size 2 and start
  // reaches 2.
  while (start <= list.size()) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, end - start);
    char* parsedEnd = nullptr;
    const unsigned long count = std::strtoul(item.c_str(), &parsedEnd, 10);
    // The upper bound also catches "-1", which strtoul wraps to a huge value.
    if (item.empty() || *parsedEnd != '\0' || count == 0 || count > 1024) Fail("bad --threads item: " + item);
    counts.push_back(static_cast<unsigned>(count));
    start = end + 1;
  }
  return counts;
}

void PrepareSetting(sim::Host& host, FrameSize size) {
  Require(host.GlobalSetup(), "GlobalSetup");
  Require(host.ParamsSetup(), "ParamsSetup");
  host.SetParam(ParamIndexAngle, sim::AngleValue{SettingAngleDegrees});
  host.SetParam(ParamIndexRadius, sim::SliderValue{SettingRadiusPercent});
  // Dividing by 2.0 keeps the half pixel of an odd size.
  host.SetParam(ParamIndexCenter, sim::PointValue{size.width / 2.0, size.height / 2.0});
}

std::string DepthBits(sim::PixelDepth depth) { return std::to_string(static_cast<int>(depth)); }

}  // namespace velko::bench
