// The host stand-in: drives a loaded effect module exactly as the host
// application would, through the records and function tables of host/records.h,
// and keeps books on everything the module takes so tests can check that it
// gives everything back.
//
// Threads: a Host is driven from one thread at a time (the "driver thread").
// During an iteration the module's pixel function runs on the Host's pool
// threads; the operations it may call from there (samplers, Cos, Sin, Sqrt, the
// weighting function) are safe to call concurrently. Counters are atomic.
//
// Ownership: the Host owns every record and table it hands to the module, the
// handles the module allocates (freed at the latest when the Host is
// destroyed), and the string tables it registers. Worlds passed to the drivers
// stay the caller's and must outlive the call.
//
// Errors: the API throws std::invalid_argument for misuse by the caller (for
// instance a value of the wrong kind for a declared parameter). No exception
// ever crosses into module code: every host operation is noexcept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/codes.h"
#include "host/records.h"
#include "sim/engine/edge_mode.h"
#include "sim/host/calls.h"
#include "sim/host/param_values.h"
#include "sim/loader/module.h"

namespace velko::sim {

class World;       // sim/engine/world.h
struct HostState;  // sim/host/host_state.h: the host's internals, reached by the operations through effectRef

// --- Ledgers ----------------------------------------------------------------
struct Ledgers {
  size_t liveHandles = 0;  // including the GlobalBlock's
  size_t lockedHandles = 0;
  size_t openParamCheckouts = 0;
  size_t heldServices = 0;  // acquisitions not yet released, all names
  size_t registeredStringTables = 0;
  uint64_t handlesAllocated = 0;  // NewHandle successes since the Host was made
  uint64_t handlesDisposed = 0;
  std::vector<std::string> problems;  // double disposal, unknown handle, unbalanced release, leaks after a command, ...
};

// The outcome of one command.
struct CommandResult {
  int32_t code = 0;    // what EffectMainExtra returned
  uint32_t flags = 0;  // the reply's flags after the call
  uint32_t flags2 = 0;
  std::string message;  // the reply's message up to its terminator (bounded by its capacity)
  bool showsMessage() const { return (flags & FlagShowMessage) != 0; }
};

struct HostOptions {
  unsigned threadCount = 0;  // 0: all cores
};

class Host {
 public:
  // Drives module, which it keeps loaded; throws std::invalid_argument for a
  // null module. Starts the thread pool at once. Records start at full
  // resolution, square pixels, time words 0, 1, 24, with a service broker.
  explicit Host(std::shared_ptr<const Module> module, const HostOptions& options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  Host(Host&&) = delete;
  Host& operator=(Host&&) = delete;

  const Module& module() const;

  // --- Drivers. Each starts from a fresh reply record (zero, except flags and
  // flags2 set to the presets and globalHandle to the host's GlobalBlock handle),
  // calls the entry point once and checks the ledgers afterwards.
  CommandResult GlobalSetup();
  CommandResult About();  // message is the About text
  CommandResult ParamsSetup();
  CommandResult GlobalSetdown();
  // Render (command 11): ParamList entry 0 holds the input's record, the other
  // entries the current values of the declared parameters.
  CommandResult Render(const World& input, World& output);
  CommandResult Render(const EffectWorld& input, EffectWorld& output);
  // PreRender then, if it returned 0, RegionRender on the same worlds. The
  // request asks for the output's extent; preRenderOutput, if given, receives
  // what the module answered to PreRender.
  CommandResult SmartRender(const World& input, World& output, PreRenderOutput* preRenderOutput = nullptr);
  CommandResult SmartRender(const EffectWorld& input, EffectWorld& output, PreRenderOutput* preRenderOutput = nullptr);

  // Raw access: calls the entry point with the host's two records as they stand
  // (nothing is reset) and the arguments given; ledgers are checked afterwards.
  // After command GlobalSetup with result 0 the host takes the reply's
  // globalHandle as its GlobalBlock handle for later calls; after GlobalSetdown
  // it has none (and reports a reply that still names one).
  //
  // The host operations work only while a command runs: those without an
  // EffectRef argument (NewHandle, FormatText, AcquireService, ...) find their
  // Host through the calling thread, which Call and the pool threads of an
  // iteration set. Called at any other time they fail (ErrBadHostCall or null).
  //
  // The PreRender/RegionRender path: CheckoutLayer (parameter index 0 only)
  // fills firstRect with the input layer's extent, secondRect with its whole
  // rectangle (0, 0, width, height), flagByte with 1 and every other byte with 0,
  // and records the checkout under its id; CheckoutLayerPixels hands out the
  // input world of that checkout until the frame's RegionRender ends (the next
  // PreRender starts afresh); CheckoutOutput hands out the driver's output world.
  int32_t Call(uint32_t command, ParamList params = nullptr, EffectWorld* output = nullptr, void* extra = nullptr);
  HostCallRecord& callRecord();
  EffectReplyRecord& reply();
  // The PreRender/RegionRender callback tables, for tests that build their own extras.
  const PreRenderCallbacks& preRenderCallbacks() const;
  const RegionRenderCallbacks& regionRenderCallbacks() const;
  // The request that SmartRender would send for output: its first 16 bytes are
  // the wanted rectangle (a HostRect, the output's extent); bytes 16 to 43 are a
  // per-request serial and fill pattern. CheckoutLayer reports a problem when it
  // receives a request the host did not make.
  RenderRequest MakeRenderRequest(const EffectWorld& output);
  // Tells the host which world is the input layer, for CheckoutParam index 0,
  // CheckoutLayer and the point defaults. The drivers do this themselves.
  void SetInputLayer(const EffectWorld* input);
  void SetOutputWorld(EffectWorld* output);

  // --- Settings, written into the call record at once.
  void SetResolution(HostRatio x, HostRatio y);  // rendered / full-resolution pixels; raw values allowed
  void SetPixelAspect(HostRatio aspect);
  // frame = frameTime / frameTimeStep (frame 0 when the step is 0);
  // frameTimeScale is ticks per second and does not affect the frame.
  // Default: 0, 1, 24.
  void SetTime(int32_t frameTime, int32_t frameTimeStep, int32_t frameTimeScale);
  void SetFrame(int32_t frame);         // frameTime = frame * the current step
  void SetServiceBroker(bool present);  // serviceBroker null when false
  void SetThreadCount(unsigned count);  // 0: all cores
  unsigned threadCount() const;
  // Bits the host has set in the reply before each driver command.
  void SetPresetReplyFlags(uint32_t flags, uint32_t flags2);
  // The function GetCallbackAddress(-5) hands out calls this one; null restores
  // the host's own weighting function (sim/engine/maths.h).
  void SetWeightFunction(WeightFunction function);
  // What the samplers read beyond the source world's edges (default Transparent).
  void SetEdgeMode(EdgeMode edge);
  // Replaces the default text of a string-table entry, e.g. with a long
  // localized name; applies to tables registered afterwards and to the current one.
  // GetString hands it out fit to be a format: conversions beyond the number
  // that the default text reads come out as plain text.
  void SetLocalizedText(int32_t index, std::string text);
  // Largest block NewHandle hands out; bigger requests get null. Default 256 MiB.
  void SetHandleSizeLimit(uint64_t bytes);

  // --- Parameters. Before ParamsSetup a value may be set for any index > 0 and
  // is then reported with that value's kind; after it, the value's kind must
  // match the declaration. Declared parameters start at their declared default.
  // Undeclared indexes without a value make CheckoutParam fail with ErrBadHostCall.
  void SetParam(int32_t index, ParamValue value);
  void SetParamKeyframes(int32_t index, std::vector<Keyframe> keys);
  // Reported byte for byte by CheckoutParam (no clamping, no scaling), for
  // exact Fixed values; cleared by SetParam / SetParamKeyframes.
  void SetRawParam(int32_t index, const ParamDecl& record);
  // Back to the declared default (or unset).
  void ResetParam(int32_t index);
  const std::vector<DeclaredParam>& declaredParams() const;

  // --- Fault injection and the call log.
  void InjectFault(const Fault& fault);
  void ClearFaults();
  void SetTracePerPixelCalls(bool on);
  std::vector<CallEntry> callLog() const;  // a copy, in call order
  void ClearCallLog();                     // also resets the call counters
  uint64_t callCount(Op op) const;
  // The log keeps at most this many entries after a clear (default
  // DefaultCallLogLimit), so long runs stay bounded; later calls are still
  // counted, and faults still hit them.
  void SetCallLogLimit(size_t entries);
  uint64_t droppedCallLogEntries() const;

  // --- Ledgers, checked after every command; problems accumulate until
  // ClearProblems. Balanced: no problems, no open checkout, locked handle or
  // held service, and no live handle but the GlobalBlock's.
  Ledgers ledgers() const;
  bool Balanced() const;
  std::string LedgerReport() const;  // one line per figure and per problem
  void ClearProblems();

 private:
  CommandResult Drive(uint32_t command, ParamList params, EffectWorld* output, void* extra);
  std::unique_ptr<HostState> state_;
};

}  // namespace velko::sim
