// Shared set-up of the host stand-in's tests: the real module, the probe module
// (which runs a test's lambda inside a command) and a Host on two threads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "sim/host/host.h"
#include "tests/sim_core/probe_module.h"

namespace velko::test {

inline std::shared_ptr<const sim::Module> LoadOrFail(const std::string& path, sim::LoadOptions options = {}) {
  sim::LoadResult loaded = sim::LoadModule(path, options);
  EXPECT_TRUE(loaded) << loaded.error;
  return loaded.module;
}

inline constexpr sim::HostOptions TwoThreads{2};

// A Host driving the probe module. Inside(f) runs f(in, out) as the module's
// code of one command, with the host's ledger checks after it.
class ProbeHostTest : public ::testing::Test {
 public:
  template <class Function>
  int32_t Inside(Function&& function, uint32_t command = ProbeCommand) {
    using Callable = std::decay_t<Function>;  // a lambda, or a pointer for a plain function
    Callable callable(std::forward<Function>(function));
    ProbeCall call{[](void* context, HostCallRecord* in, EffectReplyRecord* out) -> int32_t {
                     return (*static_cast<Callable*>(context))(in, out);
                   },
                   &callable};
    return host.Call(command, nullptr, nullptr, &call);
  }

 protected:
  std::shared_ptr<const sim::Module> module = LoadOrFail(VELKO_PROBE_MODULE_PATH, {.skipResource = true});
  sim::Host host{module, TwoThreads};
};

// A Host driving the real module.
class ModuleHostTest : public ::testing::Test {
 protected:
  std::shared_ptr<const sim::Module> module = LoadOrFail(VELKO_DEFAULT_MODULE_PATH);
  sim::Host host{module, TwoThreads};
};

}  // namespace velko::test
