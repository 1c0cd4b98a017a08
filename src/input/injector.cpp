#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "input/input.h"

namespace input {

namespace {

// How often steady input re-checks which desktop receives it.
constexpr auto kDesktopCheck = std::chrono::milliseconds(250);

// Clamps a normalised coordinate to 0..1; NaN (never a position) counts as 0.
double clamp01(double v) {
  if (!(v > 0)) return 0;
  return v < 1 ? v : 1;
}

// Rounds halves away from zero into the 32-bit range.
int32_t roundToInt32(double v) {
  v = std::round(v);
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int clampWheel(int units) { return std::clamp(units, -Injector::kMaxWheel, Injector::kMaxWheel); }

// Releases of keys and buttons: these get through a full queue.
bool isRelease(const event& ev) { return (ev.type == eventType::key || ev.type == eventType::button) && !ev.down; }

}  // namespace

base::Result<std::unique_ptr<Injector>> Injector::New(const BackendOptions& opts) {
  auto b = NewBackend(opts);
  if (!b) return base::Fail(b.error());
  return New(std::move(*b));
}

std::unique_ptr<Injector> Injector::New(std::unique_ptr<Backend> backend) {
  return std::unique_ptr<Injector>(new Injector(std::move(backend)));
}

Injector::Injector(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {
  worker_ = std::thread([this] { worker(); });
}

Injector::~Injector() {
  Close();
  if (worker_.joinable()) worker_.join();
}

void Injector::SetTarget(int x, int y, int w, int h) {
  std::lock_guard l(mu_);
  x_ = x, y_ = y, w_ = w, h_ = h;
}

void Injector::Move(double x, double y) {
  int tx, ty, tw, th;
  double nx, ny;
  {
    std::lock_guard l(mu_);
    nx_ = nx = clamp01(x);
    ny_ = ny = clamp01(y);
    tx = x_, ty = y_, tw = w_, th = h_;
  }
  if (tw <= 1 || th <= 1) return;
  int vx = backend_->Metric(kVirtualX);
  int vy = backend_->Metric(kVirtualY);
  int vw = backend_->Metric(kVirtualWidth);
  int vh = backend_->Metric(kVirtualHeight);
  if (vw <= 1 || vh <= 1) return;
  double px = nx * (tw - 1) + tx;
  double py = ny * (th - 1) + ty;
  int32_t dx = roundToInt32((px - vx) * double{kAbsoluteMax} / (vw - 1));
  int32_t dy = roundToInt32((py - vy) * double{kAbsoluteMax} / (vh - 1));
  send(event::Move(dx, dy));
}

std::pair<double, double> Injector::Pos() {
  std::lock_guard l(mu_);
  return {nx_, ny_};
}

void Injector::Button(int b, bool down) {
  static constexpr mouseButton kButtons[] = {mouseButton::left, mouseButton::middle, mouseButton::right,
                                             mouseButton::back, mouseButton::forward};
  if (b < 0 || b > 4) return;
  const event ev = event::Button(kButtons[b], down);
  if (down) {
    {
      std::lock_guard l(mu_);
      buttons_.insert(b);
    }
    send(ev);
    return;
  }
  // Only a button this injector pressed is let go: a viewer never releases what someone else
  // holds down on the computer.
  {
    std::lock_guard l(mu_);
    if (buttons_.erase(b) == 0) return;
  }
  if (!send(ev)) {
    // A release that was dropped (full queue) keeps the button held, so that ReleaseAll and
    // Close still let it go.
    std::lock_guard l(mu_);
    buttons_.insert(b);
  }
}

void Injector::Wheel(int dx, int dy) {
  dx = clampWheel(dx);
  dy = clampWheel(dy);
  if (dy != 0) send(event::Wheel(false, dy));
  if (dx != 0) send(event::Wheel(true, dx));
}

void Injector::Key(std::string_view code, bool down) {
  const key* k = LookupKey(code);
  if (!k) return;
  if (down) {
    {
      std::lock_guard l(mu_);
      keys_.emplace(code);
    }
    send(event::Key(*k, true));
    return;
  }
  // As for buttons: only a key this injector pressed is released, and only a release that is
  // on its way forgets it.
  {
    std::lock_guard l(mu_);
    auto it = keys_.find(code);
    if (it == keys_.end()) return;
    keys_.erase(it);
  }
  if (!send(event::Key(*k, false))) {
    std::lock_guard l(mu_);
    keys_.emplace(code);
  }
}

void Injector::Text(std::string_view s) {
  const std::u16string units = base::ToUTF16(s);
  // Two events per UTF-16 unit; a character is two units when it lies outside the BMP. Only
  // whole characters are queued: whatever does not fit is cut there.
  size_t fit = std::min(units.size(), pressRoom() / 2);
  if (fit < units.size() && fit > 0 && units[fit] >= 0xDC00 && units[fit] <= 0xDFFF) --fit;
  if (fit < units.size()) {
    bool log = false;
    {
      std::lock_guard l(qmu_);
      log = !closed_ && !std::exchange(textCutLogged_, true);
    }
    if (log) {
      // Characters, not UTF-16 units: a low surrogate completes the character before it.
      auto chars = [&](size_t n) {
        return static_cast<int>(std::count_if(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n),
                                              [](char16_t u) { return u < 0xDC00 || u > 0xDFFF; }));
      };
      base::Logf("input: typed text cut after %d of %d characters: too much input at once", chars(fit),
                 chars(units.size()));
    }
  }
  for (size_t i = 0; i < fit; ++i) {
    send(event::Unicode(units[i], true));
    send(event::Unicode(units[i], false));
  }
}

void Injector::ReleaseAll() {
  std::vector<std::string> keys;
  std::vector<int> buttons;
  {
    std::lock_guard l(mu_);
    keys.assign(keys_.begin(), keys_.end());
    buttons.assign(buttons_.begin(), buttons_.end());
  }
  for (const auto& k : keys) Key(k, false);
  for (int b : buttons) Button(b, false);
}

void Injector::Close() {
  ReleaseAll();
  std::lock_guard l(qmu_);
  if (!closed_) {
    closed_ = true;
    qcv_.notify_all();
  }
}

size_t Injector::pressRoom() {
  std::lock_guard l(qmu_);
  const size_t limit = queue_.size() - kReleaseRoom;
  return qlen_ >= limit ? 0 : limit - qlen_;
}

bool Injector::send(const event& ev) {
  std::lock_guard l(qmu_);
  if (closed_) return false;
  // Presses, moves and text leave the last places to releases.
  const size_t limit = isRelease(ev) ? queue_.size() : queue_.size() - kReleaseRoom;
  if (qlen_ >= limit) return false;  // full: dropped
  queue_[(qhead_ + qlen_) % queue_.size()] = ev;
  ++qlen_;
  qcv_.notify_one();
  return true;
}

void Injector::worker() {
  (void)backend_->Follow();
  auto lastCheck = std::chrono::steady_clock::now();
  bool warned = false;
  for (;;) {
    event ev;
    {
      std::unique_lock l(qmu_);
      qcv_.wait(l, [this] { return qlen_ > 0 || closed_; });
      if (qlen_ == 0) return;  // closed and drained
      ev = queue_[qhead_];
      qhead_ = (qhead_ + 1) % queue_.size();
      --qlen_;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastCheck > kDesktopCheck) {
      (void)backend_->Follow();
      lastCheck = now;
    }
    base::Status sent = backend_->Send(ev);
    if (!sent) {
      // The input desktop may have changed under us (lock screen, UAC prompt): follow it and
      // try once more.
      auto switched = backend_->Follow();
      if (switched && *switched) sent = backend_->Send(ev);
    }
    if (!sent && !warned) {
      warned = true;
      base::Log(backend_->BlockedWarning(sent.error()));
    }
  }
}

}  // namespace input
