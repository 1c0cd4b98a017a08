// The Linux encoder end to end: a short synthetic screen sequence through OpenH264, decoded
// again with OpenH264's decoder.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "encode/core.h"
#include "encode/encoder.h"
#include "encode/openh264.h"
#include "logs.h"

namespace encode {
namespace {

using std::chrono::nanoseconds;

constexpr int kW = 640, kH = 360, kFPS = 30;

// A desktop-like NV12 picture: a light background, a title bar, lines of "text" scrolling up by
// two pixels a frame, and a window moving right by four.
Bytes screen(int frame) {
  Bytes p(pictureSize(kW, kH));
  uint8_t* y = p.data();
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      uint8_t v = 220;
      if (r < 24) {
        v = 60;
      } else if (c > 40 && c < 360) {
        int line = (r + 2 * frame) % 18;
        v = (line < 11 && ((c * 7 + (r + 2 * frame) / 18 * 13) % 11) < 6) ? 30 : 235;
      }
      int wx = 380 + (4 * frame) % 200;
      if (c >= wx && c < wx + 120 && r >= 150 && r < 260) v = static_cast<uint8_t>(90 + (c - wx));
      y[static_cast<size_t>(r) * kW + c] = v;
    }
  }
  uint8_t* uv = p.data() + kW * kH;
  for (int r = 0; r < kH / 2; ++r) {
    for (int c = 0; c < kW / 2; ++c) {
      uv[(static_cast<size_t>(r) * kW / 2 + c) * 2] = static_cast<uint8_t>(r < 12 ? 150 : 128);
      uv[(static_cast<size_t>(r) * kW / 2 + c) * 2 + 1] = static_cast<uint8_t>(r < 12 ? 110 : 128 + (c % 8));
    }
  }
  return p;
}

// NAL unit types of an access unit, in order.
std::vector<int> nalSequence(const Bytes& au) {
  std::vector<int> out;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      out.push_back(au[i + 3] & 0x1F);
      i += 3;
    }
  }
  return out;
}

bool isIDR(const Bytes& au) { return hasType(NALTypes(au), kNALIDR); }

// OpenH264's decoder; Decode returns the luma plane of a picture when one came out.
class Decoder {
 public:
  Decoder() {
    EXPECT_EQ(WelsCreateDecoder(&dec_), 0);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    p.eEcActiveIdc = ERROR_CON_DISABLE;
    EXPECT_EQ(dec_->Initialize(&p), 0);
  }
  ~Decoder() {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  std::optional<Bytes> Decode(const Bytes& au) { return DecodePlanes(au, 1); }

  // The first planes of the picture (1: luma; 3: luma, U and V), unpadded, one after another.
  std::optional<Bytes> DecodePlanes(const Bytes& au, int planes) {
    uint8_t* dst[3] = {};
    SBufferInfo info{};
    DECODING_STATE st = dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), dst, &info);
    // For High profile the decoder keeps pictures for reordering; there are no B-frames here,
    // so the picture is complete and can be taken out at once.
    if (st == dsErrorFree && info.iBufferStatus != 1) st = dec_->FlushFrame(dst, &info);
    if (st != dsErrorFree || info.iBufferStatus != 1) {
      ADD_FAILURE() << "decoding state " << st << ", buffer status " << info.iBufferStatus;
      return std::nullopt;
    }
    const auto& b = info.UsrData.sSystemBuffer;
    Bytes out;
    for (int p = 0; p < planes; ++p) {
      const int w = p ? b.iWidth / 2 : b.iWidth, h = p ? b.iHeight / 2 : b.iHeight;
      const int stride = b.iStride[p ? 1 : 0];
      for (int r = 0; r < h; ++r) out.insert(out.end(), dst[p] + static_cast<size_t>(r) * stride, dst[p] + static_cast<size_t>(r) * stride + w);
    }
    return out;
  }

 private:
  ISVCDecoder* dec_ = nullptr;
};

