// SSE4.1 kernel: 16 out pixels of two out rows per step, the arithmetic of the AVX2 kernel on
// 16-byte registers.
#include <immintrin.h>

#include "convert/paths.h"
#include "convert/prefetch.h"

#pragma GCC push_options
#pragma GCC target("sse4.1")

namespace convert::internal {
namespace {

#define KV_INLINE inline __attribute__((always_inline))

struct Consts {
  __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i yCoef = _mm_set1_epi32(0x00428119);  // bytes 25, 129, 66, 0 for B, G, R, A
  __m128i ones16 = _mm_set1_epi16(1);
  // Pixels enter 128 too low, so a luma sum is short by 128 times 220, the total of the
  // coefficients; this adds that back together with the rounding and the offset of 16.
  __m128i yBias = _mm_set1_epi16(32384);  // 128 * 220 + 128 + 16 * 256
  // Puts the same channel of two neighbouring pixels side by side: B0 B1 G0 G1 R0 R1 A0 A1.
  __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  __m128i ones8 = _mm_set1_epi8(1);
  // Multiplying by 2^13 with the rounding high half gives (x * 2^13 + 2^14) >> 15 = (x + 2) >> 2.
  __m128i quarter = _mm_set1_epi16(1 << 13);
  __m128i c1 = _mm_set1_epi64x(0x00000070FFB60070LL);                          // 112, -74 | 112, 0
  __m128i c2 = _mm_set1_epi64x(static_cast<long long>(0xFFA2FFEE0000FFDALL));  // -38, 0 | -18, -94
  __m128i cBias = _mm_set1_epi16(static_cast<short>(32896));                   // 128 + 128 * 256

  Consts() {}  // made here, where the instructions are enabled
};

// Turns each byte v into the signed value v - 128. _mm_maddubs_epi16 needs one unsigned and one
// signed operand, and the coefficient 129 does not fit a signed byte, so the pixels must be the
// signed side. It also keeps 25 B + 129 G within 154 * 128 in size, below 16-bit saturation.
KV_INLINE __m128i load(const std::uint8_t* p, const Consts& k) {
  return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k.flip);
}

KV_INLINE __m128i luma(__m128i x, const Consts& k) { return _mm_madd_epi16(_mm_maddubs_epi16(k.yCoef, x), k.ones16); }

// Averages 2x2 blocks into two pixels of four 16-bit channels. The result is still exactly 128
// low, since four bytes lower the sum by 512 and the division by 4 leaves 128.
KV_INLINE __m128i average(__m128i x0, __m128i x1, const Consts& k) {
  __m128i h0 = _mm_maddubs_epi16(k.ones8, _mm_shuffle_epi8(x0, k.pairs));
  __m128i h1 = _mm_maddubs_epi16(k.ones8, _mm_shuffle_epi8(x1, k.pairs));
  return _mm_mulhrs_epi16(_mm_add_epi16(h0, h1), k.quarter);  // (sum + 2) >> 2
}

// Each pixel yields a U sum, then a V sum: c1 gives 112 B - 74 G and 112 R, and c2 on the swapped
// halves adds -38 R and -18 B - 94 G. Both coefficient sets add up to zero, so the 128 taken from
// the pixels cancels.
KV_INLINE __m128i chroma(__m128i avg, const Consts& k) {
  __m128i swapped = _mm_shuffle_epi32(avg, 0xB1);
  return _mm_add_epi32(_mm_madd_epi16(avg, k.c1), _mm_madd_epi16(swapped, k.c2));
}

// For luma, black sums to -28160; with the bias that is 4224, and the shift gives 16. White goes
// from 27940 to 60324 and gives 235. Biased sums can pass 32767, so the shift must be the logical
// one.
KV_INLINE __m128i pack(__m128i a, __m128i b, __m128i c, __m128i d, __m128i bias) {
  __m128i ab = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(a, b), bias), 8);
  __m128i cd = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(c, d), bias), 8);
  return _mm_packus_epi16(ab, cd);
}

// Shrinks two rows of eight source pixels to four pixels in the same signed form as load, so store
// works alike for both scales.
KV_INLINE __m128i halve(const std::uint8_t* r0, const std::uint8_t* r1, const Consts& k) {
  __m128i a = average(load(r0, k), load(r1, k), k);
  __m128i b = average(load(r0 + 16, k), load(r1 + 16, k), k);
  return _mm_packs_epi16(a, b);
}

KV_INLINE void store(const __m128i (&t)[4], const __m128i (&b)[4], std::uint8_t* y0, std::uint8_t* y1,
                     std::uint8_t* uv, const Consts& k) {
  __m128i ly0 = pack(luma(t[0], k), luma(t[1], k), luma(t[2], k), luma(t[3], k), k.yBias);
  __m128i ly1 = pack(luma(b[0], k), luma(b[1], k), luma(b[2], k), luma(b[3], k), k.yBias);
  __m128i c = pack(chroma(average(t[0], b[0], k), k), chroma(average(t[1], b[1], k), k),
                   chroma(average(t[2], b[2], k), k), chroma(average(t[3], b[3], k), k), k.cBias);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y0), ly0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y1), ly1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), c);
}

}  // namespace

void RowPairsSSE41(const Job& job, int first, int last) {
  const int w = job.width;
  // A full 16-pixel step would run past the end of so narrow a row.
  if (w < 16) {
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
    // The last step overlaps the one before when w is not a multiple of 16.
    for (int x = 0; x < w; x += 16) {
      // With w = 40 the steps start at 0, 16 and 24; pixels 24 to 31 are simply written twice with
      // the same values. As w is even, x stays even and the U, V pairs stay aligned.
      if (x > w - 16) x = w - 16;
      __m128i t[4], b[4];
      if (job.scale == 1) {
        const std::uint8_t* s0 = src + 4 * x;
        prefetch(s0 + ahead, s, 2, 64);
        for (int i = 0; i < 4; i++) {
          t[i] = load(s0 + 16 * i, k);
          b[i] = load(s0 + s + 16 * i, k);
        }
      } else {
        const std::uint8_t* s0 = src + 8 * x;
        prefetch(s0 + ahead, s, 4, 128);
        for (int i = 0; i < 4; i++) {
          t[i] = halve(s0 + 32 * i, s0 + s + 32 * i, k);
          b[i] = halve(s0 + 2 * s + 32 * i, s0 + 3 * s + 32 * i, k);
        }
      }
      store(t, b, y0 + x, y1 + x, uv + x, k);
    }
  }
}

}  // namespace convert::internal

#pragma GCC pop_options
