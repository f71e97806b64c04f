// Shared set-up of the shell tests: the built module, loaded once per test
// program, driven by a fresh host stand-in in every test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "host/records.h"
#include "sim/host/host.h"
#include "sim/loader/module.h"

namespace velko::shell_test {

inline std::shared_ptr<const sim::Module> BuiltModule() {
  static const sim::LoadResult loaded = sim::LoadModule(VELKO_DEFAULT_MODULE_PATH);
  return loaded.module;
}

// A record's bytes, for comparing whole records before and after a call.
template <class Record>
std::array<std::byte, sizeof(Record)> BytesOf(const Record& record) {
  std::array<std::byte, sizeof(Record)> bytes;
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return bytes;
}

// Names parameterised cases after the `name` field of their parameter.
struct CaseName {
  template <class TestParamInfo>
  std::string operator()(const TestParamInfo& testInfo) const {
    return testInfo.param.name;
  }
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(BuiltModule(), nullptr) << sim::LoadModule(VELKO_DEFAULT_MODULE_PATH).error; }

  // GlobalSetup that must succeed, the start of most scenarios.
  void SetUpGlobals() {
    const sim::CommandResult setup = host->GlobalSetup();
    ASSERT_EQ(setup.code, ErrNone) << setup.message;
    host->ClearCallLog();
  }

  std::unique_ptr<sim::Host> host = BuiltModule() ? std::make_unique<sim::Host>(BuiltModule()) : nullptr;
};

}  // namespace velko::shell_test