double lumaPSNR(const Bytes& a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

std::unique_ptr<Encoder> open(int bitrate = 2000000, bool high = false, int quality = 0) {
  auto enc = New({.width = kW, .height = kH, .fps = kFPS, .bitrate = bitrate, .high = high, .quality = quality, .hardware = false});
  EXPECT_TRUE(enc) << enc.error().Message();
  return enc ? std::move(*enc) : nullptr;
}

nanoseconds at(int frame) { return nanoseconds(int64_t(frame) * 1000000000 / kFPS); }

TEST(OpenH264, StreamDecodesAndEveryIDRStandsAlone) {
  for (bool high : {false, true}) {
    SCOPED_TRACE(high ? "High" : "Baseline");
    auto enc = open(2000000, high);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->Name(), "OpenH264 software");
    EXPECT_FALSE(enc->Hardware());
    EXPECT_EQ(enc->Width(), kW);
    EXPECT_EQ(enc->Height(), kH);

    constexpr int kFrames = 40;
    const std::set<int> keys = {17, 18, 33};  // forced key frames, two of them back to back
    std::vector<Bytes> pictures, units;
    for (int i = 0; i < kFrames; ++i) {
      pictures.push_back(screen(i));
      Bytes big = pictures.back();
      big.resize(big.size() + 100, 0xEE);  // extra bytes are ignored
      Output out = enc->Encode(big, at(i), keys.count(i) > 0);
      ASSERT_FALSE(out.err) << out.err.Message();
      ASSERT_TRUE(std::equal(pictures.back().begin(), pictures.back().end(), big.begin()))
          << "the caller's picture was written to";
      // No delay: every picture leaves with its own call.
      ASSERT_EQ(out.units.size(), 1u) << "frame " << i;
      units.push_back(std::move(out.units[0]));
    }

    Decoder all;
    for (int i = 0; i < kFrames; ++i) {
      SCOPED_TRACE(i);
      const Bytes& au = units[i];
      ASSERT_GE(au.size(), 5u);
      EXPECT_TRUE((au[0] == 0 && au[1] == 0 && au[2] == 1) || (au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1));
      bool wantIDR = i == 0 || keys.count(i) > 0;
      EXPECT_EQ(isIDR(au), wantIDR);
      std::vector<int> seq = nalSequence(au);
      if (wantIDR) {
        // SPS and PPS lead every IDR; the profile is the one asked for.
        ASSERT_GE(seq.size(), 3u);
        EXPECT_EQ(seq[0], kNALSPS);
        EXPECT_EQ(seq[1], kNALPPS);
        size_t sps = (au[2] == 1) ? 3 : 4;
        EXPECT_EQ(au[sps + 1], high ? 100 : 66);
      } else {
        EXPECT_FALSE(hasType(NALTypes(au), kNALSPS));
      }
      auto luma = all.Decode(au);
      ASSERT_TRUE(luma) << "frame " << i << " did not decode";
      EXPECT_GT(lumaPSNR(*luma, pictures[i].data(), size_t(kW) * kH), 30.0);
    }

    // A viewer that joins at any IDR decodes from there.
    for (int start : {0, 17, 18, 33}) {
      Decoder late;
      for (int i = start; i < std::min(start + 4, kFrames); ++i) {
        ASSERT_TRUE(late.Decode(units[i])) << "joined at " << start << ", frame " << i;
      }
    }
    enc->Close();
  }
}

