// What the farm's tests share: a scratch folder and a run described for a
// failure message.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "farm/process.h"

namespace velko::farm::testing {

inline std::string Describe(const RunResult& result) {
  return "exit " + std::to_string(result.exitCode) + "\n--- stdout\n" + result.output + "--- stderr\n" + result.errors;
}

// A fresh folder for one test, removed when the test passes.
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    char name[] = "/tmp/velko-farm-test-XXXXXX";
    const char* made = mkdtemp(name);
    if (made == nullptr)
      throw std::filesystem::filesystem_error("no scratch folder", std::error_code(errno, std::generic_category()));
    path = made;
  }
  ~Scratch() {
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(path);
  }
};

}  // namespace velko::farm::testing
