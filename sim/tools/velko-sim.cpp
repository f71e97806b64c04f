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
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"
#include "sim/host/host.h"
#include "sim/host/text.h"
#include "sim/loader/module.h"
#include "sim/loader/property_list.h"

namespace {

using namespace velko;
using namespace velko::sim;

// Starting values of --angle and --radius, used when the command line does not give them.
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
        // Angles, sliders and points are stored as fixed-point numbers with 16 fraction bits, so a
        // stored 5898240 prints as 90.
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
      // A kind without a case of its own is still listed, by its number, so no declared parameter
      // goes missing from the output.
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
    // Adding 32767, half the divisor rounded down, turns the truncating division into rounding:
    // 128 gives 65407 / 65535 = 0 and 129 gives 65662 / 65535 = 1. The largest sum, 16744192, fits
    // in 32 bits.
    return static_cast<unsigned char>((static_cast<uint32_t>(value) * 255u + 32767u) / 65535u);
  } else {
    // NaN is replaced first because std::clamp would hand it back unchanged, and std::lround has
    // no meaningful result for it. Values outside 0..1 are cut to the ends, and 0.5 becomes 127.5,
    // rounded to 128.
    const float clamped = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
    return static_cast<unsigned char>(std::lround(clamped * 255.0f));
  }
}

// Appends three bytes per pixel, row 0 first and without padding between rows, which is the layout
// write_image expects by default. Each row is looked up through the world, so nothing here depends
// on how its rows are spaced in memory.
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
  // The lambda's argument serves only to name the pixel type that belongs to the world's depth;
  // its value is not used.
  WithPixelType(world.depth(), [&](auto pixel) { AppendRgb<decltype(pixel)>(world, rgb); });
  auto output = OIIO::ImageOutput::create(path);
  // Without an output object there is nothing to ask for the reason, so it comes from the
  // library's global error; the later failures are reported by the object itself.
  if (!output) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), OIIO::geterror().c_str());
    return false;
  }
  OIIO::ImageSpec imageFormat(world.width(), world.height(), 3, OIIO::TypeDesc::UINT8);
  imageFormat.attribute("pnm:binary", 1);  // P6
  // Stops at the first step that fails. Closing counts as a step because a writer may put its last
  // data on disk only then.
  if (!output->open(path, imageFormat) || !output->write_image(OIIO::TypeDesc::UINT8, rgb.data()) || !output->close()) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), output->geterror().c_str());
    return false;
  }
  return true;
}