// Above 1080p OpenH264 encodes with a thread per processor (at most four), each on a slice of
// its own; the picture still decodes whole.
TEST(OpenH264, LargePicturesAreEncodedInSlicesSideBySide) {
  struct Case {
    int w, h;
    unsigned cpus;
    int want;
  } cases[] = {{1920, 1080, 8, 1}, {1920, 1088, 2, 1}, {2560, 1600, 2, 2}, {3840, 2160, 1, 1},
               {3840, 2160, 2, 2}, {3840, 2160, 16, 4}};
  for (const auto& c : cases) EXPECT_EQ(openh264Threads(c.w, c.h, c.cpus), c.want) << c.w << "x" << c.h << ", " << c.cpus;

  constexpr int W = 3840, H = 2160;
  auto made = New({.width = W, .height = H, .fps = 30, .bitrate = 8000000, .hardware = false});
  ASSERT_TRUE(made) << made.error().Message();
  auto& enc = *made;
  Bytes pic(size_t(W) * H * 3 / 2, 128);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) pic[size_t(y) * W + x] = uint8_t((x / 16 + y / 16) % 2 ? 200 : 40);
  Output out = enc->Encode(pic, nanoseconds(0), true);
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(out.units.size(), 1u);
  const std::vector<int> seq = nalSequence(out.units[0]);
  EXPECT_EQ(std::count(seq.begin(), seq.end(), 5), openh264Threads(W, H, std::thread::hardware_concurrency()));
  Decoder dec;
  auto luma = dec.Decode(out.units[0]);
  ASSERT_TRUE(luma);
  EXPECT_GT(lumaPSNR(*luma, pic.data(), size_t(W) * H), 30.0);
  enc->Close();
}

// The chroma planes come through the encoder unswapped and in place, also at a width whose
// chroma rows are no multiple of the vector width.
TEST(OpenH264, ChromaKeepsItsPlaceAndOrder) {
  for (auto [w, h] : {std::pair{640, 360}, std::pair{646, 362}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    auto enc = New({.width = w, .height = h, .fps = kFPS, .bitrate = 4000000, .high = false, .quality = 0, .hardware = false});
    ASSERT_TRUE(enc) << enc.error().Message();
    const int cw = w / 2, ch = h / 2;
    Bytes nv12(static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch * 2, 128);
    std::memset(nv12.data(), 120, static_cast<size_t>(w) * h);
    Bytes want(static_cast<size_t>(cw) * ch * 2);  // U plane, then V plane
    for (int r = 0; r < ch; ++r) {
      for (int c = 0; c < cw; ++c) {
        // U rises to the right, V downwards: a swap or a shift shows at once.
        const auto u = static_cast<uint8_t>(60 + c * 140 / cw), v = static_cast<uint8_t>(200 - r * 140 / ch);
        const size_t i = static_cast<size_t>(r) * cw + c;
        nv12[static_cast<size_t>(w) * h + 2 * i] = u;
        nv12[static_cast<size_t>(w) * h + 2 * i + 1] = v;
        want[i] = u;
        want[static_cast<size_t>(cw) * ch + i] = v;
      }
    }
    Output out = (*enc)->Encode(nv12, at(0), true);
    ASSERT_FALSE(out.err) << out.err.Message();
    ASSERT_EQ(out.units.size(), 1u);
    Decoder dec;
    auto got = dec.DecodePlanes(out.units[0], 3);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), static_cast<size_t>(w) * h + want.size());
    const Bytes chroma(got->begin() + static_cast<ptrdiff_t>(w) * h, got->end());
    EXPECT_GT(lumaPSNR(chroma, want.data(), want.size()), 35.0);
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(chroma[i]) - int(want[i])));
    EXPECT_LT(worst, 24) << "no sample may be far off, the last of a plane included";
  }
}

// Bytes per second of the stream over frames [from, to).
double rate(const std::vector<size_t>& sizes, int from, int to) {
  double total = 0;
  for (int i = from; i < to; ++i) total += double(sizes[i]);
  return total * 8 * kFPS / (to - from);
}

