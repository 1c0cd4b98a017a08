// The capture-free video pipeline on a synthetic desktop: BGRA picture → convert::BGRAToNV12 →
// encode::Encoder, as the media loop runs it, then decoded again to measure the picture quality.
//
// The sequence has three phases of equal length: a still desktop (only a clock changes once a
// second), a text window scrolling three lines of pixels a frame, and a window dragged across the
// screen. Per phase and overall it prints the CPU milliseconds per frame of the conversion and the
// encoder (process CPU time, so helper threads count), the output bitrate against the target and
// the PSNR of the decoded pictures against the encoder's input.
//
//   encode_bench [frames per phase, default 150]
#include <wels/codec_api.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "encode/encoder.h"

namespace {

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double wallMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Rng {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

// A BGRA desktop of w × h drawn per frame.
class Desktop {
 public:
  static constexpr int kPhases = 3;

  Desktop(int w, int h, int phaseFrames) : w_(w), h_(h), phase_(phaseFrames), px_(size_t(w) * h) {
    // A page of "text": lines of glyph-like dark strokes on white, taller than the window.
    textW_ = w * 11 / 20;
    textH_ = h * 4;
    page_.assign(size_t(textW_) * textH_, 0xFFFFFFFF);
    Rng r{7};
    const int lineH = 18, glyphW = 8;
    for (int line = 0; line * lineH + 14 < textH_; ++line) {
      int words = 0, x = 12;
      int lineLen = textW_ - 24 - int(r.next() % (textW_ / 3));
      while (x + glyphW < lineLen) {
        if (++words % (3 + r.next() % 6) == 0) {
          x += glyphW;  // a blank between words
          continue;
        }
        uint32_t bits = r.next();
        for (int gy = 0; gy < 11; ++gy) {
          for (int gx = 0; gx < glyphW - 2; ++gx) {
            // Vertical and horizontal strokes picked from the random bits.
            bool on = ((bits >> (gx % 6)) & 1) && (gy % 5 != 4 || ((bits >> (8 + gx)) & 1));
            on = on || (((bits >> (16 + gy % 8)) & 1) && gx < 2);
            if (on) page_[size_t(line * lineH + 3 + gy) * textW_ + x + gx] = 0xFF202020;
          }
        }
        x += glyphW;
      }
    }
  }

  int frames() const { return kPhases * phase_; }
  int phaseOf(int frame) const { return frame / phase_; }

  const uint8_t* draw(int frame) {
    int phase = phaseOf(frame), t = frame % phase_;
    // Wallpaper: a soft diagonal gradient.
    for (int y = 0; y < h_; ++y) {
      uint32_t* row = &px_[size_t(y) * w_];
      for (int x = 0; x < w_; ++x) {
        uint32_t b = 120 + (x + y) * 80 / (w_ + h_), g = 70 + y * 60 / h_, rr = 40 + x * 40 / w_;
        row[x] = 0xFF000000 | (rr << 16) | (g << 8) | b;
      }
    }
    // Desktop icons.
    for (int i = 0; i < 6; ++i) fill(20, 20 + i * 90, 48, 48, 0xFF3080C0 + uint32_t(i) * 0x101010);
    // Taskbar with buttons and a clock that changes once a second.
    int bar = h_ / 24;
    fill(0, h_ - bar, w_, bar, 0xFF202830);
    for (int i = 0; i < 8; ++i) fill(60 + i * (bar + 10), h_ - bar + 4, bar, bar - 8, 0xFF5A6A7A);
    int second = frame / 30;
    for (int d = 0; d < 4; ++d) {
      uint32_t bits = uint32_t(second * 2654435761u) >> (d * 7);
      for (int k = 0; k < 7; ++k) {
        if ((bits >> k) & 1) fill(w_ - 90 + d * 18 + (k % 2) * 8, h_ - bar + 6 + (k / 2) * 5, 8, 3, 0xFFE0E0E0);
      }
    }
    // The text window; its content scrolls in the second phase.
    int tx = w_ / 10, ty = h_ / 12, tw = textW_, th = h_ * 6 / 10;
    fill(tx - 1, ty - 29, tw + 2, th + 30, 0xFF707070);
    fill(tx, ty - 28, tw, 28, 0xFF2B5797);
    int scroll = phase == 1 ? t * 3 : phase > 1 ? phase_ * 3 : 0;
    for (int y = 0; y < th; ++y) {
      std::memcpy(&px_[size_t(ty + y) * w_ + tx], &page_[size_t((y + scroll) % textH_) * textW_], size_t(tw) * 4);
    }
    // A second window with a picture-like gradient; dragged across in the third phase.
    int ww = w_ / 3, wh = h_ / 3;
    int wx = w_ / 2 + (phase == 2 ? -t * (w_ / 2) / phase_ : 0), wy = h_ / 2 - (phase == 2 ? t * 2 : 0);
    if (window_.empty()) {
      window_.resize(size_t(ww) * wh);
      for (int y = 0; y < wh; ++y) {
        for (int x = 0; x < ww; ++x) {
          uint32_t v = uint32_t(128 + 100 * std::sin(x * 0.03) * std::cos(y * 0.05));
          window_[size_t(y) * ww + x] = y < 26 ? 0xFF3C3C3C : 0xFF000000 | (v << 16) | ((255 - v) << 8) | (v / 2 + 60);
        }
      }
    }
    for (int y = 0; y < wh; ++y) std::memcpy(&px_[size_t(wy + y) * w_ + wx], &window_[size_t(y) * ww], size_t(ww) * 4);
    return reinterpret_cast<const uint8_t*>(px_.data());
  }

 private:
  void fill(int x, int y, int w, int h, uint32_t c) {
    for (int r = std::max(0, y); r < std::min(h_, y + h); ++r) {
      for (int k = std::max(0, x); k < std::min(w_, x + w); ++k) px_[size_t(r) * w_ + k] = c;
    }
  }

  int w_, h_, phase_;
  std::vector<uint32_t> px_;
  int textW_ = 0, textH_ = 0;
  std::vector<uint32_t> page_;
  std::vector<uint32_t> window_;
};

// Decodes the stream and compares with the encoder's input.
class Checker {
 public:
  Checker() {
    WelsCreateDecoder(&dec_);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec_->Initialize(&p);
  }
  ~Checker() {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  // Squared error sums of the decoded picture against nv12; false when nothing came out.
  bool compare(const encode::Bytes& au, const std::vector<uint8_t>& nv12, int w, int h, double& seY, double& seC) {
    uint8_t* dst[3] = {};
    SBufferInfo info{};
    DECODING_STATE st = dec_->DecodeFrameNoDelay(au.data(), int(au.size()), dst, &info);
    if (st == dsErrorFree && info.iBufferStatus != 1) st = dec_->FlushFrame(dst, &info);
    if (st != dsErrorFree || info.iBufferStatus != 1) return false;
    const auto& b = info.UsrData.sSystemBuffer;
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = &nv12[size_t(y) * w];
      const uint8_t* d = dst[0] + size_t(y) * b.iStride[0];
      for (int x = 0; x < w; ++x) seY += double(a[x] - d[x]) * (a[x] - d[x]);
    }
    for (int y = 0; y < h / 2; ++y) {
      const uint8_t* a = &nv12[size_t(w) * h + size_t(y) * w];
      const uint8_t* u = dst[1] + size_t(y) * b.iStride[1];
      const uint8_t* v = dst[2] + size_t(y) * b.iStride[1];
      for (int x = 0; x < w / 2; ++x) {
        seC += double(a[2 * x] - u[x]) * (a[2 * x] - u[x]) + double(a[2 * x + 1] - v[x]) * (a[2 * x + 1] - v[x]);
      }
    }
    return true;
  }

 private:
  ISVCDecoder* dec_ = nullptr;
};

double psnr(double se, double n) { return se <= 0 ? 99 : 10 * std::log10(255.0 * 255 * n / se); }

struct Totals {
  double convert = 0, encode = 0, wall = 0, bytes = 0, seY = 0, seC = 0;
  int frames = 0, decoded = 0;
};

bool run(int w, int h, int bitrate, bool high, int quality, int phaseFrames) {
  const int fps = 30;
  auto enc = encode::New({.width = w, .height = h, .fps = fps, .bitrate = bitrate, .high = high, .quality = quality, .hardware = false});
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().Message().c_str());
    return false;
  }
  Desktop desk(w, h, phaseFrames);
  convert::Size out = convert::OutputSize(w, h, 1);
  std::vector<uint8_t> nv12(convert::NV12Bytes(out));
  Checker check;
  Totals ph[Desktop::kPhases], all;
  for (int f = 0; f < desk.frames(); ++f) {
    const uint8_t* bgra = desk.draw(f);
    double c0 = cpuMs(), w0 = wallMs();
    convert::BGRAToNV12(nv12, bgra, w * 4, w, h, 1);
    double c1 = cpuMs();
    encode::Output o = (*enc)->Encode(nv12, std::chrono::nanoseconds(int64_t(f) * 1000000000 / fps), f == 0);
    double c2 = cpuMs(), w2 = wallMs();
    if (o.err) {
      std::fprintf(stderr, "encode: %s\n", o.err.Message().c_str());
      return false;
    }
    Totals& t = ph[desk.phaseOf(f)];
    t.convert += c1 - c0;
    t.encode += c2 - c1;
    t.wall += w2 - w0;
    t.frames++;
    for (const auto& au : o.units) {
      t.bytes += double(au.size());
      if (check.compare(au, nv12, w, h, t.seY, t.seC)) t.decoded++;
    }
  }
  (*enc)->Close();
  const char* names[] = {"still", "scroll", "drag"};
  for (int p = 0; p <= Desktop::kPhases; ++p) {
    Totals t;
    if (p < Desktop::kPhases) {
      t = ph[p];
    } else {
      for (const Totals& x : ph) {
        t.convert += x.convert, t.encode += x.encode, t.wall += x.wall, t.bytes += x.bytes;
        t.seY += x.seY, t.seC += x.seC, t.frames += x.frames, t.decoded += x.decoded;
      }
    }
    double n = double(t.frames);
    double rate = t.bytes * 8 * fps / n;
    std::printf("%4dx%-4d %-8s q%-3d %-6s | convert %5.2f  encode %6.2f  total %6.2f cpu-ms/frame | wall %6.2f ms"
                " | %6.2f Mbps of %5.2f (%4.0f%%) | PSNR Y %5.2f  YUV %5.2f dB | %d/%d decoded\n",
                w, h, high ? "High" : "Baseline", quality, p < Desktop::kPhases ? names[p] : "all",
                t.convert / n, t.encode / n, (t.convert + t.encode) / n, t.wall / n, rate / 1e6, bitrate / 1e6,
                100 * rate / bitrate, psnr(t.seY, double(w) * h * t.decoded),
                psnr(t.seY + t.seC, double(w) * h * 1.5 * t.decoded), t.decoded, t.frames);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int phaseFrames = argc > 1 ? std::atoi(argv[1]) : 150;
  if (phaseFrames < 1) phaseFrames = 150;
  // Starting bitrates of the default quality preset: 5 Mbps scaled by the picture's share of
  // 1920 × 1080 (at least 0.6), quality 60; besides that the encoder's default, the qualities of the
  // other presets and High profile.
  struct Run {
    int w, h, bitrate;
    bool high;
    int quality;
  };
  const Run runs[] = {
      {1280, 720, 3000000, false, 0},  {1280, 720, 3000000, false, 60},  {1920, 1080, 5000000, false, 0},
      {1920, 1080, 5000000, false, 30}, {1920, 1080, 5000000, false, 60}, {1920, 1080, 5000000, false, 80},
      {1920, 1080, 5000000, true, 60},
      // The lowest bitrate a preset allows: the rate control has to hold the picture back.
      {1920, 1080, 1200000, false, 60},
  };
  for (const Run& r : runs) {
    if (!run(r.w, r.h, r.bitrate, r.high, r.quality, phaseFrames)) return 1;
    std::printf("\n");
  }
  return 0;
}
