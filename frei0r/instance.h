// One frei0r instance: a host stand-in of its own, driving the Velko module
// for frames of one size.
//
// Threads: frei0r lets a host use an instance from one thread at a time;
// instances share nothing, so any number may render at once on as many threads.
// Each host runs its pixel work on a thread pool of its own. A host that breaks
// the rule (MLT with its threads property set calls one instance from several
// threads at once, a strip of the frame each) is served one call at a time,
// and told once that its strips are swirled each on their own.
//
// Errors: nothing here throws. What fails is said on stderr, one line.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frei0r/settings.h"
#include "frontend/host_frames.h"
#include "sim/engine/world.h"
#include "sim/host/host.h"

namespace velko::frei0r {

struct Instance {
  std::mutex mutex;  // held by every call on the instance
  sim::Host host;
  frontend::EffectSession session;  // GlobalSetup and ParamsSetup; GlobalSetdown at the end
  sim::World input;
  sim::World output;
  SwirlSettings settings;
  bool failureReported = false;
  bool sharingReported = false;
  bool unknownEdgeReported = false;

  // Throws as the host, the session and the worlds do.
  Instance(std::shared_ptr<const sim::Module> module, int32_t width, int32_t height);
};

// The module file an instance loads: $VELKO_MODULE when set and not empty,
// otherwise velko.so in the plug-in's own folder.
std::string ModulePath();

// Loads the module at modulePath (once for all instances) and sets it up for
// frames of width x height.
// Null, after one line on stderr that names what failed (and the path tried
// when the module cannot be loaded).
std::unique_ptr<Instance> MakeInstance(const std::string& modulePath, uint32_t width, uint32_t height);

// Says once per instance that name is no edge mode (the caller holds the mutex).
void ReportUnknownEdge(Instance& instance, const char* name);

// Swirls one frame of RGBA8888 pixels (bytes red, green, blue, alpha), width x
// height, no row padding; input and output may be the same frame. A frame the
// effect cannot render goes through unchanged, said once per instance. Takes
// the instance's mutex.
void RenderFrame(Instance& instance, const uint32_t* input, uint32_t* output);

}  // namespace velko::frei0r
