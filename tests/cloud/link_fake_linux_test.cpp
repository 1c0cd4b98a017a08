// Register and poll against a scripted loopback server: dropped connections, every poll
// answer, intervals, cancellation inside a request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "cloud/link.h"
#include "logs.h"
#include "rawhttp.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using testsupport::RawHTTPServer;
using testsupport::RawRequest;
using testsupport::RawResponse;

// The code answer shared by these tests. Its interval of 1 gives the 1s poll waits and its
// expiresIn the 600 seconds expected below.
const std::string kCode = R"({"deviceCode":"dc-1","userCode":"ABCD-EFGH","expiresIn":600,"interval":1})";

// Records the waits and returns at once (unless the context ended).
struct Waits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> list;
  linkEnv Env() {
    linkEnv e;
    // Captures this, so the Waits object has to outlive the call that uses its linkEnv. The result
    // is false once the context has ended, which tells the caller to stop waiting.
    e.sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard l(mu);
      list.push_back(d);
      return !ctx.Done();
    };
    return e;
  }
};

// Log outputs and the team key are process-wide, so each test starts with captured logs and no
// key, and TearDown puts stderr back.
class Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<testsupport::LogLines>();
    base::SetLogOutputs({logs_});
    setTeamInstallKey("");
  }
  void TearDown() override { base::SetLogOutputs({base::StderrOutput()}); }
  std::shared_ptr<testsupport::LogLines> logs_;
};

TEST_F(Fake, DroppedConnectionsAndBadAnswersAreRetried) {
  // Code requests: dropped, dropped, not JSON, 201. Polls: dropped, 428, 200.
  int codeCalls = 0, pollCalls = 0;
  RawHTTPServer srv([&](const RawRequest& r) -> std::string {
    if (r.target == "/api/devices/code") {
      switch (codeCalls++) {
        case 0:
        // An empty answer makes the server drop the connection without a response.
        case 1: return "";
        case 2: return RawResponse(201, "<html>");
        default: return RawResponse(201, kCode);
      }
    }
    switch (pollCalls++) {
      case 0: return "";
      case 1: return RawResponse(428, R"({"error":"authorization pending"})");
      // The additional field must not disturb reading the device id.
      default: return RawResponse(200, R"({"deviceId":"d-7","extra":1})");
    }
  });
  Waits w;
  std::vector<std::string> shown;
  auto id = Register(base::Context(), srv.URL(), "pk", "Desk",
                     [&](const std::string& c, std::chrono::seconds life) { shown.push_back(c + "/" + std::to_string(life.count())); },
                     w.Env());
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "d-7");
  EXPECT_EQ(shown, std::vector<std::string>{"ABCD-EFGH/600"});
  // Three failed code requests wait 1s, 2s and 4s. The fourth succeeds, and each of the three
  // polls is then preceded by the code's interval of 1s, which the dropped poll does not lengthen.
  EXPECT_EQ(w.list, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 1s, 1s, 1s}));
  EXPECT_EQ(logs_->Count("can't get a link code from " + srv.URL() + " yet ("), 3) << logs_->Text();
  EXPECT_EQ(logs_->Count("); retrying in 4s\n"), 1);
  // Every request carried the body of the Part.
  auto reqs = srv.Requests();
  // Four code requests and three polls, so index 3 is the code request that succeeded and index 6
  // the approved poll.
  ASSERT_EQ(reqs.size(), 7u);
  auto body = base::ParseJson(reqs[3].body);
  ASSERT_TRUE(body);
  // Comparing the whole dump also catches surplus fields, such as a deployKey when no team key is
  // held.
  EXPECT_EQ(body->dump(), base::Json({{"platform", "linux"}, {"os", osDescription()}, {"publicKey", "pk"}, {"name", "Desk"}}).dump());
  EXPECT_EQ(reqs[6].body, R"({"deviceCode":"dc-1"})");
  EXPECT_EQ(reqs[6].target, "/api/devices/token");
  EXPECT_EQ(reqs[6].Header("Content-Type"), "application/json");
}

