// Internal to convert and its tests and benchmarks: the conversion kernels of each instruction
// set, and single-threaded conversion with a chosen kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "convert/convert.h"

namespace convert::internal {

// One conversion: planes of the destination, the source, and the out size.
struct Job {
  std::uint8_t* y = nullptr;   // Width x Height luma bytes
  std::uint8_t* uv = nullptr;  // Width x Height / 2 chroma bytes, U at even offsets
  const std::uint8_t* src = nullptr;
  std::ptrdiff_t stride = 0;
  int width = 0;   // out width, even
  int height = 0;  // out height, even
  int scale = 1;
};

// Converts the row pairs [first, last): out rows 2j and 2j+1 and chroma row j for each j.
using RowPairsFn = void (*)(const Job& job, int first, int last);

void RowPairsScalar(const Job& job, int first, int last);
void RowPairsSSE41(const Job& job, int first, int last);
void RowPairsAVX2(const Job& job, int first, int last);
void RowPairsAVXVNNI(const Job& job, int first, int last);
void RowPairsAVX512(const Job& job, int first, int last);

struct Path {
  const char* name;
  RowPairsFn fn;
};

// The kernels this CPU can run, the plain one first and the widest last.
std::vector<Path> SupportedPaths();
// The fastest of SupportedPaths on this processor, measured once (the widest vectors are not
// always the fastest: on some processors AVX-512 code runs slower than AVX2 code).
RowPairsFn BestPath();
// The name of the kernel BestPath chose.
const char* BestPathName();

// The index of the fastest path given each one's time (seconds for the same work); on a tie
// the later (wider) path. Empty input gives 0.
std::size_t FastestPath(const std::vector<double>& seconds);
// Times each path on a cache-hot band of a 1080p picture, the best of several interleaved
// rounds, in seconds per band.
std::vector<double> TimePaths(const std::vector<Path>& paths);

// Logical processors the process may use, at least 1 (platform file).
int ProcessorCount();

// The same checks as BGRAToNV12, then the whole picture with fn on the calling thread.
void ConvertWith(RowPairsFn fn, std::span<std::uint8_t> dst, const std::uint8_t* src, int stride, int width,
                 int height, int scale);

}  // namespace convert::internal
