#include "frei0r/instance.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>

#include "frontend/image_io.h"
#include "frontend/packed_pixels.h"
#include "host/codes.h"
#include "sim/loader/module.h"

namespace velko::frei0r {
namespace {

constexpr const char* PluginName = "velko_swirl";
constexpr const char* ModuleFileName = "velko.so";

void Say(const std::string& line) { std::fprintf(stderr, "%s: %s\n", PluginName, line.c_str()); }

// frei0r's RGBA8888 frames: the bytes red, green, blue, alpha, no row padding.
void ReadFrame(const uint32_t* frame, sim::World& world) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
  const auto width = static_cast<size_t>(world.width());
  // The stride comes from the world, so the host's frame must have the size the instance was made
  // for: at width 1920, row 2 starts at byte 2 * 1920 * 4 = 15360.
  for (int32_t y = 0; y < world.height(); ++y) {
    frontend::UnpackRow(bytes + static_cast<size_t>(y) * width * 4, world.row<Pixel8>(y), width);
  }
}

void WriteFrame(const sim::World& world, uint32_t* frame) {
  auto* bytes = reinterpret_cast<uint8_t*>(frame);
  const auto width = static_cast<size_t>(world.width());
  for (int32_t y = 0; y < world.height(); ++y) {
    frontend::PackRow(world.row<Pixel8>(y), bytes + static_cast<size_t>(y) * width * 4, width);
  }
}

// Each module file is loaded once and kept while the plug-in is loaded:
// instances made and ended on many threads then never open and close the
// library at once, and a new instance does not read the file again.
sim::LoadResult SharedModule(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const sim::Module>> loaded;
  // Held through the load as well: a second thread asking for the same path waits here, then finds
  // the entry.
  std::lock_guard lock(mutex);
  if (const auto found = loaded.find(path); found != loaded.end()) return sim::LoadResult{found->second, {}};
  sim::LoadResult result = sim::LoadModule(path);
  // A failed load is not kept, so the next instance tries the path again.
  if (result) loaded.emplace(path, result.module);
  return result;
}

size_t FrameBytes(const sim::World& world) {
  return static_cast<size_t>(world.width()) * static_cast<size_t>(world.height()) * 4;
}

}  // namespace

// Members are built in the order the struct declares them and destroyed in reverse, so host exists
// before session takes it and outlives it.
Instance::Instance(std::shared_ptr<const sim::Module> module, int32_t width, int32_t height)
    : host(std::move(module)),
      session(host),
      input(width, height, sim::PixelDepth::Eight),
      output(width, height, sim::PixelDepth::Eight) {
  // Nobody reads a plug-in's call log; it would only grow.
  host.SetCallLogLimit(0);
}

std::string ModulePath() {
  if (const char* chosen = std::getenv("VELKO_MODULE"); chosen != nullptr && *chosen != '\0') return chosen;
  // dladdr looks up the shared object that holds this very function, which gives the plug-in's
  // folder whatever the host's working directory is.
  Dl_info plugin{};
  if (dladdr(reinterpret_cast<const void*>(&ModulePath), &plugin) == 0 || plugin.dli_fname == nullptr) {
    return ModuleFileName;
  }
  return (std::filesystem::path(plugin.dli_fname).parent_path() / ModuleFileName).string();
}

std::unique_ptr<Instance> MakeInstance(const std::string& modulePath, uint32_t width, uint32_t height) {
  try {
    // As velko-apply: a frame beyond these would take gigabytes before the first render.
    const auto side = [](uint32_t length) { return length >= 1 && length <= frontend::MaxImageSide; };
    // The product is taken in 64 bits because 32 would wrap: 65536 x 65536 would come out as 0.
    if (!side(width) || !side(height) || int64_t{width} * int64_t{height} > frontend::MaxImagePixels) {
      Say("cannot render frames of " + std::to_string(width) + "x" + std::to_string(height) + " pixels (at most " +
          std::to_string(frontend::MaxImageSide) + " a side and " + std::to_string(frontend::MaxImagePixels) +
          " in all)");
      return nullptr;
    }
    sim::LoadResult loaded = SharedModule(modulePath);
    if (!loaded) {
      Say("cannot load the Velko module " + modulePath + ": " + loaded.error);
      return nullptr;
    }
    return std::make_unique<Instance>(loaded.module, static_cast<int32_t>(width), static_cast<int32_t>(height));
  } catch (const std::exception& error) {
    Say("cannot start an instance for " + std::to_string(width) + "x" + std::to_string(height) +
        " frames: " + error.what());
  } catch (...) {
    Say("cannot start an instance");
  }
  return nullptr;
}

void ReportUnknownEdge(Instance& instance, const char* name) {
  // A host may set the same bad name before every frame; the flag keeps that to one line.
  if (instance.unknownEdgeReported) return;
  instance.unknownEdgeReported = true;
  Say(std::string("Edge Mode: \"") + (name != nullptr ? name : "") + "\" is not " + frontend::EdgeModeNames +
      "; the edges stay " + frontend::EdgeModeName(instance.settings.edge));
}

void RenderFrame(Instance& instance, const uint32_t* input, uint32_t* output) {
  std::unique_lock lock(instance.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    lock.lock();
    if (!instance.sharingReported) {
      instance.sharingReported = true;
      Say("the host calls one instance from several threads at once, each with a strip of the frame; the strips "
          "are swirled each on their own (in MLT, leave the filter's threads property unset)");
    }
  }
  std::string failure;
  try {
    ReadFrame(input, instance.input);
    // No key carries a time, so the frame rate does not matter.
    constexpr double AnyFrameRate = 24;
    // Rebuilt for each frame, since the settings may change between calls. For a frame 1920 wide,
    // angle 0.75 becomes 360 degrees and centerX 0.5 becomes pixel 960.
    frontend::SetHostTracks(
        instance.host, frontend::HostTracksOf(
                           TracksOf(instance.settings, instance.input.width(), instance.input.height()), AnyFrameRate));
    instance.host.SetEdgeMode(instance.settings.edge);
    const sim::CommandResult result = instance.host.Render(instance.input, instance.output);
    if (result.code == ErrNone) {
      // The host's output stays untouched until the render has succeeded, so when both pointers
      // are the same frame, a failed render leaves the source pixels in place and the fallback
      // below needs no copy.
      WriteFrame(instance.output, output);
      return;
    }
    failure = frontend::CodeText(result);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "an unknown error";
  }
  if (output != input) std::memmove(output, input, FrameBytes(instance.input));
  if (!instance.failureReported) {
    instance.failureReported = true;
    Say("the effect failed to render a frame (" + failure + "); such frames pass through unchanged");
  }
}

}  // namespace velko::frei0r
