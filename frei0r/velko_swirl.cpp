// velko_swirl.so: the frei0r filter that runs the Velko module, for ffmpeg's
// frei0r filter, MLT (melt, and the editors built on it) and any other frei0r
// host. Thin: each entry point checks what the host passes and hands on to
// instance.h; nothing throws back into the host.

// frei0r.h declares the entry points without C linkage of their own; they are
// the plug-in's only exports (everything else is hidden).
#pragma GCC visibility push(default)
extern "C" {
#include <frei0r.h>
}
#pragma GCC visibility pop

#include <iterator>
#include <mutex>

#include "frei0r/instance.h"
#include "frei0r/settings.h"

namespace {

using velko::frei0r::Instance;
using velko::frei0r::SwirlSettings;

// The module's own names first, then the stand-in's edge mode, then the
// centre's two coordinates again as doubles for hosts that have no position
// parameters (MLT, and so Kdenlive and Shotcut).
enum ParamIndex : int { ParamAngle, ParamRadius, ParamCenter, ParamEdge, ParamCenterX, ParamCenterY };

constexpr f0r_param_info_t Params[] = {
    {"Angle", F0R_PARAM_DOUBLE, "Rotation at the centre: 0 is -720 degrees, 0.5 none, 1 is 720 degrees"},
    {"Velko Radius", F0R_PARAM_DOUBLE, "Reach of the swirl, as a fraction of the frame's diagonal"},
    {"Velko Center", F0R_PARAM_POSITION, "Centre of the rotation, as a fraction of the frame's width and height"},
    {"Edge Mode", F0R_PARAM_STRING,
     "What lies beyond the frame's edges: clamp (its edge pixels extend), mirror or transparent"},
    {"Velko Center X", F0R_PARAM_DOUBLE, "The centre's x, as a fraction of the frame's width"},
    {"Velko Center Y", F0R_PARAM_DOUBLE, "The centre's y, as a fraction of the frame's height"},
};
constexpr int ParamCount = static_cast<int>(std::size(Params));

Instance* InstanceOf(f0r_instance_t instance) { return static_cast<Instance*>(instance); }

double DoubleAt(f0r_param_t param) { return *static_cast<const f0r_param_double*>(param); }

}  // namespace

extern "C" {

// Nothing to do here: the first instance loads the module, and each instance
// sets it up for itself.
int f0r_init() { return 1; }

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  if (info == nullptr) return;
  info->name = "Velko Swirl";
  info->author = "MOKA";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 2;
  info->minor_version = 4;
  info->num_params = ParamCount;
  info->explanation =
      "Swirls the picture around a free centre, out to an exact radius, anti-aliased by distance (the Velko effect)";
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
  if (info == nullptr || param_index < 0 || param_index >= ParamCount) return;
  *info = Params[param_index];
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  return velko::frei0r::MakeInstance(velko::frei0r::ModulePath(), width, height).release();
}

void f0r_destruct(f0r_instance_t instance) { delete InstanceOf(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  if (instance == nullptr || param == nullptr) return;
  std::lock_guard lock(InstanceOf(instance)->mutex);
  SwirlSettings& settings = InstanceOf(instance)->settings;
  switch (param_index) {
    case ParamAngle:
      velko::frei0r::SetAngle(settings, DoubleAt(param));
      break;
    case ParamRadius:
      velko::frei0r::SetRadius(settings, DoubleAt(param));
      break;
    case ParamCenter: {
      const auto* position = static_cast<const f0r_param_position_t*>(param);
      velko::frei0r::SetCenter(settings, position->x, position->y);
      break;
    }
    case ParamEdge:
      if (!velko::frei0r::SetEdge(settings, *static_cast<const f0r_param_string*>(param))) {
        velko::frei0r::ReportUnknownEdge(*InstanceOf(instance), *static_cast<const f0r_param_string*>(param));
      }
      break;
    case ParamCenterX:
      velko::frei0r::SetCenterX(settings, DoubleAt(param));
      break;
    case ParamCenterY:
      velko::frei0r::SetCenterY(settings, DoubleAt(param));
      break;
    default:
      break;
  }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  if (instance == nullptr || param == nullptr) return;
  std::lock_guard lock(InstanceOf(instance)->mutex);
  const SwirlSettings& settings = InstanceOf(instance)->settings;
  switch (param_index) {
    case ParamAngle:
      *static_cast<f0r_param_double*>(param) = settings.angle;
      break;
    case ParamRadius:
      *static_cast<f0r_param_double*>(param) = settings.radius;
      break;
    case ParamCenter:
      *static_cast<f0r_param_position_t*>(param) = f0r_param_position_t{settings.centerX, settings.centerY};
      break;
    case ParamEdge:
      // The host reads the plug-in's own copy, which lives as long as the plug-in.
      *static_cast<f0r_param_string*>(param) = const_cast<char*>(velko::frontend::EdgeModeName(settings.edge));
      break;
    case ParamCenterX:
      *static_cast<f0r_param_double*>(param) = settings.centerX;
      break;
    case ParamCenterY:
      *static_cast<f0r_param_double*>(param) = settings.centerY;
      break;
    default:
      break;
  }
}

// The time is not needed: a host that animates the parameters sets each
// frame's values before the call.
void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe) {
  if (instance == nullptr || inframe == nullptr || outframe == nullptr) return;
  velko::frei0r::RenderFrame(*InstanceOf(instance), inframe, outframe);
}

}  // extern "C"
