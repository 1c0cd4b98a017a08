#include "session/owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
  int id() const override { return id_; }

  owner& o;
  uint64_t g;
  int id_;
  std::atomic<int>& liveNow;
  std::atomic<int>& maxLive;
  std::mutex mu;
  bool live = false, closed = false;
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
  EXPECT_FALSE(o.isLive());
}

TEST(Owner, DisconnectAlsoRefusesASessionStillBeingMade) {
  owner o(nullptr);
  std::atomic<int> liveNow{0}, maxLive{0};
  const uint64_t g = o.begin();
  EXPECT_FALSE(o.closeAll());  // nothing live yet
  auto s = std::make_shared<fakeSession>(o, g, 1, liveNow, maxLive);
  EXPECT_FALSE(o.adopt(g, s));
}

}  // namespace
}  // namespace session
