// AVX2 kernel with the AVX-VNNI dot products (processors with AVX2 and VNNI but no AVX-512);
// see avx2_kernel.inc.
#include <immintrin.h>

#include "convert/paths.h"
#include "convert/prefetch.h"

#pragma GCC push_options
#pragma GCC target("avx2,avxvnni")

#define KV_KERNEL RowPairsAVXVNNI
#define KV_VNNI 1
#include "convert/avx2_kernel.inc"

#pragma GCC pop_options
