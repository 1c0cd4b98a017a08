// The media loop: the screen of the chosen display into the session's H.264 track, paced to
// the frame rate, following the rate control and recovering from capture, encoder and desktop
// changes by reopening what failed. Its decisions are the pure functions of plan.h; this file
// only carries them out.
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "convert/convert.h"
#include "desktop/desktop.h"
#include "session/session.h"

namespace session {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(clock::duration d) { return std::chrono::duration<double>(d).count(); }

void blackFrame(std::vector<uint8_t>& pic, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::memset(pic.data(), 16, std::min(luma, pic.size()));
  if (pic.size() > luma) std::memset(pic.data() + luma, 128, pic.size() - luma);
}

}  // namespace

// What the loop keeps between frames.
struct session::loopState {
  std::unique_ptr<capture::Capturer> cap;
  std::unique_ptr<encode::Encoder> enc;
  encoderPlan plan;              // what enc was made for
  std::string ratePreset;        // the preset the rate control was last reset for
  bool hardwareFailed = false;   // a hardware encoder failed in this session
  std::vector<uint8_t> picture;  // NV12 of plan's size
  bool havePicture = false;
  clock::duration interval{};
  int64_t bitrate = 0;           // what enc runs at
  clock::time_point lastBitrateChange{};
  std::string lastErr;          // the last error logged, not logged again while it repeats

  // Timing of the stream.
  clock::time_point start;         // the stream's time 0
  clock::time_point t;             // when the current picture was taken
  clock::time_point lastNewFrame;  // when the screen last changed
  clock::time_point lastSent{};
  clock::time_point due;  // the next capture starts no sooner (the frame-rate cap)
  bool sentAny = false;
  int repeatStep = 0;
  // Figures logged every 10 s.
  int64_t statFrames = 0, statBytes = 0;
  clock::time_point statStart;

  void closeCapture() {
    if (cap) cap->Close();
    cap.reset();
  }
  void closeEncoder() {
    if (enc) enc->Close();
    enc.reset();
    havePicture = false;
  }
};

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
  control_.sendEnc(std::move(j));
}

void session::limitPicture(std::vector<uint8_t>& pic, int W, int H, int scale, const capture::Rect& r) {
  const int w = (W / scale) & ~1, h = (H / scale) & ~1;
  if (!opts_.perms.System && !desktop::IsDefault(deps_.desktopName())) {
    // A secure desktop (sign-in, elevation prompt) this viewer may not see.
    control_.setBlocked(true);
    blackFrame(pic, w, h);
    return;
  }
  control_.setBlocked(false);
  if (!opts_.perms.Apps.empty() && !mask_) {
    // Limited to applications, with no mask to tell where they are: nothing is shown.
    blackFrame(pic, w, h);
    return;
  }
  if (mask_) {
    mask_->refresh(r.X, r.Y, r.W, r.H);
    mask_->apply(pic, w, h, scale);
  }
}

// Makes sure the encoder matches the plan for a W × H picture; true when a new one was made.
base::Result<bool> session::ensureEncoder(loopState& st, int W, int H) {
  const std::string presetName = qualityName();
  const preset p = presetFor(presetName, int64_t{W} * H, cfg_.Bitrate);
  for (;;) {
    const auto kind = st.hardwareFailed ? encoderKindValue::software : deps_.encoderKind->load();
    const encoderPlan plan = planEncoder(W, H, presetName, p, cfg_, kind);
    if (st.enc && plan == st.plan) return false;
    st.closeEncoder();
    if (presetName == st.ratePreset) {
      rate_.setLimits(p.minBitrate, p.maxBitrate);
    } else {
      rate_.reset(p.minBitrate, p.startBitrate, p.maxBitrate);
      st.ratePreset = presetName;
    }
    auto made = deps_.newEncoder({.width = plan.width,
                                  .height = plan.height,
                                  .fps = plan.fps,
                                  .bitrate = static_cast<int>(videoTarget()),
                                  .high = opts_.High,
                                  .quality = plan.quality,
                                  .hardware = !st.hardwareFailed});
    if (!made) return base::Fail(made.error());
    std::unique_ptr<encode::Encoder> e = std::move(*made);
    if (!st.hardwareFailed) {
      if (e->Hardware()) {
        *deps_.encoderKind = encoderKindValue::hardware;
      } else {
        auto expected = encoderKindValue::unknown;
        if (deps_.encoderKind->compare_exchange_strong(expected, encoderKindValue::software) &&
            planEncoder(W, H, presetName, p, cfg_, encoderKindValue::software) != plan) {
          // The owner's first encoder is software: plan again for it.
          e->Close();
          continue;
        }
      }
    }
    st.enc = std::move(e);
    st.plan = plan;
    st.picture.assign(static_cast<size_t>(plan.width) * plan.height * 3 / 2, 0);
    st.havePicture = false;
    st.interval = std::chrono::nanoseconds(1000000000LL / plan.fps);
    st.bitrate = videoTarget();
    st.lastBitrateChange = deps_.now();
    base::Logf("session %d: encoding H.264 %dx%d @ %d fps, %.1f Mbps, %s, quality %s", id_, plan.width, plan.height,
               plan.fps, static_cast<double>(st.bitrate) / 1e6, st.enc->Name().c_str(), presetName.c_str());
    sendEnc(*st.enc, plan.fps, st.bitrate, presetName);
    return true;
  }
}

