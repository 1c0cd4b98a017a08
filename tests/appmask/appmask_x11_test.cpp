// The application mask on a real X server with a real window manager (openbox) and windows of
// two test applications: the walk, the grid, the focus, and the masked captured picture.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "convert/convert.h"
#include "logs.h"
#include "appmask/appmask.h"
#include "x11/connection.h"
#include "xvfb.h"
#include "paths.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace appmask {
namespace {

using namespace std::chrono_literals;

// A child process with its standard input and output on pipes.
struct child {
  pid_t pid = -1;
  int in = -1;        // closing it ends an application
  FILE* out = nullptr;

  child(std::vector<std::string> args) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) || pipe(fromChild)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&fa, toChild[1]);
    posix_spawn_file_actions_addclose(&fa, fromChild[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fdopen(fromChild[0], "r");
  }
  ~child() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
  // The first line the child writes (the window id of a test application).
  unsigned long window() {
    char line[64] = {};
    if (!out || !fgets(line, sizeof line, out)) return 0;
    return strtoul(line, nullptr, 10);
  }
};

class AppMaskX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    conn = x11::Connection::Open("");
    ASSERT_TRUE(conn);
    // The window manager says when its start-up is over: windows mapped earlier may be missed.
    wm = std::make_unique<child>(std::vector<std::string>{"openbox", "--sm-disable", "--startup", "echo started"});
    ASSERT_GT(wm->pid, 0);
    ASSERT_TRUE(wm->out);
    char line[256] = {};
    while (fgets(line, sizeof line, wm->out) && std::string(line) != "started\n") {
    }
    ASSERT_STREQ(line, "started\n");
    ASSERT_FALSE(rootWindows("_NET_SUPPORTING_WM_CHECK").empty());
  }

  std::vector<unsigned long> rootWindows(const char* prop) {
    Display* d = conn->Get();
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, prop, False), 0, 1024, False, AnyPropertyType,
                           &actual, &format, &n, &after, &data) == Success &&
        data && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }

  std::unique_ptr<child> app(const std::string& exe, const char* title, int x, int y, const char* rgb,
                             const char* extra = nullptr) {
    std::vector<std::string> args = {exe, title, std::to_string(x), std::to_string(y), "300", "200", rgb};
    if (extra) args.push_back(extra);
    return std::make_unique<child>(args);
  }

  int xdotool(const std::string& args) { return testsupport::RunWithDisplay(xvfb.name(), "xdotool " + args); }

  testsupport::Xvfb xvfb{640, 480};
  std::unique_ptr<x11::Connection> conn;
  std::unique_ptr<child> wm;
};

std::vector<topWindow> walk(windowSystem& ws) {
  std::vector<topWindow> out;
  ws.topLevelWindows([&](const topWindow& w) {
    out.push_back(w);
    return true;
  });
  return out;
}

