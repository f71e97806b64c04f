// velko-sim: loads the module as the host does, walks it through its whole life
// once (set-up, About, parameters, one render of the built-in test pattern,
// tear-down) and prints what happened at every step, then the host's ledgers.
// Exit status 0 only when every command succeeded and the ledgers balance.
#include <OpenImageIO/imageio.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"
#include "sim/host/host.h"
#include "sim/loader/property_list.h"

namespace {

using namespace velko;
using namespace velko::sim;

constexpr double DemoAngleDegrees = 90;
constexpr double DemoRadiusPercent = 30;

void PrintResult(const std::string& command, const CommandResult& result) {
  std::printf("%s: code %d, flags 0x%x, flags2 0x%x", command.c_str(), result.code, result.flags, result.flags2);
  if (!result.message.empty()) std::printf(", message \"%s\"", result.message.c_str());
  std::printf("\n");
}

void PrintProperties(const ModuleProperties& properties) {
  std::printf("property resource:\n");
  std::printf("  kind %s\n", FourCharCodeText(properties.kind).c_str());
  std::printf("  name \"%s\" (%s)\n", properties.displayName.c_str(), properties.nameKey.c_str());
  std::printf("  category \"%s\" (%s)\n", properties.category.c_str(), properties.categoryKey.c_str());
  std::printf("  match name \"%s\"\n", properties.matchName.c_str());
  std::printf("  entry point %s\n", properties.entryPointName.c_str());
  std::printf("  version 0x%x, flags 0x%x, flags2 0x%x\n", properties.versionWord, properties.globalFlags,
              properties.globalFlags2);
}

void PrintDeclaredParams(const std::vector<DeclaredParam>& params) {
  for (const DeclaredParam& param : params) {
    const ParamDecl& d = param.declaration;
    std::printf("  %d: \"%s\" ", param.index, param.name.c_str());
    switch (param.kind) {
      case ParamAngle:
        std::printf("angle, default %g degrees\n", d.u.angle.defaultValue / 65536.0);
        break;
      case ParamFixedSlider:
        std::printf("slider %g..%g, default %g\n", d.u.slider.range1Min / 65536.0, d.u.slider.range1Max / 65536.0,
                    d.u.slider.defaultValue / 65536.0);
        break;
      case ParamPoint:
        std::printf("point, default (%g, %g) %% of the layer\n", d.u.point.defaultX / 65536.0,
                    d.u.point.defaultY / 65536.0);
        break;
      default:
        std::printf("kind %d\n", param.kind);
    }
  }
}

// One channel in 0..255, rounded to nearest.
template <class Channel>
unsigned char To8Bit(Channel value) {
  if constexpr (std::is_same_v<Channel, uint8_t>) {
    return value;
  } else if constexpr (std::is_same_v<Channel, uint16_t>) {
    return static_cast<unsigned char>((static_cast<uint32_t>(value) * 255u + 32767u) / 65535u);
  } else {
    const float clamped = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
    return static_cast<unsigned char>(std::lround(clamped * 255.0f));
  }
}

template <class Pixel>
void AppendRgb(const World& world, std::vector<unsigned char>& rgb) {
  for (int32_t y = 0; y < world.height(); ++y) {
    const Pixel* row = world.row<Pixel>(y);
    for (int32_t x = 0; x < world.width(); ++x) {
      rgb.push_back(To8Bit(row[x].red));
      rgb.push_back(To8Bit(row[x].green));
      rgb.push_back(To8Bit(row[x].blue));
    }
  }
}

bool WritePpm(const World& world, const std::string& path) {
  std::vector<unsigned char> rgb;
  rgb.reserve(static_cast<size_t>(world.width()) * static_cast<size_t>(world.height()) * 3);
  WithPixelType(world.depth(), [&](auto pixel) { AppendRgb<decltype(pixel)>(world, rgb); });
  auto output = OIIO::ImageOutput::create(path);
  if (!output) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), OIIO::geterror().c_str());
    return false;
  }
  OIIO::ImageSpec imageFormat(world.width(), world.height(), 3, OIIO::TypeDesc::UINT8);
  imageFormat.attribute("pnm:binary", 1);  // P6
  if (!output->open(path, imageFormat) || !output->write_image(OIIO::TypeDesc::UINT8, rgb.data()) || !output->close()) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), output->geterror().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Drives the effect module through set-up, About, parameters, one render and tear-down."};
  std::string modulePath = VELKO_DEFAULT_MODULE_PATH;
  std::string outPath;
  int32_t width = 640;
  int32_t height = 480;
  int depthBits = 8;
  bool smart = false;
  bool skipResource = false;
  app.add_option("module", modulePath, "module file")->capture_default_str();
  app.add_option("--out", outPath, "where to write the render (PPM)");
  app.add_option("--width", width, "width of the test pattern")->check(CLI::Range(1, 16384))->capture_default_str();
  app.add_option("--height", height, "height of the test pattern")->check(CLI::Range(1, 16384))->capture_default_str();
  app.add_option("--depth", depthBits, "bits per channel: 8, 16 or 32 (float)")
      ->check(CLI::IsMember({8, 16, 32}))
      ->capture_default_str();
  app.add_flag("--smart", smart, "render with PreRender and RegionRender instead of Render");
  app.add_flag("--skip-resource", skipResource, "load a module that has no property resource");
  CLI11_PARSE(app, argc, argv);

  const LoadResult loaded = LoadModule(modulePath, LoadOptions{skipResource});
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    return 1;
  }
  std::printf("module: %s\n", modulePath.c_str());
  if (!skipResource) PrintProperties(loaded.module->properties());

  Host host(loaded.module);
  bool ok = true;
  auto run = [&](const std::string& name, const CommandResult& result) {
    PrintResult(name, result);
    ok = ok && result.code == ErrNone;
    return result;
  };

  run("GlobalSetup", host.GlobalSetup());
  const CommandResult about = run("About", host.About());
  std::printf("About text: %s\n", about.message.c_str());
  run("ParamsSetup", host.ParamsSetup());
  PrintDeclaredParams(host.declaredParams());

  const auto depth = static_cast<PixelDepth>(depthBits);
  const World input = MakeTestPattern(width, height, depth);
  World output(width, height, depth);
  host.SetParam(ParamIndexAngle, AngleValue{DemoAngleDegrees});
  host.SetParam(ParamIndexRadius, SliderValue{DemoRadiusPercent});
  host.SetParam(ParamIndexCenter, PointValue{width / 2.0, height / 2.0});
  std::printf("rendering %dx%d at %d bits: angle %g degrees, radius %g %%, centre (%g, %g)\n", width, height, depthBits,
              DemoAngleDegrees, DemoRadiusPercent, width / 2.0, height / 2.0);
  run(smart ? "SmartRender" : "Render", smart ? host.SmartRender(input, output) : host.Render(input, output));
  if (!outPath.empty()) {
    if (WritePpm(output, outPath)) {
      std::printf("wrote %s\n", outPath.c_str());
    } else {
      ok = false;
    }
  }
  run("GlobalSetdown", host.GlobalSetdown());

  std::printf("ledgers:\n%s", host.LedgerReport().c_str());
  const bool balanced = host.Balanced();
  std::printf("ledgers %s\n", balanced ? "balanced" : "NOT balanced");
  return ok && balanced ? 0 : 1;
}
