// Internal to the kernels.
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

namespace convert::internal {

// Asks for bytes [0, bytes) of rows consecutive source rows starting at p, a row pair ahead of
// the one being converted. The hardware prefetchers alone leave a single thread well short of
// the memory's speed on the interleaved rows. Never faults, even past the picture.
static inline __attribute__((always_inline)) void prefetch(const std::uint8_t* p, std::ptrdiff_t stride, int rows,
                                                           int bytes) {
  for (int r = 0; r < rows; r++, p += stride) {
    for (int off = 0; off < bytes; off += 64) _mm_prefetch(reinterpret_cast<const char*>(p + off), _MM_HINT_T0);
  }
}

}  // namespace convert::internal
