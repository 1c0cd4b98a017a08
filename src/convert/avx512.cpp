// AVX-512 kernel (with VNNI and VBMI): 64 out pixels of two out rows per step.
//
// Pixels are turned into signed bytes (value - 128) first. Then the luma of a pixel is one
// dot product of the unsigned coefficients with the signed bytes into a 32-bit lane whose bias
// makes the second byte the result; the 2x2 sums come from a byte shuffle and a multiply-add
// with ones, and since the chroma coefficients add up to zero the -128 offset drops out of them.

// GCC 12 warns about the deliberately undefined operands inside some AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "convert/paths.h"
#include "convert/prefetch.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi")

namespace convert::internal {
namespace {

#define KV_INLINE inline __attribute__((always_inline))

struct Consts {
  __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i yCoef = _mm512_set1_epi32(0x00428119);  // bytes 25, 129, 66, 0 for B, G, R, A
  // 128 * (66 + 129 + 25) for the signed pixels, + 128 for rounding, + 16 * 256.
  __m512i yBias = _mm512_set1_epi32(32384);
  // In each 16-byte lane: the two pixels of a block side by side, channel by channel.
  __m512i pairs = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  __m512i ones = _mm512_set1_epi8(1);
  // Multiplying by 2^13 with the rounding high half gives (x * 2^13 + 2^14) >> 15 = (x + 2) >> 2.
  __m512i quarter = _mm512_set1_epi16(1 << 13);
  // Per block (B, G, R, A) words: the first dword gets U, the second V.
  __m512i c1 = _mm512_set1_epi64(0x00000070FFB60070LL);
  __m512i c2 = _mm512_set1_epi64(static_cast<long long>(0xFFA2FFEE0000FFDALL));
  // + 128 for rounding, + 128 * 256 for the offset; keeps the sum positive.
  __m512i cBias = _mm512_set1_epi32(32896);
  __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  __m512i gather;

  Consts() {
    alignas(64) unsigned char idx[64];
    for (int o = 0; o < 64; o++) {
      int i = o % 32;
      idx[o] = static_cast<unsigned char>((i / 16) * 64 + (i % 16) * 4 + 1);
    }
    gather = _mm512_load_si512(idx);
  }
};

KV_INLINE __m512i luma(__m512i x, const Consts& k) { return _mm512_dpbusd_epi32(k.yBias, k.yCoef, x); }

// Rounded 2x2 averages (value - 128) as words B, G, R, A per block: blocks of pixel pairs of
// the row x0 with those below in x1.
KV_INLINE __m512i average(__m512i x0, __m512i x1, const Consts& k) {
  __m512i h0 = _mm512_maddubs_epi16(k.ones, _mm512_shuffle_epi8(x0, k.pairs));
  __m512i h1 = _mm512_maddubs_epi16(k.ones, _mm512_shuffle_epi8(x1, k.pairs));
  return _mm512_mulhrs_epi16(_mm512_add_epi16(h0, h1), k.quarter);  // (sum + 2) >> 2
}

KV_INLINE __m512i chroma(__m512i avg, const Consts& k) {
  __m512i swapped = _mm512_shuffle_epi32(avg, _MM_PERM_CDAB);
  return _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(k.cBias, avg, k.c1), swapped, k.c2);
}

// The second byte of every dword of a, b, c, d in order.
KV_INLINE __m512i pack(__m512i a, __m512i b, __m512i c, __m512i d, const Consts& k) {
  __m512i lo = _mm512_permutex2var_epi8(a, k.gather, b);
  __m512i hi = _mm512_permutex2var_epi8(c, k.gather, d);
  return _mm512_mask_blend_epi64(0xF0, lo, hi);
}

KV_INLINE __mmask16 pixelMask(int n) { return n >= 16 ? __mmask16(0xFFFF) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1); }

template <bool Masked>
KV_INLINE __m512i load(const std::uint8_t* p, int n, const Consts& k) {
  __m512i v = Masked ? _mm512_maskz_loadu_epi32(pixelMask(n), p) : _mm512_loadu_si512(p);
  return _mm512_xor_si512(v, k.flip);
}

// 16 out pixels of one out row at scale 2, from 32 source pixels of two source rows.
template <bool Masked>
KV_INLINE __m512i halve(const std::uint8_t* r0, const std::uint8_t* r1, int n, const Consts& k) {
  __m512i a = average(load<Masked>(r0, n, k), load<Masked>(r1, n, k), k);
  __m512i b = average(load<Masked>(r0 + 64, n - 16, k), load<Masked>(r1 + 64, n - 16, k), k);
  return _mm512_permutexvar_epi64(k.order, _mm512_packs_epi16(a, b));
}

