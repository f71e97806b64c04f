// The built velko_swirl.so loaded by hand, as a frei0r host loads it, and
// frames of the built-in test pattern in frei0r's RGBA8888.
#pragma once

#include <dlfcn.h>
#include <frei0r.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/engine/test_pattern.h"

namespace velko::frei0r::testing {

struct PluginLibrary {
  // This member must stay first. Members are initialized in declaration order, and the function
  // pointers below call Find, which reads this handle. RTLD_NOW resolves the plug-in's undefined
  // functions here, so an unresolved one makes the load fail at once.
  void* library = dlopen(VELKO_SWIRL_PATH, RTLD_NOW | RTLD_LOCAL);
  template <class Function>
  Function* Find(const char* name) const {
    // A missing library or symbol is recorded as a test failure but nothing is thrown, so the
    // pointer is simply null and construction goes on with the next lookup.
    void* symbol = library != nullptr ? dlsym(library, name) : nullptr;
    EXPECT_NE(symbol, nullptr) << name << ": " << dlerror();
    return reinterpret_cast<Function*>(symbol);
  }
  decltype(&f0r_get_plugin_info) getPluginInfo = Find<decltype(f0r_get_plugin_info)>("f0r_get_plugin_info");
  decltype(&f0r_get_param_info) getParamInfo = Find<decltype(f0r_get_param_info)>("f0r_get_param_info");
  decltype(&f0r_construct) construct = Find<decltype(f0r_construct)>("f0r_construct");
  decltype(&f0r_destruct) destruct = Find<decltype(f0r_destruct)>("f0r_destruct");
  decltype(&f0r_set_param_value) setParam = Find<decltype(f0r_set_param_value)>("f0r_set_param_value");
  decltype(&f0r_get_param_value) getParam = Find<decltype(f0r_get_param_value)>("f0r_get_param_value");
  decltype(&f0r_update) update = Find<decltype(f0r_update)>("f0r_update");

  PluginLibrary() { EXPECT_NE(library, nullptr) << dlerror(); }
  ~PluginLibrary() {
    if (library != nullptr) dlclose(library);
  }
  // Each object owns one dlopen reference, and a copy would close the same handle a second time.
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
};

// The test pattern as frei0r frames hold it: the bytes red, green, blue, alpha.
inline std::vector<uint32_t> PatternFrame(int32_t width, int32_t height) {
  const sim::World pattern = sim::MakeTestPattern(width, height, sim::PixelDepth::Eight);
  std::vector<uint32_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height));
  auto* bytes = reinterpret_cast<uint8_t*>(frame.data());
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x, bytes += 4) {
      const Pixel8& pixel = pattern.at<Pixel8>(x, y);
      // The bytes are laid out in memory order instead of being shifted into a uint32_t, so red
      // comes first on either endianness. Rows follow each other without padding.
      const uint8_t rgba[4] = {pixel.red, pixel.green, pixel.blue, pixel.alpha};
      std::memcpy(bytes, rgba, 4);
    }
  }
  return frame;
}

}  // namespace velko::frei0r::testing
