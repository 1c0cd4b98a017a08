// H.264 encoding of NV12 pictures into Annex-B access units for the video track.
//
// Every backend (Media Foundation on Windows, OpenH264 on Linux) keeps the same contract:
//  * Encode may return no access unit (the encoder holds pictures back) or several; each one is
//    complete, in Annex-B form (NAL units behind start codes) and ready to go out as one sample.
//  * Every IDR access unit starts with SPS and PPS, so a viewer can start decoding at any IDR.
//  * A key-frame request takes effect on the picture submitted with it.
//  * Any error from Encode means the encoder is of no further use: close it and build a new one.
//    An error from SetBitrate leaves the encoder working at its old bitrate.
//  * Close ends the stream and releases everything; it may be called more than once and from any
//    thread, and only the first call acts. Encode afterwards answers "encoder is closed".
// An encoder belongs to the thread that uses it; Close is the only call meant for other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace encode {

// One access unit: NAL units behind start codes.
using Bytes = std::vector<uint8_t>;

// What one Encode call produced. Access units drained before an error are kept in units.
struct Output {
  std::vector<Bytes> units;
  base::Error err;
};

class Encoder {
 public:
  virtual ~Encoder() = default;

  // Encodes one NV12 picture of at least Width() × Height() × 3/2 bytes (extra bytes are ignored).
  // ts is the time since the stream began; time stamps are made strictly increasing. key asks
  // for this picture to be an IDR.
  virtual Output Encode(std::span<const uint8_t> nv12, std::chrono::nanoseconds ts, bool key) = 0;
  // Changes the target bitrate (bits per second) of the running encoder.
  virtual base::Status SetBitrate(int bitrate) = 0;
  virtual void Close() = 0;

  // Short name for logs and viewers ("Microsoft software", "OpenH264 software", a vendor name).
  virtual std::string Name() const = 0;
  virtual bool Hardware() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
};

// What an encoder is made for.
struct Settings {
  int width = 0, height = 0;  // both even and positive
  int fps = 0;                // frames per second
  int bitrate = 0;            // bits per second
  bool high = false;          // High profile with CABAC; else Baseline
  int quality = 0;            // quality versus speed, 0 … 100 (clamped; 0 keeps the encoder's default)
  bool hardware = false;      // a hardware encoder may be tried first where the platform has that path
};

// Makes an encoder for the settings.
base::Result<std::unique_ptr<Encoder>> New(const Settings& s);

// Readies the encoder library on a thread of its own (one small encoder made, one frame encoded,
// thrown away), so that the first viewer's encoder does not pay for its first start in the
// process. Owners call it when they start to serve; once per process, any thread. The caller
// keeps the thread while it serves (joined before the process ends; empty after the first
// call and where there is nothing to ready).
[[nodiscard]] std::jthread Prepare();

}  // namespace encode