// Writes 64 out pixels (n of them when Masked) from the signed pixels t of the upper and b of
// the lower row.
template <bool Masked>
KV_INLINE void store(const __m512i (&t)[4], const __m512i (&b)[4], std::uint8_t* y0, std::uint8_t* y1,
                     std::uint8_t* uv, int n, const Consts& k) {
  __m512i ly0 = pack(luma(t[0], k), luma(t[1], k), luma(t[2], k), luma(t[3], k), k);
  __m512i ly1 = pack(luma(b[0], k), luma(b[1], k), luma(b[2], k), luma(b[3], k), k);
  __m512i c = pack(chroma(average(t[0], b[0], k), k), chroma(average(t[1], b[1], k), k),
                   chroma(average(t[2], b[2], k), k), chroma(average(t[3], b[3], k), k), k);
  if (Masked) {
    __mmask64 m = (__mmask64(1) << n) - 1;  // n < 64
    _mm512_mask_storeu_epi8(y0, m, ly0);
    _mm512_mask_storeu_epi8(y1, m, ly1);
    _mm512_mask_storeu_epi8(uv, m, c);
  } else {
    _mm512_storeu_si512(y0, ly0);
    _mm512_storeu_si512(y1, ly1);
    _mm512_storeu_si512(uv, c);
  }
}

template <bool Masked>
KV_INLINE void step1(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                     std::uint8_t* uv, int n, const Consts& k) {
  __m512i t[4], b[4];
  for (int i = 0; i < 4; i++) {
    t[i] = load<Masked>(s0 + 64 * i, n - 16 * i, k);
    b[i] = load<Masked>(s1 + 64 * i, n - 16 * i, k);
  }
  store<Masked>(t, b, y0, y1, uv, n, k);
}

template <bool Masked>
KV_INLINE void step2(const std::uint8_t* s0, std::ptrdiff_t stride, std::uint8_t* y0, std::uint8_t* y1,
                     std::uint8_t* uv, int n, const Consts& k) {
  __m512i t[4], b[4];
  const std::uint8_t* s1 = s0 + stride;
  const std::uint8_t* s2 = s1 + stride;
  const std::uint8_t* s3 = s2 + stride;
  for (int i = 0; i < 4; i++) {
    // Source pixels of out pixels 16i..16i+15, as many of them as are left.
    int left = 2 * (n - 16 * i);
    t[i] = halve<Masked>(s0 + 128 * i, s1 + 128 * i, left, k);
    b[i] = halve<Masked>(s2 + 128 * i, s3 + 128 * i, left, k);
  }
  store<Masked>(t, b, y0, y1, uv, n, k);
}

}  // namespace

void RowPairsAVX512(const Job& job, int first, int last) {
  const Consts k;
  const int w = job.width;
  const std::ptrdiff_t s = job.stride;
  const std::ptrdiff_t ahead = 2 * job.scale * s;  // the source rows of the next row pair
  for (int j = first; j < last; j++) {
    const std::uint8_t* src = job.src + static_cast<std::ptrdiff_t>(2 * j) * job.scale * s;
    std::uint8_t* y0 = job.y + static_cast<std::ptrdiff_t>(2 * j) * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* uv = job.uv + static_cast<std::ptrdiff_t>(j) * w;
    int x = 0;
    if (job.scale == 1) {
      for (; x + 64 <= w; x += 64) {
        prefetch(src + 4 * x + ahead, s, 2, 256);
        step1<false>(src + 4 * x, src + s + 4 * x, y0 + x, y1 + x, uv + x, 64, k);
      }
      if (x < w) step1<true>(src + 4 * x, src + s + 4 * x, y0 + x, y1 + x, uv + x, w - x, k);
    } else {
      for (; x + 64 <= w; x += 64) {
        prefetch(src + 8 * x + ahead, s, 4, 512);
        step2<false>(src + 8 * x, s, y0 + x, y1 + x, uv + x, 64, k);
      }
      if (x < w) step2<true>(src + 8 * x, s, y0 + x, y1 + x, uv + x, w - x, k);
    }
  }
}

}  // namespace convert::internal

#pragma GCC pop_options
