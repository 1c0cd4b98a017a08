#include "appmask/appmask.h"

#include <gtest/gtest.h>

#include <map>

#include "fake_windows.h"

namespace appmask {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kNotepad = 10, kOther = 20, kHidden = 30;  // kHidden's process cannot be opened

struct fixture {
  fakeWindows* ws;
  maskClock::time_point t = maskClock::time_point{} + 1h;
  std::unique_ptr<windowMask> mask;

  fixture() {
    auto w = std::make_unique<fakeWindows>();
    ws = w.get();
    ws->exes = {{kNotepad, "notepad.exe"}, {kOther, "calc.exe"}};
    mask = std::make_unique<windowMask>(std::vector<std::string>{" Notepad.EXE "}, std::move(w), [this] { return t; });
  }
  // The grid as text, one line per row: '#' shown, '.' hidden.
  std::string rows() {
    cellGrid g = mask->grid();
    std::string out;
    for (int r = 0; r < g.rows; ++r) {
      for (int c = 0; c < g.cols; ++c) out += g.ok[r * g.cols + c] ? '#' : '.';
      out += '\n';
    }
    return out;
  }
};

TEST(AppMask, Rounding) {
  struct {
    int a, floor, ceil;
  } cases[] = {{0, 0, 0}, {10, 0, 1}, {16, 1, 1}, {17, 1, 2}, {-1, -1, 0}, {-16, -1, -1}, {-17, -2, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(floorDiv(c.a, 16), c.floor) << c.a;
    EXPECT_EQ(ceilDiv(c.a, 16), c.ceil) << c.a;
  }
}

// Display 96 × 48 (6 × 3 cells) unless the case says otherwise; windows top first.
TEST(AppMask, GridTable) {
  struct W {
    uint32_t pid;
    int l, t, r, b;
    uint32_t ex = 0;
    bool desktop = false;
  };
  struct Case {
    const char* name;
    std::vector<W> windows;
    std::string want;
    int x = 0, y = 0;
  } cases[] = {
      {"nothing: the desktop is hidden", {}, "......\n......\n......\n"},
      // The whole allowed window is shown: its edge cells too, rounded outward...
      {"allowed window at left 10 shows from column 0", {{kNotepad, 10, 0, 96, 48}}, "######\n######\n######\n"},
      {"allowed window from 10 to 50 over nothing", {{kNotepad, 10, 0, 50, 48}}, "####..\n####..\n####..\n"},
      // ...but never over the pixels of a window not allowed.
      {"an edge cell where a forbidden window below shows is hidden",
       {{kNotepad, 10, 0, 50, 48}, {kOther, 50, 0, 96, 48}},
       "###...\n###...\n###...\n"},
      {"a forbidden window below that the allowed one covers in the edge cell changes nothing",
       {{kNotepad, 10, 0, 96, 48}, {kOther, 12, 0, 40, 48}},
       "######\n######\n######\n"},
      {"two allowed windows share an edge cell over a forbidden one",
       {{kNotepad, 0, 0, 40, 48}, {kNotepad, 40, 0, 96, 48}, {kOther, 0, 0, 96, 48}},
       "######\n######\n######\n"},
      {"the desktop may show in an edge cell",
       {{kNotepad, 10, 0, 96, 48}, {kOther, 0, 0, 96, 48, 0, true}},
       "######\n######\n######\n"},
      {"any other window below hides the edge cell", {{kNotepad, 10, 0, 96, 48}, {kOther, 0, 0, 96, 48}},
       ".#####\n.#####\n.#####\n"},
      {"the desktop alone stays hidden", {{kOther, 0, 0, 96, 48, 0, true}}, "......\n......\n......\n"},
      {"forbidden window at left 10 hides from column 0",
       {{kOther, 10, 0, 60, 48}, {kNotepad, 0, 0, 96, 48}},
       "....##\n....##\n....##\n"},
      {"forbidden on top of allowed hides the overlap",
       {{kOther, 16, 16, 48, 32}, {kNotepad, 0, 0, 96, 48}},
       "######\n#..###\n######\n"},
      {"allowed on top of forbidden: only wholly covered cells",
       {{kNotepad, 8, 8, 56, 40}, {kOther, 0, 0, 96, 48}},
       "......\n.##...\n......\n"},
      {"click-through overlay hides nothing",
       {{kOther, 0, 0, 96, 48, kExTransparent}, {kNotepad, 0, 0, 96, 48}},
       "######\n######\n######\n"},
      {"a tool window is an ordinary window for the grid",
       {{kOther, 0, 0, 32, 16, kExToolWindow}, {kNotepad, 0, 0, 96, 48}},
       "..####\n######\n######\n"},
      {"a window of an unreadable process is forbidden",
       {{kHidden, 0, 0, 48, 48}, {kNotepad, 0, 0, 96, 48}},
       "...###\n...###\n...###\n"},
      {"partly off-screen to the left and top", {{kNotepad, -100, -30, 40, 30}}, "###...\n###...\n......\n"},
      {"partly off-screen, forbidden", {{kOther, -100, -30, 20, 20}, {kNotepad, 0, 0, 96, 48}},
       "..####\n..####\n######\n"},
      {"wholly off-screen", {{kOther, 200, 200, 300, 300}, {kNotepad, -5000, -5000, 5000, 5000}},
       "######\n######\n######\n"},
      {"display not at the origin", {{kNotepad, 1936, -984, 1984, -952}}, "......\n.###..\n.###..\n", 1920, -1000},
      {"display to the left (negative x)", {{kNotepad, -80, 16, -16, 48}}, "......\n.####.\n.####.\n", -96, 0},
  };
  for (const auto& c : cases) {
    fixture f;
    for (const auto& w : c.windows) {
      f.ws->add(w.pid, w.l, w.t, w.r, w.b, w.ex);
      f.ws->stack.back().w.desktop = w.desktop;
    }
    f.mask->refresh(c.x, c.y, 96, 48);
    EXPECT_EQ(f.rows(), c.want) << c.name;
  }
}

TEST(AppMask, SizeRoundsUpAndRebuildsAtMostEvery200ms) {
  fixture f;
  f.ws->add(kNotepad, 0, 0, 100, 50);
  EXPECT_TRUE(f.mask->refresh(0, 0, 100, 50));  // 7 × 4 cells; the last column and row are partial
  cellGrid g = f.mask->grid();
  EXPECT_EQ(g.cols, 7);
  EXPECT_EQ(g.rows, 4);
  // The window covers the partial cells in part: they are shown, the whole window is.
  EXPECT_EQ(f.rows(), "#######\n#######\n#######\n#######\n");
  EXPECT_EQ(f.ws->walks, 1);

  f.ws->stack.clear();
  f.t += 199ms;
  EXPECT_FALSE(f.mask->refresh(0, 0, 100, 50));
  EXPECT_EQ(f.ws->walks, 1);  // too soon: kept
  EXPECT_TRUE(f.mask->refresh(16, 0, 100, 50));
  EXPECT_EQ(f.ws->walks, 2);  // the display moved: rebuilt at once
  f.t += 200ms;
  EXPECT_FALSE(f.mask->refresh(16, 0, 100, 50));  // rebuilt, and nothing differs
  EXPECT_EQ(f.ws->walks, 3);
  EXPECT_EQ(f.rows(), ".......\n.......\n.......\n.......\n");
}

TEST(AppMask, ExeNamesAreCachedForTenSeconds) {
  fixture f;
  f.ws->add(kNotepad, 0, 0, 96, 48);
  f.ws->add(kNotepad, 0, 0, 96, 48);
  f.ws->add(kHidden, 0, 0, 96, 48);
  f.ws->fg = kNotepad;
  f.mask->refresh(0, 0, 96, 48);
  const int first = f.ws->lookups;
  EXPECT_EQ(first, 1);  // every cell decided by the top window: the walk stops there
  f.ws->stack.erase(f.ws->stack.begin(), f.ws->stack.begin() + 1);
  f.ws->stack[0].w.right = 48;
  f.t += 5s;
  f.mask->refresh(0, 0, 96, 48);
  EXPECT_EQ(f.ws->lookups, 2);  // notepad cached, kHidden looked up (and its failure cached)
  f.t += 1s;
  f.mask->refresh(0, 0, 96, 48);
  EXPECT_EQ(f.ws->lookups, 2);
  f.t += 5s;  // the cache is more than 10 s old: started afresh
  f.mask->refresh(0, 0, 96, 48);
  EXPECT_EQ(f.ws->lookups, 4);
}

TEST(AppMask, PointsAndKeys) {
  fixture f;
  // Before the first rebuild nothing is allowed.
  EXPECT_FALSE(f.mask->allowsPoint(0.5, 0.5));
  EXPECT_FALSE(f.mask->keysAllowed());

  f.ws->add(kOther, 48, 0, 96, 48);
  f.ws->add(kNotepad, 0, 0, 96, 48);
  f.ws->fg = kOther;
  f.mask->refresh(0, 0, 96, 48);
  struct {
    double x, y;
    bool want;
  } points[] = {{0, 0, true},      {0.49, 0.99, true}, {0.5, 0.5, false}, {1.0, 0.5, false}, {0.2, 1.0, false},
                {-0.01, 0.5, false}, {0.2, -0.0001, false}, {std::nan(""), 0.5, false}};
  for (const auto& p : points) EXPECT_EQ(f.mask->allowsPoint(p.x, p.y), p.want) << p.x << "," << p.y;
  EXPECT_FALSE(f.mask->keysAllowed());

  f.ws->fg = kNotepad;
  f.t += 1s;
  f.mask->refresh(0, 0, 96, 48);
  EXPECT_TRUE(f.mask->keysAllowed());
  f.ws->fg.reset();
  f.t += 1s;
  f.mask->refresh(0, 0, 96, 48);
  EXPECT_FALSE(f.mask->keysAllowed());
}

// An NV12 picture of w × h filled with luma 200 and chroma 60, masked; returns the luma and
// chroma planes as rows of 'Y'/'.' per pixel and 'C'/'.' per chroma pair.
std::pair<std::string, std::string> masked(const cellGrid& g, int w, int h, int scale) {
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
  std::fill(pic.begin(), pic.begin() + w * h, 200);
  std::fill(pic.begin() + w * h, pic.end(), 60);
  applyGrid(g, pic, w, h, scale);
  std::string luma, chroma;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t v = pic[y * w + x];
      EXPECT_TRUE(v == 200 || v == 16);
      luma += v == 200 ? 'Y' : '.';
    }
    luma += '\n';
  }
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w; x += 2) {
      const uint8_t u = pic[w * h + y * w + x], v = pic[w * h + y * w + x + 1];
      EXPECT_EQ(u, v);
      chroma += u == 60 ? 'C' : '.';
    }
    chroma += '\n';
  }
  return {luma, chroma};
}