TEST_F(Fake, PollAnswers) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // one per poll, the last repeated
    std::string error;                 // empty: the id "d-1"
  };
  const Case cases[] = {
      {"approved", {RawResponse(200, R"({"deviceId":"d-1"})")}, ""},
      {"pending, other status, then approved", {RawResponse(428, "{}"), RawResponse(502, "bad gateway"), RawResponse(200, R"({"deviceId":"d-1"})")}, ""},
      {"declined", {RawResponse(403, "{}")}, "the link request was declined"},
      {"unknown code", {RawResponse(404, "{}")}, "link code expired"},
      {"gone", {RawResponse(410, "{}")}, "link code expired"},
      {"empty device id", {RawResponse(200, R"({"deviceId":""})")}, R"(unexpected approval response: {"deviceId":""})"},
      {"no device id", {RawResponse(200, R"({"id":"x"})")}, R"(unexpected approval response: {"id":"x"})"},
      {"not JSON", {RawResponse(200, "approved!")}, "unexpected approval response: approved!"},
  };
  // A fresh server and a fresh counter per case. 428 and 502 must keep the polling going, while
  // 403, 404, 410 and a 200 without a usable id must end it with an error.
  for (const auto& c : cases) {
    size_t n = 0;
    // The index stops at the last answer: with three answers it runs 0, 1, 2, 2 and so on.
    RawHTTPServer srv([&](const RawRequest&) { return c.answers[std::min(n++, c.answers.size() - 1)]; });
    Waits w;
    auto id = poll(base::Context(), srv.URL(), "dc", "UC", 600, 1, w.Env());
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.what << ": " << id.error().Message();
      EXPECT_EQ(*id, "d-1") << c.what;
    } else {
      ASSERT_FALSE(id) << c.what;
      // For an unusable 200 the message ends with the body as received, so the exact text is
      // compared.
      EXPECT_EQ(id.error().Message(), c.error) << c.what;
    }
  }
}

TEST_F(Fake, IntervalOfZeroOrLessPollsEverySecond) {
  for (int64_t interval : {0, -5, 3}) {
    RawHTTPServer srv([](const RawRequest&) { return RawResponse(200, R"({"deviceId":"d"})"); });
    Waits w;
    ASSERT_TRUE(poll(base::Context(), srv.URL(), "dc", "UC", 600, interval, w.Env()));
    // The first poll is approved, so exactly one wait is recorded, which also shows that the wait
    // comes before the poll. Intervals 0 and -5 give 1s, and 3 stays 3s.
    EXPECT_EQ(w.list, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(interval > 0 ? interval : 1)}) << interval;
  }
}

TEST_F(Fake, LocalDeadlineEndsPolling) {
  RawHTTPServer srv([](const RawRequest&) { return RawResponse(428, "{}"); });
  // A lifetime of 0 seconds has passed by the first poll.
  auto id = poll(base::Context(), srv.URL(), "dc", "UC", 0, 1, linkEnv{});
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::Is(id.error(), ErrCodeExpired));
  // The deadline is checked before a request goes out, so the server sees none.
  EXPECT_EQ(srv.Count(), 0u);
}

TEST_F(Fake, CancelledInsideARequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Holds the request open until release is set, and reports through entered that it has arrived.
  RawHTTPServer srv([&](const RawRequest&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return RawResponse(201, kCode);
  });
  base::Context ctx;
  std::jthread canceller([&] {
    std::unique_lock l(mu);
    // Waiting for entered makes sure the cancel lands while the request is pending, not before it
    // was sent.
    cv.wait(l, [&] { return entered; });
    ctx.Cancel();
  });
  // The server answers only after Register returned.
  auto id = Register(ctx, srv.URL(), "pk", "Desk", nullptr, linkEnv{});
  {
    std::lock_guard l(mu);
    // Released ahead of the assertions: a failing ASSERT leaves the test at once, and the handler
    // would then wait forever.
    release = true;
    cv.notify_all();
  }
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::IsCancelled(id.error()));
  // A cancelled request must not be logged as a failure to be retried.
  EXPECT_EQ(logs_->Count("can't get a link code"), 0);
}

TEST_F(Fake, TeamKeyIsSentWhileHeld) {
  RawHTTPServer srv([](const RawRequest& r) {
    return r.target == "/api/devices/code" ? RawResponse(201, kCode) : RawResponse(200, R"({"deviceId":"d"})");
  });
  setTeamInstallKey("kvt_abc");
  Waits w;
  ASSERT_TRUE(Register(base::Context(), srv.URL(), "pk", "Desk", nullptr, w.Env()));
  setTeamInstallKey("");
  // Request 0 is the code request, the one that carries the key. Its body was recorded earlier, so
  // clearing the key above does not affect it.
  auto body = base::ParseJson(srv.Requests()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), base::Json({{"platform", "linux"}, {"os", osDescription()}, {"publicKey", "pk"}, {"name", "Desk"}, {"deployKey", "kvt_abc"}}).dump());
}

}  // namespace
}  // namespace cloud