TEST(OpenH264, BitrateChangeMovesTheOutputRate) {
  auto enc = open(3000000);
  ASSERT_TRUE(enc);
  // Busy content so that the rate control, not the picture, limits the size.
  std::vector<size_t> sizes;
  uint32_t seed = 1;
  for (int i = 0; i < 180; ++i) {
    if (i == 90) {
      ASSERT_TRUE(enc->SetBitrate(500000));
    }
    Bytes pic = screen(i);
    for (size_t k = 0; k < size_t(kW) * kH; ++k) {
      seed = seed * 1664525u + 1013904223u;
      pic[k] = static_cast<uint8_t>(std::clamp(int(pic[k]) + int(seed >> 28) - 8, 0, 255));
    }
    Output out = enc->Encode(pic, at(i), false);
    ASSERT_FALSE(out.err) << out.err.Message();
    ASSERT_EQ(out.units.size(), 1u);
    sizes.push_back(out.units[0].size());
  }
  double before = rate(sizes, 30, 90), after = rate(sizes, 120, 180);
  RecordProperty("rate_before", int(before));
  RecordProperty("rate_after", int(after));
  EXPECT_GT(before, 1500000) << "before " << before;
  EXPECT_LT(after, before / 3) << "before " << before << " after " << after;
  EXPECT_LT(after, 1000000) << "after " << after;
}

// ctest runs every test in a process of its own, so the once-per-process line is this test's.
TEST(OpenH264, HardwareFlagIsAcceptedAndSaidOnceToBeUnavailable) {
  auto logs = std::make_shared<testsupport::LogLines>();
  base::SetLogOutputs({logs});
  for (bool hardware : {false, true, true}) {
    auto e = New({.width = kW, .height = kH, .fps = kFPS, .bitrate = 1000000, .high = false, .quality = 0, .hardware = hardware});
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_FALSE((*e)->Hardware());
    EXPECT_EQ((*e)->Name(), "OpenH264 software");
  }
  base::SetLogOutputs({base::StderrOutput()});
  EXPECT_EQ(logs->CountLine("encoder: hardware H.264 encoders are not supported on Linux; using the software encoder"), 1)
      << logs->Text();
}

TEST(OpenH264, ErrorsAndClose) {
  auto bad = New({.width = 1366, .height = 767, .fps = 30, .bitrate = 1000000, .high = false, .quality = 0, .hardware = false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "encoder: bad frame size 1366x767");

  // The whole range of frame rates and qualities a session may ask for is accepted.
  for (int fps : {1, 60}) {
    for (int quality : {-5, 30, 250}) {
      auto e = New({.width = kW, .height = kH, .fps = fps, .bitrate = 500000, .high = fps == 60, .quality = quality, .hardware = true});
      ASSERT_TRUE(e) << fps << " fps, quality " << quality << ": " << e.error().Message();
      Output out = (*e)->Encode(screen(0), at(0), true);
      ASSERT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(out.units.size(), 1u);
    }
  }

  auto enc = open(1000000, false, 250);  // quality is clamped, not refused
  ASSERT_TRUE(enc);
  Bytes pic = screen(0);
  Output shortPic = enc->Encode(std::span(pic).first(1000), at(0), false);
  ASSERT_TRUE(shortPic.err);
  EXPECT_EQ(shortPic.err.Message(), "frame is 1000 bytes, want 345600");

  auto zero = enc->SetBitrate(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "bad bitrate 0");
  EXPECT_TRUE(enc->SetBitrate(800000));

  // Two pictures with the same stamp both go out.
  for (int i = 0; i < 2; ++i) {
    Output out = enc->Encode(pic, at(0), false);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.units.size(), 1u);
  }

  enc->Close();
  enc->Close();
  Output after = enc->Encode(pic, at(3), true);
  ASSERT_TRUE(after.err);
  EXPECT_EQ(after.err.Message(), "encoder is closed");
  EXPECT_TRUE(after.units.empty());
  auto br = enc->SetBitrate(1000000);
  ASSERT_FALSE(br);
  EXPECT_EQ(br.error().Message(), "encoder is closed");
}

}  // namespace
}  // namespace encode
