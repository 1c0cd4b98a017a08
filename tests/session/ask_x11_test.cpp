// The question window on a private Xvfb, answered through XTest from a second connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "question/layout.h"
#include "session/ask.h"
#include "logs.h"
#include "png.h"
#include "xvfb.h"
#include "paths.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// fontconfig keeps a few allocations of its own (made through Xft) until the process ends; the
// leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace session {
namespace {

constexpr char kTitle[] = "Kestrelvane: someone wants to connect";

// Each test gets its own fixture object and so its own X server. The question runs on a thread
// started by ask(), while dpy_ is the test's connection for finding the window, reading its
// properties and sending input. setAskDisplay has to run before ask(), or the question would not
// be directed at this server.
class AskX11 : public ::testing::Test {
  public:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    setAskDisplay(xvfb_.name());
    dpy_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  // TearDown also runs when an assertion in SetUp failed, and dpy_ is then still null. The
  // connection is closed here, before the member xvfb_ is destroyed, so it does not outlive its
  // server.
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  // The arguments are captured by copy because the thread may still use them after the caller has
  // moved on. A future from std::async blocks in its destructor until the task ends, so a test
  // that returns early with the question open waits for an answer, the timeout or a cancellation
  // of ctx.
  std::future<Answer> ask(const base::Context& ctx = base::Context(), std::optional<rights::Perms> asked = std::nullopt,
                          std::string text = "a@example.org wants to see and control this computer with Kestrelvane."
                                             "\n\nAllow this?",
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return std::async(std::launch::async, [ctx, asked, text, timeout] {
      return askAtComputer(kTitle, text, timeout, ctx, asked);
    });
  }
  // The mapped question window, found by its class. A loaded machine may take seconds to
  // load the fonts and map it.
  Window findWindow() {
    // Stays 0 when nothing turns up within the 30 seconds, so callers assert on the result before
    // they use it.
    Window found = 0;
    testsupport::Eventually([&] {
      Window root, parent, *kids = nullptr;
      unsigned n = 0;
      // Only direct children of the root are listed, which is enough as long as no window manager
      // puts the window inside a frame of its own.
      XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n);
      for (unsigned i = 0; i < n; i++) {
        XClassHint ch{};
        XWindowAttributes wa{};
        // Windows without a class are skipped. On success Xlib has allocated both strings, and
        // each has to be freed, whether or not the window matches.
        if (XGetClassHint(dpy_, kids[i], &ch)) {
          const bool ours = std::string(ch.res_name) == "kestrelvane-question";
          XFree(ch.res_name);
          XFree(ch.res_class);
          // A window that exists but is not yet mapped does not count, since it could take neither
          // a click nor the keyboard focus.
          if (ours && XGetWindowAttributes(dpy_, kids[i], &wa) && wa.map_state == IsViewable) found = kids[i];
        }
      }
      if (kids) XFree(kids);
      return found != 0;
    }, std::chrono::seconds(30));
    return found;
  }
  // A button event goes to whatever lies under the pointer, so the move must come first. No reply
  // is awaited, so without the flush the requests could stay in Xlib's buffer.
  void click(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    XTestFakeButtonEvent(dpy_, 1, True, 0);
    XTestFakeButtonEvent(dpy_, 1, False, 0);
    XFlush(dpy_);
  }
  // Keys go to the window that has the focus, so callers wait for the question to have it first;
  // an earlier key would be lost.
  void key(KeySym k) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, k), True, 0);
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, k), False, 0);
    XFlush(dpy_);
  }
  // Saves the window as a PNG picture under the build folder, for a person to look at.
  void screenshot(Window w, const std::string& name) {
    XWindowAttributes wa{};
    XGetWindowAttributes(dpy_, w, &wa);
    XImage* img = XGetImage(dpy_, w, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
    // The picture is only an aid, so a failed grab ends quietly instead of failing the test.
    if (!img) return;
    std::vector<testsupport::RGB> px;
    for (int y = 0; y < wa.height; y++)
      for (int x = 0; x < wa.width; x++) {
        // The pixel is read as 0xRRGGBB: 0x336699 gives 0x33, 0x66 and 0x99, the casts dropping
        // the higher bits. Pixels are stored row by row, top row first.
        unsigned long p = XGetPixel(img, x, y);
        px.push_back({static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
      }
    XDestroyImage(img);
    testsupport::WritePNG(testsupport::BuildPath("question/" + name) + ".png", wa.width, wa.height, px);
  }
  std::string property(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    // A property that is not set also returns Success, with a length of 0, so the result is an
    // empty string; the countdown test polls for that to change. The limit of 4096 counts 32-bit
    // units, that is 16384 bytes.
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, name, False), 0, 4096, False, AnyPropertyType, &type, &format,
                           &n, &after, &data) == Success &&
        data)
      out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
  }
  // The buttons' centres in root coordinates: Yes left of No at the bottom right.
  std::pair<int, int> yesCentre(Window w) { return centre(w, true); }
  std::pair<int, int> noCentre(Window w) { return centre(w, false); }
  // The boxes come from the layout function and the window's real size, so no button position is
  // written down here. They are relative to the window: with the window at x 200 and a box from
  // 300 to 380, the centre is 200 + 340 = 540. Adding wa.x and wa.y gives root coordinates because
  // findWindow returns only children of the root.
  std::pair<int, int> centre(Window w, bool yes) {
    XWindowAttributes wa{};
    XGetWindowAttributes(dpy_, w, &wa);
    question::Box y, n;
    question::PlaceButtons(1.0, wa.width, wa.height, y, n);
    const question::Box& b = yes ? y : n;
    return {wa.x + (b.left + b.right) / 2, wa.y + (b.top + b.bottom) / 2};
  }

  testsupport::Xvfb xvfb_{1024, 768};
  Display* dpy_ = nullptr;
};