void session::logOnce(loopState& st, const char* what, const base::Error& err) {
  std::string text = std::string(what) + ": " + err.Message();
  if (text == st.lastErr) return;
  st.lastErr = text;
  base::Logf("session %d: %s", id_, text.c_str());
}

// Opens the capture of the chosen display on the input desktop when there is none.
session::step session::openCapture(loopState& st) {
  if (st.cap) return step::on;
  (void)deps_.followDesktop();
  auto opened = deps_.openCapture(displayName());
  if (!opened) {
    logOnce(st, "capture", opened.error());
    return base::Sleep(stop_, 500ms) ? step::again : step::end;
  }
  st.cap = std::move(*opened);
  const capture::Rect r = st.cap->Bounds();
  input_->SetTarget(r.X, r.Y, r.W, r.H);
  base::Logf("session %d: capturing %s on the %s desktop (%dx%d at %d,%d)", id_, st.cap->Name().c_str(),
             base::Quote(deps_.desktopName()).c_str(), r.W, r.H, r.X, r.Y);
  if (st.cap->Rotated()) base::Logf("session %d: warning: rotated monitors are not supported yet", id_);
  st.lastErr.clear();
  post([this] { control_.sendInfo(); });
  return step::on;
}

// A new quality or display chosen by the viewer: the encoder or the capture is made again.
session::step session::reopenOnRequest(loopState& st) {
  if (requality_.exchange(false) && st.enc) {
    st.closeEncoder();
    st.closeCapture();
    wantKey_ = true;
    return step::again;
  }
  if (reopen_.exchange(false)) {
    st.closeCapture();
    wantKey_ = true;
    return step::again;
  }
  return step::on;
}

// Waits for the frame-rate cap, takes the next picture and, when it is new, encodes it into
// st.picture (converted, limited to what the viewer may see); an unchanged picture goes on only
// when it is due again. key: this picture is to be a key frame.
session::step session::takePicture(loopState& st, bool& key) {
  if (const auto early = st.due - deps_.now(); early > clock::duration::zero() && !base::Sleep(stop_, early))
    return step::end;
  auto got = st.cap->Next(st.interval);
  if (!got) {
    if (!base::Is(got.error(), capture::ErrAccessLost)) logOnce(st, "capture", got.error());
    st.closeCapture();
    wantKey_ = true;
    return step::again;
  }
  st.t = deps_.now();
  key = wantKey_;
  bool fresh = *got;
  if (!fresh && mask_ && st.havePicture) {
    // A still screen under a changed window stack: the last image is masked again, so a
    // window raised since the last snapshot is not shown (or typed into) until the next change.
    const capture::Rect r = st.cap->Bounds();
    fresh = mask_->refresh(r.X, r.Y, r.W, r.H);
  }
  bool repeat = false;
  if (fresh) {
    st.lastNewFrame = st.t;
    st.repeatStep = 0;
  } else if (st.havePicture) {
    const repeatDecision d = repeatDue(st.t, st.lastNewFrame, st.lastSent, st.repeatStep);
    repeat = d.repeat;
    st.repeatStep = d.step;
  }
  if (fresh) {
    const capture::Frame& fr = st.cap->Frame();
    auto made = ensureEncoder(st, fr.Width, fr.Height);
    if (!made) {
      logOnce(st, "encoder", made.error());
      return base::Sleep(stop_, 1s) ? step::again : step::end;
    }
    if (*made) key = true;
    convert::BGRAToNV12(st.picture, fr.Pix.data(), fr.Stride, fr.Width, fr.Height, st.plan.scale);
    limitPicture(st.picture, fr.Width, fr.Height, st.plan.scale, st.cap->Bounds());
    st.havePicture = true;
  } else if (!key && !repeat) {
    return step::again;
  }
  if (!st.havePicture || !st.enc) return step::again;
  return step::on;
}

