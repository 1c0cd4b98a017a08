/*
 * Checks encoder settings and picture sizes, keeps timestamps rising and gathers encoder output
 * into units. Assembler::collect scans output with NALTypes, holds pieces without a slice in
 * pending_, and passes each completed unit through withParameterSets, which puts header_ before an
 * IDR unit that lacks an SPS. Timeline and Assembler carry state from call to call, so calls must
 * follow stream order.
 */
#include "encode/core.h"

#include <cstring>

namespace encode {

base::Status checkSettings(int width, int height, int fps, int bitrate) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
    return base::Fail(base::Errorf("encoder: bad frame size %dx%d", width, height));
  }
  if (fps <= 0) return base::Fail(base::Errorf("encoder: bad frame rate %d", fps));
  if (bitrate <= 0) return base::Fail(base::Errorf("encoder: bad bitrate %d", bitrate));
  return {};
}

int clampQuality(int quality) { return quality < 0 ? 0 : quality > 100 ? 100 : quality; }

size_t pictureSize(int width, int height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
}

base::Status checkPicture(size_t have, int width, int height) {
  size_t want = pictureSize(width, height);
  if (have < want) {
    return base::Fail(base::Errorf("frame is %lld bytes, want %lld", static_cast<long long>(have),
                                   static_cast<long long>(want)));
  }
  return {};
}

namespace {
// Whole 100-ns ticks, rounded down also for negative values.
int64_t ticks(int64_t ns) { return ns >= 0 ? ns / 100 : -((-ns + 99) / 100); }
}  // namespace

int64_t Timeline::Next(int64_t ts) {
  // Timestamps must differ in whole 100-ns ticks, not just in nanoseconds. After 1050, an input of
  // 1080 is still tick 10, so it becomes 1150, tick 11.
  if (frames_ > 0 && (ts <= lastTS_ || ticks(ts) <= ticks(lastTS_))) ts = lastTS_ + 100;
  lastTS_ = ts;
  ++frames_;
  return ts;
}

uint32_t NALTypes(std::span<const uint8_t> data) {
  uint32_t types = 0;
  const size_t n = data.size();
  size_t i = 0;
  while (i + 3 < n) {
    // Skip quickly to the next zero pair.
    const void* z = std::memchr(data.data() + i, 0, n - i);
    if (!z) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(z) - data.data());
    if (i + 3 >= n) break;
    // The low five bits of the byte after the start code pick the bit to set. A four-byte start
    // code, 0 0 0 1, fails at its first zero and matches one byte later.
    if (data[i + 1] == 0 && data[i + 2] == 1) {
      types |= 1u << (data[i + 3] & 0x1F);
      i += 4;
    } else {
      ++i;
    }
  }
  return types;
}

base::Status Assembler::collect(std::span<const uint8_t> output, std::vector<Bytes>& units) {
  if (output.empty()) return {};
  if (!hasSlice(NALTypes(output))) {
    // Bounds what a stream without slices can pile up. On failure both the held bytes and this
    // output are dropped, so the next call starts empty.
    if (pending_.size() + output.size() > kMaxPending) {
      auto held = static_cast<long long>(pending_.size() + output.size());
      pending_ = Bytes();
      return base::Fail(base::Errorf("encoder: %lld bytes of output without a coded picture", held));
    }
    pending_.insert(pending_.end(), output.begin(), output.end());
    return {};
  }
  Bytes unit;
  if (!pending_.empty()) {
    unit = std::move(pending_);
    pending_ = Bytes();
    unit.insert(unit.end(), output.begin(), output.end());
  } else {
    unit.assign(output.begin(), output.end());
  }
  units.push_back(withParameterSets(std::move(unit)));
  return {};
}

Bytes Assembler::withParameterSets(Bytes unit) {
  uint32_t types = NALTypes(unit);
  if (hasType(types, kNALSPS)) {
    // The stream now carries its own SPS, so the cached header may be outdated; the next IDR
    // without one asks again.
    header_.reset();
    return unit;
  }
  if (!hasType(types, kNALIDR)) return unit;
  if (!header_) {
    std::optional<Bytes> h = sequenceHeader_ ? sequenceHeader_() : std::nullopt;
    // A header without a start code is not cached, so the next such IDR retries.
    if (h && hasStartCode(*h)) header_ = std::move(*h);
  }
  if (!header_ || header_->empty()) return unit;
  Bytes out;
  out.reserve(header_->size() + unit.size());
  out.insert(out.end(), header_->begin(), header_->end());
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

}  // namespace encode
