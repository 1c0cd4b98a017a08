// Quick support's run with fakes of its window, hub and signaling client: the code loop, the
// window's states and texts, helpers coming and going, an expired code, and closing the window.
#include "quicksupport/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cloud/signaling.h"
#include "logs.h"

namespace quicksupport {
namespace {

// The agent's options and limits.
using namespace app;

using namespace std::chrono_literals;
using supportui::State;

// Sets one limit of 10 s for the waits in these tests, long enough for a slow machine.
bool eventually(const std::function<bool()>& cond) { return testsupport::Eventually(cond, 10s); }

// One call of Set as the window would show it: code is the one on display then, which may come
// from an earlier call.
struct shown {
  std::string code;
  State state;
  std::string status;
};

// The run calls this from its own thread while the test reads it, so the texts, the history and
// the action are guarded by mu_. Closing is just the cancelling of closed_.
class fakeWindow : public supportui::Window {
 public:
  void Set(const std::string& code, State state, const std::string& status) override {
    std::lock_guard l(mu_);
    // An empty code means "keep the one on display", so a later status change still records the
    // code in the history.
    if (!code.empty()) code_ = code;
    history_.push_back({code_, state, status});
  }
  base::Context Closed() const override { return closed_; }
  void Close() override { closed_.Cancel(); }
  void SetOnEnd(std::function<void()> action) override {
    std::lock_guard l(mu_);
    onEnd_ = std::move(action);
  }

  shown last() {
    std::lock_guard l(mu_);
    // Before the first Set this gives the starting state, so callers need no check for an empty
    // history.
    return history_.empty() ? shown{"", supportui::StateStarting, "Getting your code\u2026"} : history_.back();
  }
  std::vector<shown> history() {
    std::lock_guard l(mu_);
    return history_;
  }
  void clickEndSession() {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      // Copied under the lock and called outside it: the action may lead back to Set, which takes
      // the same mutex and would deadlock.
      fn = onEnd_;
    }
    ASSERT_TRUE(fn);
    fn();
  }

 private:
  base::Context closed_;
  std::mutex mu_;
  std::string code_;
  std::vector<shown> history_;
  std::function<void()> onEnd_;
};

// Records what the run asks of the hub. disconnectAll and close go into one list, so a test can
// check their order.
class fakeHub : public cloud::MessageHub {
 public:
  void setClient(std::function<base::Status(const base::Json&)> send) override {
    std::lock_guard l(mu);
    sendFn = std::move(send);
  }
  void handle(const cloud::Message& m) override {
    std::lock_guard l(mu);
    handled.push_back(m.T);
  }
  void disconnectAll() override {
    std::lock_guard l(mu);
    events.push_back("disconnectAll");
  }
  void close() override {
    std::lock_guard l(mu);
    events.push_back("close");
  }
  std::vector<std::string> got() {
    std::lock_guard l(mu);
    return events;
  }

  std::mutex mu;
  std::function<base::Status(const base::Json&)> sendFn;
  // The callback the run gave to newHub. A test calls it to play a helper: a name and whether they
  // control, or an empty name once nobody is left.
  std::function<void(const std::string&, bool)> onViewer;
  std::vector<std::string> handled, events;
  config cfg;
};

// A signaling client whose Run is the test's script; Send records while "connected".
class fakeClient : public supportSignaling {
 public:
  explicit fakeClient(cloud::ClientOptions o, std::function<base::Error(const base::Context&, fakeClient&)> run)
      : opts(std::move(o)), run_(std::move(run)) {}
  base::Error Run(const base::Context& ctx) override {
    // Stored before started is set, so a test that has seen started may read runCtx.
    runCtx = ctx;
    started = true;
    return run_(ctx, *this);
  }
  base::Status Send(const base::Json& v) override {
    std::lock_guard l(mu);
    // A failed send is not recorded, so an empty list from messages means that nothing went out.
    if (!connected) return base::Fail("not connected to the server");
    sent.push_back(v.dump());
    return {};
  }
  std::vector<std::string> messages() {
    std::lock_guard l(mu);
    return sent;
  }

