// The plain conversion: the reference every vector kernel must match byte for byte.
#include "convert/paths.h"

namespace convert::internal {
namespace {

struct RGB {
  int r, g, b;
};

// The sampled colour of out pixel x on the out row whose source rows start at row0 (and row1
// for scale 2).
inline RGB sample(const std::uint8_t* row0, const std::uint8_t* row1, int x, int scale) {
  if (scale == 1) {
    const std::uint8_t* p = row0 + x * 4;
    return {p[2], p[1], p[0]};
  }
  const std::uint8_t* a = row0 + x * 8;
  const std::uint8_t* c = row1 + x * 8;
  return {(a[2] + a[6] + c[2] + c[6] + 2) >> 2, (a[1] + a[5] + c[1] + c[5] + 2) >> 2,
          (a[0] + a[4] + c[0] + c[4] + 2) >> 2};
}

inline std::uint8_t luma(RGB p) { return static_cast<std::uint8_t>(((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16); }

}  // namespace

void RowPairsScalar(const Job& job, int first, int last) {
  const int w = job.width;
  const std::ptrdiff_t s = job.stride;
  for (int j = first; j < last; j++) {
    // Source rows of out rows 2j and 2j+1; the second row of each is only read at scale 2.
    const std::uint8_t* top = job.src + static_cast<std::ptrdiff_t>(2 * j) * job.scale * s;
    const std::uint8_t* top1 = top + s;
    const std::uint8_t* bottom = top + job.scale * s;
    const std::uint8_t* bottom1 = bottom + s;
    std::uint8_t* y0 = job.y + static_cast<std::ptrdiff_t>(2 * j) * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* uv = job.uv + static_cast<std::ptrdiff_t>(j) * w;
    for (int x = 0; x < w; x += 2) {
      RGB a = sample(top, top1, x, job.scale);
      RGB b = sample(top, top1, x + 1, job.scale);
      RGB c = sample(bottom, bottom1, x, job.scale);
      RGB d = sample(bottom, bottom1, x + 1, job.scale);
      y0[x] = luma(a);
      y0[x + 1] = luma(b);
      y1[x] = luma(c);
      y1[x + 1] = luma(d);
      int r = (a.r + b.r + c.r + d.r + 2) >> 2;
      int g = (a.g + b.g + c.g + d.g + 2) >> 2;
      int bl = (a.b + b.b + c.b + d.b + 2) >> 2;
      uv[x] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
      uv[x + 1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
    }
  }
}

}  // namespace convert::internal
