/*
 * Drives a loaded module through its commands and audits what each one leaves behind. Render and
 * SmartRender prepare worlds, parameters and requests, then go through Drive, which resets the
 * reply and calls Call, which enters the module and compares the ledgers afterwards. Findings are
 * added to the problem list in the shared HostState rather than changing the code returned.
 * Settings are stored in that same state, so they must be made before the command they are meant
 * for.
 */
#include "sim/host/host.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "sim/engine/world.h"
#include "sim/host/host_state.h"

namespace velko::sim {
namespace {

// Gives the name that starts most audit messages. An unlisted command keeps its number, so 99
// would read "command 99" unless it is one of the cases.
std::string CommandName(uint32_t command) {
  switch (command) {
    case CmdAbout:
      return "About";
    case CmdGlobalSetup:
      return "GlobalSetup";
    case CmdGlobalSetdown:
      return "GlobalSetdown";
    case CmdParamsSetup:
      return "ParamsSetup";
    case CmdRender:
      return "Render";
    case CmdPreRender:
      return "PreRender";
    case CmdRegionRender:
      return "RegionRender";
    default:
      return "command " + std::to_string(command);
  }
}

constexpr int32_t DefaultFrameTimeStep = 1;
constexpr int32_t DefaultFrameTimeScale = 24;
constexpr HostRatio UnitRatio{1, 1};

}  // namespace

HostState::HostState(std::shared_ptr<const Module> loaded, unsigned threadCount)
    : module(std::move(loaded)), pool(std::make_unique<ThreadPool>(threadCount)) {
  // The record starts at frame time 0 with step 1, scale 24 and 1:1 ratios, so a command can run
  // before any setter is called.
  InstallHostOperations(*this);
  record.frameTime = 0;
  record.frameTimeStep = DefaultFrameTimeStep;
  record.frameTimeScale = DefaultFrameTimeScale;
  record.resolutionX = UnitRatio;
  record.resolutionY = UnitRatio;
  record.pixelAspect = UnitRatio;
}

CheckoutContext HostState::CheckoutContextAt(double frame) const {
  CheckoutContext context;
  context.frame = frame;
  context.resolutionX = HostRatioValue(record.resolutionX);
  context.resolutionY = HostRatioValue(record.resolutionY);
  // Without an input layer the layer size keeps the defaults of CheckoutContext.
  if (inputLayer) {
    context.layerWidth = inputLayer->width;
    context.layerHeight = inputLayer->height;
  }
  return context;
}

Host::Host(std::shared_ptr<const Module> module, const HostOptions& options) {
  // Checked before any state is built, because Call uses the entry point without testing it again.
  if (module == nullptr || module->entry() == nullptr) throw std::invalid_argument("Host needs a loaded module");
  state_ = std::make_unique<HostState>(std::move(module), options.threadCount);
}

Host::~Host() = default;

const Module& Host::module() const { return *state_->module; }

// --- Commands -------------------------------------------------------------------

int32_t Host::Call(uint32_t command, ParamList params, EffectWorld* output, void* extra) {
  // Used directly, Call leaves the reply as the caller prepared it; Drive is the path that resets
  // it first.
  HostState& state = *state_;
  CurrentHostGuard current(&state);
  // Taken before the module runs, so the audit below can tell tables this command added or
  // released from those already there.
  const size_t tablesBefore = state.strings.RegisteredCount();
  // Worlds may change between renders; the samplers' tables must follow.
  if (command == CmdRender || command == CmdRegionRender) state.sampleCache.Reset();
  // Layer checkouts made in PreRender must last until RegionRender, so they are dropped when a new
  // PreRender starts and after RegionRender ends, not after every command.
  if (command == CmdPreRender) state.layerCheckouts.clear();

  // Everything after this line is bookkeeping: the code is returned as the module gave it, even
  // when problems are found.
  const int32_t code = state.module->entry()(command, &state.record, &state.reply, params, output, extra);

  const std::string name = CommandName(command);
  if (command == CmdGlobalSetup && code == ErrNone) {
    // Only a successful GlobalSetup has its handle adopted. Copying it into the record lets later
    // commands find it, and keeping it in the state exempts it from the leak check below.
    state.globalHandle = state.reply.globalHandle;
    state.record.globalHandle = state.globalHandle;
    if (state.globalHandle != nullptr && !state.handles.IsLive(state.globalHandle)) {
      state.problems.Add("GlobalSetup published a handle that NewHandle did not give");
    }
  } else if (command == CmdGlobalSetup && state.strings.RegisteredCount() > tablesBefore) {
    // A table may stay registered after a successful setup, since GlobalSetdown is there to
    // release it; after a failed one an increase is reported.
    state.problems.Add("GlobalSetup failed and left its string table registered");
  }
  if (command == CmdGlobalSetdown) {
    // Kept aside because the state is cleared next, and the check for a live block still needs the
    // old handle.
    const HostHandle old = state.globalHandle;
    if (state.reply.globalHandle != nullptr) state.problems.Add("GlobalSetdown left the reply's globalHandle set");
    // The block is gone either way: later commands get none.
    state.globalHandle = nullptr;
    state.record.globalHandle = nullptr;
    if (old != nullptr && state.handles.IsLive(old)) state.problems.Add("GlobalSetdown left the GlobalBlock live");
    if (state.strings.RegisteredCount() > 0) state.problems.Add("GlobalSetdown left a string table registered");
  } else if (command != CmdGlobalSetup && state.strings.RegisteredCount() != tablesBefore) {
    // Commands other than GlobalSetup and GlobalSetdown must end with as many tables as they began
    // with; the two exceptions are handled above.
    state.problems.Add(name + " changed the registered string tables");
  }
  if (command == CmdRegionRender) state.layerCheckouts.clear();

  {
    std::lock_guard lock(state.ledgerMutex);
    if (!state.openCheckouts.empty()) {
      state.problems.Add(name + " left " + std::to_string(state.openCheckouts.size()) + " parameter(s) checked out");
      // Cleared once reported, so the next command is not blamed for checkouts left by this one.
      // The service counts below are zeroed for the same reason.
      state.openCheckouts.clear();
    }
    for (auto& [service, count] : state.heldServices) {
      if (count > 0) {
        state.problems.Add(name + " left \"" + service.first + "\" version " + std::to_string(service.second) +
                           " acquired " + std::to_string(count) + " time(s) more than released");
        count = 0;
      }
    }
  }
  // Lock counts are not reset here, so a handle left locked is reported again after each command
  // until it is unlocked or disposed.
  if (const size_t locked = state.handles.LockedCount(); locked > 0) {
    state.problems.Add(name + " left " + std::to_string(locked) + " handle(s) locked");
  }
  // The global handle is meant to live between commands and is left out. After GlobalSetdown it is
  // null, so a block that is still live then is listed here as well.
  for (HostHandle handle : state.handles.LiveHandlesExcept(state.globalHandle)) {
    // A leaked handle stays live, so without this list each later command would report it again
    // under its own name.
    if (std::find(state.reportedLeaks.begin(), state.reportedLeaks.end(), handle) != state.reportedLeaks.end()) {
      continue;
    }
    state.reportedLeaks.push_back(handle);
    state.problems.Add(name + " left a handle of " + std::to_string(state.handles.SizeOf(handle)) +
                       " bytes undisposed");
  }
  return code;
}

// Runs one command from a fresh reply. The reply is zeroed first and then given the preset flags
// and the global handle, in that order, or the memset would wipe them. The result is copied out
// afterwards because the next Drive overwrites the reply.
CommandResult Host::Drive(uint32_t command, ParamList params, EffectWorld* output, void* extra) {
  HostState& state = *state_;
  std::memset(&state.reply, 0, sizeof state.reply);
  state.reply.flags = state.presetFlags;
  state.reply.flags2 = state.presetFlags2;
  state.reply.globalHandle = state.globalHandle;
  state.record.globalHandle = state.globalHandle;

  CommandResult result;
  result.code = Call(command, params, output, extra);
  result.flags = state.reply.flags;
  result.flags2 = state.reply.flags2;
  // The length is bounded, so a message that fills the buffer without a terminator is read to its
  // capacity and no further.
  result.message.assign(state.reply.message, strnlen(state.reply.message, ReplyMessageCapacity));
  return result;
}

CommandResult Host::GlobalSetup() { return Drive(CmdGlobalSetup, nullptr, nullptr, nullptr); }
CommandResult Host::About() { return Drive(CmdAbout, nullptr, nullptr, nullptr); }
CommandResult Host::ParamsSetup() { return Drive(CmdParamsSetup, nullptr, nullptr, nullptr); }
CommandResult Host::GlobalSetdown() { return Drive(CmdGlobalSetdown, nullptr, nullptr, nullptr); }

CommandResult Host::Render(const World& input, World& output) { return Render(*input.record(), *output.record()); }

CommandResult Host::Render(const EffectWorld& input, EffectWorld& output) {
  HostState& state = *state_;
  SetInputLayer(&input);
  SetOutputWorld(&output);
  // A host hands every parameter's current value in the list, the layer first.
  const CheckoutContext context = state.CheckoutContextAt(FrameOf(state.record.frameTime, state.record.frameTimeStep));
  // Index 0 is the layer, hence the extra record: a highest index of 3 gives four records, of
  // which 1 to 3 are filled from the stored parameters.
  std::vector<ParamDecl> records(static_cast<size_t>(state.params.HighestIndex()) + 1);
  records[0].kind = ParamLayerKind;
  records[0].u.layer.world = input;
  for (size_t i = 1; i < records.size(); ++i) state.params.Fill(static_cast<int32_t>(i), context, records[i]);
  std::vector<ParamDecl*> list;
  // Pointers are taken only once the vector has its final size, as growing it would move the
  // records. Both vectors live until Drive returns.
  for (ParamDecl& record : records) list.push_back(&record);
  return Drive(CmdRender, list.data(), &output, nullptr);
}

CommandResult Host::SmartRender(const World& input, World& output, PreRenderOutput* preRenderOutput) {
  return SmartRender(*input.record(), *output.record(), preRenderOutput);
}

// Runs PreRender and then RegionRender as two separate commands. The first gets the request, a
// place for its answer and its callbacks; the second gets only its callbacks, as the worlds were
// stored in the state beforehand. A failing PreRender ends the sequence with its own result, and
// otherwise the result is that of RegionRender.
CommandResult Host::SmartRender(const EffectWorld& input, EffectWorld& output, PreRenderOutput* preRenderOutput) {
  HostState& state = *state_;
  SetInputLayer(&input);
  SetOutputWorld(&output);
  const RenderRequest request = MakeRenderRequest(output);
  PreRenderOutput answer{};
  PreRenderExtra preRender{&request, &answer, &state.preRenderCallbacks};
  CommandResult result = Drive(CmdPreRender, nullptr, nullptr, &preRender);
  // Copied before the code is tested, so the caller sees what PreRender wrote even when it failed.
  if (preRenderOutput != nullptr) *preRenderOutput = answer;
  if (result.code != ErrNone) return result;
  RegionRenderExtra regionRender{};
  regionRender.callbacks = &state.regionRenderCallbacks;
  return Drive(CmdRegionRender, nullptr, nullptr, &regionRender);
}

HostCallRecord& Host::callRecord() { return state_->record; }
EffectReplyRecord& Host::reply() { return state_->reply; }
const PreRenderCallbacks& Host::preRenderCallbacks() const { return state_->preRenderCallbacks; }
const RegionRenderCallbacks& Host::regionRenderCallbacks() const { return state_->regionRenderCallbacks; }

RenderRequest Host::MakeRenderRequest(const EffectWorld& output) {
  HostState& state = *state_;
  RenderRequest request{};
  // The request is laid out as the output's extent, then a serial number, then filler up to the
  // end of the array.
  std::memcpy(request.bytes, &output.extent, sizeof output.extent);
  // Raised for each request, so two requests for the same extent still differ in their bytes.
  const uint32_t serial = ++state.requestSerial;
  std::memcpy(request.bytes + sizeof(HostRect), &serial, sizeof serial);
  for (size_t i = sizeof(HostRect) + sizeof serial; i < sizeof request.bytes; ++i) {
    // The filler depends on the position, so each byte has a predictable value: a filler byte at
    // offset 32 holds 0xa5 ^ 0x20 = 0x85.
    request.bytes[i] = static_cast<uint8_t>(0xa5u ^ i);
  }
  // Kept so the state holds the same bytes the caller is given.
  state.lastRequest = request;
  return request;
}

void Host::SetInputLayer(const EffectWorld* input) {
  if (input != nullptr) {
    // The input record is copied, so later changes to the caller's record are not seen; null
    // removes the layer.
    state_->inputLayer = *input;
  } else {
    state_->inputLayer.reset();
  }
}

// Only the pointer is kept, so the world must outlive the commands that use it or be replaced
// first.
void Host::SetOutputWorld(EffectWorld* output) { state_->outputWorld = output; }

// --- Settings -------------------------------------------------------------------

void Host::SetResolution(HostRatio x, HostRatio y) {
  state_->record.resolutionX = x;
  state_->record.resolutionY = y;
}

void Host::SetPixelAspect(HostRatio aspect) { state_->record.pixelAspect = aspect; }

void Host::SetTime(int32_t frameTime, int32_t frameTimeStep, int32_t frameTimeScale) {
  state_->record.frameTime = frameTime;
  state_->record.frameTimeStep = frameTimeStep;
  state_->record.frameTimeScale = frameTimeScale;
}

void Host::SetFrame(int32_t frame) {
  // Multiplied in 64 bits so that overflow can be detected. With step 1001, frame 3000000 gives
  // 3003000000, above INT32_MAX, and throws with the old time kept. The current step is used, so
  // call SetTime first if the step is to change.
  const int64_t time = static_cast<int64_t>(frame) * state_->record.frameTimeStep;
  if (time < INT32_MIN || time > INT32_MAX) throw std::invalid_argument("frame time does not fit 32 bits");
  state_->record.frameTime = static_cast<int32_t>(time);
}

// The module sees an absent broker as a null pointer in the record.
void Host::SetServiceBroker(bool present) { state_->record.serviceBroker = present ? &state_->broker : nullptr; }

// The new pool is built before the old one is destroyed, so a constructor that throws leaves the
// old pool in place. Don't call this while a command is using the pool.
void Host::SetThreadCount(unsigned count) { state_->pool = std::make_unique<ThreadPool>(count); }

unsigned Host::threadCount() const { return state_->pool->threadCount(); }

void Host::SetPresetReplyFlags(uint32_t flags, uint32_t flags2) {
  // Takes effect at the next Drive, which copies the flags into the cleared reply; the current
  // reply does not change.
  state_->presetFlags = flags;
  state_->presetFlags2 = flags2;
}

void Host::SetWeightFunction(WeightFunction function) {
  // The store is atomic but orders nothing else, so data the function depends on needs its own
  // synchronisation.
  state_->weightFunction.store(function, std::memory_order_relaxed);
}

void Host::SetEdgeMode(EdgeMode edge) { state_->edgeMode = edge; }

void Host::SetLocalizedText(int32_t index, std::string text) { state_->strings.SetOverride(index, std::move(text)); }

void Host::SetHandleSizeLimit(uint64_t bytes) { state_->handles.SetSizeLimit(bytes); }

// --- Parameters -----------------------------------------------------------------

void Host::SetParam(int32_t index, ParamValue value) { state_->params.Set(index, value); }
void Host::SetParamKeyframes(int32_t index, std::vector<Keyframe> keys) {
  state_->params.SetKeyframes(index, std::move(keys));
}
void Host::SetRawParam(int32_t index, const ParamDecl& record) { state_->params.SetRaw(index, record); }
void Host::ResetParam(int32_t index) { state_->params.Reset(index); }
const std::vector<DeclaredParam>& Host::declaredParams() const { return state_->params.declared(); }

// --- Faults and the call log ------------------------------------------------------

void Host::InjectFault(const Fault& fault) { state_->recorder.InjectFault(fault); }
void Host::ClearFaults() { state_->recorder.ClearFaults(); }
void Host::SetTracePerPixelCalls(bool on) { state_->recorder.SetTracePerPixel(on); }
std::vector<CallEntry> Host::callLog() const { return state_->recorder.Log(); }
void Host::ClearCallLog() { state_->recorder.Clear(); }
uint64_t Host::callCount(Op op) const { return state_->recorder.Count(op); }
void Host::SetCallLogLimit(size_t entries) { state_->recorder.SetLimit(entries); }
uint64_t Host::droppedCallLogEntries() const { return state_->recorder.Dropped(); }

// --- Ledgers ----------------------------------------------------------------------

Ledgers Host::ledgers() const {
  HostState& state = *state_;
  // The handle counts and the checkout counts are read under separate locks, so they form one
  // consistent picture only while no command is running.
  Ledgers ledgers;
  ledgers.liveHandles = state.handles.LiveCount();
  ledgers.lockedHandles = state.handles.LockedCount();
  ledgers.registeredStringTables = state.strings.RegisteredCount();
  ledgers.handlesAllocated = state.handles.AllocatedCount();
  ledgers.handlesDisposed = state.handles.DisposedCount();
  {
    std::lock_guard lock(state.ledgerMutex);
    ledgers.openParamCheckouts = state.openCheckouts.size();
    // Adds up acquisitions, not services: one service held twice counts as 2.
    for (const auto& [service, count] : state.heldServices) ledgers.heldServices += static_cast<size_t>(count);
  }
  ledgers.problems = state.problems.All();
  return ledgers;
}

// A live global handle and registered string tables do not break the balance, as both may last
// between setup and setdown. A recorded problem does, until ClearProblems removes it.
bool Host::Balanced() const {
  const Ledgers now = ledgers();
  return now.problems.empty() && now.openParamCheckouts == 0 && now.lockedHandles == 0 && now.heldServices == 0 &&
         state_->handles.LiveHandlesExcept(state_->globalHandle).empty();
}

std::string Host::LedgerReport() const {
  const Ledgers now = ledgers();
  std::ostringstream report;
  report << "live handles: " << now.liveHandles << " (" << now.handlesAllocated << " allocated, " << now.handlesDisposed
         << " disposed)\n"
         << "locked handles: " << now.lockedHandles << "\n"
         << "open parameter checkouts: " << now.openParamCheckouts << "\n"
         << "held services: " << now.heldServices << "\n"
         << "registered string tables: " << now.registeredStringTables << "\n";
  // Problems come last, one per line, so the counts stay at the top however many there are.
  for (const std::string& problem : now.problems) report << "problem: " << problem << "\n";
  return report.str();
}

// Empties the list only. A leak already reported is not added again, but Balanced stays false
// while its handle is live.
void Host::ClearProblems() { state_->problems.Clear(); }

}  // namespace velko::sim
