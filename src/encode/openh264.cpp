// OpenH264's software encoder behind the common contract: the Linux encoder, and the Windows
// one where Media Foundation's software encoder cannot be created.
//
// Settings chosen for low-latency screen streaming: real-time camera usage (its screen-content
// mode was about four times slower here and missed its bitrate), bitrate rate control without
// frame skipping, one thread, no periodic key frames (an IDR at the start and on request only),
// CAVLC for Baseline and CABAC for High. OpenH264 writes SPS and PPS in front of every IDR; the
// assembler still checks and puts the encoder's parameter sets in when they are missing.
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/log.h"
#include "encode/core.h"
#include "encode/encoder.h"
#include "encode/openh264.h"

namespace encode {
namespace {

constexpr const char* kName = kOpenH264Name;

base::Error openh264Error(int rc) { return base::Errorf("openh264 error %d", rc); }

// OpenH264's own diagnostics go to the process log (errors only).
void traceToLog(void*, int, const char* message) {
  std::string m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  base::Logf("encoder (%s): %s", kName, m.c_str());
}

ECOMPLEXITY_MODE complexityFor(int quality) {
  if (quality <= 33) return LOW_COMPLEXITY;
  if (quality <= 66) return MEDIUM_COMPLEXITY;
  return HIGH_COMPLEXITY;
}

// NV12's interleaved chroma (U, V, U, V, ...) into the two planes of I420, n samples each.
void splitChroma(const uint8_t* uv, uint8_t* u, uint8_t* v, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i),
                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; i < n; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

class OpenH264Encoder final : public Encoder {
 public:
  OpenH264Encoder(ISVCEncoder* enc, int width, int height)
      : enc_(enc),
        width_(width),
        height_(height),
        u_(static_cast<size_t>(width / 2) * (height / 2)),
        v_(u_.size()),
        assembler_([this] { return parameterSets(); }) {}
  ~OpenH264Encoder() override { Close(); }

  Output Encode(std::span<const uint8_t> nv12, std::chrono::nanoseconds ts, bool key) override {
    std::lock_guard lock(mu_);
    Output out;
    if (!enc_) {
      out.err = base::Error::New("encoder is closed");
      return out;
    }
    if (auto ok = checkPicture(nv12.size(), width_, height_); !ok) {
      out.err = ok.error();
      return out;
    }
    if (key) {
      int rc = enc_->ForceIntraFrame(true);
      if (rc != cmResultSuccess && !warnedKey_) {
        warnedKey_ = true;
        base::Logf("encoder (%s): setting force keyframe failed: %s", kName, openh264Error(rc).Message().c_str());
      }
    }
    int64_t stamp = timeline_.Next(ts.count());

    // NV12 to the I420 layout the encoder takes: the luma plane is used in place, the
    // interleaved chroma plane is split into the two buffers made at creation.
    const int cw = width_ / 2, ch = height_ / 2;
    splitChroma(nv12.data() + static_cast<size_t>(width_) * height_, u_.data(), v_.data(),
                static_cast<size_t>(cw) * ch);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width_;
    pic.iPicHeight = height_;
    pic.iStride[0] = width_;
    pic.iStride[1] = cw;
    pic.iStride[2] = cw;
    pic.pData[0] = const_cast<uint8_t*>(nv12.data());
    pic.pData[1] = u_.data();
    pic.pData[2] = v_.data();
    pic.uiTimeStamp = stamp / 1000000;

    SFrameBSInfo info{};
    int rc = enc_->EncodeFrame(&pic, &info);
    if (rc != cmResultSuccess) {
      out.err = openh264Error(rc).Wrap("encode frame");
      return out;
    }
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
    gather(info);
    if (auto ok = assembler_.collect(scratch_, out.units); !ok) out.err = ok.error();
    return out;
  }

  base::Status SetBitrate(int bitrate) override {
    std::lock_guard lock(mu_);
    if (bitrate <= 0) return base::Fail(base::Errorf("bad bitrate %d", bitrate));
    if (!enc_) return base::Fail("encoder is closed");
    SBitrateInfo info{SPATIAL_LAYER_ALL, bitrate};
    int rc = enc_->SetOption(ENCODER_OPTION_BITRATE, &info);
    if (rc != cmResultSuccess) return base::Fail(openh264Error(rc).Wrap("set bitrate"));
    return {};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (!enc_) return;
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
    enc_ = nullptr;
  }

  std::string Name() const override { return kName; }
  bool Hardware() const override { return false; }
  int Width() const override { return width_; }
  int Height() const override { return height_; }

 private:
  // All NAL units of one encoded frame, in order, into scratch_ (OpenH264 writes start codes).
  void gather(const SFrameBSInfo& info) {
    scratch_.clear();
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
      scratch_.insert(scratch_.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
  }

  // The encoder's SPS and PPS, for an IDR that came without them.
  std::optional<Bytes> parameterSets() {
    SFrameBSInfo info{};
    if (enc_->EncodeParameterSets(&info) != cmResultSuccess) return std::nullopt;
    gather(info);
    Bytes h(scratch_.begin(), scratch_.end());
    return h;
  }

  std::mutex mu_;
  ISVCEncoder* enc_;
  const int width_, height_;
  std::vector<uint8_t> u_, v_;  // chroma planes of the picture being encoded
  Bytes scratch_;               // the frame being gathered
  Timeline timeline_;
  Assembler assembler_;
  bool warnedKey_ = false;
};

}  // namespace

int openh264Threads(int width, int height, unsigned cpus) {
  if (int64_t{width} * height <= int64_t{1920} * 1088) return 1;
  return static_cast<int>(std::clamp(cpus, 1u, 4u));
}

base::Result<std::unique_ptr<Encoder>> newOpenH264(int width, int height, int fps, int bitrate, bool high,
                                                   int quality) {
  if (auto ok = checkSettings(width, height, fps, bitrate); !ok) return base::Fail(ok.error());
  quality = clampQuality(quality);

  ISVCEncoder* enc = nullptr;
  if (int rc = WelsCreateSVCEncoder(&enc); rc != 0 || !enc) {
    return base::Fail(openh264Error(rc).Wrap("create H.264 encoder"));
  }
  int level = WELS_LOG_ERROR;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
  WelsTraceCallback cb = traceToLog;
  enc->SetOption(ENCODER_OPTION_TRACE_CALLBACK, reinterpret_cast<void*>(&cb));

  SEncParamExt p{};
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  const int threads = openh264Threads(width, height, std::thread::hardware_concurrency());
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
  p.iEntropyCodingModeFlag = high ? 1 : 0;
  if (quality > 0) p.iComplexityMode = complexityFor(quality);
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = high ? PRO_HIGH : PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_UNKNOWN;
  if (threads > 1) {
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
  } else {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  }

  if (int rc = enc->InitializeExt(&p); rc != cmResultSuccess) {
    WelsDestroySVCEncoder(enc);
    return base::Fail(openh264Error(rc).Wrap("initialize H.264 encoder"));
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return std::unique_ptr<Encoder>(new OpenH264Encoder(enc, width, height));
}

}  // namespace encode
