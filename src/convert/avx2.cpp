// AVX2 kernel: 32 out pixels of two out rows per step. The same arithmetic as the AVX-512
// kernel without its dot-product instructions: luma is a multiply-add of unsigned coefficients
// with the signed pixel bytes (value - 128) and a second one with ones, packed to words before
// the bias is added.
#include <immintrin.h>

#include "convert/paths.h"
#include "convert/prefetch.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace convert::internal {
namespace {

#define KV_INLINE inline __attribute__((always_inline))

struct Consts {
  __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i yCoef = _mm256_set1_epi32(0x00428119);  // bytes 25, 129, 66, 0 for B, G, R, A
  __m256i ones16 = _mm256_set1_epi16(1);
  __m256i yBias = _mm256_set1_epi16(32384);  // 128 * 220 + 128 + 16 * 256
  __m256i pairs = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  __m256i ones8 = _mm256_set1_epi8(1);
  // Multiplying by 2^13 with the rounding high half gives (x * 2^13 + 2^14) >> 15 = (x + 2) >> 2.
  __m256i quarter = _mm256_set1_epi16(1 << 13);
  __m256i c1 = _mm256_set1_epi64x(0x00000070FFB60070LL);               // 112, -74 | 112, 0
  __m256i c2 = _mm256_set1_epi64x(static_cast<long long>(0xFFA2FFEE0000FFDALL));  // -38, 0 | -18, -94
  __m256i cBias = _mm256_set1_epi16(static_cast<short>(32896));  // 128 + 128 * 256
  __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

  Consts() {}  // made here, where the instructions are enabled
};

KV_INLINE __m256i load(const std::uint8_t* p, const Consts& k) {
  return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), k.flip);
}

// Luma sum without bias, one dword per pixel.
KV_INLINE __m256i luma(__m256i x, const Consts& k) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(k.yCoef, x), k.ones16);
}

// Rounded 2x2 averages (value - 128) as words B, G, R, A per block.
KV_INLINE __m256i average(__m256i x0, __m256i x1, const Consts& k) {
  __m256i h0 = _mm256_maddubs_epi16(k.ones8, _mm256_shuffle_epi8(x0, k.pairs));
  __m256i h1 = _mm256_maddubs_epi16(k.ones8, _mm256_shuffle_epi8(x1, k.pairs));
  return _mm256_mulhrs_epi16(_mm256_add_epi16(h0, h1), k.quarter);  // (sum + 2) >> 2
}

// Chroma sums without bias: U then V per block.
KV_INLINE __m256i chroma(__m256i avg, const Consts& k) {
  __m256i swapped = _mm256_shuffle_epi32(avg, 0xB1);
  return _mm256_add_epi32(_mm256_madd_epi16(avg, k.c1), _mm256_madd_epi16(swapped, k.c2));
}

// (sum + bias) >> 8 of the 32 dword sums a, b, c, d (each within a signed word) as bytes.
KV_INLINE __m256i pack(__m256i a, __m256i b, __m256i c, __m256i d, __m256i bias, const Consts& k) {
  __m256i ab = _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(a, b), bias), 8);
  __m256i cd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(c, d), bias), 8);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), k.order);
}

// 8 out pixels of one out row at scale 2, from 16 source pixels of two source rows.
KV_INLINE __m256i halve(const std::uint8_t* r0, const std::uint8_t* r1, const Consts& k) {
  __m256i a = average(load(r0, k), load(r1, k), k);
  __m256i b = average(load(r0 + 32, k), load(r1 + 32, k), k);
  return _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
}

KV_INLINE void store(const __m256i (&t)[4], const __m256i (&b)[4], std::uint8_t* y0, std::uint8_t* y1,
                     std::uint8_t* uv, const Consts& k) {
  __m256i ly0 = pack(luma(t[0], k), luma(t[1], k), luma(t[2], k), luma(t[3], k), k.yBias, k);
  __m256i ly1 = pack(luma(b[0], k), luma(b[1], k), luma(b[2], k), luma(b[3], k), k.yBias, k);
  __m256i c = pack(chroma(average(t[0], b[0], k), k), chroma(average(t[1], b[1], k), k),
                   chroma(average(t[2], b[2], k), k), chroma(average(t[3], b[3], k), k), k.cBias, k);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0), ly0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1), ly1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), c);
}

}  // namespace

void RowPairsAVX2(const Job& job, int first, int last) {
  const int w = job.width;
  if (w < 32) {
    RowPairsScalar(job, first, last);
    return;
  }
  const Consts k;
  const std::ptrdiff_t s = job.stride;
  const std::ptrdiff_t ahead = 2 * job.scale * s;  // the source rows of the next row pair
  for (int j = first; j < last; j++) {
    const std::uint8_t* src = job.src + static_cast<std::ptrdiff_t>(2 * j) * job.scale * s;
    std::uint8_t* y0 = job.y + static_cast<std::ptrdiff_t>(2 * j) * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* uv = job.uv + static_cast<std::ptrdiff_t>(j) * w;
    // The last step overlaps the one before when w is not a multiple of 32; it writes the same
    // bytes again.
    for (int x = 0; x < w; x += 32) {
      if (x > w - 32) x = w - 32;
      __m256i t[4], b[4];
      if (job.scale == 1) {
        const std::uint8_t* s0 = src + 4 * x;
        prefetch(s0 + ahead, s, 2, 128);
        for (int i = 0; i < 4; i++) {
          t[i] = load(s0 + 32 * i, k);
          b[i] = load(s0 + s + 32 * i, k);
        }
      } else {
        const std::uint8_t* s0 = src + 8 * x;
        prefetch(s0 + ahead, s, 4, 256);
        for (int i = 0; i < 4; i++) {
          t[i] = halve(s0 + 64 * i, s0 + s + 64 * i, k);
          b[i] = halve(s0 + 2 * s + 64 * i, s0 + 3 * s + 64 * i, k);
        }
      }
      store(t, b, y0 + x, y1 + x, uv + x, k);
    }
  }
}

}  // namespace convert::internal

#pragma GCC pop_options
