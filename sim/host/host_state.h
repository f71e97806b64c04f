// The Host's internals, shared by the Host's methods (host.cpp) and the host
// operations that the module calls (host_operations.cpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/records.h"
#include "sim/engine/samplers.h"
#include "sim/engine/thread_pool.h"
#include "sim/host/call_log.h"
#include "sim/host/handles.h"
#include "sim/host/params.h"
#include "sim/host/problems.h"
#include "sim/host/string_tables.h"
#include "sim/loader/module.h"

namespace velko::sim {

struct HostState {
  HostState(std::shared_ptr<const Module> loaded, unsigned threadCount);

  EffectRef effectRef() { return reinterpret_cast<EffectRef>(this); }
  CheckoutContext CheckoutContextAt(double frame) const;

  // First, so that it is unloaded after everything else is gone.
  std::shared_ptr<const Module> module;

  Problems problems;
  HandleRegistry handles{problems};
  StringTables strings{problems};
  ParamSet params;
  CallRecorder recorder;
  AreaSampleCache sampleCache;
  std::unique_ptr<ThreadPool> pool;

  HostCallRecord record{};
  EffectReplyRecord reply{};
  UtilityCallbacks utilities{};
  ServiceBroker broker{};
  WorldSuite2 worldSuite{};
  IterateFloatSuite1 iterateFloatSuite{};
  SamplingFloatSuite1 samplingFloatSuite{};
  PreRenderCallbacks preRenderCallbacks{};
  RegionRenderCallbacks regionRenderCallbacks{};

  HostHandle globalHandle = nullptr;
  uint32_t presetFlags = 0;
  uint32_t presetFlags2 = 0;
  std::atomic<WeightFunction> weightFunction{nullptr};
  EdgeMode edgeMode = EdgeMode::Transparent;  // set between renders, read by the samplers

  std::optional<EffectWorld> inputLayer;
  EffectWorld* outputWorld = nullptr;
  std::map<int32_t, EffectWorld> layerCheckouts;  // by checkout id, for the current frame
  std::optional<RenderRequest> lastRequest;
  uint32_t requestSerial = 0;

  std::mutex ledgerMutex;  // guards the two ledgers below
  std::vector<const ParamDecl*> openCheckouts;
  std::map<std::pair<std::string, int32_t>, int64_t> heldServices;
  std::vector<HostHandle> reportedLeaks;  // reported once, not after every later command
};

// Fills the call record's, the utility table's, the broker's, the suites' and
// the two callback tables' operations.
void InstallHostOperations(HostState& state);

// Makes state the host of the calling thread for the guard's life: the host
// operations without an EffectRef argument (NewHandle, FormatText,
// AcquireService, ...) find their Host this way.
class CurrentHostGuard {
 public:
  explicit CurrentHostGuard(HostState* state);
  ~CurrentHostGuard();
  CurrentHostGuard(const CurrentHostGuard&) = delete;
  CurrentHostGuard& operator=(const CurrentHostGuard&) = delete;

 private:
  HostState* previous_;
};

}  // namespace velko::sim