std::string expectRows(int w, int h, int step, const std::function<bool(int x, int y)>& shown, char mark) {
  std::string out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; x += step) out += shown(x, y) ? mark : '.';
    out += '\n';
  }
  return out;
}

TEST(AppMask, ApplyAtScaleOneAndTwo) {
  // Display 40 × 36: 3 × 3 cells, the last column and row partial. Only the centre cell and the
  // top-right cell are shown.
  cellGrid g;
  g.cols = g.rows = 3;
  g.ok = {0, 0, 1, 0, 1, 0, 0, 0, 0};
  const auto shownCell = [&](int cx, int cy) { return g.ok[cy * 3 + cx] != 0; };
  struct {
    int w, h, scale;
  } cases[] = {{40, 36, 1}, {20, 18, 2}, {40, 34, 1}, {18, 16, 2}};
  for (const auto& c : cases) {
    const int s = 16 / c.scale;
    auto [luma, chroma] = masked(g, c.w, c.h, c.scale);
    EXPECT_EQ(luma, expectRows(c.w, c.h, 1, [&](int x, int y) { return shownCell(x / s, y / s); }, 'Y'))
        << c.w << "x" << c.h << " at " << c.scale;
    EXPECT_EQ(chroma,
              expectRows(c.w, c.h / 2, 2, [&](int x, int y) { return shownCell(x / s, 2 * y / s); }, 'C'))
        << c.w << "x" << c.h << " at " << c.scale;
  }
}