// Follows the rate control's target; an encoder that refuses a needed change is made again.
session::step session::followBitrate(loopState& st) {
  const int64_t target = videoTarget();
  const bitrateDecision d = bitrateDue(st.bitrate, target, st.t - st.lastBitrateChange);
  if (!d.set) return step::on;
  if (auto set = st.enc->SetBitrate(static_cast<int>(target)); set) {
    st.bitrate = target;
    st.lastBitrateChange = st.t;
    sendEnc(*st.enc, static_cast<int>(std::chrono::seconds(1) / st.interval), st.bitrate, st.plan.preset);
  } else if (d.rebuildIfRefused) {
    st.lastBitrateChange = st.t;
    st.closeEncoder();
    st.closeCapture();
    wantKey_ = true;
    return step::again;
  }
  return step::on;
}

// Encodes st.picture and writes its access units to the track.
session::step session::encodeAndSend(loopState& st, bool key) {
  encode::Output out = st.enc->Encode(st.picture, st.t - st.start, key);
  if (out.err) {
    encodeFailed(st, out.err);
    return step::again;
  }
  send(st, out, key);
  st.due = nextCaptureDue(st.due, st.t, st.interval);
  return step::on;
}

void session::encodeFailed(loopState& st, const base::Error& err) {
  logOnce(st, "encode", err);
  if (st.enc->Hardware()) st.hardwareFailed = true;
  st.closeEncoder();
  st.closeCapture();
}

// Writes an encoded picture's access units to the track.
void session::send(loopState& st, const encode::Output& out, bool key) {
  const clock::duration duration = st.sentAny ? st.t - st.lastSent : st.interval;
  size_t bytes = 0;
  for (const auto& unit : out.units) {
    auto sent = track_->WriteSample(unit, duration);
    if (!sent && !base::Is(sent.error(), rtc::ErrClosed)) logOnce(st, "send", sent.error());
    bytes += unit.size();
  }
  if (!st.sentAny) base::Logf("session %d: first picture sent (%s, %llu bytes)", id_, key ? "key frame" : "frame",
                              static_cast<unsigned long long>(bytes));
  countSent(st, bytes);
  st.lastSent = st.t;
  st.sentAny = true;
}

bool session::prepareFirst(loopState& st, encode::Output& first) {
  bool key = false;
  if (openCapture(st) != step::on || takePicture(st, key) != step::on) return false;
  first = st.enc->Encode(st.picture, st.t - st.start, /*key=*/true);
  if (first.err) {
    encodeFailed(st, first.err);
    return false;
  }
  return true;
}

// One more frame sent; every 10 s the figures are logged.
void session::countSent(loopState& st, size_t bytes) {
  ++st.statFrames;
  st.statBytes += static_cast<int64_t>(bytes);
  const auto window = st.t - st.statStart;
  if (window < 10s) return;
  const double secs = seconds(window);
  base::Logf("session %d: %.1f fps, %.2f Mbps (target %.1f)", id_, static_cast<double>(st.statFrames) / secs,
             static_cast<double>(st.statBytes) * 8 / secs / 1e6, static_cast<double>(st.bitrate) / 1e6);
  st.statFrames = st.statBytes = 0;
  st.statStart = st.t;
}

void session::run() {
  desktop::ThreadScope threadScope;
  loopState st;
  st.interval = std::chrono::nanoseconds(1000000000LL / cfg_.FPS);
  st.start = st.lastNewFrame = st.due = st.statStart = deps_.now();

  // What the first picture needs is made before the connection is up: capture, encoder and
  // the key frame, so that it goes out the moment the viewer can take it.
  encode::Output first;
  const bool ready = prepareFirst(st, first);
  if (!waitConnected()) {
    st.closeCapture();
    st.closeEncoder();
    return;
  }
  if (opts_.OnLive) opts_.OnLive();
  // The sound starts with the picture; opening it may take a moment, the worker waits for it.
  if (audio_) post([this] { startAudio(); });
  if (ready && st.enc) {
    wantKey_ = false;  // this is one
    send(st, first, /*key=*/true);
    // The picture was taken while connecting: the next one is taken at once.
    st.due = deps_.now();
  }

  while (!stop_.Done()) {
    bool key = false;
    step next = openCapture(st);
    if (next == step::on) next = reopenOnRequest(st);
    if (next == step::on) next = takePicture(st, key);
    if (next == step::on) {
      if (key) wantKey_ = false;
      next = followBitrate(st);
    }
    if (next == step::on) next = encodeAndSend(st, key);
    if (next == step::end) break;
  }
  st.closeCapture();
  st.closeEncoder();
}

}  // namespace session
