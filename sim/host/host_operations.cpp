// The host operations that the module calls: static trampolines that find
// their Host, count and log the call, apply an injected fault, and do the work.
// Every one is noexcept and turns any exception into a host error code.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>

#include "sim/engine/iterate.h"
#include "sim/engine/maths.h"
#include "sim/engine/world.h"
#include "sim/host/host_state.h"
#include "sim/host/text.h"

namespace velko::sim {
namespace {

// Set by CurrentHostGuard on the calling thread, and by IterateOp and CallWrappedPixelFunction on
// the pool threads. Where it is null, the text, maths, weighting and pixel-format operations still
// do their work but log nothing; the others fail with ErrBadHostCall or null.
thread_local HostState* tCurrentHost = nullptr;

// Maths operations return a bare double with no room for an error code, so NaN tells the module's
// side that a fault was injected. Guarded also falls back to it when the bookkeeping throws.
constexpr double FaultedMaths = std::numeric_limits<double>::quiet_NaN();
// Texts copied into the call log are cut here.
constexpr size_t LoggedTextBytes = 256;

// strnlen bounds the read as well as the copy, so a text without a terminator is looked at for no
// more than LoggedTextBytes bytes. Null is logged as an empty string.
std::string LoggedText(const char* text) {
  return text == nullptr ? std::string() : std::string(text, strnlen(text, LoggedTextBytes));
}

// The Host of an operation that receives an EffectRef: the calling thread's
// host, provided the reference is that host's own.
HostState* HostOf(EffectRef ref, Op op) {
  HostState* state = tCurrentHost;
  // With no host on the thread there is no problem list to write to, so this case fails silently,
  // while a foreign reference is reported below.
  if (state == nullptr) return nullptr;
  if (ref != state->effectRef()) {
    // Callers ask for their host before they build an OpCall, so a call refused here shows up
    // among the problems but not in the call log.
    state->problems.Add(std::string(OpName(op)) + " with an EffectRef that is not the host's");
    return nullptr;
  }
  return state;
}

CallEntry EntryFor(Op op) {
  CallEntry entry;
  entry.op = op;
  return entry;
}

// One call's bookkeeping: counted and logged at the start, result noted at the end.
class OpCall {
 public:
  // Once an OpCall exists, each normal way out of an operation has to pass through Done, or the
  // log entry stays without its result. If the work throws, Done is skipped and the module gets
  // Guarded's fallback.
  OpCall(HostState& state, const CallEntry& entry) : state_(state), ticket_(state.recorder.Begin(entry)) {}
  bool faulted() const { return ticket_.fault.has_value(); }
  // Valid only when faulted() is true, because the optional is dereferenced unchecked.
  const Fault& fault() const { return *ticket_.fault; }
  // Hands its argument back so that an operation can note the result and return it in one
  // statement.
  int32_t Done(int32_t result) {
    state_.recorder.Finish(ticket_, result);
    return result;
  }

 private:
  HostState& state_;
  CallRecorder::Ticket ticket_;
};

// Keeps exceptions out of module code. Result is deduced from the fallback alone, which is why
// callers returning a pointer cast nullptr to the exact type first. Both handlers give the same
// answer, so whatever was thrown, the module sees just the fallback.
template <class Result, class Body>
Result Guarded(Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fallback;
  } catch (...) {
    return fallback;
  }
}

// --- Parameters ---------------------------------------------------------------

int32_t CheckoutParamOp(EffectRef ref, int32_t index, int32_t frameTime, int32_t frameTimeStep, int32_t frameTimeScale,
                        ParamDecl* fill) noexcept {
  // The record is filled in three stages: an injected fault ends the call first, then the value is
  // built in a local record, and only a complete one is copied out and entered as open. A failed
  // checkout therefore owes no CheckinParam.
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = HostOf(ref, Op::CheckoutParam);
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::CheckoutParam);
    entry.index = index;
    entry.timeWords[0] = frameTime;
    entry.timeWords[1] = frameTimeStep;
    entry.timeWords[2] = frameTimeScale;
    entry.pointer = fill;
    OpCall call(*state, entry);
    if (call.faulted()) return call.Done(call.fault().code);
    if (fill == nullptr) return call.Done(ErrBadHostCall);

