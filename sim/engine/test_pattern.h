// The built-in test pattern: a deterministic picture that shows a swirl and any
// aliasing at every size and depth.
#pragma once

#include <cstdint>

#include "sim/engine/world.h"

namespace velko::sim {

// A checkerboard of 16-pixel cells over a red (across) and blue (down) gradient,
// with one-pixel white lines every 8 pixels and a thin diagonal; opaque except a
// transparent disc and a half-transparent band near the top-left corner.
// Equal arguments give equal pixels. Throws as the World constructor does.
World MakeTestPattern(int32_t width, int32_t height, PixelDepth depth);

// Draws the pattern into an existing world, its whole area.
void DrawTestPattern(World& world);

}  // namespace velko::sim
