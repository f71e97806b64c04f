// Several instances of the plug-in made, used and ended on as many threads at
// once, as a host that renders several clips does: each gives exactly what it
// gives alone. And one instance called from several threads at once, as MLT
// does when it slices a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frei0r/instance.h"
#include "tests/frei0r/plugin_library.h"

namespace velko::frei0r::testing {
namespace {

struct Job {
  unsigned width, height;
  double radius;
  f0r_param_position_t center;
  const char* edge;
};

constexpr double Angles[] = {0.625, 0.25, 0.9};

// Each frame's output, the angle changing from frame to frame.
std::vector<std::vector<uint32_t>> RunJob(const PluginLibrary& plugin, Job job) {
  std::vector<std::vector<uint32_t>> outputs;
  f0r_instance_t instance = plugin.construct(job.width, job.height);
  if (instance == nullptr) return outputs;
  plugin.setParam(instance, &job.radius, 1);
  plugin.setParam(instance, &job.center, 2);
  f0r_param_string edge = const_cast<char*>(job.edge);
  plugin.setParam(instance, &edge, 3);
  const std::vector<uint32_t> input = PatternFrame(static_cast<int32_t>(job.width), static_cast<int32_t>(job.height));
  for (double angle : Angles) {
    plugin.setParam(instance, &angle, 0);
    outputs.emplace_back(input.size());
    plugin.update(instance, 0, input.data(), outputs.back().data());
  }
  plugin.destruct(instance);
  return outputs;
}

TEST(Frei0rThreads, InstancesRenderingAtOnceGiveWhatEachGivesAlone) {
  PluginLibrary plugin;
  const std::vector<Job> jobs = {{96, 64, 0.4, {0.5, 0.5}, "clamp"},
                                 {80, 80, 0.7, {0.25, 0.6}, "mirror"},
                                 {128, 48, 0.3, {0.9, 0.1}, "transparent"},
                                 {96, 64, 0.5, {0.4, 0.45}, "clamp"}};
  std::vector<std::vector<std::vector<uint32_t>>> alone;
  for (const Job& job : jobs) {
    alone.push_back(RunJob(plugin, job));
    ASSERT_EQ(alone.back().size(), std::size(Angles));
  }
  std::vector<std::vector<std::vector<uint32_t>>> together(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] { together[i] = RunJob(plugin, jobs[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_TRUE(together[i] == alone[i]) << "job " << i;
}

// frei0r forbids it, but MLT with its threads property set does it: the calls
// are served in turn, each as it would be alone, and the host is told once.
TEST(Frei0rThreads, OneInstanceCalledFromSeveralThreadsAtOnceServesEachInTurn) {
  PluginLibrary plugin;
  f0r_instance_t instance = plugin.construct(96, 64);
  ASSERT_NE(instance, nullptr);
  const std::vector<uint32_t> input = PatternFrame(96, 64);
  double angle = Angles[0];
  plugin.setParam(instance, &angle, 0);
  std::vector<uint32_t> alone(input.size());
  plugin.update(instance, 0, input.data(), alone.data());

  ::testing::internal::CaptureStderr();
  std::vector<std::vector<uint32_t>> outputs(6, std::vector<uint32_t>(input.size()));
  std::vector<std::thread> threads;
  for (std::vector<uint32_t>& output : outputs) {
    threads.emplace_back([&] {
      double same = Angles[0];
      for (int frame = 0; frame < 3; ++frame) {
        plugin.setParam(instance, &same, 0);
        plugin.update(instance, 0, input.data(), output.data());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string said = ::testing::internal::GetCapturedStderr();
  for (const std::vector<uint32_t>& output : outputs) EXPECT_TRUE(output == alone);
  EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 1) << said;
  plugin.destruct(instance);
}

// A call that finds the instance busy on another thread waits its turn and
// says once that the host shares the instance.
TEST(Frei0rInstance, ACallWhileAnotherRunsWaitsAndSaysSoOnce) {
  std::unique_ptr<Instance> instance = MakeInstance(VELKO_DEFAULT_MODULE_PATH, 64, 48);
  ASSERT_NE(instance, nullptr);
  const std::vector<uint32_t> input = PatternFrame(64, 48);
  std::vector<uint32_t> alone(input.size());
  RenderFrame(*instance, input.data(), alone.data());

  ::testing::internal::CaptureStderr();
  std::vector<std::vector<uint32_t>> outputs(2, std::vector<uint32_t>(input.size()));
  std::atomic<int> started = 0;
  std::vector<std::thread> callers;
  {
    std::lock_guard busy(instance->mutex);  // as if another call were running
    for (std::vector<uint32_t>& output : outputs) {
      callers.emplace_back([&] {
        ++started;
        RenderFrame(*instance, input.data(), output.data());
      });
    }
    while (started < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (std::thread& caller : callers) caller.join();
  const std::string said = ::testing::internal::GetCapturedStderr();
  for (const std::vector<uint32_t>& output : outputs) EXPECT_TRUE(output == alone);
  EXPECT_NE(said.find("from several threads at once"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

}  // namespace
}  // namespace velko::frei0r::testing
