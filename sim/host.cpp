// Placeholder until the host operations land.
#include "sim/host.h"

#include <stdexcept>

namespace velko::sim {

// Backs the references that callRecord, reply, the callback getters and declaredParams return. It
// lives on the heap behind state_, so those references hold as long as the Host does.
struct Host::State {
  std::shared_ptr<const Module> module;
  HostCallRecord record{};
  EffectReplyRecord reply{};
  PreRenderCallbacks preRender{};
  RegionRenderCallbacks regionRender{};
  std::vector<DeclaredParam> declared;
};

const char* OpName(Op) { return "?"; }
bool IsPerPixelOp(Op) { return false; }

// The options are ignored and the module is stored unchecked, so a null one is accepted here;
// module() dereferences it and needs a real one.
Host::Host(std::shared_ptr<const Module> module, const HostOptions&) : state_(std::make_unique<State>()) {
  state_->module = std::move(module);
}
Host::~Host() = default;
const Module& Host::module() const { return *state_->module; }
// Each command returns a default CommandResult without calling into the module, and leaves the
// worlds, the reply and the record untouched.
CommandResult Host::GlobalSetup() { return {}; }
CommandResult Host::About() { return {}; }
CommandResult Host::ParamsSetup() { return {}; }
CommandResult Host::GlobalSetdown() { return {}; }
CommandResult Host::Render(World&, World&) { return {}; }
CommandResult Host::Render(const EffectWorld&, EffectWorld&) { return {}; }
CommandResult Host::SmartRender(World&, World&, PreRenderOutput*) { return {}; }
CommandResult Host::SmartRender(const EffectWorld&, EffectWorld&, PreRenderOutput*) { return {}; }
// Returns 0 for whatever command it is given; params, output and extra are not read.
int32_t Host::Call(uint32_t, ParamList, EffectWorld*, void*) { return 0; }
HostCallRecord& Host::callRecord() { return state_->record; }
EffectReplyRecord& Host::reply() { return state_->reply; }
const PreRenderCallbacks& Host::preRenderCallbacks() const { return state_->preRender; }
const RegionRenderCallbacks& Host::regionRenderCallbacks() const { return state_->regionRender; }
RenderRequest Host::MakeRenderRequest(const EffectWorld&) { return {}; }
void Host::SetInputLayer(const EffectWorld*) {}
void Host::SetOutputWorld(EffectWorld*) {}
void Host::SetResolution(HostRatio, HostRatio) {}
void Host::SetPixelAspect(HostRatio) {}
void Host::SetTime(int32_t, int32_t, int32_t) {}
void Host::SetFrame(int32_t) {}
void Host::SetServiceBroker(bool) {}
void Host::SetThreadCount(unsigned) {}
// Stays 1 whatever SetThreadCount was given, since that setter drops its argument.
unsigned Host::threadCount() const { return 1; }
void Host::SetPresetReplyFlags(uint32_t, uint32_t) {}
void Host::SetWeightFunction(WeightFunction) {}
void Host::SetLocalizedText(int32_t, std::string) {}
void Host::SetHandleSizeLimit(uint64_t) {}
void Host::SetParam(int32_t, ParamValue) {}
void Host::SetParamKeyframes(int32_t, std::vector<Keyframe>) {}
void Host::SetRawParam(int32_t, const ParamDecl&) {}
void Host::ResetParam(int32_t) {}
// Nothing adds to this vector, so the list is empty.
const std::vector<DeclaredParam>& Host::declaredParams() const { return state_->declared; }
void Host::InjectFault(const Fault&) {}
void Host::ClearFaults() {}
void Host::SetTracePerPixelCalls(bool) {}
std::vector<CallEntry> Host::callLog() const { return {}; }
void Host::ClearCallLog() {}
uint64_t Host::callCount(Op) const { return 0; }
Ledgers Host::ledgers() const { return {}; }
// A constant, not the result of a check: no ledger is consulted.
bool Host::Balanced() const { return true; }
std::string Host::LedgerReport() const { return {}; }
void Host::ClearProblems() {}

// The first field is the null module and the second the message, so the path a.so gives "not
// implemented: a.so".
LoadResult LoadModule(const std::string& path, const LoadOptions&) { return {nullptr, "not implemented: " + path}; }
PropertiesResult DecodeModuleProperties(const std::vector<Property>&) { return {}; }
Module::~Module() = default;

}  // namespace velko::sim