TEST_F(AskX11, YesClickedIsYesAndTheWindowHasTheTitle) {
  auto answer = ask();
  Window w = findWindow();
  ASSERT_NE(w, 0u);
  char* name = nullptr;
  ASSERT_TRUE(XFetchName(dpy_, w, &name));
  EXPECT_STREQ(name, kTitle);
  XFree(name);
  screenshot(w, "question");
  auto [x, y] = yesCentre(w);
  // No wait for the focus is needed here, since a click follows the pointer and not the keyboard
  // focus.
  click(x, y);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), Answer::Yes);
}

TEST_F(AskX11, NoEnterEscapeAndSilenceAreNo) {
  struct step {
    const char* name;
    std::function<void(AskX11*, Window)> act;
    bool want;
  };
  // Enter alone gives No and Tab followed by Enter gives Yes, which together show that No has the
  // focus at first and that one Tab moves it to Yes.
  const step steps[] = {
      {"No button", [](AskX11* t, Window w) { auto [x, y] = t->noCentre(w); t->click(x, y); }, false},
      {"Enter on the default", [](AskX11* t, Window) { t->key(XK_Return); }, false},
      {"Escape", [](AskX11* t, Window) { t->key(XK_Escape); }, false},
      {"Tab then Enter", [](AskX11* t, Window) { t->key(XK_Tab); t->key(XK_Return); }, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // A step that fails ends its question at once instead of waiting out the minute.
    base::Context ctx;
    auto answer = ask(ctx);
    // A shared_ptr built with a deleter calls it even for a null pointer. Locals are destroyed in
    // reverse order, so this one must be declared after answer: the cancellation then comes before
    // the future's blocking destructor.
    std::shared_ptr<void> cancel(nullptr, [&ctx](void*) { ctx.Cancel(); });  // runs before answer waits
    Window w = findWindow();
    ASSERT_NE(w, 0u);
    // The window takes the keyboard once mapped.
    ASSERT_TRUE(testsupport::Eventually([&] {
      Window focus;
      int rev;
      XGetInputFocus(dpy_, &focus, &rev);
      return focus == w;
    }));
    s.act(this, w);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Only Yes or not Yes is compared, so false would accept Timeout as well as No.
    EXPECT_EQ(answer.get() == Answer::Yes, s.want);
  }
  // Nobody touches this question, and its 300 milliseconds run out. The result has to be Timeout
  // and not No, as the two are told apart.
  auto silent = ask(base::Context(), std::nullopt, "x", std::chrono::milliseconds(300));
  ASSERT_EQ(silent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(silent.get(), Answer::Timeout);
  // A cancelled run closes the question with No.
  base::Context ctx;
  auto cancelled = ask(ctx);
  // The window must be on screen before the cancellation, so that closing a visible question is
  // what gets tested.
  const Window shown = findWindow();
  ASSERT_NE(shown, 0u);
  ctx.Cancel();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), Answer::No);
  // Withdrawn: the window is gone from the screen.
  XWindowAttributes wa{};
  EXPECT_TRUE(testsupport::Eventually([&] { return !XGetWindowAttributes(dpy_, shown, &wa); }));
}

