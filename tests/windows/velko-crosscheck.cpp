// velko-crosscheck MODULE OUT_DIR: drives a module file through its whole life
// on this platform (load, GlobalSetup, About, ParamsSetup, renders of the test
// pattern at 8, 16 and float, GlobalSetdown) and writes each output's pixels to
// OUT_DIR/<frame>-<depth>.raw, rows packed without padding, and the host's sines
// and cosines over a sweep of angles to OUT_DIR/host-sin-cos.raw. Built for
// Linux and for Windows, so that the Linux module and the DLL under Wine can be
// compared byte for byte. Exit code 0 when every step succeeded, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/codes.h"
#include "sim/engine/maths.h"
#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"
#include "sim/host/host.h"
#include "sim/loader/module.h"

namespace {

using namespace velko;
using namespace velko::sim;

// Frames that reach every part of the renderer: both render commands, an angle
// past a full turn in both senses, an off-centre point, downsampling and a
// non-square pixel aspect.
struct Frame {
  const char* name;
  bool smartRender;
  double angleDegrees;
  double radiusPercent;
  double centreX, centreY;  // fractions of the full-resolution layer
  HostRatio resolution;
  HostRatio pixelAspect;
};
constexpr Frame Frames[] = {
    {"render", false, 90, 50, 0.5, 0.5, {1, 1}, {1, 1}},
    {"smart-render", true, -400, 80, 0.3, 0.65, {1, 1}, {1, 1}},
    {"half-resolution", false, 540, 35, 0.6, 0.4, {1, 2}, {9, 10}},
    {"ten-turns", true, 3600, 100, 0.45, 0.55, {1, 1}, {4, 3}},
};
// Odd sizes so that no row or column split comes out even; enough pixels that
// a sine or cosine differing in its last bit between the platforms' maths
// libraries would have many chances to change a rounding.
constexpr int32_t FullWidth = 131;
constexpr int32_t FullHeight = 97;

struct Check {
  int failures = 0;
  void operator()(bool ok, const std::string& what) {
    if (!ok) {
      std::printf("FAIL: %s\n", what.c_str());
      ++failures;
    }
  }
};

std::string Describe(const CommandResult& result) {
  return "code " + std::to_string(result.code) + (result.message.empty() ? "" : " \"" + result.message + "\"");
}

int32_t Scaled(int32_t size, HostRatio ratio) {
  return static_cast<int32_t>(static_cast<int64_t>(size) * ratio.numerator / ratio.denominator);
}

bool WritePixels(const World& world, const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const auto rowBytes = static_cast<std::streamsize>(world.width() * BytesPerPixel(world.depth()));
  for (int64_t y = 0; y < world.height(); ++y) {
    file.write(reinterpret_cast<const char*>(world.data() + y * world.rowBytes()), rowBytes);
  }
  file.close();
  return static_cast<bool>(file);
}

// The host's Sin and Cos promise the same bits on every platform; the renders
// round them to 1/65536, which would hide most differences, so they are
// compared here directly: densely over the turns the effect asks for, then
// sparsely out to where the promise ends.
bool WriteSinesAndCosines(const std::string& path) {
  std::vector<double> angles;
  for (int32_t step = -65536; step <= 65536; ++step) angles.push_back(step * 0.0031);
  for (double angle = 200.0; angle < 1.0e5; angle *= 1.01) {
    angles.push_back(angle);
    angles.push_back(-angle);
  }
  std::vector<unsigned char> bytes;
  for (double angle : angles) {
    for (double value : {Sin(angle), Cos(angle)}) {
      unsigned char bits[sizeof value];
      std::memcpy(bits, &value, sizeof value);
      bytes.insert(bytes.end(), bits, bits + sizeof bits);
    }
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return static_cast<bool>(file);
}

void RenderFrames(Host& host, const std::string& outDir, Check& check) {
  for (const Frame& frame : Frames) {
    host.SetResolution(frame.resolution, frame.resolution);
    host.SetPixelAspect(frame.pixelAspect);
    host.SetParam(ParamIndexAngle, AngleValue{frame.angleDegrees});
    host.SetParam(ParamIndexRadius, SliderValue{frame.radiusPercent});
    host.SetParam(ParamIndexCenter, PointValue{frame.centreX * FullWidth, frame.centreY * FullHeight});
    const int32_t width = Scaled(FullWidth, frame.resolution);
    const int32_t height = Scaled(FullHeight, frame.resolution);
    for (PixelDepth depth : AllPixelDepths) {
      const std::string name = std::string(frame.name) + "-" + std::to_string(static_cast<int>(depth));
      World input = MakeTestPattern(width, height, depth);
      World output(width, height, depth);
      const CommandResult result = frame.smartRender ? host.SmartRender(input, output) : host.Render(input, output);
      check(result.code == ErrNone, name + ": " + Describe(result));
      // A module that leaves the output alone or copies the input would pass
      // any comparison; every frame here visibly swirls.
      check(!SamePixels(input, output), name + ": the output equals the input");
      check(WritePixels(output, outDir + "/" + name + ".raw"), name + ": cannot write " + outDir);
    }
  }
}

int Run(const std::string& modulePath, const std::string& outDir) {
  Check check;
  std::error_code ignored;
  std::filesystem::create_directories(outDir, ignored);
  const LoadResult loaded = LoadModule(modulePath);
  if (!loaded) {
    std::printf("FAIL: cannot load %s: %s\n", modulePath.c_str(), loaded.error.c_str());
    return 1;
  }
  const ModuleProperties& properties = loaded.module->properties();
  check(properties.entryPointName == EffectMainName,
        "the property resource names entry point \"" + properties.entryPointName + "\"");

  Host host(loaded.module);
  const CommandResult setup = host.GlobalSetup();
  check(setup.code == ErrNone, "GlobalSetup: " + Describe(setup));
  check(host.reply().version == properties.versionWord, "GlobalSetup's version differs from the resource's");
  check((setup.flags & properties.globalFlags) == properties.globalFlags,
        "GlobalSetup's flags lack the resource's eGLO bits");
  check((setup.flags2 & properties.globalFlags2) == properties.globalFlags2,
        "GlobalSetup's flags2 lack the resource's eGL2 bits");

  const CommandResult about = host.About();
  check(about.code == ErrNone && !about.message.empty(), "About: " + Describe(about));
  std::printf("%s: %s\n", properties.displayName.c_str(), about.message.c_str());

  const CommandResult params = host.ParamsSetup();
  check(params.code == ErrNone, "ParamsSetup: " + Describe(params));
  check(host.declaredParams().size() == 3,
        "ParamsSetup declared " + std::to_string(host.declaredParams().size()) + " parameters");

  if (check.failures == 0) RenderFrames(host, outDir, check);
  check(WriteSinesAndCosines(outDir + "/host-sin-cos.raw"), "cannot write " + outDir);

  const CommandResult setdown = host.GlobalSetdown();
  check(setdown.code == ErrNone, "GlobalSetdown: " + Describe(setdown));
  check(host.Balanced(), "the host's ledgers do not balance:\n" + host.LedgerReport());
  return check.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velko-crosscheck MODULE OUT_DIR\n");
    return 2;
  }
  try {
    return Run(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::printf("FAIL: %s\n", error.what());
    return 1;
  }
}
