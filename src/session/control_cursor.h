// The remote pointer on the control channel, for viewers that announce they draw it
// ({"t": "caps", "cursor": true}): each shape is sent once as
//   {"t": "cursor", "id", "w", "h", "hx", "hy", "rgba": Base64 of w × h × 4 bytes}
// and every change of position, shape or visibility as
//   {"t": "cpos", "id", "x", "y", "v"}     x, y: 0 to 1 on the display shown; v: visible
// A viewer limited to applications sees the pointer only over the windows it may see.
//
// Threads: the feed samples the pointer on a thread of its own (the platform source belongs to
// it) about 60 times a second; send is called from that thread. stop() joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/json.h"
#include "capture/capture.h"
#include "capture/cursor.h"

namespace session {

// The shape ids of one viewer: the same picture keeps its id, a new one gets the next id and is
// sent. At most max shapes are remembered; the least recently used one is forgotten (and gets a
// new id when it comes back).
class cursorShapes {
 public:
  explicit cursorShapes(size_t max = 32) : max_(max) {}
  // The id of img and whether the viewer has yet to receive it.
  std::pair<uint32_t, bool> idFor(const capture::CursorImage& img);

 private:
  struct entry {
    uint32_t id;
    capture::CursorImage img;
  };
  const size_t max_;
  uint32_t next_ = 1;
  std::list<entry> lru_;  // most recent first
  std::unordered_multimap<uint64_t, std::list<entry>::iterator> byHash_;
};

base::Json cursorShapeMessage(uint32_t id, const capture::CursorImage& img);

// The hot spot (x, y in virtual-desktop coordinates) on the display d, 0 to 1 across it; nothing
// when it lies outside.
std::optional<std::pair<double, double>> cursorOnDisplay(int x, int y, const capture::Rect& d);

struct cursorFeedDeps {
  std::function<base::Result<std::unique_ptr<capture::CursorSource>>()> open = capture::OpenCursor;
  // The display the viewer sees now (asked about once a second); nothing: not known.
  std::function<std::optional<capture::Rect>()> display;
  // The pointer may be shown at this normalised position (the application mask); empty: always.
  std::function<bool(double, double)> allows;
  std::function<void(const base::Json&)> send;
  std::chrono::milliseconds period{16};
};

class cursorFeed {
 public:
  explicit cursorFeed(cursorFeedDeps deps) : deps_(std::move(deps)) {}
  ~cursorFeed() { stop(); }
  // Starts the thread once; later calls do nothing.
  void start();
  void stop();

 private:
  void run(std::stop_token stop);

  cursorFeedDeps deps_;
  std::jthread thread_;
};

}  // namespace session