    // Built locally so that a failure of Fill leaves the module's record untouched. Value
    // initialization zeroes the members that nothing below sets.
    ParamDecl record{};
    if (index == ParamIndexInput) {
      if (!state->inputLayer) return call.Done(ErrBadHostCall);
      record.kind = ParamLayerKind;
      record.u.layer.world = *state->inputLayer;
    } else {
      // The frame comes from frameTime and frameTimeStep alone; frameTimeScale is logged but has
      // no influence on the value.
      const int32_t code =
          state->params.Fill(index, state->CheckoutContextAt(FrameOf(frameTime, frameTimeStep)), record);
      if (code != ErrNone) return call.Done(code);
    }
    std::memcpy(fill, &record, sizeof record);
    std::lock_guard lock(state->ledgerMutex);
    // The address of the module's record is the key that CheckinParamOp looks for. Checking out
    // into the same record twice makes two entries and so needs two check-ins.
    state->openCheckouts.push_back(fill);
    return call.Done(ErrNone);
  });
}

// Books the check-in before it looks at an injected fault, the reverse of the order in
// CheckoutParamOp, so that a fault cannot make a module that did check in look as if it leaked.
int32_t CheckinParamOp(EffectRef ref, ParamDecl* filled) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = HostOf(ref, Op::CheckinParam);
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::CheckinParam);
    entry.pointer = filled;
    OpCall call(*state, entry);
    bool wasOpen = false;
    {
      std::lock_guard lock(state->ledgerMutex);
      auto found = std::find(state->openCheckouts.begin(), state->openCheckouts.end(), filled);
      if (found != state->openCheckouts.end()) {
        // Removes a single entry, so a record checked out twice stays open once after the first
        // check-in.
        state->openCheckouts.erase(found);
        wasOpen = true;
      }
    }
    if (!wasOpen) state->problems.Add("CheckinParam of a record that is not checked out");
    // The fault replaces only the answer: the module sees a failure, yet the record already counts
    // as given back.
    if (call.faulted()) return call.Done(call.fault().code);
    return call.Done(wasOpen ? ErrNone : ErrBadHostCall);
  });
}

int32_t AddParamOp(EffectRef ref, int32_t index, ParamDecl* declaration) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = HostOf(ref, Op::AddParam);
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::AddParam);
    entry.index = index;
    entry.pointer = declaration;
    // The name is logged before the fault and null checks so that refused declarations can be
    // recognized in the log. The read is limited to the field's size because the name may lack a
    // terminator.
    if (declaration != nullptr) entry.name.assign(declaration->name, strnlen(declaration->name, ParamNameCapacity));
    OpCall call(*state, entry);
    if (call.faulted()) return call.Done(call.fault().code);
    if (declaration == nullptr) return call.Done(ErrBadHostCall);
    // strnlen returns the full capacity only when it met no zero byte in the field. This is
    // reported as a problem, but the declaration still goes on to Declare, whose code decides the
    // result.
    if (strnlen(declaration->name, ParamNameCapacity) == ParamNameCapacity) {
      state->problems.Add("AddParam with a name that fills its field without a terminator");
    }
    return call.Done(state->params.Declare(index, *declaration));
  });
}

// --- Strings and text -----------------------------------------------------------

int32_t RegisterStringTableOp(StringTableRef* reference, int32_t tableId) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = tCurrentHost;
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::RegisterStringTable);
    entry.index = tableId;
    // Logs the value the reference held on entry, read before Register gets the chance to change
    // it.
    entry.pointer = reference != nullptr ? *reference : nullptr;
    OpCall call(*state, entry);
    // Under an injected fault Register is not run, so no table comes into being. The next line
    // passes the reference to NoteRefused for a real refusal and an injected one alike.
    const int32_t code = call.faulted() ? call.fault().code : state->strings.Register(reference, tableId);
    if (code != ErrNone && reference != nullptr) state->strings.NoteRefused(*reference);
    return call.Done(code);
  });
}

