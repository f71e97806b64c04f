// The PNG writer's vector loops for AVX2, compiled for it alone: nothing here
// but them, so that no code compiled for AVX2 runs on a processor without it.
#include "frontend/png_filter_vectors.h"

namespace velko::frontend {

size_t AddFilterCostsAvx2(const unsigned char* row, const unsigned char* previous, size_t size, size_t pixelBytes,
                          size_t from, uint64_t* costs) {
  return AddFilterCosts<Avx2Lanes>(row, previous, size, pixelBytes, from, costs);
}

size_t PaethFilterBytesAvx2(const unsigned char* row, const unsigned char* previous, size_t size, size_t pixelBytes,
                            size_t from, unsigned char* out) {
  return PaethFilterBytes<Avx2Lanes>(row, previous, size, pixelBytes, from, out);
}

}  // namespace velko::frontend
