#include "session/hub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "base/log.h"
#include "base/worker.h"
#include "logs.h"

namespace session {
namespace {

using testsupport::Eventually;

// A session that records what the hub does with it; Close reports OnClosed once, as real
// sessions do.
struct fakeSession : hubSession {
  fakeSession(int id, sessionOpts o) : id_(id), opts(std::move(o)) {}
  base::Result<sessionDescription> accept(const sessionDescription& offer) override {
    std::lock_guard l(mu);
    offers.push_back(offer.sdp);
    if (failAccept) return base::Fail("set remote description: refused");
    return sessionDescription{"answer", "v=0 answer"};
  }
  void addCandidate(const base::Json& c) override {
    std::lock_guard l(mu);
    candidates.push_back(c.value("candidate", ""));
  }
  void Close() override {
    if (closed.exchange(true)) return;
    if (!deferClosed) reportClosed();
  }
  void End(const std::string& reason) override {
    {
      std::lock_guard l(mu);
      endReason = reason;
    }
    Close();
  }
  // The end of a session whose Close goes on elsewhere reaches the hub later.
  void reportClosed() {
    if (opts.OnClosed) opts.OnClosed();
  }
  int id() const override { return id_; }
  void goLive() {
    if (opts.OnLive) opts.OnLive();
  }

  int id_;
  sessionOpts opts;
  std::mutex mu;
  std::vector<std::string> offers, candidates;
  std::string endReason;  // told to the viewer by End
  bool failAccept = false;
  bool deferClosed = false;  // Close leaves reportClosed to the test
  std::atomic<bool> closed{false};
};

// The hub with fakes: sessions, the client's Send and the question at the computer.
struct fixture {
  std::mutex mu;
  std::vector<base::Json> sent;
  std::vector<std::shared_ptr<fakeSession>> sessions;
  bool failNew = false;
  bool deferClosed = false;  // sessions made from now on report their end when told
  // Questions: answered through the promise of each.
  std::vector<std::string> questions;
  std::vector<std::shared_ptr<std::promise<Answer>>> answers;
  std::atomic<int> withdrawn{0};  // questions that went away on their cancellation
  std::shared_ptr<hub> h;
  std::shared_ptr<testsupport::LogLines> log = std::make_shared<testsupport::LogLines>();
  bool support;

