// AVX2 kernel; see avx2_kernel.inc.
#include <immintrin.h>

#include "convert/paths.h"
#include "convert/prefetch.h"

#pragma GCC push_options
#pragma GCC target("avx2")

// Both macros must precede the include, since only text after them sees them.
#define KV_KERNEL RowPairsAVX2
#define KV_VNNI 0
#include "convert/avx2_kernel.inc"

#pragma GCC pop_options