const char* GetStringOp(StringTableRef reference, int32_t index, int32_t zero1, int32_t zero2) noexcept {
  return Guarded(static_cast<const char*>(nullptr), [&]() -> const char* {
    HostState* state = tCurrentHost;
    if (state == nullptr) return nullptr;
    CallEntry entry = EntryFor(Op::GetString);
    entry.index = index;
    entry.pointer = reference;
    OpCall call(*state, entry);
    if (call.faulted()) {
      // The module receives only a pointer, so the fault's code can be seen in the log alone; to
      // the module every failure is null.
      call.Done(call.fault().code);
      return nullptr;
    }
    // Reported only; the string is looked up all the same.
    if (zero1 != 0 || zero2 != 0) state->problems.Add("GetString with non-zero trailing arguments");
    const char* text = state->strings.Get(reference, index);
    call.Done(text != nullptr ? ErrNone : ErrBadHostCall);
    return text;
  });
}

int32_t ReleaseStringTableOp(StringTableRef* reference) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = tCurrentHost;
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::ReleaseStringTable);
    entry.pointer = reference != nullptr ? *reference : nullptr;
    OpCall call(*state, entry);
    // Release runs before the fault is considered, as in CheckinParamOp, so a faulted call still
    // gives the table back and changes only the code returned.
    const int32_t code = state->strings.Release(reference);
    return call.Done(call.faulted() ? call.fault().code : code);
  });
}

// Room left in the destination: the rest of the reply's message when it points
// there, otherwise the message's whole capacity, the most the module writes.
size_t DestinationCapacity(const HostState* state, const char* destination) {
  if (state != nullptr) {
    // The addresses are compared as integers because ordering pointers into different objects has
    // no dependable result, and the destination may lie outside the reply. A destination 40 bytes
    // into message, for example, has ReplyMessageCapacity - 40 bytes left.
    const auto start = reinterpret_cast<uintptr_t>(state->reply.message);
    const auto at = reinterpret_cast<uintptr_t>(destination);
    if (at >= start && at < start + ReplyMessageCapacity) return ReplyMessageCapacity - (at - start);
  }
  return ReplyMessageCapacity;
}

// Has its own try block instead of using Guarded because va_start must appear in the variadic
// function itself and not in a lambda inside it.
int32_t FormatTextOp(char* destination, const char* format, ...) noexcept {
  HostState* state = tCurrentHost;
  try {
    // Empty when the thread has no host: the text is then formatted without being counted or
    // logged, and the code is returned directly.
    std::optional<OpCall> call;
    if (state != nullptr) {
      CallEntry entry = EntryFor(Op::FormatText);
      entry.pointer = destination;
      entry.name = LoggedText(format);
      call.emplace(*state, entry);
      // A fault returns before the destination is written, so the module finds its buffer as it
      // was.
      if (call->faulted()) return call->Done(call->fault().code);
    }
    va_list arguments;
    va_start(arguments, format);
    FormatTextBounded(destination, DestinationCapacity(state, destination), format, arguments);
    va_end(arguments);
    const int32_t code = destination != nullptr ? ErrNone : ErrBadHostCall;
    return call ? call->Done(code) : code;
  } catch (...) {
    return ErrOutOfMemory;
  }
}

// Follows the same course as FormatTextOp, including the work without a host, but can run inside
// Guarded since it takes no variable arguments.
int32_t CopyTextOp(char* destination, const char* source) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = tCurrentHost;
    std::optional<OpCall> call;
    if (state != nullptr) {
      CallEntry entry = EntryFor(Op::CopyText);
      entry.pointer = destination;
      entry.name = LoggedText(source);
      call.emplace(*state, entry);
      if (call->faulted()) return call->Done(call->fault().code);
    }
    CopyTextBounded(destination, DestinationCapacity(state, destination), source);
    const int32_t code = destination != nullptr ? ErrNone : ErrBadHostCall;
    return call ? call->Done(code) : code;
  });
}

// --- Handles ----------------------------------------------------------------------

HostHandle NewHandleOp(uint64_t size) noexcept {
  // Null is the module's only sign of failure, whether there is no host, an injected fault or a
  // refusal by the registry. The last two can be told apart in the log by their codes.
  return Guarded(static_cast<HostHandle>(nullptr), [&]() -> HostHandle {
    HostState* state = tCurrentHost;
    if (state == nullptr) return nullptr;
    CallEntry entry = EntryFor(Op::NewHandle);
    entry.size = size;
    OpCall call(*state, entry);
    if (call.faulted()) {
      call.Done(call.fault().code);
      return nullptr;
    }
    HostHandle handle = state->handles.New(size);
    call.Done(handle != nullptr ? ErrNone : ErrOutOfMemory);
    return handle;
  });
}

