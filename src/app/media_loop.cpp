// The media loop: the screen of the chosen display into the session's H.264 track, paced to
// the frame rate, following the rate control and recovering from capture, encoder and desktop
// changes by reopening what failed.
#include <cstring>

#include "app/comthread.h"
#include "app/session.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/convert.h"
#include "desktop/desktop.h"

namespace app {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kLargePicture = 4096000;  // pixels; 2560 × 1600 is not large
// Waits counted from the last new frame, not from each other: a still picture goes out again 120,
// 300, 700 and 1500 ms after it.
constexpr clock::duration kRepeatSteps[] = {120ms, 300ms, 700ms, 1500ms};

double seconds(clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Black in NV12 is luma 16 and chroma 128, not zeros. At 1280x720 that is 921,600 luma bytes
// followed by 460,800 chroma bytes; both fills stay within the buffer's size.
void blackFrame(std::vector<uint8_t>& pic, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::memset(pic.data(), 16, std::min(luma, pic.size()));
  if (pic.size() > luma) std::memset(pic.data() + luma, 128, pic.size() - luma);
}

}  // namespace

void session::sendEnc(const encode::Encoder& enc, int fps, int64_t bitrate, const std::string& presetName) {
  base::Json j;
  j["t"] = "enc";
  j["name"] = enc.Name();
  j["hw"] = enc.Hardware();
  j["w"] = enc.Width();
  j["h"] = enc.Height();
  j["fps"] = fps;
  j["bitrate"] = bitrate;
  j["q"] = presetName;
  {
    // The lock covers only the stored copy; the reply goes out after it is released.
    std::lock_guard lock(mu_);
    lastEnc_ = j;
  }
  reply(j);
}

// Works in place on the converted picture, before it reaches the encoder. The size is worked out
// as in ensureEncoder and must agree with it: 1366x768 at scale 2 gives 682x384. A blocked desktop
// is blackened whole, so the mask is skipped.
void session::limitPicture(std::vector<uint8_t>& pic, int W, int H, int scale, const capture::Rect& r) {
  const int w = (W / scale) & ~1, h = (H / scale) & ~1;
  if (!opts_.perms.System && !desktop::IsDefault(deps_.desktopName())) {
    // A secure desktop (sign-in, elevation prompt) this viewer may not see.
    blocked_ = true;
    blackFrame(pic, w, h);
    return;
  }
  blocked_ = false;
  if (mask_) {
    mask_->refresh(r.X, r.Y, r.W, r.H);
    mask_->apply(pic, w, h, scale);
  }
}

// Runs until stop_ is done or an interrupted sleep breaks the loop. Failures close what they
// concern and continue; the top of the loop reopens the capture, and the next fresh frame makes
// the encoder.
void session::run() {
  comScope com;
  if (opts_.OnLive) opts_.OnLive();

  auto now = deps_.now;
  clock::duration interval = std::chrono::nanoseconds(1000000000LL / cfg_.FPS);
  const clock::time_point start = now();
  int scale = 1;
  std::unique_ptr<capture::Capturer> cap;
  std::unique_ptr<encode::Encoder> enc;
  std::vector<uint8_t> picture;
  bool havePicture = false;
  std::string encPreset, ratePreset;
  int64_t curBitrate = 0;
  clock::time_point lastBitrateChange{};
  bool hardwareFailed = false;
  clock::time_point lastNewFrame = start, lastSent{};
  bool sentAny = false;
  int repeatStep = 0;
  int64_t statFrames = 0, statBytes = 0;
  clock::time_point statStart = start;
  std::string lastErr;

  auto sleep = [&](clock::duration d) { return base::Sleep(stop_, d); };
  auto logErr = [&](const char* step, const base::Error& err) {
    std::string text = std::string(step) + ": " + err.Message();
    // A failure that repeats on each retry is logged once. A successful capture open clears the
    // text, so the same error is reported again after it.
    if (text == lastErr) return;
    lastErr = text;
    base::Logf("session %d: %s", id_, text.c_str());
  };
  auto closeCapture = [&] {
    if (cap) cap->Close();
    cap.reset();
  };
  auto closeEncoder = [&] {
    if (enc) enc->Close();
    enc.reset();
  };

  // Makes sure an encoder of the right size and preset exists; true when a new one was made.
  auto ensureEncoder = [&](int W, int H) -> base::Result<bool> {
    const std::string presetName = qualityName();
    const preset p = presetFor(presetName, int64_t{W} * H, cfg_.Bitrate);
    for (;;) {
      int f = cfg_.FPS;
      // 0 means not known yet, 1 hardware, 2 software. A hardware failure in this session forces 2
      // here without changing the shared value.
      const int kind = hardwareFailed ? 2 : encoderKind().load();
      const bool large = int64_t{W} * H > kLargePicture;
      int sc = 1;
      if (p.maxWidth > 0 && W > p.maxWidth) {
        sc = 2;
      } else if (!large) {
        sc = 1;
      } else if (kind == 2 && !p.keepFullSize) {
        sc = 2;
      } else {
        sc = 1;
        // A large picture kept at full size on a software encoder is limited to 15 frames per
        // second instead of being halved.
        if (kind == 2) f = std::min(f, 15);
      }
      int quality = p.quality;
      if (large && kind != 1) quality = std::min(quality, 40);
      // NV12 shares each chroma pair among 2x2 pixels, so both sides are rounded down to even
      // numbers.
      const int w = (W / sc) & ~1, h = (H / sc) & ~1;
      if (enc && enc->Width() == w && enc->Height() == h && encPreset == presetName) return false;
      closeEncoder();
      // With the same preset, as after a change of screen size, only the limits are passed on; a
      // new preset also brings its own start bitrate.
      if (presetName == ratePreset) {
        rate_.setLimits(p.minBitrate, p.maxBitrate);
      } else {
        rate_.reset(p.minBitrate, p.startBitrate, p.maxBitrate);
        ratePreset = presetName;
      }
      auto made = deps_.newEncoder(w, h, f, static_cast<int>(rate_.target()), opts_.High, !hardwareFailed, quality);
      if (!made) return base::Fail(made.error());
      std::unique_ptr<encode::Encoder> e = std::move(*made);
      if (!hardwareFailed) {
        if (e->Hardware()) {
          encoderKind() = 1;
        } else {
          int expected = 0;
          // The exchange succeeds only from 0, so just the first finding starts a second pass. A
          // 3840x2160 screen has 8,294,400 pixels, above the limit: without a width limit it is
          // first tried at full size, then at 1920x1080.
          if (encoderKind().compare_exchange_strong(expected, 2) && large && !p.keepFullSize) {
            // The first encoder of the process is software: choose the size for it.
            e->Close();
            continue;
          }
        }
      }
      enc = std::move(e);
      encPreset = presetName;
      scale = sc;
      // NV12 takes 1.5 bytes per pixel, 3,110,400 for 1920x1080. The old content is gone, so
      // havePicture stays false until a frame is converted.
      picture.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
      havePicture = false;
      interval = std::chrono::nanoseconds(1000000000LL / f);
      curBitrate = rate_.target();
      lastBitrateChange = now();
      base::Logf("session %d: encoding H.264 %dx%d @ %d fps, %.1f Mbps, %s, quality %s", id_, w, h, f,
                 static_cast<double>(curBitrate) / 1e6, enc->Name().c_str(), presetName.c_str());
      sendEnc(*enc, f, curBitrate, presetName);
      return true;
    }
  };

  while (!stop_.Done()) {
    if (!cap) {
      (void)deps_.followDesktop();
      auto opened = deps_.openCapture(displayName());
      if (!opened) {
        logErr("capture", opened.error());
        if (!sleep(500ms)) break;
        continue;
      }
      cap = std::move(*opened);
      const capture::Rect r = cap->Bounds();
      input_->SetTarget(r.X, r.Y, r.W, r.H);
      base::Logf("session %d: capturing %s on the %s desktop (%dx%d at %d,%d)", id_, cap->Name().c_str(),
                 base::Quote(deps_.desktopName()).c_str(), r.W, r.H, r.X, r.Y);
      if (cap->Rotated()) base::Logf("session %d: warning: rotated monitors are not supported yet", id_);
      lastErr.clear();
      // Sent from its own thread so that the loop need not wait for it; the shared pointer keeps
      // the session alive until that thread ends.
      std::thread([self = shared_from_this()] { self->sendInfo(); }).detach();
    }
    // The request is taken even without an encoder, since the next one reads the quality anyway.
    // Encoders are made only on a fresh frame, so the capture is reopened too.
    if (requality_.exchange(false) && enc) {
      closeEncoder();
      closeCapture();
      wantKey_ = true;
      havePicture = false;
      continue;
    }
    if (reopen_.exchange(false)) {
      closeCapture();
      wantKey_ = true;
      continue;
    }
    auto got = cap->Next(interval);
    if (!got) {
      // Lost access only leads to a reopen and is not logged as an error. The encoder is kept and
      // continues if the size still matches.
      if (!base::Is(got.error(), capture::ErrAccessLost)) logErr("capture", got.error());
      closeCapture();
      wantKey_ = true;
      continue;
    }
    const clock::time_point t = now();
    // Only read here and cleared once a picture and an encoder are at hand, so a key frame request
    // outlasts the passes that send nothing.
    bool key = wantKey_;
    const bool fresh = *got;
    bool repeat = false;
    if (fresh) {
      lastNewFrame = t;
      repeatStep = 0;
    } else if (havePicture) {
      if (repeatStep < 4) {
        if (t - lastNewFrame >= kRepeatSteps[repeatStep]) {
          repeat = true;
          ++repeatStep;
        }
      } else if (t - lastSent >= 2s) {
        repeat = true;
      }
    }
    if (fresh) {
      const capture::Frame& fr = cap->Frame();
      auto made = ensureEncoder(fr.Width, fr.Height);
      if (!made) {
        logErr("encoder", made.error());
        if (!sleep(1s)) break;
        continue;
      }
      if (*made) key = true;
      convert::BGRAToNV12(picture, fr.Pix.data(), fr.Stride, fr.Width, fr.Height, scale);
      // Must come between conversion and encoding, or hidden content would be sent. Repeats reuse
      // this buffer with the limits already applied.
      limitPicture(picture, fr.Width, fr.Height, scale, cap->Bounds());
      havePicture = true;
    } else if (!key && !repeat) {
      continue;
    }
    if (!havePicture || !enc) continue;

    if (key) wantKey_ = false;
    // Follow the rate control's target.
    const int64_t target = rate_.target();
    const double change =
        curBitrate == 0 ? 0 : std::abs(static_cast<double>(target - curBitrate)) / static_cast<double>(curBitrate);
    // Changes of up to 10 % are ignored: from 4.0 Mbps, a target of 4.3 (7.5 %) waits while 4.5
    // (12.5 %) is applied, at least 1.5 s after the previous change.
    const bool due = (curBitrate == 0 && target != 0) || (curBitrate != 0 && change > 0.1);
    if (due && t - lastBitrateChange >= 1500ms) {
      if (auto st = enc->SetBitrate(static_cast<int>(target)); st) {
        curBitrate = target;
        lastBitrateChange = t;
        sendEnc(*enc, static_cast<int>(std::chrono::seconds(1) / interval), curBitrate, encPreset);
      } else {
        // The encoder refused the new bitrate. It is rebuilt only for a change above 25 % and 6 s
        // after the last one; otherwise it goes on at the old rate.
        const bool large = (curBitrate == 0 && target != 0) || change > 0.25;
        if (large && t - lastBitrateChange >= 6s) {
          lastBitrateChange = t;
          closeEncoder();
          closeCapture();
          wantKey_ = true;
          havePicture = false;
          continue;
        }
      }
    }

    encode::Output out = enc->Encode(picture, t - start, key);
    if (out.err) {
      logErr("encode", out.err);
      // Stays set for the rest of the session, so later encoders are requested without hardware.
      if (enc->Hardware()) hardwareFailed = true;
      closeEncoder();
      closeCapture();
      havePicture = false;
      continue;
    }
    // The real time since the last picture sent, so a repeat after two still seconds carries about
    // 2 s; the first has no predecessor and uses the interval.
    const clock::duration duration = sentAny ? t - lastSent : interval;
    for (const auto& unit : out.units) {
      auto st = track_->WriteSample(unit, duration);
      if (!st && !base::Is(st.error(), rtc::ErrClosed)) logErr("send", st.error());
      statBytes += static_cast<int64_t>(unit.size());
    }
    ++statFrames;
    if (const auto window = t - statStart; window >= 10s) {
      const double secs = seconds(window);
      base::Logf("session %d: %.1f fps, %.2f Mbps (target %.1f)", id_, static_cast<double>(statFrames) / secs,
                 static_cast<double>(statBytes) * 8 / secs / 1e6, static_cast<double>(curBitrate) / 1e6);
      statFrames = statBytes = 0;
      statStart = t;
    }
    // Work time counts against the interval: at 30 fps, 12 ms of work leaves about 21 ms to sleep.
    const clock::duration remaining = interval - (now() - t);
    if (remaining > clock::duration::zero() && !sleep(remaining)) break;
    lastSent = t;
    sentAny = true;
  }
  closeCapture();
  closeEncoder();
}

}  // namespace app