// "X,Y" in pixels, or in percent of the pattern ("50%,50%"); false when malformed.
bool ParseCenter(const std::string& text, int32_t width, int32_t height, double& x, double& y) {
  // Splits at the first comma. A second one stays in the Y part, where the number parser stops at
  // it, so "1,2,3" is malformed.
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  auto coordinate = [](std::string part, int32_t side, double& value) {
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    // The sign is taken off before parsing and applied afterwards: "50%" of a side of 640 gives
    // 320. A space between number and sign is refused, since only the outer spaces were trimmed.
    const bool percent = !part.empty() && part.back() == '%';
    if (percent) part.pop_back();
    char* end = nullptr;
    value = std::strtod(part.c_str(), &end);
    // The number must use up the whole part, so "12px" fails, as do an empty part, "nan", "inf"
    // and a number too large for a double.
    if (part.empty() || end != part.c_str() + part.size() || !std::isfinite(value)) return false;
    if (percent) value = value * side / 100;
    // Checked after the percentage is converted, so the limit is in pixels: on a side of 640,
    // "6000%" is 38400 and fails.
    return std::fabs(value) <= 32767;
  };
  // When Y is malformed, x has already been overwritten, so the caller must not use either value
  // after false.
  return coordinate(text.substr(0, comma), width, x) && coordinate(text.substr(comma + 1), height, y);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Drives the effect module through set-up, About, parameters, one render of the built-in test pattern and "
      "tear-down, printing every step and the host's ledgers.\n"
      "Exit status: 0 when every command succeeded and the ledgers balance, 1 when one failed, 2 when the command "
      "line cannot be parsed or a value is out of range.",
      "velko-sim"};
  std::string modulePath = DefaultModulePath(VELKO_DEFAULT_MODULE_PATH, VELKO_INSTALLED_MODULE);
  std::string outPath;
  int32_t width = 640;
  int32_t height = 480;
  int depthBits = 8;
  double angle = DemoAngleDegrees;
  double radius = DemoRadiusPercent;
  std::string center;
  bool smart = false;
  bool skipResource = false;
  // capture_default_str records the variable's present value for --help, so the variables need
  // their defaults before the options are added.
  app.add_option("module", modulePath, "module file")->capture_default_str();
  app.add_option("--out", outPath,
                 "also write the rendered frame to FILE as a binary PPM (8-bit RGB; deeper renders are rounded to "
                 "8 bits, alpha is left out)")
      ->type_name("FILE");
  app.add_option("--width", width, "width of the test pattern")->check(CLI::Range(1, 16384))->capture_default_str();
  app.add_option("--height", height, "height of the test pattern")->check(CLI::Range(1, 16384))->capture_default_str();
  app.add_option("--depth", depthBits, "bits per channel: 8, 16 or 32 (float)")
      ->check(CLI::IsMember({8, 16, 32}))
      ->capture_default_str();
  app.add_option("--angle", angle, "rotation at the centre, in degrees, -32767 to 32767")
      ->check(CLI::Range(-32767.0, 32767.0))
      ->type_name("DEG")
      ->capture_default_str();
  app.add_option("--radius", radius, "reach, in percent of the picture's diagonal, 0 to 100")
      ->check(CLI::Range(0.0, 100.0))
      ->type_name("PCT")
      ->capture_default_str();
  app.add_option("--center,--centre", center, "centre in pixels, -32767 to 32767, or percent (default: 50%,50%)")
      ->type_name("X,Y");
  app.add_flag("--smart", smart, "render with PreRender and RegionRender instead of Render");
  app.add_flag("--skip-resource", skipResource, "load a module that has no property resource");
  app.set_version_flag("--version", "velko-sim " VELKO_VERSION);
  try {
    // CLI11 reports --help and --version as exceptions too. Success derives from ParseError, so
    // its handler must come first or a request for help would end with status 2.
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {  // --help, --version
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "velko-sim: %s (see --help)\n", error.what());
    return 2;
  }
  // Worked out after parsing because --width and --height may have changed the size. 640 x 480
  // gives (320, 240), the same point as "50%,50%".
  double centerX = width / 2.0;
  double centerY = height / 2.0;
  if (!center.empty() && !ParseCenter(center, width, height, centerX, centerY)) {
    std::fprintf(stderr, "velko-sim: --center: \"%s\" is not X,Y within -32767 to 32767 pixels\n", center.c_str());
    return 2;
  }

  const LoadResult loaded = LoadModule(modulePath, LoadOptions{skipResource});
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    return 1;
  }
  std::printf("module: %s\n", modulePath.c_str());
  if (!skipResource) PrintProperties(loaded.module->properties());

  Host host(loaded.module);
  bool ok = true;
  // Prints a command's result and remembers a failure without stopping, so that tear-down and the
  // ledgers are still reached. Once ok is false, no later success sets it back.
  auto run = [&](const std::string& name, const CommandResult& result) {
    PrintResult(name, result);
    ok = ok && result.code == ErrNone;
    return result;
  };

  run("GlobalSetup", host.GlobalSetup());
  const CommandResult about = run("About", host.About());
  // As a host shows it: the markup expanded.
  std::printf("About text: %s\n", ExpandMarkup(about.message).c_str());
  run("ParamsSetup", host.ParamsSetup());
  PrintDeclaredParams(host.declaredParams());

  // The IsMember check on --depth leaves only 8, 16 and 32 to be cast.
  const auto depth = static_cast<PixelDepth>(depthBits);
  const World input = MakeTestPattern(width, height, depth);
  World output(width, height, depth);
  host.SetParam(ParamIndexAngle, AngleValue{angle});
  host.SetParam(ParamIndexRadius, SliderValue{radius});
  host.SetParam(ParamIndexCenter, PointValue{centerX, centerY});
  std::printf("rendering %dx%d at %d bits: angle %g degrees, radius %g %%, centre (%g, %g)\n", width, height, depthBits,
              angle, radius, centerX, centerY);
  run(smart ? "SmartRender" : "Render", smart ? host.SmartRender(input, output) : host.Render(input, output));
  // The output is written even when the render reported an error; ok already holds that failure,
  // so the exit status stays 1.
  if (!outPath.empty()) {
    if (WritePpm(output, outPath)) {
      std::printf("wrote %s\n", outPath.c_str());
    } else {
      ok = false;
    }
  }
  run("GlobalSetdown", host.GlobalSetdown());

  // Reported after GlobalSetdown, so that what the module gives back during tear-down is counted.
  std::printf("ledgers:\n%s", host.LedgerReport().c_str());
  const bool balanced = host.Balanced();
  std::printf("ledgers %s\n", balanced ? "balanced" : "NOT balanced");
  return ok && balanced ? 0 : 1;
}