  explicit fixture(bool support = false) : support(support) {
    base::SetLogOutputs({log});
    hub::deps d;
    d.openApps = [] { return std::vector<appmask::openApp>{}; };
    d.newSession = [this](int id, const config&, sessionOpts o) -> base::Result<std::shared_ptr<hubSession>> {
      std::lock_guard l(mu);
      if (failNew) return base::Fail("no display");
      auto s = std::make_shared<fakeSession>(id, std::move(o));
      s->deferClosed = deferClosed;
      sessions.push_back(s);
      return s;
    };
    d.ask = [this](const std::string& title, const std::string& text, std::chrono::milliseconds timeout,
                   const base::Context& ctx) {
      EXPECT_EQ(title, "Kestrelvane: someone wants to connect");
      EXPECT_EQ(timeout, std::chrono::seconds(60));
      auto p = std::make_shared<std::promise<Answer>>();
      auto f = p->get_future();
      {
        std::lock_guard l(mu);
        questions.push_back(text);
        answers.push_back(p);
      }
      while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        if (ctx.Done()) {
          ++withdrawn;
          return Answer::No;
        }
      return f.get();
    };
    h = hub::newHub(config{}, nullptr, d, support);
    h->setClient([this](const base::Json& v) -> base::Status {
      std::lock_guard l(mu);
      sent.push_back(v);
      return {};
    });
  }
  ~fixture() {
    h->close();
    base::SetLogOutputs({});
  }
  // Hands a message to the hub and waits until its worker has served it.
  void msg(std::string t, std::string sid, std::function<void(cloud::Message&)> more = nullptr) {
    cloud::Message m;
    m.T = std::move(t);
    m.Sid = std::move(sid);
    if (more) more(m);
    h->handle(m);
    settle();
  }
  // The worker serves messages in order: once a malformed offer sent now is logged, everything
  // handed to it before has been served.
  void settle() {
    const std::string sid = "~" + std::to_string(100000 + ++settles).substr(1);
    cloud::Message m;
    m.T = "offer";
    m.Sid = sid;
    h->handle(m);
    EXPECT_TRUE(Eventually([&] { return log->CountLine("viewer " + sid + ": ignoring malformed offer") == 1; }));
  }
  int settles = 0;
  void join(const std::string& sid, const std::string& perms, const std::string& email = "a@example.org") {
    msg("viewer-join", sid, [&](cloud::Message& m) {
      m.Perms = perms;
      m.Viewer = base::Json{{"email", email}}.dump();
      m.ICEServers = R"([{"urls":"turn:127.0.0.1:3478","username":"u","credential":"p"}])";
    });
  }
  void offer(const std::string& sid, const std::string& sdp = "v=0 offer") {
    msg("offer", sid, [&](cloud::Message& m) { m.SDP = base::Json{{"type", "offer"}, {"sdp", sdp}}.dump(); });
  }
  void ice(const std::string& sid, const std::string& cand) {
    msg("ice", sid, [&](cloud::Message& m) {
      m.Candidate = base::Json{{"candidate", cand}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}.dump();
    });
  }
  std::vector<base::Json> sentOf(const std::string& t) {
    std::lock_guard l(mu);
    std::vector<base::Json> out;
    for (const auto& s : sent)
      if (s.value("t", "") == t) out.push_back(s);
    return out;
  }
  std::shared_ptr<fakeSession> session(size_t i) {
    std::lock_guard l(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }
  size_t questionCount() {
    std::lock_guard l(mu);
    return questions.size();
  }
  void answer(size_t i, Answer a) {
    std::lock_guard l(mu);
    answers.at(i)->set_value(a);
  }
  void answer(size_t i, bool yes) { answer(i, yes ? Answer::Yes : Answer::No); }
};

TEST(HubParse, Perms) {
  EXPECT_EQ(parsePermsText(""), rights::fullPerms());
  EXPECT_EQ(parsePermsText("null"), rights::fullPerms());
  EXPECT_EQ(parsePermsText("{not json"), rights::Perms{});
  EXPECT_EQ(parsePermsText(R"({"control":"yes"})"), rights::Perms{});
  rights::Perms p = parsePermsText(R"({"apps":["  Notepad.EXE "],"system":true})");
  EXPECT_EQ(p.Apps, std::vector<std::string>{"notepad.exe"});
  EXPECT_FALSE(p.System);
  EXPECT_FALSE(p.Control);
  p = parsePermsText(R"({"control":true,"clipboard":true,"approval":true})");
  EXPECT_TRUE(p.Control && p.Clipboard && p.Approval && !p.Upload);
  // Sound: on for full rights, only when given otherwise, and a wrong type gives nothing.
  EXPECT_TRUE(rights::fullPerms().Audio);
  EXPECT_FALSE(p.Audio);
  EXPECT_TRUE(parsePermsText(R"({"audio":true})").Audio);
  EXPECT_EQ(parsePermsText(R"({"control":true,"audio":"yes"})"), rights::Perms{});
  EXPECT_EQ(rights::permsJSON(rights::fullPerms())["audio"], true);
}

TEST(HubParse, ICEServers) {
  EXPECT_TRUE(parseICEServers("").empty());
  EXPECT_TRUE(parseICEServers("{").empty());
  auto s = parseICEServers(
      R"([{"urls":"stun:127.0.0.1:3478"},{"urls":["turn:h:3478?transport=udp","turns:h:5349?transport=tcp"],"username":"u","credential":"c"},{"urls":7},{"urls":""}])");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(s[0].credential, "");
  EXPECT_EQ(s[1].urls.size(), 2u);
  EXPECT_EQ(s[1].username, "u");
  EXPECT_EQ(s[1].credential, "c");
}

TEST(HubParse, ApprovalTextAndShortSid) {
  rights::Perms p;
  p.Apps = {"notepad.exe", "calc"};
  EXPECT_EQ(approvalText("Someone", false, p),
            "Someone wants to see this computer's screen (only notepad, calc) with Kestrelvane.\n\nAllow this?"
            "\n\n(No answer within a minute counts as No.)");
  p = rights::fullPerms();
  EXPECT_EQ(approvalText("a@b", true, p),
            "a@b wants to see and control this computer with Kestrelvane.\n\nAllow this?\n\nOnly say Yes to someone "
            "you know and trust. Kestrelvane will never call you or ask you to let us in.\n\n(No answer within a "
            "minute counts as No.)");
  EXPECT_EQ(shortSid("abcdefghij"), "abcdef");
  EXPECT_EQ(shortSid("abcd"), "abcd");
}

TEST(Hub, JoinWithoutPermsThenOfferGivesFullRightsAndHeldCandidatesFollowTheAnswer) {
  fixture f;
  f.msg("viewer-join", "abcdefghij", [](cloud::Message& m) { m.Perms = "null"; });
  f.ice("abcdefghij", "cand-1");
  f.ice("abcdefghij", "cand-2");
  f.ice("abcdefghij", "");  // empty: ignored
  f.offer("abcdefghij");
  auto s = f.session(0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->opts.perms, rights::fullPerms());
  ASSERT_EQ(s->opts.ICEServers.size(), 0u);
  EXPECT_EQ(s->candidates, (std::vector<std::string>{"cand-1", "cand-2"}));
  auto answers = f.sentOf("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].dump(), R"({"t":"answer","sid":"abcdefghij","sdp":{"type":"answer","sdp":"v=0 answer"}})");
  EXPECT_EQ(f.questionCount(), 0u);
  EXPECT_EQ(f.log->CountLine("viewer abcdef: joining ()"), 1);
  EXPECT_EQ(f.log->CountLine("session 1: viewer abcdef connecting"), 1);
  // A candidate once the session exists goes straight in; a local one is relayed.
  f.ice("abcdefghij", "cand-3");
  EXPECT_EQ(s->candidates.back(), "cand-3");
  s->opts.OnCandidate(base::Json{{"candidate", "local"}});
  ASSERT_TRUE(Eventually([&] { return f.sentOf("ice").size() == 1; }));
  EXPECT_EQ(f.sentOf("ice").at(0).dump(), R"({"t":"ice","sid":"abcdefghij","candidate":{"candidate":"local"}})");
}

// Making a session waits for the WebRTC stack (up to seconds per step): the reading thread
// only hands the offer on and goes on reading, and a stack thread that finds a candidate does
// not wait for a slow send to the server.
TEST(Hub, NeitherTheReaderNorTheStackWaitsForSlowWork) {
  fixture f;
  std::mutex gm;
  std::condition_variable gcv;
  bool released = false;
  const auto gate = [&] {
    std::unique_lock l(gm);
    gcv.wait(l, [&] { return released; });
  };
  const auto release = [&] {
    std::lock_guard l(gm);
    released = true;
    gcv.notify_all();
  };
  const auto ready = [](std::future<void>& fut) {
    return Eventually([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  };
  // The stack takes its time to make the session.
  hub::deps d;
  d.openApps = [] { return std::vector<appmask::openApp>{}; };
  std::shared_ptr<fakeSession> made;
  d.newSession = [&](int id, const config&, sessionOpts o) -> base::Result<std::shared_ptr<hubSession>> {
    gate();
    made = std::make_shared<fakeSession>(id, std::move(o));
    return made;
  };
  f.h->close();
  f.h = hub::newHub(config{}, nullptr, d);
  f.h->setClient([&](const base::Json& v) -> base::Status {
    std::lock_guard l(f.mu);
    f.sent.push_back(v);
    return {};
  });
  cloud::Message offer, ice;
  offer.T = "offer";
  offer.Sid = "slow01";
  offer.SDP = base::Json{{"type", "offer"}, {"sdp", "v=0 offer"}}.dump();
  ice.T = "ice";
  ice.Sid = "slow01";
  ice.Candidate = base::Json{{"candidate", "cand-1"}}.dump();
  auto reader = std::async(std::launch::async, [&] {
    f.h->handle(offer);
    f.h->handle(ice);  // the next message is read while the session is still being made
  });
  EXPECT_TRUE(ready(reader));
  release();
  reader.wait();
  ASSERT_TRUE(Eventually([&] { return f.sentOf("answer").size() == 1; }));
  // Held candidates are applied after the answer has gone out.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(made->mu);
    return made->candidates == std::vector<std::string>{"cand-1"};
  }));

  // The server connection is slow to take a message: the candidate's callback returns at once.
  {
    std::lock_guard l(gm);
    released = false;
  }
  f.h->setClient([&](const base::Json& v) -> base::Status {
    gate();
    std::lock_guard l(f.mu);
    f.sent.push_back(v);
    return {};
  });
  auto stack = std::async(std::launch::async, [&] { made->opts.OnCandidate(base::Json{{"candidate", "local"}}); });
  EXPECT_TRUE(ready(stack));
  release();
  stack.wait();
  ASSERT_TRUE(Eventually([&] { return f.sentOf("ice").size() == 1; }));
}

TEST(Hub, PendingCandidateCaps) {
  fixture f;
  for (int i = 0; i < 70; i++) f.ice("sid1", "c" + std::to_string(i));
  f.offer("sid1");
  auto s = f.session(0);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->candidates.size(), 64u);
  EXPECT_EQ(s->candidates.front(), "c0");
  EXPECT_EQ(s->candidates.back(), "c63");
  // 32 sids with held candidates: the 33rd viewer is refused, once, and its offer dropped;
  // the first 32 keep theirs.
  for (int i = 0; i < 32; i++) f.ice("p" + std::to_string(i), "x");
  f.ice("late", "y");
  f.ice("late", "z");
  auto ends = f.sentOf("end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].dump(), R"({"t":"end","sid":"late","reason":"busy"})");
  EXPECT_EQ(f.log->CountLine("viewer late: too many viewers with held candidates; refused"), 1);
  f.offer("late");
  EXPECT_EQ(f.session(1), nullptr);
  f.offer("p0");
  EXPECT_EQ(f.session(1)->candidates, std::vector<std::string>{"x"});
}

// With the join table full, the newest viewer is refused and told so; a question already on
// screen still counts when it is answered.
TEST(Hub, FullJoinTableRefusesTheNewestAndKeepsQuestionsAnswerable) {
  fixture f;
  for (int i = 0; i < 32; i++) f.join("q" + std::to_string(i), R"({"approval":true})");
  ASSERT_TRUE(Eventually([&] { return f.questionCount() == 32; }));
  f.join("late01", R"({"approval":true})");
  EXPECT_EQ(f.sentOf("end").at(0).dump(), R"({"t":"end","sid":"late01","reason":"busy"})");
  EXPECT_EQ(f.log->CountLine("viewer late01: too many viewers waiting; refused"), 1);
  EXPECT_EQ(f.questionCount(), 32u);  // nobody is asked about the refused viewer
  // A question on screen is answered: its viewer hears back.
  f.answer(0, true);
  ASSERT_TRUE(Eventually([&] { return f.sentOf("approved").size() == 1; }));
  // A viewer that is already waiting may join again (its entry is replaced, not refused).
  f.join("q0", R"({"approval":true})");
  EXPECT_EQ(f.sentOf("end").size(), 1u);
}

TEST(Hub, ApprovalYesServesTheHeldOffer) {
  fixture f;
  f.join("sid-yes", R"({"control":true,"approval":true})", "helper@example.org");
  ASSERT_TRUE(Eventually([&] { return f.questionCount() == 1; }));
  EXPECT_EQ(f.questions[0].substr(0, 70),
            std::string("helper@example.org wants to see and control this computer with Kestrelvane.").substr(0, 70));
  f.offer("sid-yes");
  EXPECT_EQ(f.session(0), nullptr);  // held while asking
  f.answer(0, true);
  ASSERT_TRUE(Eventually([&] { return f.sentOf("answer").size() == 1; }));
  EXPECT_EQ(f.sentOf("approved").at(0).dump(), R"({"t":"approved","sid":"sid-yes"})");
  auto s = f.session(0);
  ASSERT_EQ(s->opts.ICEServers.size(), 1u);
  EXPECT_EQ(s->opts.ICEServers[0].username, "u");
  EXPECT_EQ(f.log->CountLine("viewer sid-ye: accepted at the computer"), 1);
}

TEST(Hub, ApprovalNoDeclinesAndDropsLaterOffers) {
  fixture f;
  f.join("sid-no", R"({"approval":true})");
  ASSERT_TRUE(Eventually([&] { return f.questionCount() == 1; }));
  f.offer("sid-no");
  f.answer(0, false);
  ASSERT_TRUE(Eventually([&] { return f.sentOf("end").size() == 1; }));
  EXPECT_EQ(f.sentOf("end")[0].dump(), R"({"t":"end","sid":"sid-no","reason":"declined"})");
  f.offer("sid-no");
  EXPECT_EQ(f.session(0), nullptr);
  EXPECT_EQ(f.log->CountLine("viewer sid-no: declined at the computer"), 1);
  // Nobody answered in time: the viewer is told so, not that the person said No.
  f.join("sid-na", R"({"approval":true})");
  ASSERT_TRUE(Eventually([&] { return f.questionCount() == 2; }));
  f.answer(1, Answer::Timeout);
  ASSERT_TRUE(Eventually([&] { return f.sentOf("end").size() == 2; }));
  EXPECT_EQ(f.sentOf("end")[1].dump(), R"({"t":"end","sid":"sid-na","reason":"no-answer"})");
  EXPECT_EQ(f.log->CountLine("viewer sid-na: no answer at the computer"), 1);
  // A viewer that left while asked: its question leaves the screen, and it gets nothing.
  f.join("gone", R"({"approval":true})");
  ASSERT_TRUE(Eventually([&] { return f.questionCount() == 3; }));
  f.msg("viewer-leave", "gone");
  EXPECT_TRUE(Eventually([&] { return f.withdrawn == 1; }));
  f.msg("apps", "", [](cloud::Message& m) { m.Rid = "r1"; });
  f.answer(2, true);
  f.h->close();  // joins the question's and the reply's threads
  EXPECT_TRUE(f.sentOf("approved").empty());
  ASSERT_EQ(f.sentOf("reply").size(), 1u);
  EXPECT_EQ(f.sentOf("reply")[0].dump(), R"({"t":"reply","rid":"r1","apps":[]})");
}

// Stopping the hub withdraws its questions; one that does not go away (a platform that misses
// the cancellation) holds up the stop for the grace time at most and sends nothing later.
TEST(Hub, CloseDoesNotWaitForAQuestionThatIgnoresTheStop) {
  fixture f;
  std::promise<void> answered;
  auto answer = answered.get_future().share();
  hub::deps d;
  d.openApps = [] { return std::vector<appmask::openApp>{}; };
  d.newSession = [](int, const config&, sessionOpts) -> base::Result<std::shared_ptr<hubSession>> {
    return base::Fail("no sessions here");
  };
  std::atomic<int> asked{0};
  d.ask = [&, answer](const std::string&, const std::string&, std::chrono::milliseconds, const base::Context&) {
    ++asked;
    answer.wait();  // deaf to the cancellation
    return Answer::Yes;
  };
  f.h->close();
  f.h = hub::newHub(config{}, nullptr, d);
  f.h->setClient([&](const base::Json& v) -> base::Status {
    std::lock_guard l(f.mu);
    f.sent.push_back(v);
    return {};
  });
  f.join("deaf01", R"({"approval":true})");
  ASSERT_TRUE(Eventually([&] { return asked == 1; }));
  auto closing = std::async(std::launch::async, [&] { f.h->close(); });
  EXPECT_TRUE(Eventually([&] { return closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         std::chrono::seconds(10)));
  answered.set_value();
  closing.wait();
  EXPECT_EQ(f.log->CountLine("question at the computer: 1 still open after the stop; left to end on its own"), 1);
  EXPECT_TRUE(Eventually([] { return base::JoinPending() == 0; }));
  EXPECT_TRUE(f.sentOf("approved").empty());
}

TEST(Hub, SupportModeAsksAlwaysNeverSystemAndIgnoresUnknownOffers) {
  fixture f(true);
  f.offer("nojoin");
  EXPECT_EQ(f.session(0), nullptr);
  f.join("s1", R"({"approval":false,"system":true,"control":true,"audio":true})");
  ASSERT_TRUE(Eventually([&] { return f.questionCount() == 1; }));
  EXPECT_NE(f.questions[0].find("Only say Yes to someone you know and trust."), std::string::npos);
  f.answer(0, true);
  ASSERT_TRUE(Eventually([&] { return f.sentOf("approved").size() == 1; }));
  f.offer("s1");
  ASSERT_TRUE(f.session(0));
  EXPECT_FALSE(f.session(0)->opts.perms.System);
  // Sound was among the rights asked at the computer, and Yes granted it.
  EXPECT_TRUE(f.session(0)->opts.perms.Audio);
  EXPECT_TRUE(f.session(0)->opts.perms.Control);
}

TEST(Hub, SecondViewerReplacesTheFirstAndLeaveSendsNoEnd) {
  fixture f;
  std::vector<std::pair<std::string, bool>> viewers;
  f.h->setOnViewer([&](const std::string& e, bool c) { viewers.emplace_back(e, c); });
  f.join("first1", R"({"control":true})", "one@example.org");
  f.offer("first1");
  f.session(0)->goLive();
  f.join("second", R"({"control":false})", "two@example.org");
  f.offer("second");
  EXPECT_TRUE(f.session(0)->closed);
  EXPECT_EQ(f.log->CountLine("session 1: replaced by a new viewer"), 1);
  auto ends = f.sentOf("end");
  ASSERT_EQ(ends.size(), 1u);
  // The first viewer learns why, on its control channel and from the service.
  EXPECT_EQ(ends[0].dump(), R"({"t":"end","sid":"first1","reason":"replaced"})");
  EXPECT_EQ(f.session(0)->endReason, "replaced");
  f.session(1)->goLive();
  f.msg("viewer-leave", "second");
  EXPECT_TRUE(f.session(1)->closed);
  EXPECT_EQ(f.sentOf("end").size(), 1u);  // the viewer's own leave sends nothing
  EXPECT_EQ(f.log->CountLine("session 2: viewer left"), 1);
  EXPECT_EQ(viewers, (std::vector<std::pair<std::string, bool>>{
                         {"one@example.org", true}, {"", false}, {"two@example.org", false}, {"", false}}));
}

// The end of a replaced session may reach the hub late (its Close still runs elsewhere): until
// then its viewer's candidates and leave must not reach the newer viewer's session.
TEST(Hub, AReplacedViewerReachesNothingOfTheNewerOne) {
  fixture f;
  std::vector<std::pair<std::string, bool>> viewers;
  f.h->setOnViewer([&](const std::string& e, bool c) { viewers.emplace_back(e, c); });
  {
    std::lock_guard l(f.mu);
    f.deferClosed = true;
  }
  f.join("first1", R"({"control":true})", "one@example.org");
  f.offer("first1");
  f.session(0)->goLive();
  f.join("second", R"({"control":false})", "two@example.org");
  f.offer("second");
  auto first = f.session(0), second = f.session(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->closed);
  second->goLive();

  f.ice("first1", "late");
  f.msg("viewer-leave", "first1");
  first->reportClosed();
  EXPECT_TRUE(first->candidates.empty());
  EXPECT_TRUE(second->candidates.empty());
  EXPECT_FALSE(second->closed);
  EXPECT_TRUE(f.sentOf("end").empty());  // the first viewer left by itself

  // The newer viewer is served as before, and its own leave ends its session.
  f.ice("second", "cand-2");
  EXPECT_EQ(second->candidates, std::vector<std::string>{"cand-2"});
  f.msg("viewer-leave", "second");
  EXPECT_TRUE(second->closed);
  second->reportClosed();
  EXPECT_EQ(viewers, (std::vector<std::pair<std::string, bool>>{
                         {"one@example.org", true}, {"two@example.org", false}, {"", false}}));
}

// Who ended a session reaches its viewer: the person at the computer ("local", the banner's
// Disconnect or quick support's End) or nobody in particular (the end of the run, a failure).
TEST(Hub, EndsTellTheViewerWhoEndedTheSession) {
  const struct {
    const char* name;
    std::function<void(fixture&)> end;
    const char* reason;  // told on the control channel and in "end"; "" none
  } cases[] = {
      {"at the computer", [](fixture& f) { f.h->endAtComputer(); }, "local"},
      {"end of the run", [](fixture& f) { f.h->disconnectAll(); }, ""},
      {"by itself", [](fixture& f) { f.session(0)->Close(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.offer("aaa");
    f.session(0)->goLive();
    c.end(f);
    EXPECT_TRUE(f.session(0)->closed);
    EXPECT_EQ(f.session(0)->endReason, c.reason);
    base::Json want{{"t", "end"}, {"sid", "aaa"}};
    if (*c.reason) want["reason"] = c.reason;
    ASSERT_EQ(f.sentOf("end").size(), 1u);
    EXPECT_EQ(f.sentOf("end")[0], want);
    // The next viewer's session starts with no reason of the earlier one.
    f.offer("bbb");
    f.session(1)->Close();
    EXPECT_EQ(f.sentOf("end").back(), (base::Json{{"t", "end"}, {"sid", "bbb"}}));
  }
}

TEST(Hub, DisconnectAllEndsEverySessionAndFailuresAreReported) {
  fixture f;
  f.offer("aaa");
  f.h->disconnectAll();
  EXPECT_TRUE(f.session(0)->closed);
  EXPECT_EQ(f.sentOf("end").size(), 1u);
  EXPECT_EQ(f.log->CountLine("remote session ended from this computer"), 1);
  // A session that cannot be made: "end"; a malformed offer: nothing.
  {
    std::lock_guard l(f.mu);
    f.failNew = true;
  }
  f.offer("bbb");
  EXPECT_EQ(f.log->CountLine("session 2: no display"), 1);
  EXPECT_EQ(f.sentOf("end").back().dump(), R"({"t":"end","sid":"bbb"})");
  f.msg("offer", "ccc", [](cloud::Message& m) { m.SDP = R"({"type":"answer","sdp":"x"})"; });
  EXPECT_EQ(f.log->CountLine("viewer ccc: ignoring malformed offer"), 1);
  EXPECT_EQ(f.sentOf("end").size(), 2u);
}

TEST(Hub, SendErrorsAreLogged) {
  fixture f;
  f.h->setClient([](const base::Json&) -> base::Status { return base::Fail("not connected to the server"); });
  f.offer("zzz");
  EXPECT_EQ(f.log->CountLine("signaling: not connected to the server"), 1);
}

}  // namespace
}  // namespace session
