// What the host's samplers read beyond the edges of a source world.
#pragma once

#include <cstdint>

namespace velko::sim {

enum class EdgeMode : uint8_t {
  Transparent,  // transparent black: the compositing answer, for pictures with alpha
  Clamp,        // the edge pixels extend outwards
  Mirror,       // the picture reflects at its edges, the edge pixel repeated
};

}  // namespace velko::sim
