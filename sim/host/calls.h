// The host's operations as the call log and fault injection name them: one
// call's entry in the log, and a fault to inject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/codes.h"
#include "host/records.h"
#include "sim/engine/pixel_depth.h"

namespace velko::sim {

// --- Host operations, as the call log and fault injection name them ---------
enum class Op : uint8_t {
  CheckoutParam,
  CheckinParam,
  AddParam,
  RegisterStringTable,
  GetString,
  ReleaseStringTable,
  PointSample8,
  AreaSample8,
  CopyWorld,
  Iterate8,
  NewHandle,
  LockHandle,
  UnlockHandle,
  DisposeHandle,
  GetCallbackAddress,
  Cos,
  Sin,
  Sqrt,
  FormatText,
  CopyText,
  PointSample16,
  AreaSample16,
  Iterate16,
  AcquireService,
  ReleaseService,
  GetPixelFormat,
  IterateFloat,
  PointSampleFloat,
  AreaSampleFloat,
  CheckoutLayer,
  CheckoutLayerPixels,
  CheckoutOutput,
  WeightFunction,  // calls of the function that GetCallbackAddress(-5) hands out
  PixelCall,       // the host calling the module's pixel function (logged, never faulted)
  Count
};
inline constexpr size_t OpCount = static_cast<size_t>(Op::Count);

// "CheckoutParam", "AreaSample8", ...
const char* OpName(Op op);

// The operations that come in one version per pixel depth.
struct DepthOps {
  Op pointSample;
  Op areaSample;
  Op iterate;
};
constexpr DepthOps OpsOf(PixelDepth depth) {
  switch (depth) {
    case PixelDepth::Eight:
      return {Op::PointSample8, Op::AreaSample8, Op::Iterate8};
    case PixelDepth::Sixteen:
      return {Op::PointSample16, Op::AreaSample16, Op::Iterate16};
    case PixelDepth::Float:
      return {Op::PointSampleFloat, Op::AreaSampleFloat, Op::IterateFloat};
  }
  return {Op::Count, Op::Count, Op::Count};
}

// Per-pixel operations: counted and logged only while per-pixel tracing is on
// (SetTracePerPixelCalls), so that ordinary renders stay fast.
constexpr bool IsPerPixelOp(Op op) {
  switch (op) {
    case Op::PointSample8:
    case Op::AreaSample8:
    case Op::PointSample16:
    case Op::AreaSample16:
    case Op::PointSampleFloat:
    case Op::AreaSampleFloat:
    case Op::Cos:
    case Op::Sin:
    case Op::PixelCall:
      return true;
    default:
      return false;
  }
}

// One call of a host operation. Only the fields that matter for the operation
// are set; the others stay zero.
struct CallEntry {
  Op op = Op::Count;
  int32_t result = 0;             // code returned; 0 for operations without one
  int64_t index = 0;              // parameter index, string index, callback identifier, table id, Iterate start
  int32_t checkoutId = 0;         // CheckoutLayer, CheckoutLayerPixels
  uint64_t size = 0;              // NewHandle's size
  std::string name;               // service name; AddParam's parameter name; FormatText's format; CopyText's source
  int32_t version = 0;            // service version
  const void* pointer = nullptr;  // the handle, world, ParamDecl, table or request concerned
  Fixed x = 0, y = 0;             // sampler position; for PixelCall the pixel's column and row, whole pixels
  Fixed xRadius = 0, yRadius = 0, area = 0;  // sampler footprint
  double argument = 0;                       // Cos, Sin, Sqrt, weighting function argument
  int32_t timeWords[3] = {};                 // frameTime, frameTimeStep, frameTimeScale (CheckoutParam, CheckoutLayer)
  HostRect rect{};                           // Iterate area
  int32_t rowCount = 0;                      // Iterate row count
  bool faulted = false;                      // this call was made to fail by an injected fault
};

inline constexpr size_t DefaultCallLogLimit = size_t{1} << 20;

// --- Fault injection --------------------------------------------------------
// Makes the nth call (counted from 1 since the Host was made or counters were
// last reset) of op fail. What failing means, by operation:
//  - operations returning a code: return code and do nothing else, except the
//    releasing ones (CheckinParam, UnlockHandle, DisposeHandle, ReleaseService,
//    ReleaseStringTable), which still release so the ledgers measure the module
//    rather than the fault;
//  - NewHandle: returns null;
//  - AcquireService: returns code, and leaves the table null when nullTable
//    (code 0 with nullTable is "success without a table"; a non-zero code
//    without nullTable hands back the table anyway);
//  - GetString: returns null;
//  - Cos, Sin, Sqrt, the weighting function: return NaN;
//  - samplers: return code, destination left as it was;
//  - FormatText, CopyText: write nothing.
struct Fault {
  Op op = Op::Count;
  uint64_t nthCall = 1;
  int32_t code = ErrBadHostCall;
  bool nullTable = true;  // AcquireService only
};

}  // namespace velko::sim