// The checks read the countdown and the final answer; how each case looks is left to the pictures
// question-1 and question-2.
TEST_F(AskX11, ListsTheRightsAskedForAndCountsDown) {
  struct Case {
    const char* name;
    rights::Perms perms;
    std::string text;
  } cases[] = {
      {"full control",
       [] {
         rights::Perms p = rights::fullPerms();
         p.Approval = true;
         return p;
       }(),
       "alice@example.org wants to see and control this computer with Kestrelvane.\n\nAllow this?\n\n(No answer "
       "within a minute counts as No.)"},
      {"view only, two applications, support",
       [] {
         rights::Perms p;
         p.Apps = {"notepad.exe", "calc.exe"};
         p.Download = true;
         return p;
       }(),
       "bob@example.org wants to see this computer's screen (only notepad, calc) with Kestrelvane.\n\nAllow this?"
       "\n\nOnly say Yes to someone you know and trust. Kestrelvane will never call you or ask you to let us in."
       "\n\n(No answer within a minute counts as No.)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx;
    auto answer = ask(ctx, c.perms, c.text);
    std::shared_ptr<void> cancel(nullptr, [&ctx](void*) { ctx.Cancel(); });
    Window w = findWindow();
    ASSERT_NE(w, 0u);
    // The countdown starts at the minute and goes down.
    std::string first;
    // The predicate stores the text it read, so the value that ended the wait is the one compared
    // next. A second read could already show a later time.
    ASSERT_TRUE(testsupport::Eventually([&] { return !(first = property(w, "_KESTRELVANE_QUESTION_COUNTDOWN")).empty(); }));
    // Two values pass because a second may go by between the window's appearance and this read.
    EXPECT_TRUE(first == "Time left to answer: 1:00" || first == "Time left to answer: 0:59") << first;
    // Seeing 0:58 after 1:00 or 0:59 proves that the text is updated while the question is open.
    EXPECT_TRUE(testsupport::Eventually([&] { return property(w, "_KESTRELVANE_QUESTION_COUNTDOWN") == "Time left to answer: 0:58"; },
                                        std::chrono::seconds(5)));
    screenshot(w, "question-" + std::to_string(++n));
    ctx.Cancel();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), Answer::No);
  }
}

// This needs no server and so does not use the fixture. The expected No, rather than Timeout,
// shows that a display that cannot be opened is not treated as a person who stayed silent.
TEST(AskX11NoDisplay, NoDisplayIsNo) {
  setAskDisplay(":999");
  EXPECT_EQ(askAtComputer(kTitle, "x", std::chrono::seconds(1)), Answer::No);
  setAskDisplay("");
}

}  // namespace
}  // namespace session
