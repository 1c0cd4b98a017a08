#include "session/owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "logs.h"

namespace session {
namespace {

// A session that goes live when told and reports its end to the owner, as real ones do.
struct fakeSession : ownedSession {
  fakeSession(owner& o, uint64_t g, int id, std::atomic<int>& liveNow, std::atomic<int>& maxLive)
      : o(o), g(g), id_(id), liveNow(liveNow), maxLive(maxLive) {}
  void goLive() {
    std::lock_guard lock(mu);
    if (closed) return;
    live = true;
    const int n = ++liveNow;
    int m = maxLive.load();
    while (n > m && !maxLive.compare_exchange_weak(m, n)) {
    }
    o.live(g);
  }
  void Close() override {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      if (live) --liveNow;
      live = false;
    }
    o.closed(g);
  }
  void End(const std::string& reason) override {
    {
      std::lock_guard lock(mu);
      endReason = reason;
    }
    Close();
  }
  int id() const override { return id_; }
  base::Result<sessionDescription> accept(const sessionDescription& offer) override {
    if (refuse) return base::Fail("set remote description: refused");
    return sessionDescription{"answer", "answer to " + offer.sdp};
  }
  void addCandidate(const base::Json&) override {}

  owner& o;
  uint64_t g;
  int id_;
  std::atomic<int>& liveNow;
  std::atomic<int>& maxLive;
  std::mutex mu;
  bool live = false, closed = false;
  bool refuse = false;  // accept fails
  std::string endReason;  // told to the viewer (End); empty: a plain Close
};

TEST(Owner, NewestOfferWinsAcrossThreads) {
  owner o(nullptr);
  std::atomic<int> liveNow{0}, maxLive{0}, nextID{0};
  std::mutex allMu;
  std::vector<std::shared_ptr<fakeSession>> all;
  // Each thread does what an offer handler does: begin, make (slowly), adopt, go live.
  auto offer = [&] {
    const uint64_t g = o.begin();
    auto s = std::make_shared<fakeSession>(o, g, ++nextID, liveNow, maxLive);
    {
      std::lock_guard lock(allMu);
      all.push_back(s);
    }
    std::this_thread::yield();
    if (!o.adopt(g, s)) {
      s->Close();
      return;
    }
    s->goLive();
  };
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) offer();
    });
  threads.clear();

  EXPECT_EQ(maxLive.load(), 1);
  // Every session but the current one was closed; the current one is live.
  auto cur = o.current();
  ASSERT_TRUE(cur);
  int open = 0;
  for (auto& s : all) {
    std::lock_guard lock(s->mu);
    if (!s->closed) {
      ++open;
      EXPECT_EQ(s.get(), cur.get());
    }
  }
  EXPECT_EQ(open, 1);
  EXPECT_TRUE(o.isLive());
  EXPECT_TRUE(o.closeAll());
  EXPECT_FALSE(o.current());
  EXPECT_FALSE(o.isLive());
  EXPECT_EQ(liveNow.load(), 0);
}

TEST(Owner, ReportsOfAReplacedSessionLeaveTheNewOneAlone) {
  owner o(nullptr);
  std::atomic<int> liveNow{0}, maxLive{0};
  const uint64_t g1 = o.begin();
  auto s1 = std::make_shared<fakeSession>(o, g1, 1, liveNow, maxLive);
  ASSERT_TRUE(o.adopt(g1, s1));
  s1->goLive();
  EXPECT_TRUE(o.isLive());

  const uint64_t g2 = o.begin();  // closes s1
  EXPECT_TRUE(s1->closed);
  EXPECT_EQ(s1->endReason, "replaced");
  EXPECT_FALSE(o.isLive());
  auto s2 = std::make_shared<fakeSession>(o, g2, 2, liveNow, maxLive);
  ASSERT_TRUE(o.adopt(g2, s2));
  s2->goLive();
  // A late report of the replaced session changes nothing.
  o.live(g1);
  o.closed(g1);
  EXPECT_TRUE(o.isLive());
  EXPECT_EQ(o.current(), s2);
  EXPECT_FALSE(o.end(g1));
  EXPECT_TRUE(o.end(g2));
  EXPECT_TRUE(s2->closed);
  EXPECT_EQ(s2->endReason, "");  // its viewer left: nothing to tell
  EXPECT_FALSE(o.isLive());
}