TEST_F(AppMaskX11, OnlyTheAllowedApplicationShowsAndTakesKeys) {
  auto a = app(testsupport::BuildPath("tests/appmask/kv_appwin_a"), "alpha", 20, 20, "ff0000");
  const unsigned long wa = a->window();
  ASSERT_NE(wa, 0u);
  auto b = app(testsupport::BuildPath("tests/appmask/kv_appwin_b"), "beta", 260, 200, "0000ff");
  const unsigned long wb = b->window();
  ASSERT_NE(wb, 0u);

  auto opened = openWindowSystem();
  ASSERT_TRUE(opened) << opened.error().Message();
  windowSystem& ws = **opened;
  // Both managed and framed, beta on top.
  std::vector<topWindow> wins;
  ASSERT_TRUE(testsupport::Eventually([&] {
    wins = walk(ws);
    return wins.size() == 2 && wins[0].handle == wb && wins[1].handle == wa;
  })) << wins.size();
  EXPECT_EQ(wins[0].pid, static_cast<uint32_t>(b->pid));
  EXPECT_EQ(wins[1].pid, static_cast<uint32_t>(a->pid));
  EXPECT_EQ(ws.processName(wins[1].pid), "kv_appwin_a");
  EXPECT_EQ(ws.processName(wins[0].pid), "kv_appwin_b");
  EXPECT_EQ(ws.processName(999999999), "");
  // The frame is part of the window: its border and title bar (openbox places the frame at the
  // requested position).
  EXPECT_EQ(wins[1].left, 20);
  EXPECT_EQ(wins[1].top, 20);
  EXPECT_GT(wins[1].right - wins[1].left, 300);
  EXPECT_GT(wins[1].bottom - wins[1].top, 200);
  EXPECT_EQ(wins[0].exStyle, 0u);

  windowMask mask({"kv_appwin_a"}, std::move(*opened));
  const auto at = [](int x, int y) { return std::pair<double, double>{x / 640.0, y / 480.0}; };
  const auto allows = [&](std::pair<double, double> p) { return mask.allowsPoint(p.first, p.second); };
  const auto alphaOnly = at(100, 120), overlap = at(290, 210), betaOnly = at(500, 350), desktop = at(600, 30);

  ASSERT_EQ(xdotool("windowactivate --sync " + std::to_string(wb)), 0);
  ASSERT_TRUE(testsupport::Eventually([&] {
    mask.refresh(0, 0, 640, 480);
    return allows(alphaOnly) && !allows(overlap) && !allows(betaOnly) && !allows(desktop) && !mask.keysAllowed();
  }));

  // Alpha raised and focused: it shows where it covers beta, and typing is allowed.
  ASSERT_EQ(xdotool("windowactivate --sync " + std::to_string(wa)), 0);
  ASSERT_TRUE(testsupport::Eventually([&] {
    mask.refresh(0, 0, 640, 480);
    return allows(alphaOnly) && allows(overlap) && !allows(betaOnly) && mask.keysAllowed();
  }));

  // The captured picture, masked: alpha's red stays, beta's blue and the desktop are black.
  auto cap = capture::Open("");
  ASSERT_TRUE(cap) << cap.error().Message();
  auto got = (*cap)->Next(1s);
  ASSERT_TRUE(got);
  const capture::Frame& f = (*cap)->Frame();
  ASSERT_EQ(f.Width, 640);
  for (int scale : {1, 2}) {
    const auto size = convert::OutputSize(f.Width, f.Height, scale);
    std::vector<uint8_t> pic(convert::NV12Bytes(size));
    convert::BGRAToNV12(pic, f.Pix.data(), f.Stride, f.Width, f.Height, scale);
    mask.apply(pic, size.Width, size.Height, scale);
    const auto luma = [&](int x, int y) { return pic[(y / scale) * size.Width + x / scale]; };
    const auto chroma = [&](int x, int y) {
      return pic[size.Width * size.Height + (y / scale / 2) * size.Width + (x / scale / 2) * 2];
    };
    EXPECT_EQ(luma(100, 120), 82) << scale;    // red in limited-range BT.601
    EXPECT_EQ(chroma(100, 120), 90) << scale;  // its U
    EXPECT_EQ(luma(290, 210), 82) << scale;    // alpha above beta now
    EXPECT_EQ(luma(500, 350), 16) << scale;    // beta
    EXPECT_EQ(chroma(500, 350), 128) << scale;
    EXPECT_EQ(luma(600, 30), 16) << scale;     // the desktop
  }
  (*cap)->Close();

  // Minimised alpha shows nothing and takes no keys.
  ASSERT_EQ(xdotool("windowminimize --sync " + std::to_string(wa)), 0);
  ASSERT_TRUE(testsupport::Eventually([&] {
    mask.refresh(0, 0, 640, 480);
    return !allows(alphaOnly) && !allows(overlap);
  }));
}

TEST_F(AppMaskX11, OpenAppsListsApplicationsInZOrder) {
  auto a = app(testsupport::BuildPath("tests/appmask/kv_appwin_a"), "alpha", 20, 20, "ff0000");
  ASSERT_NE(a->window(), 0u);
  auto b = app(testsupport::BuildPath("tests/appmask/kv_appwin_b"), "beta", 260, 200, "0000ff");
  ASSERT_NE(b->window(), 0u);
  // A palette of alpha's on top of everything: a tool window, not what names alpha.
  auto palette = app(testsupport::BuildPath("tests/appmask/kv_appwin_a"), "palette", 100, 100, "00ff00", "utility");
  ASSERT_NE(palette->window(), 0u);
  std::vector<openApp> apps;
  ASSERT_TRUE(testsupport::Eventually([&] {
    apps = openApps();
    return apps.size() == 2;
  }));
  EXPECT_EQ(apps, (std::vector<openApp>{{"kv_appwin_b", "beta"}, {"kv_appwin_a", "alpha"}}));
}

}  // namespace
}  // namespace appmask