// One body for LockHandle, UnlockHandle and DisposeHandle; work is the registry method to run. The
// releases flag says whether it gives something back and must therefore happen even under an
// injected fault.
template <Op op, int32_t (HandleRegistry::*work)(HostHandle), bool releases>
int32_t HandleOp(HostHandle handle) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = tCurrentHost;
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(op);
    entry.pointer = handle;
    OpCall call(*state, entry);
    // A faulted LockHandle stops here with nothing locked. A faulted DisposeHandle goes on, frees
    // the block and then returns the fault's code, so the ledgers still balance.
    if (call.faulted() && !releases) return call.Done(call.fault().code);
    const int32_t code = (state->handles.*work)(handle);
    return call.Done(call.faulted() ? call.fault().code : code);
  });
}

// --- Callbacks and maths ----------------------------------------------------------

double WeightOp(double x) noexcept {
  HostState* state = tCurrentHost;
  // A module that kept the address and calls it with no host on the thread gets the host's
  // standard function.
  if (state == nullptr) return Weight(x);
  return Guarded(FaultedMaths, [&]() -> double {
    CallEntry entry = EntryFor(Op::WeightFunction);
    entry.argument = x;
    OpCall call(*state, entry);
    // A double carries no error code, so the log notes ErrNone even for a faulted call, whose NaN
    // is returned next. WatchedMathsOp does likewise.
    call.Done(ErrNone);
    if (call.faulted()) return FaultedMaths;
    // Pool threads may read the pointer during an iteration, hence the atomic load. Relaxed order
    // covers the pointer itself and promises nothing about other data written before it was set.
    const WeightFunction substitute = state->weightFunction.load(std::memory_order_relaxed);
    return substitute != nullptr ? substitute(x) : Weight(x);
  });
}

// Hands out WeightOp and not the substitute itself, so a function set later by SetWeightFunction
// also reaches modules that fetched the address earlier.
int32_t GetCallbackAddressOp(EffectRef ref, int32_t one, int32_t zero, int32_t identifier,
                             HostFunction* fill) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = HostOf(ref, Op::GetCallbackAddress);
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::GetCallbackAddress);
    entry.index = identifier;
    entry.pointer = fill;
    OpCall call(*state, entry);
    if (call.faulted()) return call.Done(call.fault().code);
    if (one != 1 || zero != 0) state->problems.Add("GetCallbackAddress without the arguments 1 and 0");
    // The weighting function is the one callback on offer. Any other identifier is refused and
    // leaves fill unwritten.
    if (fill == nullptr || identifier != CallbackIdWeight) return call.Done(ErrBadHostCall);
    // void (*)() is the generic function pointer: the module casts it back.
    *fill = reinterpret_cast<HostFunction>(&WeightOp);
    return call.Done(ErrNone);
  });
}

// A maths call that is logged or may be faulted; out of line, so that the
// unwatched call of every pixel is a plain jump to the function.
template <Op op, double (*function)(double)>
[[gnu::noinline]] double WatchedMathsOp(HostState& state, double value) noexcept {
  return Guarded(FaultedMaths, [&]() -> double {
    CallEntry entry = EntryFor(op);
    entry.argument = value;
    OpCall call(state, entry);
    call.Done(ErrNone);
    return call.faulted() ? FaultedMaths : function(value);
  });
}

// The function is a template argument, so each instance has a plain double(double) signature that
// fits the callback table and calls its target directly.
template <Op op, double (*function)(double)>
double MathsOp(double value) noexcept {
  HostState* state = tCurrentHost;
  if (state == nullptr || !state->recorder.Watching(op)) return function(value);
  return WatchedMathsOp<op, function>(*state, value);
}

// --- Pixels -------------------------------------------------------------------------

int32_t CopyWorldOp(EffectRef ref, EffectWorld* source, EffectWorld* destination, void* null1, void* null2) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = HostOf(ref, Op::CopyWorld);
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::CopyWorld);
    entry.pointer = destination;
    OpCall call(*state, entry);
    if (call.faulted()) return call.Done(call.fault().code);
    // Reported only; the copy still takes place and its own code is returned.
    if (null1 != nullptr || null2 != nullptr) state->problems.Add("CopyWorld with non-null trailing arguments");
    return call.Done(CopyWorld(source, destination));
  });
}

