// BGRA to NV12 conversion for the encoder.
//
// Colours use fixed-point BT.601 limited-range coefficients; every output byte equals the
// integer formulas
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16
//   U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128,  V = ((112 R - 94 G - 18 B + 128) >> 8) + 128
// where U and V come from the rounded average ((sum of four + 2) >> 2) of each 2x2 block of
// luma samples. At scale 2 every sample is itself the rounded average of a 2x2 source block.
// The rows are spread over the processors; the fastest vector code of the CPU is picked at run
// time and gives the same bytes as the plain code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace convert {

struct Size {
  int Width = 0;
  int Height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The NV12 picture size for a source of width x height pixels at scale 1 (full size) or 2 (half
// width and height): each dimension is divided by the scale and rounded down to an even number,
// so a trailing odd column or row is dropped. Any other scale, or a negative size, gives 0 x 0.
Size OutputSize(int width, int height, int scale);

// Bytes of an NV12 picture of the given size: Width x Height luma bytes followed by
// Width x Height / 2 interleaved U, V bytes, no padding.
std::size_t NV12Bytes(Size size);

// Converts the BGRA picture src (height rows of stride bytes; pixel x of row y at
// y * stride + x * 4 holding blue, green, red, alpha; alpha is ignored) into dst, laid out as
// described at NV12Bytes for OutputSize(width, height, scale). Returns when the whole picture is
// written. The caller keeps both buffers untouched until then.
//
// src must hold height x stride bytes with stride >= width * 4. A dst shorter than
// NV12Bytes(OutputSize(...)) is the caller's mistake: nothing is written then. A picture whose
// out height is 0 writes nothing.
void BGRAToNV12(std::span<std::uint8_t> dst, const std::uint8_t* src, int stride, int width, int height,
                int scale);

}  // namespace convert
