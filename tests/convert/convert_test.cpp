/*
 * Tests the BGRA to NV12 conversion against a second, slow implementation of the same formulas.
 * Test pictures, mostly random, go through the public entry point or through one chosen kernel,
 * and the whole output buffer is compared byte for byte. The plain kernel is tied to the formulas,
 * and the other kernels are then held to the plain one. Further tests cover output sizes,
 * destination bounds, the choice of kernel and concurrent callers.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "convert/paths.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A BGRA image with four bytes per pixel and optional spare bytes after each row. The stride
// counts bytes, not pixels.
struct Picture {
  int width = 0, height = 0, stride = 0;
  Bytes pixels;

  // Members are initialised in declaration order, so stride has its value before pixels uses it
  // for its size. Declaring pixels first would break this.
  Picture(int w, int h, int padding = 0) : width(w), height(h), stride(w * 4 + padding), pixels(std::size_t(stride) * h) {}
  // The offset is computed in size_t so that a large picture can't overflow int. Coordinates are
  // not checked.
  std::uint8_t* at(int x, int y) { return &pixels[std::size_t(y) * stride + std::size_t(x) * 4]; }
  const std::uint8_t* at(int x, int y) const { return &pixels[std::size_t(y) * stride + std::size_t(x) * 4]; }
  // Row padding is left as it was, which is zero in a new picture.
  void fill(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        std::uint8_t* p = at(x, y);
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
      }
  }
  // Random bytes everywhere, row padding included; extremes only (0 and 255) when asked, which
  // drives every sum to the ends of its range.
  void randomize(std::mt19937& rng, bool extremes = false) {
    for (auto& v : pixels) v = extremes ? (rng() & 1 ? 255 : 0) : static_cast<std::uint8_t>(rng());
  }
};

// The formulas written out per output byte, independently of the converter's code.
Bytes model(const Picture& p, int scale) {
  // Dividing and multiplying by 2 rounds down to even: 1366 at scale 2 gives 683, then 682.
  int w = p.width / scale / 2 * 2, h = p.height / scale / 2 * 2;
  // Channel c follows the byte order, so 0 is blue, 1 green and 2 red. At scale 2 it is the
  // rounded mean of a 2x2 block: 1, 2, 2, 2 sum to 7, plus 2 is 9, and 9 / 4 gives 2.
  auto channel = [&](int x, int y, int c) {
    if (scale == 1) return int(p.at(x, y)[c]);
    return (p.at(2 * x, 2 * y)[c] + p.at(2 * x + 1, 2 * y)[c] + p.at(2 * x, 2 * y + 1)[c] +
            p.at(2 * x + 1, 2 * y + 1)[c] + 2) / 4;
  };
  Bytes out(std::size_t(w) * h * 3 / 2);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // White gives 220 * 255 + 128 = 56228, which shifted by 8 is 219, and adding 16 makes 235.
      int sum = 66 * channel(x, y, 2) + 129 * channel(x, y, 1) + 25 * channel(x, y, 0) + 128;
      out[std::size_t(y) * w + x] = std::uint8_t((sum >> 8) + 16);
    }
  for (int y = 0; y < h; y += 2)
    for (int x = 0; x < w; x += 2) {
      // At scale 2 this averages values that channel has already rounded. The two rounding steps
      // are part of the expected result; one mean over all 16 source pixels could differ by one.
      int avg[3];
      for (int c = 0; c < 3; c++)
        avg[c] = (channel(x, y, c) + channel(x + 1, y, c) + channel(x, y + 1, c) + channel(x + 1, y + 1, c) + 2) >> 2;
      // The sums can be negative, and the shift rounds them down where a division would round
      // towards zero. Red gives -38 * 255 + 128 = -9562, shifted to -38, so U is 90; dividing
      // would give 91.
      int u = -38 * avg[2] - 74 * avg[1] + 112 * avg[0] + 128;
      int v = 112 * avg[2] - 94 * avg[1] - 18 * avg[0] + 128;
      // The chroma plane follows the luma and has half as many rows of the same width w. As x is
      // even, U lands on even offsets and V right after it.
      std::size_t at = std::size_t(w) * h + std::size_t(y / 2) * w + x;
      out[at] = std::uint8_t((u >> 8) + 128);
      out[at + 1] = std::uint8_t((v >> 8) + 128);
    }
  return out;
}

// Converts through the public entry point into a buffer of exactly the required size.
Bytes convert(const Picture& p, int scale) {
  Bytes out(convert::NV12Bytes(convert::OutputSize(p.width, p.height, scale)));
  convert::BGRAToNV12(out, p.pixels.data(), p.stride, p.width, p.height, scale);
  return out;
}

// Does the same with a given kernel, so that kernels other than the one in use can be tested too.
Bytes convertWith(convert::internal::RowPairsFn fn, const Picture& p, int scale) {
  Bytes out(convert::NV12Bytes(convert::OutputSize(p.width, p.height, scale)));
  convert::internal::ConvertWith(fn, out, p.pixels.data(), p.stride, p.width, p.height, scale);
  return out;
}

// A scale other than 1 or 2, a negative size, or a picture too small for one 2x2 output block
// gives a size of zero. In the row 5x7 at scale 2, the height goes from 7 to 3 and then to 2.
TEST(OutputSize, DividesAndDropsOddColumnsAndRows) {
  struct Case {
    int w, h, scale;
    convert::Size want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1920, 1080, 1, {1920, 1080}},
           {1921, 1081, 1, {1920, 1080}},
           {1920, 1080, 2, {960, 540}},
           {1366, 768, 2, {682, 384}},  // 683 rounded down to even
           {3, 3, 2, {0, 0}},
           {5, 7, 2, {2, 2}},
           {1, 1, 1, {0, 0}},
           {1920, 1080, 3, {0, 0}},
           {1920, 1080, 0, {0, 0}},
           {-4, 4, 1, {0, 0}},
       }) {
    EXPECT_EQ(convert::OutputSize(c.w, c.h, c.scale), c.want) << c.w << "x" << c.h << " scale " << c.scale;
  }
  EXPECT_EQ(convert::NV12Bytes({1920, 1080}), 1920u * 1080 * 3 / 2);
}

// Uniform pictures of known colours, at both scales, with a width that needs full vector steps
// and a remainder on every kernel.
TEST(BGRAToNV12, KnownColours) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"black", 0, 0, 0, 16, 128, 128},
           {"white", 255, 255, 255, 235, 128, 128},
           {"red", 0, 0, 255, 82, 90, 240},
           {"green", 0, 255, 0, 144, 54, 34},
           {"blue", 255, 0, 0, 41, 240, 110},
       }) {
    for (int scale : {1, 2}) {
      // An output width of 102 leaves a remainder after steps of 16, 32 and 64 pixels.
      Picture p(scale * 102, scale * 6);
      p.fill(c.b, c.g, c.r, 0x5A);
      Bytes out = convert(p, scale);
      const std::size_t luma = 102 * 6;
      ASSERT_EQ(out.size(), luma * 3 / 2);
      for (std::size_t i = 0; i < out.size(); i++) {
        std::uint8_t want = i < luma ? c.y : (i - luma) % 2 == 0 ? c.u : c.v;
        ASSERT_EQ(out[i], want) << c.name << " scale " << scale << " byte " << i;
      }
    }
  }
}

TEST(BGRAToNV12, MatchesTheFormulas) {
  std::mt19937 rng(7);
  struct Case {
    int w, h, padding, scale;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1921, 1081, 0, 1},  // last column and row ignored
           {1366, 768, 0, 2},   // 683 columns rounded down to 682
           {130, 2, 12, 1},     // a single row pair
           {67, 13, 4, 2},      // odd source size at scale 2
           {96, 6, 0, 1},       // three row pairs on two bands
       }) {
    // The padding is random as well, so a converter that took it for pixels would not match the
    // model.
    Picture p(c.w, c.h, c.padding);
    p.randomize(rng);
    EXPECT_EQ(convert(p, c.scale), model(p, c.scale)) << c.w << "x" << c.h << " scale " << c.scale;
  }
}

TEST(BGRAToNV12, AlphaHasNoEffect) {
  std::mt19937 rng(11);
  Picture p(258, 36);
  p.randomize(rng);
  Picture opaque = p;
  for (int y = 0; y < p.height; y++)
    for (int x = 0; x < p.width; x++) opaque.at(x, y)[3] = 255;
  for (int scale : {1, 2}) EXPECT_EQ(convert(p, scale), convert(opaque, scale)) << "scale " << scale;
}

TEST(BGRAToNV12, WritesNothingWithoutARowPair) {
  struct Case {
    int w, h, scale;
  };
  for (const Case& c : std::initializer_list<Case>{{64, 1, 1}, {64, 3, 2}, {1, 64, 1}, {3, 64, 2}, {64, 64, 5}}) {
    Picture p(c.w, c.h);
    p.fill(255, 255, 255, 255);
    // The fill pattern reveals any write. The last case has enough rows but a scale that isn't
    // supported.
    Bytes out(1024, 0xAB);
    convert::BGRAToNV12(out, p.pixels.data(), p.stride, c.w, c.h, c.scale);
    EXPECT_EQ(out, Bytes(1024, 0xAB)) << c.w << "x" << c.h << " scale " << c.scale;
  }
}

TEST(BGRAToNV12, RefusesAShortDestination) {
  Picture p(200, 100);
  p.fill(10, 20, 30, 40);
  const std::size_t need = convert::NV12Bytes({200, 100});
  const std::size_t guard = 256;
  Bytes buffer(need + guard, 0xAB);

  // One byte too few must leave the buffer fully untouched, not hold a picture cut short.
  convert::BGRAToNV12(std::span(buffer).first(need - 1), p.pixels.data(), p.stride, 200, 100, 1);
  EXPECT_EQ(buffer, Bytes(need + guard, 0xAB)) << "a short destination was written";

  convert::BGRAToNV12(std::span(buffer).first(need), p.pixels.data(), p.stride, 200, 100, 1);
  // These checks work because the colour's luma is 35 and its V is 133, both different from the
  // 0xAB fill (171).
  EXPECT_NE(buffer[0], 0xAB);
  EXPECT_NE(buffer[need - 1], 0xAB);
  EXPECT_EQ(Bytes(buffer.begin() + need, buffer.end()), Bytes(guard, 0xAB)) << "written past the picture";
}

// The kernel in use is the one measured fastest here, not simply the widest.
TEST(BGRAToNV12, TheKernelInUseIsTheFastestMeasured) {
  using convert::internal::FastestPath;
  // FastestPath returns an index into the times, which are listed from the plain kernel to the
  // widest. An empty list gives 0.
  EXPECT_EQ(FastestPath({}), 0u);
  EXPECT_EQ(FastestPath({3e-4}), 0u);
  EXPECT_EQ(FastestPath({5e-4, 2e-4, 4e-4, 5e-4}), 1u);  // AVX2 ahead of a slower AVX-512
  EXPECT_EQ(FastestPath({2e-4, 2e-4}), 1u);              // a tie goes to the wider one
  auto paths = convert::internal::SupportedPaths();
  const auto times = convert::internal::TimePaths(paths);
  ASSERT_EQ(times.size(), paths.size());
  for (double t : times) EXPECT_GT(t, 0.0);
  const std::string inUse = convert::internal::BestPathName();
  EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return inUse == p.name; })) << inUse;
  // This relies on real timings: where a vector kernel exists, the plain one is expected to lose.
  if (paths.size() > 1) {
    EXPECT_NE(inUse, "scalar");
  }
}

// Every kernel this CPU runs gives the bytes of the plain one, which follows the formulas.
TEST(BGRAToNV12, EveryKernelMatchesThePlainOne) {
  auto paths = convert::internal::SupportedPaths();
  ASSERT_EQ(std::string(paths.front().name), "scalar");
  std::mt19937 rng(3);
  for (bool extremes : {false, true}) {
    for (int scale : {1, 2}) {
      // Out widths around the step sizes of 16, 32 and 64 pixels.
      for (int w : {2, 4, 14, 16, 18, 30, 32, 34, 46, 62, 64, 66, 96, 126, 128, 130, 194, 322}) {
        // The extra column at scale 2 and the extra row must be dropped: 130 at scale 2 gives a
        // source width of 261. The padding makes strides that are not multiples of 4, such as 66
        // bytes for width 16.
        Picture p(w * scale + scale - 1, 6 * scale + 1, w % 7);  // strides of any byte count
        p.randomize(rng, extremes);
        Bytes want = convertWith(paths.front().fn, p, scale);
        // One width per scale ties the plain kernel to the formulas; the other widths need just
        // the comparison between kernels.
        if (!extremes && w == 130) {
          ASSERT_EQ(want, model(p, scale)) << "scale " << scale;
        }
        for (const auto& path : paths) {
          ASSERT_EQ(convertWith(path.fn, p, scale), want)
              << path.name << ": out width " << w << " scale " << scale << (extremes ? " extremes" : "");
        }
      }
    }
  }
  // The list differs between CPUs, so the log shows which kernels this run really covered.
  for (const auto& path : paths) std::printf("checked kernel %s\n", path.name);
}

// Callers with pictures of different sizes must not disturb each other's output. The expected
// bytes are computed before the threads start.
TEST(BGRAToNV12, ConcurrentCallers) {
  std::mt19937 rng(5);
  std::array<Picture, 3> pictures{Picture(640, 360), Picture(1282, 720), Picture(322, 900)};
  std::array<Bytes, 3> want;
  for (std::size_t i = 0; i < pictures.size(); i++) {
    pictures[i].randomize(rng);
    want[i] = model(pictures[i], 1);
  }
  std::vector<std::thread> threads;
  std::array<int, 3> bad{};
  for (std::size_t i = 0; i < pictures.size(); i++) {
    // The index is captured by value because the loop moves on while the thread runs. Each thread
    // writes its own slot of bad, which is read after the joins, so no lock is needed.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; n++) {
        if (convert(pictures[i], 1) != want[i]) bad[i]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, (std::array<int, 3>{}));
}

}  // namespace