TEST(AppMask, ApplyHidesWhatTheGridDoesNotCover) {
  // No rebuild yet: the whole picture is black.
  auto [luma, chroma] = masked(cellGrid{}, 16, 8, 1);
  EXPECT_EQ(luma.find('Y'), std::string::npos);
  EXPECT_EQ(chroma.find('C'), std::string::npos);
  // A grid for a smaller display than the picture: the rest is hidden.
  cellGrid g;
  g.cols = g.rows = 1;
  g.ok = {1};
  std::tie(luma, chroma) = masked(g, 32, 16, 1);
  EXPECT_EQ(luma, expectRows(32, 16, 1, [](int x, int) { return x < 16; }, 'Y'));
  // A scale the mask does not know: all black.
  std::tie(luma, chroma) = masked(g, 16, 16, 3);
  EXPECT_EQ(luma.find('Y'), std::string::npos);
}

TEST(AppMask, OpenApps) {
  fakeWindows ws;
  ws.exes = {{kNotepad, "notepad.exe"}, {kOther, "calc.exe"}, {40, "paint.exe"}, {50, "tool.exe"}};
  ws.add(kNotepad, 0, 0, 10, 10, 0, "notes - top");
  ws.add(50, 0, 0, 10, 10, kExToolWindow, "palette");
  ws.add(40, 0, 0, 10, 10, 0, "save as", /*owned=*/true);
  ws.add(kOther, 0, 0, 10, 10, 0, "");  // no title: skipped
  ws.add(kNotepad, 0, 0, 10, 10, 0, "notes - second");
  ws.add(kHidden, 0, 0, 10, 10, 0, "unknown process");
  ws.add(kOther, 0, 0, 10, 10, 0, "Calculator");
  ws.add(kNotepad, 0, 0, 10, 10, 0, "notes - third");
  EXPECT_EQ(openApps(ws), (std::vector<openApp>{{"notepad.exe", "notes - top"}, {"calc.exe", "Calculator"}}));
  EXPECT_EQ(openAppsJSON(openApps(ws)).dump(),
            R"([{"exe":"notepad.exe","title":"notes - top"},{"exe":"calc.exe","title":"Calculator"}])");

  fakeWindows many;
  for (uint32_t i = 0; i < 100; ++i) {
    many.exes[100 + i] = "app" + std::to_string(i) + ".exe";
    many.add(100 + i, 0, 0, 10, 10, 0, "w");
  }
  EXPECT_EQ(openApps(many).size(), kMaxOpenApps);
  EXPECT_EQ(many.lookups, static_cast<int>(kMaxOpenApps));  // the walk stopped at 60
}

}  // namespace
}  // namespace appmask
