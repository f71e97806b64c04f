/*
 * Acquires and releases the host's named services around each use. One path turns a failure into a
 * message in the reply record: the depth query and the float sampler holder go through it. The
 * other, used for float iteration, throws an int32_t and turns it back into a return code before
 * leaving. On both paths an acquired service is given back before its owner finishes, whichever
 * code is returned.
 */
#include "host/services.h"

#include <new>

#include "host/codes.h"

namespace velko {
namespace {

constexpr char AcquireFailedText[] = "Not able to acquire KOFX Suite.";
constexpr char ReleaseFailedText[] = "Not able to release KOFX Suite.";
constexpr char UnexpectedFormatText[] = "Unexpected pixel format in KOFX_GetEffectWorldRGBDepth()";

// The flag goes in before the text; the text is the format itself, with no
// arguments.
int32_t ReportBadHostCall(const HostCallRecord* in, EffectReplyRecord* out, const char* text) {
  out->flags |= FlagShowMessage;
  // Since text serves as the format, it must hold no conversion such as %d, and with its
  // terminator it must fit the 300 bytes of message.
  in->utilities->FormatText(out->message, text);
  return ErrBadHostCall;
}

}  // namespace

int32_t AcquireServiceOrReport(HostCallRecord* in, EffectReplyRecord* out, const char* name, int32_t version,
                               const char* message, const void** service) {
  // Null also without a broker, so that a failure never leaves a stale table.
  *service = nullptr;
  if (in->serviceBroker != nullptr) {
    (void)in->serviceBroker->AcquireService(name, version, service);
    if (*service != nullptr) return ErrNone;
  }
  return ReportBadHostCall(in, out, message != nullptr ? message : AcquireFailedText);
}

int32_t ReleaseServiceOrReport(HostCallRecord* in, EffectReplyRecord* out, const char* name, int32_t version,
                               const char* message) {
  if (in->serviceBroker != nullptr) {
    (void)in->serviceBroker->ReleaseService(name, version);
    return ErrNone;
  }
  return ReportBadHostCall(in, out, message != nullptr ? message : ReleaseFailedText);
}

int32_t KOFX_GetEffectWorldRGBDepth(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* world, int32_t* depth) {
  const void* table = nullptr;
  const int32_t acquired = AcquireServiceOrReport(in, out, WorldSuiteName, WorldSuiteVersion, nullptr, &table);
  if (acquired != ErrNone) return acquired;

  FourCharCode format = 0;
  const int32_t query = static_cast<const WorldSuite2*>(table)->GetPixelFormat(world, &format);
  // Releasing before either code is tested gives the service back once on every path that acquired
  // it. The format stays readable because GetPixelFormat filled a local.
  const int32_t released = ReleaseServiceOrReport(in, out, WorldSuiteName, WorldSuiteVersion, nullptr);
  if (query != ErrNone) return query;
  if (released != ErrNone) return released;

  switch (format) {
    case PixelFormatFloat:
      *depth = 32;
      return ErrNone;
    case PixelFormat16:
      *depth = 16;
      return ErrNone;
    case PixelFormat8:
      *depth = 8;
      return ErrNone;
    default:
      // A format still at its initial 0 after a successful query also ends here.
      return ReportBadHostCall(in, out, UnexpectedFormatText);
  }
}

FloatSamplingHolder::FloatSamplingHolder(HostCallRecord* callRecord, EffectReplyRecord* replyRecord)
    : samplers{nullptr, nullptr}, in(callRecord), out(replyRecord), acquisitionResult(ErrNone) {
  const void* table = nullptr;
  acquisitionResult =
      AcquireServiceOrReport(in, out, SamplingFloatSuiteName, SamplingFloatSuiteVersion, nullptr, &table);
  if (acquisitionResult == ErrNone) {
    const auto* suite = static_cast<const SamplingFloatSuite1*>(table);
    // The pointers are copied out of the table, yet the service stays acquired until the
    // destructor, so users of samplers must not outlive this holder.
    samplers = {suite->PointSampleFloat, suite->AreaSampleFloat};
  }
}

FloatSamplingHolder::~FloatSamplingHolder() {
  // A failed acquisition holds nothing to give back. The release uses the stored record pointers,
  // so both records must outlive the holder.
  if (acquisitionResult == ErrNone) {
    (void)ReleaseServiceOrReport(in, out, SamplingFloatSuiteName, SamplingFloatSuiteVersion, nullptr);
  }
}

ScopedService::ScopedService(const HostCallRecord* in, const char* serviceName, int32_t serviceVersion)
    : table(nullptr), broker(in->serviceBroker), name(serviceName), version(serviceVersion) {
  if (broker == nullptr) throw ErrMissingService;
  const int32_t code = broker->AcquireService(name, version, &table);
  if (code != ErrNone || table == nullptr) {
    // A failing code is a failure even with a table; but a table handed back is
    // held (AcquireServiceOrReport counts it so too) and goes back at once.
    if (table != nullptr) (void)broker->ReleaseService(name, version);
    table = nullptr;
    // A constructor that throws never gets its destructor run, so the release above is the only
    // one for this acquisition.
    throw ErrMissingService;
  }
}

ScopedService::~ScopedService() {
  if (table != nullptr) (void)broker->ReleaseService(name, version);
}

int32_t ScopedFloatIterate(HostCallRecord* in, int32_t start, int32_t rowCount, EffectWorld* input, HostRect* area,
                           void* context, PixelFunctionFloat pixelFunction, EffectWorld* output) {
  try {
    const ScopedService service(in, IterateFloatSuiteName, IterateFloatSuiteVersion);
    const int32_t code = static_cast<const IterateFloatSuite1*>(service.table)
                             ->IterateFloat(in, start, rowCount, input, area, context, pixelFunction, output);
    // The throw unwinds service, releasing it before the handler returns the code. Handlers match
    // int32_t exactly, without integer conversion, so a code thrown as another type would escape.
    if (code != ErrNone) throw code;
    return ErrNone;
  } catch (int32_t code) {
    return code;
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory;
  }
}

}  // namespace velko
