// X errors reach the connection that caused them and nothing else; a connection nobody opened
// here has its errors ignored; a broken connection is lost alone. Nothing ends the process.
#include "x11/connection.h"
#include "x11/xft.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "logs.h"
#include "xvfb.h"

// Xlib after the project's headers: it defines Status (and more) as macros.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xft/Xft.h>
#undef Status

namespace x11 {
namespace {

// A request on a window that does not exist (an id of the connection's own range, never
// created): the server answers with BadWindow naming that id.
Window MapMissingWindow(Display* d) {
  Window w = XAllocID(d);
  XMapWindow(d, w);
  return w;
}

class X11Connections : public testing::Test {
 protected:
  void SetUp() override {
    // As in the agent, whose entry point ignores SIGPIPE: writing to a vanished server fails.
    std::signal(SIGPIPE, SIG_IGN);
    base::SetLogOutputs({lines_, base::StderrOutput()});
    ASSERT_TRUE(x_.ok());
  }
  void TearDown() override { base::SetLogOutputs({base::StderrOutput()}); }

  testsupport::Xvfb x_{64, 64};
  std::shared_ptr<testsupport::LogLines> lines_ = std::make_shared<testsupport::LogLines>();
};

TEST_F(X11Connections, EachErrorReachesOnlyItsConnection) {
  // An unregistered connection first, as a library's own might be.
  Display* other = XOpenDisplay(x_.name().c_str());
  ASSERT_NE(other, nullptr);
  auto input = Connection::Open(x_.name());
  std::mutex mu;
  std::vector<ErrorReport> seen;
  auto clip = Connection::Open(x_.name(), [&](const ErrorReport& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
  });
  ASSERT_TRUE(input && clip);

  MapMissingWindow(input->Get());
  XDrawPoint(input->Get(), XAllocID(input->Get()), DefaultGC(input->Get(), 0), 0, 0);  // a second one
  EXPECT_EQ(input->TakeError(), BadWindow);  // the first one counts
  EXPECT_EQ(input->TakeError(), 0);          // and is taken
  EXPECT_EQ(input->ErrorCount(), 2u);
  EXPECT_EQ(clip->TakeError(), 0);
  EXPECT_TRUE(seen.empty());

  Window missing = MapMissingWindow(clip->Get());
  EXPECT_EQ(clip->TakeError(), BadWindow);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, BadWindow);
    EXPECT_EQ(seen[0].request, X_MapWindow);
    EXPECT_EQ(seen[0].resource, missing);
  }
  EXPECT_EQ(input->ErrorCount(), 2u);

  // Errors of a connection not opened here: logged once, otherwise ignored.
  for (int i = 0; i < 3; i++) {
    MapMissingWindow(other);
    XSync(other, False);
  }
  EXPECT_EQ(lines_->Count("x11: ignored X error 3 (BadWindow (invalid Window parameter)) of request 8.0 "
                          "on a connection of no component; later ones are not logged"),
            1)
      << lines_->Text();
  EXPECT_EQ(input->TakeError(), 0);
  EXPECT_EQ(clip->TakeError(), 0);
  XCloseDisplay(other);
}

TEST_F(X11Connections, ErrorsFromManyThreadsStayWithTheirConnections) {
  constexpr int kThreads = 4, kErrors = 200;
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < kThreads; i++) {
    conns.push_back(Connection::Open(x_.name()));
    ASSERT_NE(conns.back(), nullptr);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      Display* d = conns[i]->Get();
      // Thread i makes i + 1 errors per round.
      for (int n = 0; n < kErrors; n++)
        for (int k = 0; k <= i; k++) MapMissingWindow(d);
      XSync(d, False);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(conns[i]->ErrorCount(), static_cast<uint64_t>(kErrors * (i + 1))) << "connection " << i;
    EXPECT_FALSE(conns[i]->Lost());
  }
}

TEST_F(X11Connections, ABrokenConnectionIsLostAlone) {
  auto kept = Connection::Open(x_.name());
  auto killed = Connection::Open(x_.name());
  ASSERT_TRUE(kept && killed);
  // Another client ends one connection, as xkill does: the server closes it.
  Window w = XCreateSimpleWindow(killed->Get(), DefaultRootWindow(killed->Get()), 0, 0, 1, 1, 0, 0, 0);
  XSync(killed->Get(), False);
  XKillClient(kept->Get(), w);
  XSync(kept->Get(), False);
  XSync(killed->Get(), False);
  EXPECT_TRUE(killed->Lost());
  EXPECT_FALSE(kept->Lost());
  EXPECT_EQ(killed->TakeError(), 0);  // returns at once

  // A whole server going away, with a connection on another server.
  auto gone = std::make_unique<testsupport::Xvfb>(64, 64);
  ASSERT_TRUE(gone->ok());
  auto there = Connection::Open(gone->name());
  ASSERT_NE(there, nullptr);
  gone.reset();
  // Seen on one thread, then used and closed on another (as an injector's worker and its owner).
  std::thread([&] {
    XNoOp(there->Get());
    XSync(there->Get(), False);
  }).join();
  EXPECT_TRUE(there->Lost());
  XFlush(there->Get());
  EXPECT_EQ(there->TakeError(), 0);

  // The survivor still works, errors included.
  MapMissingWindow(kept->Get());
  EXPECT_EQ(kept->TakeError(), BadWindow);
  EXPECT_FALSE(kept->Lost());
  killed.reset();
  there.reset();
  EXPECT_EQ(lines_->Count("x11: lost the connection"), 0);
}

// Windows with text come and go on connections of their own (a banner per session, a question
// per viewer): one connection after another, each drawing text and closing, stays free of errors.
// Xft's cache of closed fonts used to break the next connection opened at the same address.
TEST_F(X11Connections, ConnectionsWithTextComeAndGo) {
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    auto c = Connection::Open(x_.name());
    ASSERT_NE(c, nullptr);
    Display* d = c->Get();
    FreeXftFontsWhenClosed(d);
    XftFont* font = XftFontOpen(d, DefaultScreen(d), XFT_FAMILY, XftTypeString, "sans-serif", XFT_PIXEL_SIZE,
                                XftTypeDouble, 15.0, nullptr);
    ASSERT_NE(font, nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 50, 0, 0, 0);
    XMapWindow(d, w);
    XftDraw* draw = XftDrawCreate(d, w, DefaultVisual(d, DefaultScreen(d)), DefaultColormap(d, DefaultScreen(d)));
    XftColor ink{};
    XRenderColor rc{0x2000, 0x2000, 0x2800, 0xffff};
    XftColorAllocValue(d, DefaultVisual(d, DefaultScreen(d)), DefaultColormap(d, DefaultScreen(d)), &rc, &ink);
    XftDrawStringUtf8(draw, &ink, font, 10, 30, reinterpret_cast<const FcChar8*>("Allow this?"), 11);
    XInternAtom(d, "UTF8_STRING", False);
    EXPECT_EQ(c->TakeError(), 0);
    XftColorFree(d, DefaultVisual(d, DefaultScreen(d)), DefaultColormap(d, DefaultScreen(d)), &ink);
    XftDrawDestroy(draw);
    XftFontClose(d, font);
    XDestroyWindow(d, w);
    EXPECT_EQ(c->TakeError(), 0);
  }
}

TEST(X11ConnectionOpen, NoServerGivesNothing) { EXPECT_EQ(Connection::Open(":4099"), nullptr); }

}  // namespace
}  // namespace x11
