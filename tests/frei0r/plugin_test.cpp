// The plug-in loaded by hand: what it tells a host, how it keeps its values,
// and what it does when the module cannot be had or a render fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frei0r/instance.h"
#include "host/codes.h"
#include "tests/frei0r/plugin_library.h"

namespace velko::frei0r::testing {
namespace {

// The position in the expected table is the parameter's index, and the tests below rely on it: 0
// angle, 1 radius, 2 centre, 3 edge mode, 4 and 5 the centre's two coordinates.
TEST(Frei0rPlugin, DeclaresAFilterWithTheModulesParameterNames) {
  PluginLibrary plugin;
  f0r_plugin_info_t info{};
  plugin.getPluginInfo(&info);
  EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
  EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
  EXPECT_EQ(info.major_version, 2);
  EXPECT_EQ(info.minor_version, 4);
  const struct {
    const char* name;
    int type;
  } expected[] = {{"Angle", F0R_PARAM_DOUBLE},          {"Velko Radius", F0R_PARAM_DOUBLE},
                  {"Velko Center", F0R_PARAM_POSITION}, {"Edge Mode", F0R_PARAM_STRING},
                  {"Velko Center X", F0R_PARAM_DOUBLE}, {"Velko Center Y", F0R_PARAM_DOUBLE}};
  // This has to stop the test on a mismatch, because the loop runs to num_params and would read
  // past the end of the expected table.
  ASSERT_EQ(info.num_params, static_cast<int>(std::size(expected)));
  for (int index = 0; index < info.num_params; ++index) {
    f0r_param_info_t param{};
    plugin.getParamInfo(&param, index);
    EXPECT_STREQ(param.name, expected[index].name);
    EXPECT_EQ(param.type, expected[index].type) << param.name;
    EXPECT_NE(param.explanation, nullptr) << param.name;
  }
}

// The defaults are the module's (no swirl, 30 %, the middle); what a host
// sets comes back as kept: the angle and radius within 0..1, the centre
// anywhere, non-numbers ignored.
TEST(Frei0rPlugin, KeepsWhatAHostSetsWithinRange) {
  PluginLibrary plugin;
  f0r_instance_t instance = plugin.construct(32, 24);
  ASSERT_NE(instance, nullptr);
  auto doubleAt = [&](int index) {
    // If the plug-in wrote nothing, -1 would come back, which is no valid angle or radius.
    double value = -1;
    plugin.getParam(instance, &value, index);
    return value;
  };
  auto centre = [&] {
    f0r_param_position_t position{};
    plugin.getParam(instance, &position, 2);
    return std::pair(position.x, position.y);
  };
  EXPECT_EQ(doubleAt(0), 0.5);
  EXPECT_EQ(doubleAt(1), 0.3);
  EXPECT_EQ(centre(), std::pair(0.5, 0.5));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The steps run in order on one instance, so a row with nan expects what the row before it left.
  // For the angle, -2 is kept as 0 and nan then still reads 0; for the centre's x, 2.5 stays 2.5.
  // The angle and radius are cut to 0..1, while 2.5 and -1 pass unchanged as coordinates.
  const struct {
    int index;
    double set, kept;
  } doubles[] = {{0, 0.75, 0.75}, {0, 1.5, 1}, {0, -2, 0},    {0, nan, 0}, {1, 0.25, 0.25},
                 {1, 7, 1},       {1, nan, 1}, {4, 2.5, 2.5}, {5, -1, -1}, {4, nan, 2.5}};
  for (const auto& step : doubles) {
    double value = step.set;
    plugin.setParam(instance, &value, step.index);
    EXPECT_EQ(doubleAt(step.index), step.kept) << "parameter " << step.index << " set to " << step.set;
  }
  // Parameters 4 and 5 are another view of parameter 2: the coordinates set one by one above are
  // read here as a position.
  EXPECT_EQ(centre(), std::pair(2.5, -1.0));
  // A position with one bad coordinate is refused whole: the valid x of 0.125 must not be taken
  // either.
  f0r_param_position_t position{0.125, nan};
  plugin.setParam(instance, &position, 2);
  EXPECT_EQ(centre(), std::pair(2.5, -1.0));
  position.y = 0.875;
  plugin.setParam(instance, &position, 2);
  EXPECT_EQ(centre(), std::pair(0.125, 0.875));
  // The link works the other way too: a position set as a whole shows in the single coordinate.
  EXPECT_EQ(doubleAt(4), 0.125);
  plugin.destruct(instance);
}

// Clamp by default; a name that is no edge mode keeps the mode and is said once.
TEST(Frei0rPlugin, TakesTheEdgeModeByName) {
  PluginLibrary plugin;
  f0r_instance_t instance = plugin.construct(32, 24);
  ASSERT_NE(instance, nullptr);
  auto edge = [&] {
    f0r_param_string name = nullptr;
    plugin.getParam(instance, &name, 3);
    return std::string(name != nullptr ? name : "(null)");
  };
  EXPECT_EQ(edge(), "clamp");
  ::testing::internal::CaptureStderr();
  // "wrap" comes twice with other refused names in between, so one line in total means that the
  // notice is given once for the instance, not once for each name. "Mirror" is refused because
  // case counts. The last "wrap" must leave "transparent" in force.
  for (const char* name : {"mirror", "wrap", "", "Mirror", "transparent", "wrap"}) {
    char copy[16];
    std::snprintf(copy, sizeof copy, "%s", name);
    f0r_param_string value = copy;
    plugin.setParam(instance, &value, 3);
    std::memset(copy, 'x', sizeof copy - 1);  // the plug-in keeps no pointer to the host's text
  }
  // A null string is one more value that must neither change the mode nor add a line.
  f0r_param_string none = nullptr;
  plugin.setParam(instance, &none, 3);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(edge(), "transparent");
  EXPECT_NE(said.find("\"wrap\" is not transparent, clamp or mirror"), std::string::npos) << said;
  // The first newline being the last character means exactly one line. Empty text would pass too,
  // as both sides would then be npos, so the search for the message above is what proves that
  // something was said.
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  plugin.destruct(instance);
}

// A host may pass one buffer as both input and output. Pixels already written must then not be
// read back as source, which would make the two results differ.
TEST(Frei0rPlugin, RendersInPlaceAsIntoAnotherFrame) {
  PluginLibrary plugin;
  f0r_instance_t instance = plugin.construct(96, 64);
  ASSERT_NE(instance, nullptr);
  // 0.625 lies 0.125 above the neutral 0.5, which is half a turn: 0.125 * 4 * 360 = 180 degrees.
  double angle = 0.625;
  plugin.setParam(instance, &angle, 0);
  const std::vector<uint32_t> input = PatternFrame(96, 64);
  std::vector<uint32_t> output(input.size());
  plugin.update(instance, 0, input.data(), output.data());
  std::vector<uint32_t> inPlace = input;
  plugin.update(instance, 0, inPlace.data(), inPlace.data());
  // Without this, a plug-in that only copied its input would pass the comparison below.
  EXPECT_NE(output, input);
  EXPECT_EQ(inPlace, output);
  plugin.destruct(instance);
}

// Restores the variable when the test ends.
struct ScopedEnvironment {
  std::string name;
  // Empty when the variable was not set at all, which differs from being set to an empty string:
  // the destructor then removes it.
  std::optional<std::string> before;
  ScopedEnvironment(const char* variable, const std::string& value) : name(variable) {
    // The text is copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(variable)) before = old;
    setenv(variable, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (before) {
      setenv(name.c_str(), before->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

// No instance, and one line that names the path tried.
TEST(Frei0rPlugin, AModuleThatCannotBeLoadedGivesNoInstance) {
  PluginLibrary plugin;
  for (const char* path : {"/nonexistent folder/velko.so", VELKO_WRONG_KIND_MODULE_PATH}) {
    // Declared inside the loop so that each path is in force for its own construct call and undone
    // before the next one.
    ScopedEnvironment module("VELKO_MODULE", path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plugin.construct(64, 48), nullptr) << path;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(path), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  }
}

// Empty frames, and frames too large to take memory for, as velko-apply refuses them.
TEST(Frei0rPlugin, AFrameSizeOutOfRangeGivesNoInstance) {
  PluginLibrary plugin;
  // Either side being zero is enough for a refusal. 16385 by 16 is a small picture of 262160
  // pixels with one long side. The last pair would wrap to 1 if its sides were multiplied in 32
  // bits, so a check on such a product would let it through.
  for (const auto& [width, height] : {std::pair(0u, 48u), std::pair(64u, 0u), std::pair(16385u, 16u),
                                      std::pair(16384u, 16385u), std::pair(~0u, ~0u)}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plugin.construct(width, height), nullptr) << width << "x" << height;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot render frames of"), std::string::npos);
  }
}

// Inside the instance, so that the host's calls can be made to fail.
TEST(Frei0rInstance, AFailingRenderPassesTheFrameThroughAndSaysSoOnce) {
  std::unique_ptr<Instance> instance = MakeInstance(VELKO_DEFAULT_MODULE_PATH, 64, 48);
  ASSERT_NE(instance, nullptr);
  // 0.75 is a full 360 degree swirl, so a frame that does render cannot be mistaken for the input
  // passed through.
  SetAngle(instance->settings, 0.75);
  // One fault for each of the two frames in the loop below; the third frame meets none.
  instance->host.InjectFault({sim::Op::Iterate8, 1, ErrOutOfMemory});
  instance->host.InjectFault({sim::Op::Iterate8, 2, ErrOutOfMemory});
  const std::vector<uint32_t> input = PatternFrame(64, 48);
  ::testing::internal::CaptureStderr();
  for (int frame = 0; frame < 2; ++frame) {
    // The filler shows whether the input was really copied: an output left untouched would keep it
    // and differ from the input.
    std::vector<uint32_t> output(input.size(), 0x12345678);
    RenderFrame(*instance, input.data(), output.data());
    EXPECT_EQ(output, input) << "frame " << frame;
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("code 4"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;

  // A failure must not stick to the instance, so the same instance renders again once the faults
  // are used up.
  std::vector<uint32_t> output(input.size());
  RenderFrame(*instance, input.data(), output.data());
  EXPECT_NE(output, input) << "the frame after the faults renders";
}

}  // namespace
}  // namespace velko::frei0r::testing