  cloud::ClientOptions opts;
  base::Context runCtx;
  std::atomic<bool> started{false};
  std::atomic<bool> connected{true};
  std::mutex mu;
  std::vector<std::string> sent;

 private:
  std::function<base::Error(const base::Context&, fakeClient&)> run_;
};

// The run owns its client through a unique_ptr and may destroy it at its end. This thin wrapper is
// what gets destroyed, while the shared fakeClient stays for the test to inspect.
class forward : public supportSignaling {
 public:
  explicit forward(std::shared_ptr<fakeClient> c) : c_(std::move(c)) {}
  base::Error Run(const base::Context& ctx) override { return c_->Run(ctx); }
  base::Status Send(const base::Json& v) override { return c_->Send(v); }

 private:
  std::shared_ptr<fakeClient> c_;
};

// Waits for the context's end by looking at it: a wait on its stop token can hang for good
// with the MinGW runtime when the canceller is still in the token's callbacks.
void waitDone(const base::Context& ctx) {
  while (!ctx.Done()) std::this_thread::sleep_for(2ms);
}

// Runs until the context ends, as the real client does without a fatal close.
base::Error untilCancelled(const base::Context& ctx, fakeClient& c) {
  if (c.opts.OnStatus) c.opts.OnStatus(true, base::Error());
  waitDone(ctx);
  // The context's own error marks an ordinary end, unlike the fatal errors that some scripts
  // return.
  return ctx.Err();
}

// Runs runSupportWith on a second thread with its window, hub, client and code request replaced
// through deps. The lambdas look up win, hub and script when they are called, so a test can put in
// others before start.
class SupportRun : public testing::Test {
 protected:
  void SetUp() override {
    lines = std::make_shared<testsupport::LogLines>();
    base::SetLogOutputs({lines});
    o.Server = "http://127.0.0.1:9/";
    deps.retry = 20ms;
    deps.closeGrace = 50ms;
    deps.openWindow = [this] { return win; };
    deps.hostName = [] { return std::string("host-name"); };
    deps.requestCode = [this](const base::Context&, const std::string& server, const std::string& name)
        -> base::Result<supportStart> {
      requests++;
      std::lock_guard l(mu);
      names.push_back(name);
      // The address is handed over as given, with its slash at the end.
      EXPECT_EQ(server, o.Server);
      // The three values go different ways: the window and the log show the second, and the client
      // gets the first and the third.
      return supportStart{"123456789", "123 456 789", "the secret"};
    };
    deps.newHub = [this](const config& c, std::shared_ptr<banner::Banner>,
                         std::function<void(const std::string&, bool)> onViewer) {
      hub->cfg = c;
      hub->onViewer = std::move(onViewer);
      return hub;
    };
    // The fake outlives the run, so that the test looks at it afterwards.
    deps.newClient = [this](cloud::ClientOptions co) -> std::unique_ptr<supportSignaling> {
      auto c = std::make_shared<fakeClient>(std::move(co), script);
      clients.push_back(c);
      client = c.get();
      return std::make_unique<forward>(c);
    };
  }
  void TearDown() override {
    // The close comes first because a run may wait for nothing else. Waiting for the result then
    // keeps the fixture alive while the run still uses it, even after a failed assertion.
    win->Close();
    if (result.valid()) result.wait();
    base::SetLogOutputs({base::StderrOutput()});
  }

  void start() {
    // The async policy forces a real thread; a deferred call would not start until somebody asked
    // for the result.
    result = std::async(std::launch::async, [this] { return runSupportWith(o, deps); });
  }
  // Also false once get has taken the result, since the future is no longer valid then.
  bool returned(std::chrono::milliseconds within = 10s) {
    return result.valid() && result.wait_for(within) == std::future_status::ready;
  }
  void waitClient() { ASSERT_TRUE(eventually([&] { return client && client->started; })); }

