/*
 * Builds a grid of shown and hidden cells from the window stack, then uses it to black out NV12
 * pictures and to judge pointer positions. windowMask::refresh feeds the windows, top first, to a
 * gridBuilder and stores the finished grid and the foreground answer together under mu_; apply,
 * allowsPoint and keysAllowed read that snapshot. Before the first refresh the grid is empty and
 * fgOK_ is false, so pictures are blanked and input is refused. openApps uses the same kind of
 * walk to list applications.
 */
#include "appmask/appmask.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace appmask {

namespace {

std::string normalName(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return base::LowerASCII(s);
}

std::set<std::string> allowedSet(std::vector<std::string> apps) {
  std::set<std::string> out;
  for (const auto& a : apps)
    if (auto n = normalName(a); !n.empty()) out.insert(std::move(n));
  return out;
}

}  // namespace

std::string exeCache::name(windowSystem& ws, uint32_t pid, maskClock::time_point now) {
  // at_ is the time the cache was last emptied, not the age of an entry. Process ids are reused,
  // so a name kept for good could end up standing for another program.
  if (!at_ || now - *at_ > kExeCacheAge) {
    names_.clear();
    at_ = now;
  }
  auto it = names_.find(pid);
  if (it != names_.end()) return it->second;
  std::string n = ws.processName(pid);
  names_.emplace(pid, n);
  return n;
}