template <class Pixel, bool area>
int32_t Sample(HostState& state, Fixed x, Fixed y, const SampleParams* params, Pixel* destination) {
  // Both samplers follow the host's edge mode. The area sampler also takes the host's sampleCache,
  // one object that the pool threads of an iteration share.
  if constexpr (area) {
    return AreaSample<Pixel>(state.sampleCache, x, y, params, destination, state.edgeMode);
  } else {
    return PointSample<Pixel>(x, y, params, destination, state.edgeMode);
  }
}

// The operation a sampler call is counted and logged as.
template <class Pixel, bool area>
constexpr Op SampleOpOf() {
  // Worked out at compile time, so that the samplers can hold the operation as a constant and
  // spend nothing on it per pixel.
  constexpr DepthOps ops = OpsOf(PixelTraits<Pixel>::depth);
  return area ? ops.areaSample : ops.pointSample;
}

// A sampler call that is refused, logged or may be faulted; out of line, so
// that the unwatched call of every pixel goes straight to the sampler.
template <class Pixel, bool area>
[[gnu::noinline]] int32_t WatchedSampleOp(EffectRef ref, Fixed x, Fixed y, const SampleParams* params,
                                          Pixel* destination) noexcept {
  constexpr Op op = SampleOpOf<Pixel, area>();
  HostState* state = HostOf(ref, op);
  if (state == nullptr) return ErrBadHostCall;
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    CallEntry entry = EntryFor(op);
    entry.x = x;
    entry.y = y;
    // The check only protects the logging. Null parameters are passed on, and the sampler's code
    // becomes the answer.
    if (params != nullptr) {
      entry.xRadius = params->xRadius;
      entry.yRadius = params->yRadius;
      entry.area = params->area;
      entry.pointer = params->source;
    }
    OpCall call(*state, entry);
    if (call.faulted()) return call.Done(call.fault().code);
    return call.Done(Sample<Pixel, area>(*state, x, y, params, destination));
  });
}

template <class Pixel, bool area>
int32_t SampleOp(EffectRef ref, Fixed x, Fixed y, const SampleParams* params, Pixel* destination) noexcept {
  constexpr Op op = SampleOpOf<Pixel, area>();
  HostState* state = tCurrentHost;
  // All three conditions must hold for the direct path. A missing host, a foreign reference or a
  // watched operation goes to WatchedSampleOp, which refuses the first two and logs the third.
  if (state != nullptr && ref == state->effectRef() && !state->recorder.Watching(op)) {
    // The guard is needed here too: an exception leaving this noexcept function would end the
    // process.
    return Guarded(ErrOutOfMemory, [&]() { return Sample<Pixel, area>(*state, x, y, params, destination); });
  }
  return WatchedSampleOp<Pixel, area>(ref, x, y, params, destination);
}

// The module's pixel function behind one of the host's own, which logs the call
// when pixel calls are traced or a fault is armed for them.
template <class Pixel>
struct WrappedPixelFunction {
  // Carries the module's own context beside its function, because the iteration hands just one
  // context pointer through and the wrapper takes that place.
  HostState* state;
  void* context;
  PixelFunctionOf<Pixel> function;
};

template <class Pixel>
int32_t CallWrappedPixelFunction(void* context, int32_t x, int32_t y, Pixel* in, Pixel* out) {
  const auto& wrapped = *static_cast<const WrappedPixelFunction<Pixel>*>(context);
  // Set on each call since the wrapper may run on any pool thread, and the operations the module
  // calls from its pixel function look for their host there.
  tCurrentHost = wrapped.state;
  // Asked again for every pixel, so calls go straight to the module's function whenever the
  // recorder is not watching.
  if (!wrapped.state->recorder.Watching(Op::PixelCall)) return wrapped.function(wrapped.context, x, y, in, out);
  const int32_t code = Guarded(ErrOutOfMemory, [&]() -> int32_t {
    CallEntry entry = EntryFor(Op::PixelCall);
    entry.x = x;
    entry.y = y;
    OpCall call(*wrapped.state, entry);
    return call.Done(wrapped.function(wrapped.context, x, y, in, out));
  });
  return code;
}