// closeAll tells the viewer the reason it is given, and nothing without one.
TEST(Owner, CloseAllTellsTheReasonGiven) {
  for (const std::string reason : {"local", ""}) {
    SCOPED_TRACE(reason);
    owner o(nullptr);
    std::atomic<int> liveNow{0}, maxLive{0};
    const uint64_t g = o.begin();
    auto s = std::make_shared<fakeSession>(o, g, 1, liveNow, maxLive);
    ASSERT_TRUE(o.adopt(g, s));
    EXPECT_TRUE(o.closeAll(reason));
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(s->endReason, reason);
  }
}

TEST(Owner, DisconnectAlsoRefusesASessionStillBeingMade) {
  owner o(nullptr);
  std::atomic<int> liveNow{0}, maxLive{0};
  const uint64_t g = o.begin();
  EXPECT_FALSE(o.closeAll());  // nothing live yet
  auto s = std::make_shared<fakeSession>(o, g, 1, liveNow, maxLive);
  EXPECT_FALSE(o.adopt(g, s));
}

// One offer through start(): every way it can end, and what each leaves behind.
TEST(Owner, StartMakesAdoptsAndAccepts) {
  enum class fault { none, make, accept, newerOffer };
  const struct {
    const char* name;
    fault f;
    const char* logged;  // the line of a failure
  } cases[] = {
      {"served", fault::none, ""},
      {"not made", fault::make, "session 1: no display"},
      {"offer refused", fault::accept, "session 1: set remote description: refused"},
      {"replaced while made", fault::newerOffer, "session 1: replaced by a new viewer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<testsupport::LogLines>();
    base::SetLogOutputs({log});
    owner o(nullptr);
    std::atomic<int> liveNow{0}, maxLive{0};
    std::shared_ptr<fakeSession> made;
    auto r = o.start(
        [&](uint64_t g, int id) -> base::Result<std::shared_ptr<ownedSession>> {
          EXPECT_EQ(id, 1);
          if (c.f == fault::make) return base::Fail("no display");
          made = std::make_shared<fakeSession>(o, g, id, liveNow, maxLive);
          made->refuse = c.f == fault::accept;
          if (c.f == fault::newerOffer) o.begin();
          return made;
        },
        {"offer", "v=0 offer"});
    base::SetLogOutputs({});
    if (c.f == fault::none) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->session, made);
      EXPECT_EQ(r->answer.type, "answer");
      EXPECT_EQ(r->answer.sdp, "answer to v=0 offer");
      EXPECT_EQ(o.current(), made);
      EXPECT_EQ(o.session(r->gen), made);
      EXPECT_FALSE(made->closed);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(log->CountLine(c.logged), 1) << log->Text();
    EXPECT_FALSE(o.current());
    EXPECT_EQ(made == nullptr, c.f == fault::make);
    if (made) {
      EXPECT_TRUE(made->closed);
    }
  }
}

// Offers one after another: the newer replaces the older (logged with the older's number), the
// numbers count every offer, failed ones too, and only the current generation finds a session.
TEST(Owner, StartReplacesTheCurrentSession) {
  auto log = std::make_shared<testsupport::LogLines>();
  base::SetLogOutputs({log});
  owner o(nullptr);
  std::atomic<int> liveNow{0}, maxLive{0};
  std::vector<std::shared_ptr<fakeSession>> made;
  bool failNext = false;
  auto make = [&](uint64_t g, int id) -> base::Result<std::shared_ptr<ownedSession>> {
    if (failNext) return base::Fail("no display");
    made.push_back(std::make_shared<fakeSession>(o, g, id, liveNow, maxLive));
    return made.back();
  };
  auto first = o.start(make, {"offer", "1"});
  ASSERT_TRUE(first);
  made[0]->goLive();
  EXPECT_TRUE(o.isLive());
  failNext = true;
  EXPECT_FALSE(o.start(make, {"offer", "2"}));  // still ends the first
  EXPECT_TRUE(made[0]->closed);
  EXPECT_FALSE(o.isLive());
  failNext = false;
  auto third = o.start(make, {"offer", "3"});
  ASSERT_TRUE(third);
  EXPECT_EQ(made[1]->id(), 3);
  EXPECT_FALSE(o.session(first->gen));
  EXPECT_FALSE(o.session(0));
  EXPECT_EQ(o.session(third->gen), made[1]);
  base::SetLogOutputs({});
  EXPECT_EQ(log->CountLine("session 1: replaced by a new viewer"), 1);
  EXPECT_EQ(log->CountLine("session 2: no display"), 1);
  EXPECT_EQ(log->Count("session 3:"), 0);
}

}  // namespace
}  // namespace session
