#include "render/distance.h"

#include <cmath>

namespace velko {

void BuildDistanceTable(DistanceTable* table) {
  // No exact value lies on a half, so rounding to nearest in double is the rule
  // itself; the nearest case, index 2, is 16384.49999... and gives 16384.
  for (int index = 0; index < DistanceTableSize; ++index) {
    const double ratio = index / 256.0;
    table->entries[static_cast<size_t>(index)] =
        static_cast<uint16_t>(std::lround(16384.0 * std::sqrt(1.0 + ratio * ratio)));
  }
}

}  // namespace velko
