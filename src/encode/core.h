// The platform-free part of encoding: argument checks, time stamps and the assembly of encoder
// output into complete Annex-B access units with parameter sets in front of every IDR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "base/errors.h"
#include "encode/encoder.h"

namespace encode {

// New's argument checks: "encoder: bad frame size %dx%d", "encoder: bad frame rate %d",
// "encoder: bad bitrate %d".
base::Status checkSettings(int width, int height, int fps, int bitrate);
// The quality-versus-speed setting clamped to 0 … 100.
int clampQuality(int quality);
// Bytes of an NV12 picture of width × height.
size_t pictureSize(int width, int height);
// Encode's check of the picture: "frame is %d bytes, want %d".
base::Status checkPicture(size_t have, int width, int height);

// Keeps the time stamps handed to an encoder strictly increasing, also in the 100-ns units that
// Media Foundation counts in: a picture stamped at or before the previous one (or inside the same
// 100 ns) goes out 100 ns after the previous one.
class Timeline {
 public:
  int64_t Next(int64_t ts);
  int64_t Frames() const { return frames_; }
  int64_t LastTS() const { return lastTS_; }

 private:
  int64_t frames_ = 0;
  int64_t lastTS_ = 0;
};

// NAL unit types of H.264 used here.
inline constexpr int kNALIDR = 5;
inline constexpr int kNALSPS = 7;
inline constexpr int kNALPPS = 8;

// The set of NAL unit types in an Annex-B byte string, bit t set for type t. Every 00 00 01
// followed by at least one byte starts a unit (four-byte start codes are found the same way); the
// type is the low five bits of that byte, and the scan resumes after it.
uint32_t NALTypes(std::span<const uint8_t> data);
inline bool hasType(uint32_t types, int t) { return (types >> t) & 1u; }
// A coded slice (types 1 … 5).
inline bool hasSlice(uint32_t types) { return (types & 0x3Eu) != 0; }
// At least one start code followed by a byte.
inline bool hasStartCode(std::span<const uint8_t> data) { return NALTypes(data) != 0; }

// Turns the outputs of an encoder into access units.
//
// Outputs without a coded slice (parameter sets, SEI) are held in pending and put in front of the
// next output that has one. An IDR unit without SPS gets the encoder's sequence header in front;
// the header is read through sequenceHeader at the first IDR that needs it and cached until the
// stream carries its own SPS or forgetHeader is called (a stream change).
class Assembler {
 public:
  // Reads the encoder's out-of-band SPS/PPS in Annex-B form; nothing when it has none (asked
  // again at the next IDR).
  using HeaderReader = std::function<std::optional<Bytes>()>;

  // Output without a coded picture is held up to this many bytes. Parameter sets and SEI are a
  // few hundred bytes; more means the encoder no longer produces pictures, and collect fails so
  // that the encoder is replaced instead of growing pending without end.
  static constexpr size_t kMaxPending = 1 << 20;

  explicit Assembler(HeaderReader sequenceHeader) : sequenceHeader_(std::move(sequenceHeader)) {}

  // Takes one output. Appends a completed access unit to units, or holds the output back.
  // Fails with "encoder: %d bytes of output without a coded picture" (and drops what was held)
  // when pending would pass kMaxPending.
  base::Status collect(std::span<const uint8_t> output, std::vector<Bytes>& units);
  // The unit with the sequence header in front when it is an IDR without SPS.
  Bytes withParameterSets(Bytes unit);
  // Drops the cached header; the next IDR that needs one reads it again.
  void forgetHeader() { header_.reset(); }

  size_t pendingBytes() const { return pending_.size(); }
  bool headerCached() const { return header_.has_value(); }

 private:
  HeaderReader sequenceHeader_;
  std::optional<Bytes> header_;
  Bytes pending_;
};

}  // namespace encode
