// Fuzz target: the bytes become one whole life of the effect through the host
// stand-in (GlobalSetup, ParamsSetup, a frame by Render or by PreRender and
// RegionRender, GlobalSetdown), with the world sizes, paddings, extent, ratios,
// time words, raw parameter values, a weighting function and failing host
// operations all taken from the input. The input may also make a careless host:
// a frame before GlobalSetup, GlobalSetup and GlobalSetdown twice, RegionRender
// without PreRender, no service broker, a localized text (with '%' signs),
// keyframed parameters, up to 8 threads, and now and then a world of up to
// 2,048 pixels a side. Every input is checked, and any breach aborts with a
// description:
//  - every command's code is one the effect defines or one a fault injected;
//  - after every command the host's books balance (parameters checked in,
//    services released once, handles unlocked and disposed once);
//  - a successful frame leaves every pixel that the distortion cannot reach
//    byte for byte equal to its input pixel (every pixel, for a plain copy),
//    and every pixel outside the output's extent untouched.
//
// The module is the built velko.so loaded by the stand-in's loader (dlopen),
// as a host loads it; the fuzz build instruments it for coverage as well.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/codes.h"
#include "host/records.h"
#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"
#include "sim/host/host.h"
#include "sim/loader/module.h"

namespace velko::fuzz {
namespace {

// Reads little-endian values in order; bytes past the end read as zero, so
// every input, the empty one included, is a whole description.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <class T>
  T Take() {
    std::array<uint8_t, sizeof(T)> bytes{};
    for (uint8_t& byte : bytes) byte = position_ < size_ ? data_[position_++] : 0;
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// What the weighting function handed to the effect returns.
enum class WeightMode : uint8_t {
  Host,  // the stand-in's own, well behaved
  NaN,
  PlusInfinity,
  MinusInfinity,
  Huge,  // finite, far beyond 32 bits once scaled
  Negative,
  Mixed,  // a different kind of value for different arguments
  Count
};

std::atomic<WeightMode> currentWeightMode{WeightMode::Host};

double SubstituteWeight(double x) {
  constexpr double Infinity = std::numeric_limits<double>::infinity();
  switch (currentWeightMode.load(std::memory_order_relaxed)) {
    case WeightMode::NaN:
      return std::numeric_limits<double>::quiet_NaN();
    case WeightMode::PlusInfinity:
      return Infinity;
    case WeightMode::MinusInfinity:
      return -Infinity;
    case WeightMode::Huge:
      return 1e300;
    case WeightMode::Negative:
      return -1.0 - (std::isfinite(x) ? std::fabs(x) : 0.0);
    case WeightMode::Mixed: {
      if (!std::isfinite(x)) return x;  // NaN and infinities straight back
      const double pick = std::fmod(std::fabs(x) * 997.0, 5.0);
      if (pick < 1.0) return std::numeric_limits<double>::quiet_NaN();
      if (pick < 2.0) return -Infinity;
      if (pick < 3.0) return 4e9;
      if (pick < 4.0) return std::numeric_limits<double>::denorm_min();
      return -0.0;
    }
    case WeightMode::Host:
    case WeightMode::Count:
      break;
  }
  return std::exp(-4.0 * x * x);
}

// The host operations a fault may hit: every one but the pixel call itself.
constexpr uint8_t FaultableOpCount = static_cast<uint8_t>(sim::Op::PixelCall);

std::optional<sim::Fault> DecodeFault(ByteReader& reader) {
  const auto opByte = reader.Take<uint8_t>();
  const auto flags = reader.Take<uint8_t>();
  const auto position = reader.Take<uint16_t>();
  const auto code = reader.Take<int32_t>();
  // 0 and about half of the other values mean "no fault", so plain frames stay common.
  const uint8_t opIndex = opByte % (2 * FaultableOpCount);
  if (opIndex == 0 || opIndex > FaultableOpCount) return {};
  sim::Fault fault;
  fault.op = static_cast<sim::Op>(opIndex - 1);
  // Mostly one of the first calls; now and then any call of a per-pixel operation.
  fault.nthCall = (position & 0x8000) != 0 ? 1u + (position & 0x7fffu) : 1u + position % 8u;
  // Code 0 makes a host that claims success without doing the work. Kept where
  // the module can tell (no world, no format, no callback, no table), but not
  // for a string table, a parameter or a layer checkout that was never handed
  // out: the host's own books would then call the module's correct follow-up
  // calls wrong.
  const bool lieBreaksBooks = fault.op == sim::Op::RegisterStringTable || fault.op == sim::Op::CheckoutParam ||
                              fault.op == sim::Op::CheckoutLayer;
  fault.code = code == ErrNone && lieBreaksBooks ? ErrBadHostCall : code;
  fault.nullTable = (flags & 1) != 0;
  return fault;
}

HostRatio DecodeRatio(ByteReader& reader) {
  HostRatio ratio;
  ratio.numerator = reader.Take<int32_t>();
  ratio.denominator = reader.Take<uint32_t>();
  return ratio;
}

int32_t DecodeSize(ByteReader& reader) { return 1 + reader.Take<uint8_t>(); }  // 1..256

// A span [low, high) inside 0..size, possibly empty; zero bytes give the whole size.
void DecodeSpan(uint8_t a, uint8_t b, int32_t size, int32_t* low, int32_t* high) {
  *low = a % (size + 1);
  *high = size - b % (size - *low + 1);
}

struct FrameInput {
  sim::PixelDepth depth = sim::PixelDepth::Eight;
  bool smartRender = false;
  unsigned threads = 1;
  bool secondFrame = false;  // render the same frame again with the same host
  bool aboutFirst = false;
  bool unknownCommand = false;
  uint32_t extraCommand = 0;
  int32_t width = 1, height = 1;
  int32_t inputWidth = 1, inputHeight = 1;
  int32_t inputPadding = 0, outputPadding = 0;  // bytes, whole 4-byte words
  HostRect extent{};
  WeightMode weightMode = WeightMode::Host;
  HostRatio resolutionX{1, 1}, resolutionY{1, 1}, pixelAspect{1, 1};
  Fixed angle = 0, radius = 0, centerX = 0, centerY = 0;
  int32_t timeWords[3] = {};
  std::vector<sim::Fault> faults;
  uint32_t presetFlags = 0, presetFlags2 = 0;  // bits the host has set in the reply
  // A careless host.
  bool frameBeforeSetup = false;
  bool setupTwice = false;
  bool setdownTwice = false;
  bool regionRenderAlone = false;  // RegionRender without its PreRender, before the frame
  bool noServiceBroker = false;
  bool keyframed = false;
  std::optional<std::pair<int32_t, std::string>> localizedText;  // index, text
  std::vector<sim::Keyframe> angleKeys, radiusKeys, centerKeys;
};

// A world up to 2,048 pixels a side only now and then (its bit and a key byte
// both set): every pixel is checked, and under the sanitizers one such frame
// takes seconds.
constexpr int32_t LargeWorldSide = 2048;
constexpr uint8_t LargeWorldKey = 0xa5;
constexpr size_t LocalizedTextBytes = 32;

FrameInput Decode(const uint8_t* data, size_t size) {
  ByteReader reader(data, size);
  FrameInput frame;
  const auto shape = reader.Take<uint8_t>();
  constexpr sim::PixelDepth Depths[] = {sim::PixelDepth::Eight, sim::PixelDepth::Sixteen, sim::PixelDepth::Float,
                                        sim::PixelDepth::Eight};
  frame.depth = Depths[shape & 3];
  frame.smartRender = (shape & 4) != 0;
  frame.threads = (shape & 8) != 0 ? 2 : 1;
  const bool inputSizeDiffers = (shape & 16) != 0;
  frame.secondFrame = (shape & 32) != 0;
  frame.aboutFirst = (shape & 64) != 0;
  frame.unknownCommand = (shape & 128) != 0;

  frame.width = DecodeSize(reader);
  frame.height = DecodeSize(reader);
  // Rows stay aligned to the 4-byte channel of float pixels, as a host's are.
  frame.inputPadding = 4 * (reader.Take<uint8_t>() % 64);
  frame.outputPadding = 4 * (reader.Take<uint8_t>() % 64);
  const auto left = reader.Take<uint8_t>();
  const auto right = reader.Take<uint8_t>();
  const auto top = reader.Take<uint8_t>();
  const auto bottom = reader.Take<uint8_t>();
  DecodeSpan(left, right, frame.width, &frame.extent.left, &frame.extent.right);
  DecodeSpan(top, bottom, frame.height, &frame.extent.top, &frame.extent.bottom);
  const int32_t otherWidth = DecodeSize(reader);
  const int32_t otherHeight = DecodeSize(reader);
  frame.inputWidth = inputSizeDiffers ? otherWidth : frame.width;
  frame.inputHeight = inputSizeDiffers ? otherHeight : frame.height;

  frame.weightMode = static_cast<WeightMode>(reader.Take<uint8_t>() % static_cast<uint8_t>(WeightMode::Count));
  frame.resolutionX = DecodeRatio(reader);
  frame.resolutionY = DecodeRatio(reader);
  frame.pixelAspect = DecodeRatio(reader);
  frame.angle = reader.Take<int32_t>();
  frame.radius = reader.Take<int32_t>();
  frame.centerX = reader.Take<int32_t>();
  frame.centerY = reader.Take<int32_t>();
  for (int32_t& word : frame.timeWords) word = reader.Take<int32_t>();
  frame.extraCommand = reader.Take<uint32_t>();
  for (int i = 0; i < 2; ++i) {
    if (const std::optional<sim::Fault> fault = DecodeFault(reader)) frame.faults.push_back(*fault);
  }
  frame.presetFlags = reader.Take<uint32_t>();
  frame.presetFlags2 = reader.Take<uint32_t>();

  const auto careless = reader.Take<uint8_t>();
  frame.frameBeforeSetup = (careless & 1) != 0;
  frame.setupTwice = (careless & 2) != 0;
  frame.setdownTwice = (careless & 4) != 0;
  frame.regionRenderAlone = (careless & 8) != 0;
  frame.noServiceBroker = (careless & 16) != 0;
  frame.keyframed = (careless & 32) != 0;
  const bool large = (careless & 64) != 0;
  const bool localized = (careless & 128) != 0;
  if (const auto threads = reader.Take<uint8_t>(); threads != 0) frame.threads = 1u + threads % 8u;
  const auto largeWidth = reader.Take<uint16_t>();
  const auto largeHeight = reader.Take<uint16_t>();
  if (large && reader.Take<uint8_t>() == LargeWorldKey) {
    frame.width = 1 + largeWidth % LargeWorldSide;
    frame.height = 1 + largeHeight % LargeWorldSide;
    frame.inputWidth = inputSizeDiffers ? otherWidth : frame.width;
    frame.inputHeight = inputSizeDiffers ? otherHeight : frame.height;
    DecodeSpan(left, right, frame.width, &frame.extent.left, &frame.extent.right);
    DecodeSpan(top, bottom, frame.height, &frame.extent.top, &frame.extent.bottom);
  }
  const auto textIndex = reader.Take<uint8_t>();
  std::string text;
  for (size_t i = 0; i < LocalizedTextBytes; ++i) {
    const auto c = reader.Take<char>();
    if (c == '\0') break;
    text += c;
  }
  if (localized) frame.localizedText.emplace(textIndex % 7, std::move(text));
  // Two keys per parameter: a frame (whole) and a raw 16.16 value, the centre two.
  auto key = [&](bool point) {
    const double at = reader.Take<int32_t>();
    const double x = reader.Take<int32_t>() / 65536.0;
    if (!point) return sim::Keyframe{at, sim::AngleValue{x}};
    return sim::Keyframe{at, sim::PointValue{x, reader.Take<int32_t>() / 65536.0}};
  };
  for (std::vector<sim::Keyframe>* keys : {&frame.angleKeys, &frame.radiusKeys, &frame.centerKeys}) {
    const bool point = keys == &frame.centerKeys;
    sim::Keyframe first = key(point), second = key(point);
    if (keys == &frame.radiusKeys) {
      first.value = sim::SliderValue{std::get<sim::AngleValue>(first.value).degrees};
      second.value = sim::SliderValue{std::get<sim::AngleValue>(second.value).degrees};
    }
    keys->push_back(first);
    // The host takes keys in increasing time; an equal or earlier second key is dropped.
    if (second.frame > first.frame) keys->push_back(second);
  }
  return frame;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "velko frame fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::shared_ptr<const sim::Module> LoadedModule() {
  static const std::shared_ptr<const sim::Module> module = [] {
    const char* override = std::getenv("VELKO_MODULE");
    const sim::LoadResult loaded = sim::LoadModule(override != nullptr ? override : VELKO_DEFAULT_MODULE_PATH);
    if (!loaded) Fail("cannot load the module: " + loaded.error);
    return loaded.module;
  }();
  return module;
}

// The code of a command is one the effect defines or one a fault handed it.
void CheckCode(const char* command, int32_t code, const FrameInput& frame) {
  if (code == ErrNone || code == ErrOutOfMemory || code == ErrMissingService || code == ErrBadHostCall) return;
  for (const sim::Fault& fault : frame.faults) {
    if (code == fault.code) return;
  }
  Fail(std::string(command) + " returned " + std::to_string(code) + ", neither the effect's code nor an injected one");
}

// Flags are ORed into the host's, never overwritten; a failure text comes with
// its flag (About's text alone goes without).
void CheckReply(const char* command, const sim::CommandResult& result, const FrameInput& frame) {
  if ((result.flags & frame.presetFlags) != frame.presetFlags ||
      (result.flags2 & frame.presetFlags2) != frame.presetFlags2) {
    Fail(std::string(command) + " cleared reply flags that the host had set");
  }
  if (std::string(command) != "About" && !result.message.empty() && !result.showsMessage()) {
    Fail(std::string(command) + " wrote \"" + result.message + "\" without FlagShowMessage");
  }
}

void CheckBooks(const char* after, const sim::Host& host) {
  if (!host.Balanced()) Fail(std::string("books do not balance after ") + after + ":\n" + host.LedgerReport());
}

// Whether the distortion clearly cannot reach a pixel, worked out in double from
// the parameters independently of the module, with a margin wherever the
// module's fixed-point rounding could differ.
class Reach {
 public:
  explicit Reach(const FrameInput& frame) {
    // The radius: a percentage of the output's diagonal, in Fixed pixels.
    const double diagonal = std::hypot(static_cast<double>(frame.width), static_cast<double>(frame.height));
    radiusPixels_ = std::min(diagonal * (frame.radius / 65536.0) / 100.0, 32768.0);
    // A failed square root is NaN, and a NaN radius rounds to 0: then a pixel at
    // the centre itself is affected, whatever the radius asked for.
    for (const sim::Fault& fault : frame.faults) {
      if (fault.op == sim::Op::Sqrt) radiusPixels_ = std::max(radiusPixels_, 0.0);
    }
    const double wholeRadius = std::max(0.0, std::ceil(radiusPixels_));
    // The box: 2r + 2 pixels around the whole pixel holding the centre.
    const double cx = std::floor(frame.centerX / 65536.0);
    const double cy = std::floor(frame.centerY / 65536.0);
    left_ = cx - wholeRadius;
    right_ = cx + 1 + wholeRadius;
    top_ = cy - wholeRadius;
    bottom_ = cy + 1 + wholeRadius;
    centerX_ = frame.centerX / 65536.0;
    centerY_ = frame.centerY / 65536.0;
    // The horizontal scale, as the module rounds it to Fixed. A ratio with a zero
    // numerator or denominator gives no usable scale: then only the box is relied on.
    auto value = [](HostRatio ratio) { return ratio.numerator / static_cast<double>(ratio.denominator); };
    const double scale = value(frame.resolutionY) / value(frame.resolutionX) * value(frame.pixelAspect);
    if (std::isfinite(scale) && scale != 0.0) {
      const double fixedScale = std::fabs(std::round(scale * 65536.0));
      aspect_ = std::min(fixedScale, 2147483647.0) / 65536.0;
    }
  }

  bool ClearlyUnreached(int32_t x, int32_t y) const {
    constexpr double Margin = 1.0;
    if (x < left_ - Margin || x > right_ + Margin || y < top_ - Margin || y > bottom_ + Margin) return true;
    if (!aspect_) return false;
    // The module's approximate distance can fall short of the true one by under
    // 0.3 % and a few sixteenths of a pixel.
    const double dx = *aspect_ * (x - centerX_);
    const double dy = y - centerY_;
    return std::sqrt(dx * dx + dy * dy) * 0.99 > radiusPixels_ + 2 * Margin;
  }

 private:
  double radiusPixels_ = 0;
  double left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
  double centerX_ = 0, centerY_ = 0;
  std::optional<double> aspect_;
};

bool SamePixel(const sim::World& a, int32_t ax, int32_t ay, const sim::World& b, int32_t bx, int32_t by) {
  const int64_t bytes = sim::BytesPerPixel(a.depth());
  return std::memcmp(a.data() + ay * a.rowBytes() + ax * bytes, b.data() + by * b.rowBytes() + bx * bytes,
                     static_cast<size_t>(bytes)) == 0;
}

std::string PixelName(int32_t x, int32_t y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

void CheckPixels(const FrameInput& frame, int32_t code, bool copied, const sim::World& input, const sim::World& before,
                 const sim::World& output) {
  // A fault with code 0 is a host that claims success without doing the work
  // (parameters not filled, no copy, no iteration): the module must survive it,
  // but the pixels then follow from no rule.
  for (const sim::Fault& fault : frame.faults) {
    if (fault.code == ErrNone) return;
  }
  // Keyframed values come from the host's interpolation: whether the module
  // copied (a zero angle or radius, which CopyWorld copies whole) is then
  // known from the host's calls, and only the extent is checked otherwise.
  const bool plainCopy = frame.keyframed ? copied : frame.angle == 0 || frame.radius == 0;
  if (plainCopy) {
    if (code == ErrNone && !sim::SamePixels(input, output)) Fail("a zero angle or radius did not copy the input");
    return;
  }
  const Reach reach(frame);
  const HostRect& extent = frame.extent;
  for (int32_t y = 0; y < output.height(); ++y) {
    for (int32_t x = 0; x < output.width(); ++x) {
      const bool inExtent = x >= extent.left && x < extent.right && y >= extent.top && y < extent.bottom;
      if (!inExtent) {
        if (!SamePixel(output, x, y, before, x, y))
          Fail("pixel " + PixelName(x, y) + " outside the extent was written");
        continue;
      }
      // A failed iteration may stop anywhere; the input's pixels exist where the extent lies inside it.
      if (code != ErrNone || frame.keyframed || x >= input.width() || y >= input.height()) continue;
      if (reach.ClearlyUnreached(x, y) && !SamePixel(output, x, y, input, x, y)) {
        Fail("pixel " + PixelName(x, y) + " beyond the distortion's reach differs from its input");
      }
    }
  }
}

// Paints every byte, padding included, so that a pixel the module should have
// written but did not, or wrote where it should not, shows.
void Scribble(sim::World& world, uint8_t seed) {
  const auto bytes = static_cast<size_t>(world.rowBytes() * world.height());
  for (size_t i = 0; i < bytes; ++i) world.data()[i] = static_cast<std::byte>((i * 131 + seed) & 0xff);
}

void SetParams(sim::Host& host, const FrameInput& frame) {
  if (frame.keyframed) {
    const std::pair<int32_t, const std::vector<sim::Keyframe>*> tracks[] = {{ParamIndexAngle, &frame.angleKeys},
                                                                            {ParamIndexRadius, &frame.radiusKeys},
                                                                            {ParamIndexCenter, &frame.centerKeys}};
    for (const auto& [index, keys] : tracks) {
      try {
        host.SetParamKeyframes(index, *keys);
      } catch (const std::invalid_argument&) {
        // An AddParam that claimed success without declaring moved the later
        // declarations to lower indexes: the host refuses keys of another kind
        // there, and the parameter keeps its declared default.
      }
    }
    return;
  }
  ParamDecl angle{};
  angle.kind = ParamAngle;
  angle.u.angle.value = frame.angle;
  ParamDecl radius{};
  radius.kind = ParamFixedSlider;
  radius.u.slider.value = frame.radius;
  ParamDecl center{};
  center.kind = ParamPoint;
  center.u.point.x = frame.centerX;
  center.u.point.y = frame.centerY;
  host.SetRawParam(ParamIndexAngle, angle);
  host.SetRawParam(ParamIndexRadius, radius);
  host.SetRawParam(ParamIndexCenter, center);
}

void RenderFrame(sim::Host& host, const FrameInput& frame, const sim::World& input, uint8_t pass) {
  sim::World output(frame.width, frame.height, frame.depth, frame.outputPadding);
  Scribble(output, pass);
  output.setExtent(frame.extent);
  sim::World before(frame.width, frame.height, frame.depth, frame.outputPadding);
  std::memcpy(before.data(), output.data(), static_cast<size_t>(output.rowBytes() * output.height()));

  const uint64_t copiesBefore = host.callCount(sim::Op::CopyWorld);
  const sim::CommandResult rendered = frame.smartRender ? host.SmartRender(input, output) : host.Render(input, output);
  const bool copied = host.callCount(sim::Op::CopyWorld) != copiesBefore;
  const char* command = frame.smartRender ? "PreRender/RegionRender" : "Render";
  CheckCode(command, rendered.code, frame);
  CheckReply(command, rendered, frame);
  CheckBooks("the frame", host);
  CheckPixels(frame, rendered.code, copied, input, before, output);
}

// GlobalSetup; false when it failed, which must leave no block behind.
bool SetUpGlobals(sim::Host& host, const FrameInput& frame) {
  const sim::CommandResult setup = host.GlobalSetup();
  CheckCode("GlobalSetup", setup.code, frame);
  CheckReply("GlobalSetup", setup, frame);
  CheckBooks("GlobalSetup", host);
  if (setup.code == ErrNone) return true;
  if (host.ledgers().liveHandles != 0) Fail("a failed GlobalSetup left a handle:\n" + host.LedgerReport());
  return false;
}

void RunFrame(const FrameInput& frame) {
  sim::Host host(LoadedModule(), sim::HostOptions{frame.threads});
  currentWeightMode.store(frame.weightMode, std::memory_order_relaxed);
  if (frame.weightMode != WeightMode::Host) host.SetWeightFunction(SubstituteWeight);
  host.SetResolution(frame.resolutionX, frame.resolutionY);
  host.SetPixelAspect(frame.pixelAspect);
  host.SetTime(frame.timeWords[0], frame.timeWords[1], frame.timeWords[2]);
  host.SetPresetReplyFlags(frame.presetFlags, frame.presetFlags2);
  if (frame.noServiceBroker) host.SetServiceBroker(false);
  if (frame.localizedText) host.SetLocalizedText(frame.localizedText->first, frame.localizedText->second);
  // Counted from the host's start, so a fault can hit set-up and tear-down too.
  for (const sim::Fault& fault : frame.faults) host.InjectFault(fault);

  sim::World input(frame.inputWidth, frame.inputHeight, frame.depth, frame.inputPadding);
  sim::DrawTestPattern(input);
  if (frame.frameBeforeSetup) {
    SetParams(host, frame);
    RenderFrame(host, frame, input, 2);
  }

  if (!SetUpGlobals(host, frame)) return;
  if (frame.setupTwice && !SetUpGlobals(host, frame)) return;
  if (frame.aboutFirst) {
    const sim::CommandResult about = host.About();
    CheckCode("About", about.code, frame);
    CheckReply("About", about, frame);
    CheckBooks("About", host);
  }
  if (frame.unknownCommand) {
    // Any command code the effect does not handle is answered with 0.
    const uint32_t command = frame.extraCommand;
    const bool known = command == CmdAbout || command == CmdGlobalSetup || command == CmdGlobalSetdown ||
                       command == CmdParamsSetup || command == CmdRender || command == CmdPreRender ||
                       command == CmdRegionRender;
    if (!known && host.Call(command) != ErrNone)
      Fail("unknown command " + std::to_string(command) + " not answered with 0");
    CheckBooks("an unknown command", host);
  }

  const sim::CommandResult params = host.ParamsSetup();
  CheckCode("ParamsSetup", params.code, frame);
  CheckReply("ParamsSetup", params, frame);
  CheckBooks("ParamsSetup", host);
  SetParams(host, frame);

  if (frame.regionRenderAlone) {
    RegionRenderExtra extra{};
    extra.callbacks = &host.regionRenderCallbacks();
    CheckCode("RegionRender without PreRender", host.Call(CmdRegionRender, nullptr, nullptr, &extra), frame);
    // The host's books name its own mistake; anything else would be the module's.
    for (const std::string& problem : host.ledgers().problems) {
      if (problem.find("which PreRender did not make") == std::string::npos) {
        Fail("RegionRender without PreRender: " + problem);
      }
    }
    host.ClearProblems();
    CheckBooks("RegionRender without PreRender", host);
  }
  for (int pass = 0; pass < (frame.secondFrame ? 2 : 1); ++pass)
    RenderFrame(host, frame, input, static_cast<uint8_t>(pass));

  for (int time = 0; time < (frame.setdownTwice ? 2 : 1); ++time) {
    const sim::CommandResult setdown = host.GlobalSetdown();
    CheckCode("GlobalSetdown", setdown.code, frame);
    CheckReply("GlobalSetdown", setdown, frame);
    CheckBooks("GlobalSetdown", host);
    if (setdown.code == ErrNone && host.ledgers().liveHandles != 0) {
      Fail("handles live on after GlobalSetdown:\n" + host.LedgerReport());
    }
  }
}

}  // namespace
}  // namespace velko::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)velko::fuzz::LoadedModule();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velko::fuzz::RunFrame(velko::fuzz::Decode(data, size));
  return 0;
}