// C++ division rounds towards zero, which is wrong for windows left of or above the display: -1 /
// 16 gives 0, and the differing signs with a remainder correct it to -1.
int floorDiv(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int ceilDiv(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
  return q;
}

gridBuilder::gridBuilder(int x, int y, int w, int h) {
  g_.bx = x;
  g_.by = y;
  // Rounded up so that a partial cell at the edge counts: a height of 1080 gives 1095 / 16 = 68
  // rows.
  g_.cols = std::max(0, (w + kMaskCell - 1) / kMaskCell);
  g_.rows = std::max(0, (h + kMaskCell - 1) / kMaskCell);
  const size_t n = static_cast<size_t>(g_.cols) * static_cast<size_t>(g_.rows);
  g_.ok.assign(n, 0);
  state_.assign(n, kOpen);
  undecided_ = n;
}

// Must run once per cell at most, since undecided_ is unsigned and counts down; claim ensures this
// by skipping decided cells. It also drops the cell's entry in covered_, so no reference to its
// parts may be used afterwards.
void gridBuilder::decide(size_t i, bool ok) {
  state_[i] = kDecided;
  g_.ok[i] = ok ? 1 : 0;
  covered_.erase(i);
  --undecided_;
}

namespace {

// Whether r lies wholly within the union of cover (rectangles with right and bottom outside):
// r less each cover in turn leaves nothing.
template <class Rect>
bool coveredBy(const Rect& r, const std::vector<Rect>& cover) {
  // The pieces in left never overlap and together are r less the covers handled so far. For r =
  // {0, 0, 16, 16}, a cover {0, 0, 8, 16} leaves {8, 0, 16, 16}.
  std::vector<Rect> left{r};
  for (const Rect& c : cover) {
    std::vector<Rect> next;
    for (const Rect& a : left) {
      if (c.r <= a.l || c.l >= a.r || c.b <= a.t || c.t >= a.b) {
        next.push_back(a);
        continue;
      }
      // Up to four pieces of a outside c: above, below, left and right of it.
      if (a.t < c.t) next.push_back({a.l, a.t, a.r, c.t});
      if (c.b < a.b) next.push_back({a.l, c.b, a.r, a.b});
      // The side pieces span only the rows shared with c; the rows above and below are already in
      // the first two pieces.
      const int t = std::max(a.t, c.t), b = std::min(a.b, c.b);
      if (a.l < c.l) next.push_back({a.l, t, c.l, b});
      if (c.r < a.r) next.push_back({c.r, t, a.r, b});
    }
    left = std::move(next);
    if (left.empty()) return true;
  }
  return left.empty();
}

}  // namespace

bool gridBuilder::claim(int left, int top, int right, int bottom, bool allowed, bool desktop) {
  // Relative to the display, in 64 bits: window rectangles far off-screen must not overflow.
  const auto rel = [](int64_t v, int64_t origin) {
    // The limit of 2^30 either way leaves room for the int subtractions below, such as l - x0.
    return static_cast<int>(std::clamp<int64_t>(v - origin, -(int64_t{1} << 30), int64_t{1} << 30));
  };
  const int l = rel(left, g_.bx), r = rel(right, g_.bx), t = rel(top, g_.by), b = rel(bottom, g_.by);
  // Every cell the window touches.
  const int c0 = std::max(floorDiv(l, kMaskCell), 0), c1 = std::min(ceilDiv(r, kMaskCell), g_.cols);
  // A top of 10 and a bottom of 40 give rows 0, 1 and 2. For a window wholly off the display the
  // range is empty and the loop does nothing.
  const int r0 = std::max(floorDiv(t, kMaskCell), 0), r1 = std::min(ceilDiv(b, kMaskCell), g_.rows);
  for (int row = r0; row < r1; ++row) {
    const size_t base = static_cast<size_t>(row) * static_cast<size_t>(g_.cols);
    for (int col = c0; col < c1; ++col) {
      const size_t i = base + static_cast<size_t>(col);
      if (state_[i] == kDecided) continue;
      // The window's part of the cell, in the cell's coordinates.
      const int x0 = col * kMaskCell, y0 = row * kMaskCell;
      const rect part{std::max(l - x0, 0), std::max(t - y0, 0), std::min(r - x0, kMaskCell),
                      std::min(b - y0, kMaskCell)};
      const bool whole = part.l == 0 && part.t == 0 && part.r == kMaskCell && part.b == kMaskCell;
      if (allowed) {
        if (whole) {
          decide(i, true);
        } else {
          // Shown for now but still undecided: a lower window may yet hide the cell, or a lower
          // allowed window that fills it may settle it as shown.
          state_[i] = kEdge;
          g_.ok[i] = 1;
          // Bounded: past that, lower windows not allowed are checked against the parts kept
          // (which can only hide the cell more often).
          if (auto& parts = covered_[i]; parts.size() < 16) parts.push_back(part);
        }
      } else if (state_[i] == kOpen) {
        // Nothing allowed lies above here, so touching a single pixel is enough to hide the cell,
        // for the desktop too.
        decide(i, false);
      } else if (!desktop && !coveredBy(part, covered_[i])) {
        // If the allowed window covers columns 0 to 9 of the cell at full height, a lower window
        // within those columns changes nothing, while one reaching column 11 hides the cell.
        decide(i, false);  // a window not allowed shows beside the allowed one in this cell
      }
    }
  }
  // Edge cells count as undecided, so the walk goes on while one remains.
  return undecided_ > 0;
}

void applyGrid(const cellGrid& g, std::span<uint8_t> nv12, int w, int h, int scale) {
  if (w <= 0 || h <= 0) return;
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  if ((scale != 1 && scale != 2) || (w % 2) || (h % 2) || nv12.size() < luma + luma / 2) {
    // Not a picture this mask can place cells on: show nothing of it.
    std::memset(nv12.data(), 16, std::min(luma, nv12.size()));
    if (nv12.size() > luma) std::memset(nv12.data() + luma, 128, nv12.size() - luma);
    return;
  }
  uint8_t* const Y = nv12.data();
  uint8_t* const UV = Y + luma;
  const int s = kMaskCell / scale;
  const int pcols = (w + s - 1) / s, prows = (h + s - 1) / s;
  // Cells outside the grid (a picture larger than the display it was built for) stay hidden.
  const auto ok = [&](int row, int col) {
    return row < g.rows && col < g.cols && g.ok[static_cast<size_t>(row) * static_cast<size_t>(g.cols) + col];
  };
  for (int row = 0; row < prows; ++row) {
    const int y0 = row * s, y1 = std::min(h, y0 + s);
    for (int col = 0; col < pcols;) {
      if (ok(row, col)) {
        ++col;
        continue;
      }
      // A run of hidden cells is painted in one go per pixel row.
      int end = col + 1;
      while (end < pcols && !ok(row, end)) ++end;
      const int x0 = col * s, x1 = std::min(w, end * s);
      for (int y = y0; y < y1; ++y) std::memset(Y + static_cast<size_t>(y) * w + x0, 16, x1 - x0);
      // The chroma plane interleaves U and V, one pair for two pixels, so a row has w bytes and
      // the luma column serves as the byte offset. Even bounds keep the pairs whole.
      const int cx0 = x0 & ~1;
      const int cx1 = std::min(w, (x1 + 1) & ~1);
      // Chroma has half the rows: picture rows 16 to 31 use chroma rows 8 to 15.
      for (int cy = y0 / 2; cy < std::min((y1 + 1) / 2, h / 2); ++cy)
        std::memset(UV + static_cast<size_t>(cy) * w + cx0, 128, cx1 - cx0);
      col = end;
    }
  }
}

bool gridAllows(const cellGrid& g, double nx, double ny) {
  if (g.empty() || !std::isfinite(nx) || !std::isfinite(ny)) return false;
  const double c = std::floor(nx * g.cols), r = std::floor(ny * g.rows);
  // Checked while still double, before the casts to size_t. A position of exactly 1 falls just
  // past the last cell and is refused.
  if (c < 0 || r < 0 || c >= g.cols || r >= g.rows) return false;
  return g.ok[static_cast<size_t>(r) * static_cast<size_t>(g.cols) + static_cast<size_t>(c)] != 0;
}

windowMask::windowMask(std::vector<std::string> allowed, std::unique_ptr<windowSystem> ws,
                       std::function<maskClock::time_point()> now)
    : allowed_(allowedSet(std::move(allowed))), now_(std::move(now)), ws_(std::move(ws)) {}

bool windowMask::refresh(int x, int y, int w, int h) {
  std::lock_guard walk(walkMu_);
  const auto now = now_();
  const int cols = (w + kMaskCell - 1) / kMaskCell, rows = (h + kMaskCell - 1) / kMaskCell;
  // A recent grid is kept only while the origin and cell counts match, so a moved display is
  // walked again at once. The lock order is walkMu_ first, then mu_.
  if (at_ && now - *at_ < kMaskMaxAge) {
    std::lock_guard lock(mu_);
    if (grid_.bx == x && grid_.by == y && grid_.cols == cols && grid_.rows == rows) return false;
  }
  at_ = now;
  gridBuilder b(x, y, w, h);
  ws_->topLevelWindows([&](const topWindow& win) {
    // Returning true moves on to the next window; claim's false ends the walk.
    if (win.exStyle & kExTransparent) return true;  // click-through overlays neither show nor hide
    const bool allowed = isAllowed(exes_.name(*ws_, win.pid, now));
    return b.claim(win.left, win.top, win.right, win.bottom, allowed, win.desktop);
  });
  bool fg = false;
  if (auto pid = ws_->foregroundProcess()) fg = isAllowed(exes_.name(*ws_, *pid, now));
  cellGrid g = b.take();
  std::lock_guard lock(mu_);
  // Compared before the move below empties g.
  const bool changed = g != grid_ || fg != fgOK_;
  grid_ = std::move(g);
  fgOK_ = fg;
  return changed;
}

void windowMask::apply(std::span<uint8_t> nv12, int w, int h, int scale) {
  std::lock_guard lock(mu_);
  applyGrid(grid_, nv12, w, h, scale);
}

bool windowMask::allowsPoint(double x, double y) {
  std::lock_guard lock(mu_);
  return gridAllows(grid_, x, y);
}

bool windowMask::keysAllowed() {
  std::lock_guard lock(mu_);
  return fgOK_;
}

cellGrid windowMask::grid() {
  std::lock_guard lock(mu_);
  return grid_;
}

std::shared_ptr<appMask> newAppMask(const std::vector<std::string>& apps) {
  auto ws = openWindowSystem();
  if (!ws) {
    base::Logf("application mask: %s", ws.error().Message().c_str());
    return nullptr;
  }
  return std::make_shared<windowMask>(apps, std::move(*ws));
}

std::vector<openApp> openApps(windowSystem& ws) {
  std::vector<openApp> out;
  exeCache exes;
  // One time for the whole walk, so the name cache cannot expire in the middle of it.
  const auto now = maskClock::now();
  ws.topLevelWindows([&](const topWindow& win) {
    if ((win.exStyle & kExToolWindow) || ws.hasOwner(win.handle)) return true;
    std::string title = ws.title(win.handle);
    if (title.empty()) return true;
    std::string exe = exes.name(ws, win.pid, now);
    if (exe.empty()) return true;
    if (std::none_of(out.begin(), out.end(), [&](const openApp& a) { return a.exe == exe; }))
      out.push_back({std::move(exe), std::move(title)});
    // Counts distinct executables, not windows; the walk ends once the list is full.
    return out.size() < kMaxOpenApps;
  });
  return out;
}

std::vector<openApp> openApps() {
  auto ws = openWindowSystem();
  if (!ws) {
    base::Logf("open applications: %s", ws.error().Message().c_str());
    return {};
  }
  return openApps(**ws);
}

base::Json openAppsJSON(const std::vector<openApp>& apps) {
  base::Json list = base::Json::array();
  for (const auto& a : apps) list.push_back(base::Json{{"exe", a.exe}, {"title", a.title}});
  return list;
}

}  // namespace appmask
