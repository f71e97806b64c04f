// The records and function tables exchanged with the host, byte for byte.
//
// Every record is valid only for the call that passes it. Bytes that belong to
// the host are explicit padding named hostOwned*: the effect neither reads nor
// writes them. A record's size is pinned only where the effect depends on it;
// elsewhere the size is the host stand-in's choice, also pinned so that both
// sides agree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/types.h"

namespace velko {

struct HostCallRecord;
struct EffectReplyRecord;
struct ParamDecl;
struct EffectWorld;
struct SampleParams;
struct RenderRequest;
struct CheckoutResult;

// A generic host function pointer: slots that the effect stores but never calls.
using HostFunction = void (*)();

// --- Functions that pass between effect and host ---------------------------

// Called by the host's iteration once per pixel of the area, possibly on many
// threads at once. context is what the effect handed to the iteration.
template <class Pixel>
using PixelFunctionOf = int32_t (*)(void* context, int32_t x, int32_t y, Pixel* in, Pixel* out);
using PixelFunction8 = PixelFunctionOf<Pixel8>;
using PixelFunction16 = PixelFunctionOf<Pixel16>;
using PixelFunctionFloat = PixelFunctionOf<PixelFloat>;

using WeightFunction = double (*)(double);

// --- Host operations --------------------------------------------------------

using CheckoutParamFn = int32_t (*)(EffectRef, int32_t index, int32_t frameTime, int32_t frameTimeStep,
                                    int32_t frameTimeScale, ParamDecl* fill);
using CheckinParamFn = int32_t (*)(EffectRef, ParamDecl* filled);
using AddParamFn = int32_t (*)(EffectRef, int32_t index, ParamDecl* declaration);
// On entry *ref is the effect's StringTableDescriptor; on success it holds the
// reference to use from then on, which the host may have replaced.
using RegisterStringTableFn = int32_t (*)(StringTableRef* ref, int32_t tableId);
// The two trailing arguments are always zero.
using GetStringFn = const char* (*)(StringTableRef ref, int32_t index, int32_t zero1, int32_t zero2);
using ReleaseStringTableFn = int32_t (*)(StringTableRef* ref);

// Samplers write the colour of params->source at (x, y) into *destination.
template <class Pixel>
using SampleFnOf = int32_t (*)(EffectRef, Fixed x, Fixed y, const SampleParams* params, Pixel* destination);
using Sample8Fn = SampleFnOf<Pixel8>;
using Sample16Fn = SampleFnOf<Pixel16>;
using SampleFloatFn = SampleFnOf<PixelFloat>;

using CopyWorldFn = int32_t (*)(EffectRef, EffectWorld* source, EffectWorld* destination, void* null1, void* null2);

// The first argument is the call record itself, not the EffectRef; rowCount is
// area->bottom - area->top.
template <class Pixel>
using IterateFnOf = int32_t (*)(HostCallRecord* in, int32_t start, int32_t rowCount, EffectWorld* source,
                                HostRect* area, void* context, PixelFunctionOf<Pixel> pixelFunction,
                                EffectWorld* destination);
using Iterate8Fn = IterateFnOf<Pixel8>;
using Iterate16Fn = IterateFnOf<Pixel16>;
using IterateFloatFn = IterateFnOf<PixelFloat>;

using NewHandleFn = HostHandle (*)(uint64_t size);  // null on failure
using LockHandleFn = int32_t (*)(HostHandle);
using UnlockHandleFn = int32_t (*)(HostHandle);
using DisposeHandleFn = int32_t (*)(HostHandle);
using GetCallbackAddressFn = int32_t (*)(EffectRef, int32_t one, int32_t zero, int32_t identifier, HostFunction* fill);
using MathFn = double (*)(double);
// printf-like; "%ld" takes a 32-bit integer on every platform.
using FormatTextFn = int32_t (*)(char* destination, const char* format, ...);
using CopyTextFn = int32_t (*)(char* destination, const char* source);

using AcquireServiceFn = int32_t (*)(const char* name, int32_t version, const void** table);
using ReleaseServiceFn = int32_t (*)(const char* name, int32_t version);
using GetPixelFormatFn = int32_t (*)(EffectWorld* world, FourCharCode* format);

using CheckoutLayerFn = int32_t (*)(EffectRef, int32_t paramIndex, int32_t checkoutId, const RenderRequest* request,
                                    int32_t frameTime, int32_t frameTimeStep, int32_t frameTimeScale,
                                    CheckoutResult* fill);
using CheckoutLayerPixelsFn = int32_t (*)(EffectRef, int32_t checkoutId, EffectWorld** fill);
using CheckoutOutputFn = int32_t (*)(EffectRef, EffectWorld** fill);

// --- Records ----------------------------------------------------------------

// A buffer of pixels. Only width, height and extent are the effect's to read;
// the pixel data, row bytes and pixel format live in the host's bytes.
struct EffectWorld {
  uint8_t hostOwned0[0x24];
  int32_t width;
  int32_t height;
  HostRect extent;  // the area the effect renders
  uint8_t hostOwned1[0x24];
};
static_assert(offsetof(EffectWorld, width) == 0x24);
static_assert(offsetof(EffectWorld, height) == 0x28);
static_assert(offsetof(EffectWorld, extent) == 0x2c);
static_assert(sizeof(EffectWorld) == 0x60);

struct ParamAngleValue {
  Fixed value;         // degrees
  Fixed defaultValue;  // degrees
};
static_assert(offsetof(ParamAngleValue, value) == 0x38 - 0x38);
static_assert(offsetof(ParamAngleValue, defaultValue) == 0x3c - 0x38);

struct ParamSliderValue {
  Fixed value;
  char text1[32];
  char text2[32];
  Fixed range1Min;
  Fixed range1Max;
  Fixed range2Min;
  Fixed range2Max;
  Fixed defaultValue;
  uint32_t displayWord;
};
static_assert(offsetof(ParamSliderValue, value) == 0x38 - 0x38);
static_assert(offsetof(ParamSliderValue, text1) == 0x3c - 0x38);
static_assert(offsetof(ParamSliderValue, text2) == 0x5c - 0x38);
static_assert(offsetof(ParamSliderValue, range1Min) == 0x7c - 0x38);
static_assert(offsetof(ParamSliderValue, range1Max) == 0x80 - 0x38);
static_assert(offsetof(ParamSliderValue, range2Min) == 0x84 - 0x38);
static_assert(offsetof(ParamSliderValue, range2Max) == 0x88 - 0x38);
static_assert(offsetof(ParamSliderValue, defaultValue) == 0x8c - 0x38);
static_assert(offsetof(ParamSliderValue, displayWord) == 0x90 - 0x38);

struct ParamPointValue {
  Fixed x;  // column, in the pixel coordinates of the rendered worlds
  Fixed y;  // row
  uint8_t zero[3];
  uint8_t pointFlag;
  Fixed defaultX;
  Fixed defaultY;
};
static_assert(offsetof(ParamPointValue, x) == 0x38 - 0x38);
static_assert(offsetof(ParamPointValue, y) == 0x3c - 0x38);
static_assert(offsetof(ParamPointValue, zero) == 0x40 - 0x38);
static_assert(offsetof(ParamPointValue, pointFlag) == 0x43 - 0x38);
static_assert(offsetof(ParamPointValue, defaultX) == 0x44 - 0x38);
static_assert(offsetof(ParamPointValue, defaultY) == 0x48 - 0x38);

// Entry 0 of the ParamList: the input layer, its world held inside the record.
struct ParamLayerValue {
  EffectWorld world;
};

inline constexpr size_t ParamNameCapacity = 0x38 - 0x10;

struct ParamDecl {
  uint8_t hostOwned0[0x0c];
  int32_t kind;                  // ParamFixedSlider, ParamAngle or ParamPoint
  char name[ParamNameCapacity];  // zero-terminated
  union {
    ParamAngleValue angle;
    ParamSliderValue slider;
    ParamPointValue point;
    ParamLayerValue layer;
    uint8_t bytes[0xb0 - 0x38];
  } u;
};
static_assert(offsetof(ParamDecl, kind) == 0x0c);
static_assert(offsetof(ParamDecl, name) == 0x10);
static_assert(offsetof(ParamDecl, u) == 0x38);
static_assert(offsetof(ParamDecl, u.layer.world) == 0x38);
static_assert(sizeof(ParamDecl) == 176);
static_assert(0x38 + sizeof(ParamSliderValue) <= sizeof(ParamDecl));
static_assert(0x38 + sizeof(EffectWorld) <= sizeof(ParamDecl));

// The fourth argument of the entry point: ParamDecl pointers by parameter index.
using ParamList = ParamDecl**;

struct SampleParams {
  Fixed xRadius;  // horizontal sampling radius, pixels
  Fixed yRadius;  // vertical sampling radius, pixels
  Fixed area;     // sampled area, square pixels
  uint8_t hostOwned0[4];
  EffectWorld* source;
  uint8_t hostOwned1[80];
};
static_assert(offsetof(SampleParams, xRadius) == 0x00);
static_assert(offsetof(SampleParams, yRadius) == 0x04);
static_assert(offsetof(SampleParams, area) == 0x08);
static_assert(offsetof(SampleParams, source) == 0x10);
static_assert(sizeof(SampleParams) == 104);

// The host's statement of what it wants rendered; the effect passes it on whole.
struct RenderRequest {
  uint8_t bytes[44];
};
static_assert(sizeof(RenderRequest) == 44);

struct CheckoutResult {
  HostRect firstRect;
  HostRect secondRect;
  uint8_t hostOwned0[8];
  uint8_t flagByte;
  uint8_t hostOwned1[80 - 0x29];
};
static_assert(offsetof(CheckoutResult, firstRect) == 0x00);
static_assert(offsetof(CheckoutResult, secondRect) == 0x10);
static_assert(offsetof(CheckoutResult, flagByte) == 0x28);
static_assert(sizeof(CheckoutResult) == 80);

struct PreRenderOutput {
  HostRect firstRect;
  HostRect secondRect;
  uint8_t flagByte;
  uint8_t hostOwned0[7];
};
static_assert(offsetof(PreRenderOutput, firstRect) == 0x00);
static_assert(offsetof(PreRenderOutput, secondRect) == 0x10);
static_assert(offsetof(PreRenderOutput, flagByte) == 0x20);
static_assert(sizeof(PreRenderOutput) == 0x28);

struct PreRenderCallbacks {
  CheckoutLayerFn CheckoutLayer;
};
static_assert(offsetof(PreRenderCallbacks, CheckoutLayer) == 0x00);

struct PreRenderExtra {
  const RenderRequest* request;
  PreRenderOutput* preRenderOutput;
  const PreRenderCallbacks* callbacks;
};
static_assert(offsetof(PreRenderExtra, request) == 0x00);
static_assert(offsetof(PreRenderExtra, preRenderOutput) == 0x08);
static_assert(offsetof(PreRenderExtra, callbacks) == 0x10);
static_assert(sizeof(PreRenderExtra) == 0x18);

struct RegionRenderCallbacks {
  CheckoutLayerPixelsFn CheckoutLayerPixels;
  HostFunction unused1;
  CheckoutOutputFn CheckoutOutput;
};
static_assert(offsetof(RegionRenderCallbacks, CheckoutLayerPixels) == 0x00);
static_assert(offsetof(RegionRenderCallbacks, CheckoutOutput) == 0x10);

struct RegionRenderExtra {
  uint8_t hostOwned0[8];
  const RegionRenderCallbacks* callbacks;
};
static_assert(offsetof(RegionRenderExtra, callbacks) == 0x08);
static_assert(sizeof(RegionRenderExtra) == 0x10);

// A string table as RegisterStringTable receives it: the descriptor and its
// entryCount entries (the effect ends its table with one that has no text).
struct StringTableEntry {
  const char* text;  // "key=default text"; null in the closing entry
  uint64_t word1;
  uint64_t word2;
  uint64_t word3;
};
static_assert(sizeof(StringTableEntry) == 32);
static_assert(offsetof(StringTableEntry, text) == 0);
static_assert(offsetof(StringTableEntry, word1) == 8);

struct StringTableDescriptor {
  const char* tableName;  // "FX"
  uint64_t entryCount;
  StringTableEntry* entries;
  uint64_t reserved;  // zero
};
static_assert(sizeof(StringTableDescriptor) == 32);
static_assert(offsetof(StringTableDescriptor, tableName) == 0);
static_assert(offsetof(StringTableDescriptor, entryCount) == 8);
static_assert(offsetof(StringTableDescriptor, entries) == 16);
static_assert(offsetof(StringTableDescriptor, reserved) == 24);

// --- Function tables --------------------------------------------------------

struct UtilityCallbacks {
  HostFunction hostOwned00;
  Sample8Fn PointSample8;  // stored beside AreaSample8, never called by the effect
  Sample8Fn AreaSample8;
  HostFunction hostOwned18[5];
  CopyWorldFn CopyWorld;
  HostFunction hostOwned48[2];
  Iterate8Fn Iterate8;
  HostFunction hostOwned60[8];
  NewHandleFn NewHandle;
  LockHandleFn LockHandle;
  UnlockHandleFn UnlockHandle;
  DisposeHandleFn DisposeHandle;
  GetCallbackAddressFn GetCallbackAddress;
  HostFunction hostOwnedC8[4];
  MathFn Cos;
  HostFunction hostOwnedF0[8];
  MathFn Sin;
  MathFn Sqrt;
  HostFunction hostOwned140[1];
  FormatTextFn FormatText;
  CopyTextFn CopyText;
  HostFunction hostOwned158[16];
  Sample16Fn PointSample16;  // stored beside AreaSample16, never called by the effect
  Sample16Fn AreaSample16;
  HostFunction hostOwned1E8[2];
  Iterate16Fn Iterate16;
};
static_assert(offsetof(UtilityCallbacks, PointSample8) == 0x08);
static_assert(offsetof(UtilityCallbacks, AreaSample8) == 0x10);
static_assert(offsetof(UtilityCallbacks, CopyWorld) == 0x40);
static_assert(offsetof(UtilityCallbacks, Iterate8) == 0x58);
static_assert(offsetof(UtilityCallbacks, NewHandle) == 0xa0);
static_assert(offsetof(UtilityCallbacks, LockHandle) == 0xa8);
static_assert(offsetof(UtilityCallbacks, UnlockHandle) == 0xb0);
static_assert(offsetof(UtilityCallbacks, DisposeHandle) == 0xb8);
static_assert(offsetof(UtilityCallbacks, GetCallbackAddress) == 0xc0);
static_assert(offsetof(UtilityCallbacks, Cos) == 0xe8);
static_assert(offsetof(UtilityCallbacks, Sin) == 0x130);
static_assert(offsetof(UtilityCallbacks, Sqrt) == 0x138);
static_assert(offsetof(UtilityCallbacks, FormatText) == 0x148);
static_assert(offsetof(UtilityCallbacks, CopyText) == 0x150);
static_assert(offsetof(UtilityCallbacks, PointSample16) == 0x1d8);
static_assert(offsetof(UtilityCallbacks, AreaSample16) == 0x1e0);
static_assert(offsetof(UtilityCallbacks, Iterate16) == 0x1f8);
static_assert(sizeof(UtilityCallbacks) == 0x200);

struct ServiceBroker {
  AcquireServiceFn AcquireService;  // fills *table; the effect tests the pointer or the code as it needs
  ReleaseServiceFn ReleaseService;  // ends one acquisition
};
static_assert(offsetof(ServiceBroker, AcquireService) == 0x00);
static_assert(offsetof(ServiceBroker, ReleaseService) == 0x08);

// Named services: tables of 8-byte function pointers, slots counted from 0.
inline constexpr char WorldSuiteName[] = "PF World Suite";
inline constexpr int32_t WorldSuiteVersion = 2;
struct WorldSuite2 {
  HostFunction hostOwnedSlot0;
  HostFunction hostOwnedSlot1;
  GetPixelFormatFn GetPixelFormat;
};
static_assert(offsetof(WorldSuite2, GetPixelFormat) == 2 * 8);

inline constexpr char IterateFloatSuiteName[] = "PF iterateFloat Suite";
inline constexpr int32_t IterateFloatSuiteVersion = 1;
struct IterateFloatSuite1 {
  IterateFloatFn IterateFloat;
};
static_assert(offsetof(IterateFloatSuite1, IterateFloat) == 0 * 8);

inline constexpr char SamplingFloatSuiteName[] = "PF SamplingFloat Suite";
inline constexpr int32_t SamplingFloatSuiteVersion = 1;
struct SamplingFloatSuite1 {
  HostFunction hostOwnedSlot0;
  SampleFloatFn PointSampleFloat;  // stored, never called by the effect
  SampleFloatFn AreaSampleFloat;
};
static_assert(offsetof(SamplingFloatSuite1, PointSampleFloat) == 1 * 8);
static_assert(offsetof(SamplingFloatSuite1, AreaSampleFloat) == 2 * 8);

// --- The two records of every call -------------------------------------------

struct HostCallRecord {
  CheckoutParamFn CheckoutParam;
  CheckinParamFn CheckinParam;
  AddParamFn AddParam;
  HostFunction hostOwned18[9];
  RegisterStringTableFn RegisterStringTable;
  GetStringFn GetString;
  ReleaseStringTableFn ReleaseStringTable;
  HostFunction hostOwned78[7];
  const UtilityCallbacks* utilities;
  EffectRef effectRef;
  uint8_t hostOwnedC0[0x20];
  // The three time words go unchanged into CheckoutParam and CheckoutLayer.
  int32_t frameTime;
  int32_t frameTimeStep;
  uint8_t hostOwnedE8[8];
  int32_t frameTimeScale;
  uint8_t hostOwnedF4[0x28];
  HostRatio resolutionX;  // rendered pixels per full-resolution pixel, horizontally
  HostRatio resolutionY;
  HostRatio pixelAspect;  // width of a pixel over its height
  uint8_t hostOwned134[4];
  HostHandle globalHandle;  // the GlobalBlock; written by GlobalSetup and GlobalSetdown
  uint8_t hostOwned140[0x40];
  const ServiceBroker* serviceBroker;  // may be null
};
static_assert(offsetof(HostCallRecord, CheckoutParam) == 0x00);
static_assert(offsetof(HostCallRecord, CheckinParam) == 0x08);
static_assert(offsetof(HostCallRecord, AddParam) == 0x10);
static_assert(offsetof(HostCallRecord, RegisterStringTable) == 0x60);
static_assert(offsetof(HostCallRecord, GetString) == 0x68);
static_assert(offsetof(HostCallRecord, ReleaseStringTable) == 0x70);
static_assert(offsetof(HostCallRecord, utilities) == 0xb0);
static_assert(offsetof(HostCallRecord, effectRef) == 0xb8);
static_assert(offsetof(HostCallRecord, frameTime) == 0xe0);
static_assert(offsetof(HostCallRecord, frameTimeStep) == 0xe4);
static_assert(offsetof(HostCallRecord, frameTimeScale) == 0xf0);
static_assert(offsetof(HostCallRecord, resolutionX) == 0x11c);
static_assert(offsetof(HostCallRecord, resolutionY) == 0x124);
static_assert(offsetof(HostCallRecord, pixelAspect) == 0x12c);
static_assert(offsetof(HostCallRecord, globalHandle) == 0x138);
static_assert(offsetof(HostCallRecord, serviceBroker) == 0x180);
static_assert(sizeof(HostCallRecord) == 0x188);

// message ends before 0x190, so its capacity is 0x190 - 0x64 bytes.
inline constexpr size_t ReplyMessageCapacity = 0x190 - 0x64;

struct EffectReplyRecord {
  uint32_t version;  // the version word, after a successful GlobalSetup
  uint8_t hostOwned04[0x24];
  HostHandle globalHandle;
  int32_t paramCount;
  uint8_t hostOwned34[0x2c];
  uint32_t flags;  // bits are ORed in; bits already set stay set
  char message[ReplyMessageCapacity];
  uint32_t flags2;  // bits are ORed in; bits already set stay set
};
static_assert(offsetof(EffectReplyRecord, version) == 0x00);
static_assert(offsetof(EffectReplyRecord, globalHandle) == 0x28);
static_assert(offsetof(EffectReplyRecord, paramCount) == 0x30);
static_assert(offsetof(EffectReplyRecord, flags) == 0x60);
static_assert(offsetof(EffectReplyRecord, message) == 0x64);
static_assert(offsetof(EffectReplyRecord, flags2) == 0x190);
static_assert(sizeof(EffectReplyRecord) == 0x198);

// --- The entry point ------------------------------------------------------------

using EffectMainFn = int32_t (*)(uint32_t command, HostCallRecord* in, EffectReplyRecord* out, ParamList params,
                                 EffectWorld* output, void* extra);
inline constexpr char EffectMainName[] = "EffectMainExtra";

}  // namespace velko