template <class Pixel>
int32_t IterateOp(HostCallRecord* in, int32_t start, int32_t rowCount, EffectWorld* source, HostRect* area,
                  void* context, PixelFunctionOf<Pixel> pixelFunction, EffectWorld* destination) noexcept {
  constexpr Op op = OpsOf(PixelTraits<Pixel>::depth).iterate;
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    // There is no EffectRef among the arguments, so the host comes from the thread, and the call
    // record passed in is checked against the host's own further down.
    HostState* state = tCurrentHost;
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(op);
    entry.index = start;
    entry.rowCount = rowCount;
    entry.pointer = destination;
    if (area != nullptr) entry.rect = *area;
    OpCall call(*state, entry);
    if (call.faulted()) return call.Done(call.fault().code);
    // A record at any other address, even a copy with equal contents, is reported and refused
    // before a pixel is touched.
    if (in != &state->record) {
      state->problems.Add(std::string(OpName(op)) + " with a call record that is not the host's");
      return call.Done(ErrBadHostCall);
    }
    if (pixelFunction == nullptr) return call.Done(ErrBadHostCall);
    if (!state->recorder.Watching(Op::PixelCall)) {
      // Untraced, the pool calls the module's function itself: every pool
      // thread learns its Host once per iteration instead of once per pixel.
      auto adoptHost = [state](unsigned) { tCurrentHost = state; };
      // Must come before the iteration: a pool thread without its host would have its sampler
      // calls refused. Pixel calls then run with no wrapper between pool and module.
      state->pool->RunEach(adoptHost);
      return call.Done(
          IterateHostCall<Pixel>(*state->pool, start, rowCount, source, area, context, pixelFunction, destination));
    }
    // Lives on this stack frame while pool threads use it through a pointer, so the iteration has
    // to be finished with it when IterateHostCall returns.
    WrappedPixelFunction<Pixel> wrapped{state, context, pixelFunction};
    return call.Done(IterateHostCall<Pixel>(*state->pool, start, rowCount, source, area, &wrapped,
                                            &CallWrappedPixelFunction<Pixel>, destination));
  });
}

// --- Services -------------------------------------------------------------------

const void* SuiteOf(HostState& state, const std::string& name, int32_t version) {
  // Name and version must both match exactly; a different version gets no substitute. The table
  // returned is a member of the HostState and lives as long as it does.
  if (name == WorldSuiteName && version == WorldSuiteVersion) return &state.worldSuite;
  if (name == IterateFloatSuiteName && version == IterateFloatSuiteVersion) return &state.iterateFloatSuite;
  if (name == SamplingFloatSuiteName && version == SamplingFloatSuiteVersion) return &state.samplingFloatSuite;
  return nullptr;
}

int32_t AcquireServiceOp(const char* name, int32_t version, const void** table) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = tCurrentHost;
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::AcquireService);
    entry.name = LoggedText(name);
    entry.version = version;
    OpCall call(*state, entry);
    if (name == nullptr || table == nullptr) return call.Done(ErrBadHostCall);
    // This kind of fault hands out no table and is not counted as held, so the module owes no
    // ReleaseService for it.
    if (call.faulted() && call.fault().nullTable) {
      *table = nullptr;
      return call.Done(call.fault().code);
    }
    const std::string key(name);
    const void* suite = SuiteOf(*state, key, version);
    *table = suite;
    if (suite != nullptr) {
      std::lock_guard lock(state->ledgerMutex);
      // Counted per name and version. Acquiring the same service twice gives 2, and one release
      // leaves 1, which still counts as held.
      ++state->heldServices[{key, version}];
    }
    // A fault without nullTable takes effect only here: the table has been handed out and the
    // acquisition counted, and only the code tells of failure.
    if (call.faulted()) return call.Done(call.fault().code);
    return call.Done(suite != nullptr ? ErrNone : ErrMissingService);
  });
}