  options o;
  supportDeps deps;
  std::shared_ptr<fakeWindow> win = std::make_shared<fakeWindow>();
  std::shared_ptr<fakeHub> hub = std::make_shared<fakeHub>();
  std::function<base::Error(const base::Context&, fakeClient&)> script = untilCancelled;
  std::vector<std::shared_ptr<fakeClient>> clients;
  // Stays null until the run makes a client, which lets tests check that it never got that far.
  fakeClient* client = nullptr;
  std::atomic<int> requests{0};
  std::mutex mu;
  std::vector<std::string> names;
  std::shared_ptr<testsupport::LogLines> lines;
  std::future<base::Status> result;
};

TEST_F(SupportRun, CodeIsAskedForAgainUntilItComes) {
  auto ok = deps.requestCode;
  deps.requestCode = [&, ok](const base::Context& ctx, const std::string& s, const std::string& n)
      -> base::Result<supportStart> {
    // Two failures, then the fixture's own answer: requests goes from 0 to 2 here and to 3 in ok.
    if (requests < 2) {
      requests++;
      return base::Fail("server answered 500: boom");
    }
    return ok(ctx, s, n);
  };
  o.Name = "Desk";
  o.FPS = 500;
  o.Bitrate = 1000;
  start();
  waitClient();
  EXPECT_EQ(lines->CountLine("quick support: server answered 500: boom"), 2);
  EXPECT_EQ(lines->CountLine("Kestrelvane 1.0.2 quick support"), 1);
  EXPECT_EQ(lines->CountLine("quick support code 123 456 789"), 1);
  auto h = win->history();
  // At least three, not exactly: the client's report of being connected may add another entry.
  ASSERT_GE(h.size(), 3u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(h[i].state, supportui::StateProblem);
    EXPECT_EQ(h[i].status, "Can't reach Kestrelvane. Check the internet connection\u2026");
    EXPECT_EQ(h[i].code, "");
  }
  EXPECT_EQ(h[2].state, supportui::StateWaiting);
  EXPECT_EQ(h[2].code, "123 456 789");
  EXPECT_EQ(h[2].status, "Waiting for your helper to connect\u2026");
  // Names are recorded by the fixture's request only, so the two failed tries do not appear.
  EXPECT_EQ(names, std::vector<std::string>{"Desk"});

  // The client speaks for the code, never for a device; the hub gets the clamped limits.
  EXPECT_EQ(client->opts.Server, o.Server);
  EXPECT_EQ(client->opts.SupportCode, "123456789");
  EXPECT_EQ(client->opts.SupportSecret, "the secret");
  EXPECT_TRUE(client->opts.DeviceID.empty());
  EXPECT_FALSE(client->opts.Sign);
  // Both limits are clamped: 500 frames come down to 60, and a bitrate of 1000 goes up to 500000.
  EXPECT_EQ(hub->cfg.FPS, 60);
  EXPECT_EQ(hub->cfg.Bitrate, 500000);
  // The secret must not show up in any log line, while the display code may.
  EXPECT_EQ(lines->Count("the secret"), 0);

  // Messages go to the hub, the hub's messages through the client.
  client->opts.OnMessage(cloud::Message{.T = "viewer-join"});
  EXPECT_EQ(hub->handled, std::vector<std::string>{"viewer-join"});
  ASSERT_TRUE(hub->sendFn);
  EXPECT_TRUE(hub->sendFn({{"t", "approved"}}));

  EXPECT_FALSE(returned(0ms));
  win->Close();
  ASSERT_TRUE(returned());
  // Closing the window is a normal end, so the status is a success.
  EXPECT_TRUE(result.get());
}

TEST_F(SupportRun, TheName) {
  struct Case {
    std::string option, host, want;
  };
  // The option wins over the host name, and a fixed text stands in when both are empty.
  for (const Case& c : {Case{"Desk", "host", "Desk"}, Case{"", "host", "host"}, Case{"", "", "Windows PC"}}) {
    SCOPED_TRACE(c.want);
    auto w = std::make_shared<fakeWindow>();
    std::string got;
    supportDeps d = deps;
    d.openWindow = [w] { return w; };
    d.hostName = [h = c.host] { return h; };
    d.requestCode = [&](const base::Context&, const std::string&, const std::string& name)
        -> base::Result<supportStart> {
      got = name;
      // Closing the window inside the request ends the run after one try, so it can be called
      // directly without a second thread.
      w->Close();
      return base::Fail("offline");
    };
    options oo = o;
    oo.Name = c.option;
    EXPECT_TRUE(runSupportWith(oo, d));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SupportRun, ClosingTheWindowWhileWaitingForACodeEndsAtOnce) {
  // A wait far longer than the test: only the close can end it.
  deps.retry = 1h;
  deps.requestCode = [&](const base::Context&, const std::string&, const std::string&)
      -> base::Result<supportStart> {
    requests++;
    return base::Fail("dial tcp: connection refused");
  };
  start();
  // The problem state shows that the first request has failed, so the close comes during the retry
  // wait or just before it.
  ASSERT_TRUE(eventually([&] { return win->last().state == supportui::StateProblem; }));
  win->Close();
  ASSERT_TRUE(returned());
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(client, nullptr);

  // A request under way ends with the close too.
  win = std::make_shared<fakeWindow>();
  std::atomic<bool> inRequest{false};
  deps.requestCode = [&](const base::Context& ctx, const std::string&, const std::string&)
      -> base::Result<supportStart> {
    inRequest = true;
    // Returns only when the context passed to the request ends, so the test passes only if closing
    // the window cancels that context.
    waitDone(ctx);
    return base::Fail(ctx.Err());
  };
  start();
  ASSERT_TRUE(eventually([&] { return inRequest.load(); }));
  win->Close();
  ASSERT_TRUE(returned());
  EXPECT_EQ(client, nullptr);
}

TEST_F(SupportRun, HelpersComeAndGo) {
  start();
  waitClient();
  ASSERT_TRUE(hub->onViewer);
  hub->onViewer("alice@example.org", true);
  EXPECT_EQ(win->last().state, supportui::StateConnected);
  EXPECT_EQ(win->last().status, "alice@example.org is controlling this computer");
  // A reconnect of the signaling while a helper is live leaves the window as it is.
  client->opts.OnStatus(true, base::Error());
  EXPECT_EQ(win->last().status, "alice@example.org is controlling this computer");
  hub->onViewer("bob@example.org", false);
  EXPECT_EQ(win->last().status, "bob@example.org can see this computer");

  // End session in the window ends the hub's sessions.
  win->clickEndSession();
  EXPECT_EQ(hub->got(), std::vector<std::string>{"disconnectAll"});
  // An empty name says that the last helper has gone. The code stays valid, so the window goes
  // back to waiting with the same code.
  hub->onViewer("", false);
  EXPECT_EQ(win->last().state, supportui::StateWaiting);
  EXPECT_EQ(win->last().status, "Session ended. Your helper can connect again with the same code.");
  EXPECT_EQ(win->last().code, "123 456 789");

  // The signaling lost and back.
  client->opts.OnStatus(false, base::Error::New("read: EOF; reconnecting in 2s"));
  EXPECT_EQ(win->last().state, supportui::StateProblem);
  // The window gets a general text, while the reason goes to the log.
  EXPECT_EQ(win->last().status, "Connection lost. Reconnecting\u2026");
  EXPECT_EQ(lines->CountLine("quick support: offline: read: EOF; reconnecting in 2s"), 1);
  client->opts.OnStatus(true, base::Error());
  EXPECT_EQ(win->last().state, supportui::StateWaiting);
  // Back online, the usual waiting text returns and not the one about the ended session.
  EXPECT_EQ(win->last().status, "Waiting for your helper to connect\u2026");
}

TEST_F(SupportRun, ClosingWhileConnectedEndsSessionsThenTellsTheServer) {
  start();
  waitClient();
  hub->onViewer("alice@example.org", true);
  win->Close();
  ASSERT_TRUE(returned());
  EXPECT_TRUE(result.get());
  // Sessions ended first, then "close" sent on the live connection, and only then the run
  // cancelled; the hub is closed last.
  EXPECT_EQ(client->messages(), std::vector<std::string>{R"({"t":"close"})"});
  EXPECT_TRUE(client->runCtx.Done());
  auto ev = hub->got();
  // Checked before front and back, which are undefined on an empty vector. Only the first and last
  // events are fixed, so others may come between.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front(), "disconnectAll");
  EXPECT_EQ(ev.back(), "close");
}

TEST_F(SupportRun, AnExpiredCodeIsShownUntilTheWindowCloses) {
  std::atomic<bool> runEnded{false};
  script = [&](const base::Context&, fakeClient& c) {
    // Cleared before the script returns, as the connection is already gone when this error is
    // reported.
    c.connected = false;
    runEnded = true;
    return cloud::ErrUnknownDevice;
  };
  start();
  ASSERT_TRUE(eventually([&] { return runEnded.load(); }));
  // runEnded is set before the script returns, so the window may not have changed yet and needs a
  // wait of its own.
  ASSERT_TRUE(eventually([&] { return win->last().state == supportui::StateProblem; }));
  EXPECT_EQ(win->last().status, "This code expired. Close and open the app again for a new one.");
  EXPECT_EQ(win->last().code, "123 456 789");
  // Still running: the marker is the close, which must be what ends it.
  EXPECT_FALSE(returned(0ms));
  win->Close();
  ASSERT_TRUE(returned());
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(client->messages().empty());  // no connection to send "close" on
}

TEST_F(SupportRun, RemovedOrReplacedEndsAtOnce) {
  for (const base::Error& fatal : {cloud::ErrRemoved, cloud::ErrReplaced}) {
    SCOPED_TRACE(fatal.Message());
    // Fresh fakes for each pass, or the "close" recorded in the first would satisfy the check in
    // the second.
    win = std::make_shared<fakeWindow>();
    hub = std::make_shared<fakeHub>();
    script = [fatal](const base::Context&, fakeClient&) { return fatal; };
    start();
    // Nothing closes the window here: unlike an expired code, these two errors end the run by
    // themselves, and still with a success.
    ASSERT_TRUE(returned());
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(win->Closed().Done());
    EXPECT_EQ(hub->got().back(), "close");
  }
}

TEST_F(SupportRun, AWindowThatCouldNotBeMadeEndsTheRunAfterTheCode) {
  win->Close();  // closed from the start
  start();
  ASSERT_TRUE(returned());
  // The code is still requested once; the closed window is noticed afterwards, before a client is
  // made.
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(client, nullptr);

  deps.requestCode = [&](const base::Context&, const std::string&, const std::string&)
      -> base::Result<supportStart> {
    requests++;
    return base::Fail("offline");
  };
  start();
  ASSERT_TRUE(returned());
  // The count goes on from the first run, so 2 means one failed try and no retry.
  EXPECT_EQ(requests, 2);
}

// The flag tells control from watching only, and the text must not claim control for a helper who
// can just look.
TEST(SupportTexts, HelperText) {
  EXPECT_EQ(helperText("a@b.c", true), "a@b.c is controlling this computer");
  EXPECT_EQ(helperText("a@b.c", false), "a@b.c can see this computer");
}

}  // namespace
}  // namespace quicksupport
