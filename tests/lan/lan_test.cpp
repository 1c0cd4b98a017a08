/*
 * Exercises viewing over the local network: listen addresses, access keys, the web page and the
 * offer that starts a session. The server tests run a real HTTP server on a loopback port, whose
 * routes pass offers to a lanManager; it builds sessions from fake parts, and the fixture records
 * the peers it asks for. Results are read from the HTTP replies, from which recorded peers were
 * closed, and from the captured log. The rule behind most of it is that there is one current
 * session, and a newly accepted offer closes the one before.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "lan/lan.h"
#include "session_fakes.h"

namespace lan {
namespace fakes = session::fakes;
namespace {

TEST(LanAddr, PortPartAndListenAddress) {
  // The colon stays with the port, ready to follow a host name. Text without a colon comes back
  // whole.
  EXPECT_EQ(portPart(":8080"), ":8080");
  EXPECT_EQ(portPart("0.0.0.0:8080"), ":8080");
  EXPECT_EQ(portPart("127.0.0.1:9000"), ":9000");
  EXPECT_EQ(portPart("8080"), "8080");
  // An empty host means all IPv4 interfaces, so it becomes 0.0.0.0.
  EXPECT_EQ(*splitListenAddr(":8080"), (std::pair<std::string, int>{"0.0.0.0", 8080}));
  EXPECT_EQ(*splitListenAddr("127.0.0.1:9000"), (std::pair<std::string, int>{"127.0.0.1", 9000}));
  // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
  // removed from the host.
  EXPECT_EQ(*splitListenAddr("[::1]:9000"), (std::pair<std::string, int>{"::1", 9000}));
  // Refused in turn: no colon, a port that is not a number, and a port above 65535.
  EXPECT_FALSE(splitListenAddr("8080"));
  EXPECT_FALSE(splitListenAddr(":http"));
  EXPECT_FALSE(splitListenAddr(":70000"));
}

TEST(LanAddr, KeysAndAddresses) {
  const std::string a = newAccessKey(), b = newAccessKey();
  // 32 characters from a 64-character alphabet can hold 192 bits, and none of them needs escaping
  // in a URL.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_TRUE(sameSecret(a, a));
  EXPECT_FALSE(sameSecret(a, b));
  // A key cut short by one character must not match, nor must an empty one.
  EXPECT_FALSE(sameSecret(a, a.substr(0, 31)));
  EXPECT_FALSE(sameSecret("", a));
  // The list may be empty on a computer without a network, and then nothing is checked. Loopback
  // and self-assigned 169.254 addresses are left out, and a colon would mean IPv6.
  for (const auto& ip : lanIPs()) {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
    EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
  }
}

// Everything a session needs but its peer, on a computer without a screen: a session's media
// loop, which starts with the offer, finds none and waits.
session::sessionDeps screenlessDeps() {
  // newPeer is not set here; each test that starts a session has to supply it.
  session::sessionDeps d;
  d.newInjector = []() -> base::Result<std::unique_ptr<input::Injector>> {
    return input::Injector::New(std::make_unique<fakes::Backend>(std::make_shared<fakes::InputLog>()));
  };
  d.followDesktop = [] { return base::Result<bool>(false); };
  d.desktopName = [] { return std::string("Default"); };
  d.openCapture = [](const std::string&) -> base::Result<std::unique_ptr<capture::Capturer>> {
    return base::Fail("no screen in this test");
  };
  return d;
}

class LanServer : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = std::make_shared<testsupport::LogLines>();
    base::SetLogOutputs({logs});
    session::sessionDeps d = screenlessDeps();
    // Runs on the server's threads, or on a test's own, so the list of peers is guarded by the
    // mutex. Keeping a shared pointer lets a test read "closed" after the session has gone.
    d.newPeer = [this](const rtc::Config& c) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
      // No STUN or TURN server is configured: both ends are on the same network.
      EXPECT_TRUE(c.iceServers.empty());
      auto p = std::make_shared<fakes::Peer>();
      std::lock_guard lock(mu);
      peers.push_back(p);
      return std::shared_ptr<rtc::PeerConnection>(p);
    };
    mgr = std::make_shared<lanManager>(session::config{30, 8000000}, nullptr, d, "secret-key");
    registerRoutes(srv, mgr);
    // The system picks a free port, so runs side by side don't collide. Binding before the thread
    // starts means the port is known to the tests.
    port = srv.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server stops, so it gets its own thread. The wait below
    // makes sure that requests and stop() meet a running server.
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // Stopping and joining come first, so no request can start another session while the current
    // one is being closed.
    srv.stop();
    thread.join();
    if (auto s = mgr->current()) s->Close();
    base::SetLogOutputs({base::StderrOutput()});
  }
  httplib::Result post(const std::string& body, const std::string& key = "secret-key") {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h;
    // An empty key sends no Authorization header at all, which is not the same as sending a wrong
    // one.
    if (!key.empty()) h.emplace("Authorization", "Bearer " + key);
    return c.Post("/api/offer", h, body, "application/json");
  }

  std::shared_ptr<testsupport::LogLines> logs;
  std::mutex mu;
  std::vector<std::shared_ptr<fakes::Peer>> peers;
  std::shared_ptr<lanManager> mgr;
  httplib::Server srv;
  int port = 0;
  std::thread thread;
};

TEST_F(LanServer, PageAndNotFound) {
  httplib::Client c("127.0.0.1", port);
  auto get = c.Get("/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(get->body, viewerPage());
  EXPECT_NE(get->body.find("<title>Kestrelvane</title>"), std::string::npos);
  auto head = c.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(c.Get("/index.html")->status, 404);
  // A known path with the wrong method also gives 404, not 405.
  EXPECT_EQ(c.Get("/api/offer")->status, 404);
}

TEST_F(LanServer, OfferAnswersAndRefusals) {
  const std::string offer = R"({"type":"offer","sdp":"v=0\r\n"})";
  // The wrong key differs only in its last letter. The long offer is valid JSON whose sdp alone is
  // 1048576 bytes (1 MiB), 1048601 with the text around it, so its size is the only reason to
  // refuse it. An empty text means the reply's body is not compared.
  struct Case {
    const char* name;
    std::string body, key;
    int status;
    std::string text;
  } refused[] = {
      {"no key", offer, "", 403, ""},
      {"wrong key", offer, "secret-kez", 403, ""},
      {"not JSON", "{nope", "secret-key", 400, "expected a JSON SDP offer\n"},
      {"an answer", R"({"type":"answer","sdp":"v=0"})", "secret-key", 400, "expected a JSON SDP offer\n"},
      {"no sdp", R"({"type":"offer"})", "secret-key", 400, "expected a JSON SDP offer\n"},
      {"too long", R"({"type":"offer","sdp":")" + std::string(1048576, 'a') + R"("})", "secret-key", 400,
       "expected a JSON SDP offer\n"},
  };
  for (const auto& c : refused) {
    auto r = post(c.body, c.key);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text) << c.name;
    }
  }
  EXPECT_TRUE(peers.empty());  // nothing was started for a refused offer

  auto ok = post(offer);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(ok->body, "{\"type\":\"answer\",\"sdp\":\"v=0 answer with candidates\"}\n");
  ASSERT_TRUE(mgr->current());
  // Six refused offers came before this one, yet the session has number 1: only an offer that gets
  // as far as a session uses up a number.
  EXPECT_EQ(mgr->current()->id(), 1);

  // A refused offer leaves the current viewer alone; a new one replaces it.
  EXPECT_EQ(post("{nope")->status, 400);
  EXPECT_FALSE(peers[0]->closed);
  EXPECT_EQ(post(offer)->status, 200);
  EXPECT_TRUE(peers[0]->closed);
  EXPECT_EQ(mgr->current()->id(), 2);
  // Replacing a session ends it exactly once.
  EXPECT_EQ(logs->CountLine("session 1: ended"), 1);
}

TEST_F(LanServer, FailedNegotiationIs500AndBannerDisconnectEndsTheSession) {
  ASSERT_EQ(post(R"({"type":"offer","sdp":"v=0"})")->status, 200);
  mgr->disconnect();
  EXPECT_EQ(logs->CountLine("remote session ended from this computer"), 1);
  EXPECT_FALSE(mgr->current());
  mgr->disconnect();  // nothing left to end
  // The count is still 1, so a disconnect with no session logs nothing.
  EXPECT_EQ(logs->CountLine("remote session ended from this computer"), 1);

  // The next peer fails to take the offer.
  session::sessionDeps d = screenlessDeps();
  auto failing = std::make_shared<fakes::Peer>();
  failing->remoteResult = base::Fail("no common codec");
  d.newPeer = [failing](const rtc::Config&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> { return failing; };
  // A second manager is needed because the fixture's one was built with a working peer. It numbers
  // its sessions from 1 again.
  auto m2 = std::make_shared<lanManager>(session::config{30, 8000000}, nullptr, d, "k");
  auto r = m2->handleOffer(R"({"type":"offer","sdp":"v=0"})", "Bearer k", "127.0.0.1:1");
  EXPECT_EQ(r.status, 500);
  // The caller gets a general message, while the cause goes to the log. The peer is closed
  // although its session never became the current one.
  EXPECT_EQ(r.body, "could not start session\n");
  EXPECT_EQ(logs->CountLine("session 1: set offer: no common codec"), 1);
  EXPECT_TRUE(failing->closed);
  EXPECT_FALSE(m2->current());
}


// Offers at once from several threads: the newest wins, and every other session is closed,
// including one that was still being made when a newer offer arrived.
TEST_F(LanServer, RacingOffersLeaveOneSession) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        mgr->handleOffer(R"({"type":"offer","sdp":"v=0"})", "Bearer secret-key", "127.0.0.1:1");
    });
  // Destroying a jthread joins it, so all 4 x 25 = 100 offers have been handled before anything is
  // counted.
  threads.clear();
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 100u);
  auto cur = mgr->current();
  ASSERT_TRUE(cur);
  int open = 0;
  for (const auto& p : peers) open += p->closed ? 0 : 1;
  EXPECT_EQ(open, 1);
  // The one open peer has to belong to the current session, so that session must not have logged
  // its end.
  EXPECT_EQ(logs->CountLine("session " + std::to_string(cur->id()) + ": ended"), 0);
  mgr->disconnect();
  for (const auto& p : peers) EXPECT_TRUE(p->closed);
}

}  // namespace
}  // namespace lan