int32_t ReleaseServiceOp(const char* name, int32_t version) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = tCurrentHost;
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::ReleaseService);
    entry.name = LoggedText(name);
    entry.version = version;
    OpCall call(*state, entry);
    if (name == nullptr) return call.Done(ErrBadHostCall);
    bool wasHeld = false;
    {
      std::lock_guard lock(state->ledgerMutex);
      auto found = state->heldServices.find({std::string(name), version});
      // An entry stays in the map after its count drops to 0, so finding it is not enough; the
      // count must be above 0 for the release to be matched.
      if (found != state->heldServices.end() && found->second > 0) {
        --found->second;
        wasHeld = true;
      }
    }
    if (!wasHeld) {
      state->problems.Add("ReleaseService of \"" + LoggedText(name) + "\" version " + std::to_string(version) +
                          " that is not held");
    }
    // The release is booked by now, so an injected fault changes the answer and not the count.
    if (call.faulted()) return call.Done(call.fault().code);
    return call.Done(wasHeld ? ErrNone : ErrBadHostCall);
  });
}

int32_t GetPixelFormatOp(EffectWorld* world, FourCharCode* format) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = tCurrentHost;
    // Needs nothing from the host itself, so without one it still answers, merely unlogged.
    if (state == nullptr) return GetPixelFormat(world, format);
    CallEntry entry = EntryFor(Op::GetPixelFormat);
    entry.pointer = world;
    OpCall call(*state, entry);
    if (call.faulted()) return call.Done(call.fault().code);
    return call.Done(GetPixelFormat(world, format));
  });
}

// --- Checkouts of the PreRender / RegionRender path ------------------------------

int32_t CheckoutLayerOp(EffectRef ref, int32_t paramIndex, int32_t checkoutId, const RenderRequest* request,
                        int32_t frameTime, int32_t frameTimeStep, int32_t frameTimeScale,
                        CheckoutResult* fill) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = HostOf(ref, Op::CheckoutLayer);
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::CheckoutLayer);
    entry.index = paramIndex;
    entry.checkoutId = checkoutId;
    entry.timeWords[0] = frameTime;
    entry.timeWords[1] = frameTimeStep;
    entry.timeWords[2] = frameTimeScale;
    entry.pointer = request;
    OpCall call(*state, entry);
    if (call.faulted()) return call.Done(call.fault().code);
    if (paramIndex != ParamIndexInput || request == nullptr || fill == nullptr || !state->inputLayer) {
      return call.Done(ErrBadHostCall);
    }
    // Compares every byte with the latest request, serial included, so one kept from an earlier
    // frame is reported as well. The checkout goes ahead regardless.
    if (!state->lastRequest || std::memcmp(request, &*state->lastRequest, sizeof(RenderRequest)) != 0) {
      state->problems.Add("CheckoutLayer with a request that the host did not make");
    }
    const EffectWorld& layer = *state->inputLayer;
    CheckoutResult result{};
    result.firstRect = layer.extent;
    // Covers the whole layer whatever its extent: a layer 640 wide and 480 high gives 0, 0, 640,
    // 480.
    result.secondRect = HostRect{0, 0, layer.width, layer.height};
    result.flagByte = 1;
    std::memcpy(fill, &result, sizeof result);
    // Keeps the world under the module's id for CheckoutLayerPixelsOp to find during RegionRender.
    // Using an id again replaces the earlier entry.
    state->layerCheckouts[checkoutId] = layer;
    return call.Done(ErrNone);
  });
}

int32_t CheckoutLayerPixelsOp(EffectRef ref, int32_t checkoutId, EffectWorld** fill) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = HostOf(ref, Op::CheckoutLayerPixels);
    if (state == nullptr) return ErrBadHostCall;
    CallEntry entry = EntryFor(Op::CheckoutLayerPixels);
    entry.checkoutId = checkoutId;
    OpCall call(*state, entry);
    if (call.faulted()) return call.Done(call.fault().code);
    if (fill == nullptr) return call.Done(ErrBadHostCall);
    // Only ids that CheckoutLayerOp stored are known. On success the module gets a pointer to the
    // host's stored entry, so that entry must stay in place while the frame is rendered.
    auto found = state->layerCheckouts.find(checkoutId);
    if (found == state->layerCheckouts.end()) {
      state->problems.Add("CheckoutLayerPixels of checkout " + std::to_string(checkoutId) +
                          ", which PreRender did not make");
      return call.Done(ErrBadHostCall);
    }
    *fill = &found->second;
    return call.Done(ErrNone);
  });
}

