/*
 * Streams the remote pointer to a viewer from a background thread. Each pass samples the pointer,
 * looks its image up in a least-recently-used cache and sends the image only when it gets a new
 * id; position messages then refer to it by that id. Positions are fractions of the shown display
 * and go out only on a change. The thread ends when the source cannot be opened, a sample fails or
 * stop() is called.
 */
#include "session/control_cursor.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "desktop/desktop.h"
#include "base/base64.h"

namespace session {

namespace {

uint64_t hashOf(const capture::CursorImage& img) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&h](uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  mix(static_cast<uint64_t>(img.W));
  mix(static_cast<uint64_t>(img.H));
  mix(static_cast<uint64_t>(img.HotX));
  mix(static_cast<uint64_t>(img.HotY));
  for (uint8_t b : img.RGBA) mix(b);
  return h;
}

}  // namespace

// The hash only narrows the search; the full image comparison decides. An image that was evicted
// and returns gets a new id, so it is sent again.
std::pair<uint32_t, bool> cursorShapes::idFor(const capture::CursorImage& img) {
  const uint64_t h = hashOf(img);
  auto [lo, hi] = byHash_.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    if (it->second->img == img) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return {lru_.front().id, false};
    }
  }
  if (lru_.size() >= max_ && !lru_.empty()) {
    // The index entry must go before pop_back, which invalidates the iterator it holds. Different
    // images can share a hash, so the entry is matched by list position.
    const uint64_t oldHash = hashOf(lru_.back().img);
    auto [olo, ohi] = byHash_.equal_range(oldHash);
    for (auto it = olo; it != ohi; ++it) {
      if (it->second == std::prev(lru_.end())) {
        byHash_.erase(it);
        break;
      }
    }
    lru_.pop_back();
  }
  lru_.push_front(entry{next_++, img});
  byHash_.emplace(h, lru_.begin());
  return {lru_.front().id, true};
}

base::Json cursorShapeMessage(uint32_t id, const capture::CursorImage& img) {
  return base::Json{{"t", "cursor"}, {"id", id},          {"w", img.W},
                    {"h", img.H},    {"hx", img.HotX},    {"hy", img.HotY},
                    {"rgba", base::Base64(img.RGBA)}};
}

// The 0.5 aims at the pixel's centre: with d.X = 100 and d.W = 200, x = 100 gives 0.0025, x = 299
// gives 0.9975 and x = 300 gives nothing.
std::optional<std::pair<double, double>> cursorOnDisplay(int x, int y, const capture::Rect& d) {
  if (d.W <= 0 || d.H <= 0 || x < d.X || y < d.Y || x >= d.X + d.W || y >= d.Y + d.H) return std::nullopt;
  return std::pair{(x - d.X + 0.5) / d.W, (y - d.Y + 0.5) / d.H};
}

void cursorFeed::start() {
  if (thread_.joinable() || !deps_.send) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void cursorFeed::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void cursorFeed::run(std::stop_token stop) {
  auto source = deps_.open();
  if (!source) {
    base::Logf("remote pointer: %s", source.error().Message().c_str());
    return;
  }
  cursorShapes shapes;
  uint32_t id = 0;
  // What the viewer was last told.
  struct told {
    uint32_t id = 0;
    bool visible = false;
    double x = -1, y = -1;
    bool operator==(const told&) const = default;
  } last;
  bool sentAny = false;
  std::optional<capture::Rect> display;
  auto displayAt = std::chrono::steady_clock::time_point{};
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - displayAt >= std::chrono::seconds(1)) {
      // Windows: the pointer is read on the desktop that receives input (a secure desktop too).
      (void)desktop::FollowInputDesktop();
      if (deps_.display) display = deps_.display();
      displayAt = now;
    }
    auto s = (*source)->Sample();
    if (!s) {
      base::Logf("remote pointer: %s", s.error().Message().c_str());
      return;
    }
    if (s->ShapeChanged && s->Visible) {
      auto [got, fresh] = shapes.idFor(s->Image);
      id = got;
      if (fresh) deps_.send(cursorShapeMessage(id, s->Image));
    }
    // Starts as hidden at the last sent position, so a pointer moving while hidden compares equal
    // and sends nothing.
    told current{id, false, last.x, last.y};
    if (s->Visible && id && display) {
      if (auto p = cursorOnDisplay(s->X, s->Y, *display); p && (!deps_.allows || deps_.allows(p->first, p->second))) {
        current.visible = true;
        current.x = p->first;
        current.y = p->second;
      }
    }
    if (!sentAny || !(current == last)) {
      base::Json msg{{"t", "cpos"}, {"id", current.id}, {"v", current.visible}};
      msg["x"] = current.visible ? current.x : 0.0;
      msg["y"] = current.visible ? current.y : 0.0;
      deps_.send(msg);
      last = current;
      sentAny = true;
    }
    std::unique_lock lock(m);
    // The predicate is never true, so the wait lasts one period unless a stop request ends it
    // early.
    cv.wait_for(lock, stop, deps_.period, [] { return false; });
  }
}

}  // namespace session