int32_t CheckoutOutputOp(EffectRef ref, EffectWorld** fill) noexcept {
  return Guarded(ErrOutOfMemory, [&]() -> int32_t {
    HostState* state = HostOf(ref, Op::CheckoutOutput);
    if (state == nullptr) return ErrBadHostCall;
    OpCall call(*state, EntryFor(Op::CheckoutOutput));
    if (call.faulted()) return call.Done(call.fault().code);
    // The output world is set by the driver or through SetOutputWorld; without one, the call fails
    // and fill is left alone.
    if (fill == nullptr || state->outputWorld == nullptr) return call.Done(ErrBadHostCall);
    *fill = state->outputWorld;
    return call.Done(ErrNone);
  });
}

}  // namespace

// Remembers the host that was current before, so guards can nest: when an inner command ends, the
// thread goes back to the outer host and not to none.
CurrentHostGuard::CurrentHostGuard(HostState* state) : previous_(tCurrentHost) { tCurrentHost = state; }
CurrentHostGuard::~CurrentHostGuard() { tCurrentHost = previous_; }

// Fills every table the module can reach. The records keep pointers to other members of state,
// such as utilities and broker, so the HostState must stay at the same address afterwards, and
// this has to run before the module's first call.
void InstallHostOperations(HostState& state) {
  HostCallRecord& record = state.record;
  record.CheckoutParam = &CheckoutParamOp;
  record.CheckinParam = &CheckinParamOp;
  record.AddParam = &AddParamOp;
  record.RegisterStringTable = &RegisterStringTableOp;
  record.GetString = &GetStringOp;
  record.ReleaseStringTable = &ReleaseStringTableOp;
  record.utilities = &state.utilities;
  record.effectRef = state.effectRef();
  record.serviceBroker = &state.broker;

  UtilityCallbacks& utilities = state.utilities;
  utilities.PointSample8 = &SampleOp<Pixel8, false>;
  utilities.AreaSample8 = &SampleOp<Pixel8, true>;
  utilities.CopyWorld = &CopyWorldOp;
  utilities.Iterate8 = &IterateOp<Pixel8>;
  utilities.NewHandle = &NewHandleOp;
  utilities.LockHandle = &HandleOp<Op::LockHandle, &HandleRegistry::Lock, false>;
  utilities.UnlockHandle = &HandleOp<Op::UnlockHandle, &HandleRegistry::Unlock, true>;
  utilities.DisposeHandle = &HandleOp<Op::DisposeHandle, &HandleRegistry::Dispose, true>;
  utilities.GetCallbackAddress = &GetCallbackAddressOp;
  utilities.Cos = &MathsOp<Op::Cos, &Cos>;
  utilities.Sin = &MathsOp<Op::Sin, &Sin>;
  utilities.Sqrt = &MathsOp<Op::Sqrt, &Sqrt>;
  utilities.FormatText = &FormatTextOp;
  utilities.CopyText = &CopyTextOp;
  utilities.PointSample16 = &SampleOp<Pixel16, false>;
  utilities.AreaSample16 = &SampleOp<Pixel16, true>;
  utilities.Iterate16 = &IterateOp<Pixel16>;

  state.broker.AcquireService = &AcquireServiceOp;
  state.broker.ReleaseService = &ReleaseServiceOp;
  state.worldSuite.GetPixelFormat = &GetPixelFormatOp;
  // The float versions are the same templates as for 8 and 16 bits, but they sit in suites, so the
  // module reaches them through AcquireService and not through the utilities table.
  state.iterateFloatSuite.IterateFloat = &IterateOp<PixelFloat>;
  state.samplingFloatSuite.PointSampleFloat = &SampleOp<PixelFloat, false>;
  state.samplingFloatSuite.AreaSampleFloat = &SampleOp<PixelFloat, true>;

  state.preRenderCallbacks.CheckoutLayer = &CheckoutLayerOp;
  state.regionRenderCallbacks.CheckoutLayerPixels = &CheckoutLayerPixelsOp;
  state.regionRenderCallbacks.CheckoutOutput = &CheckoutOutputOp;
}

}  // namespace velko::sim
