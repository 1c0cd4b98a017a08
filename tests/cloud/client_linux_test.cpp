// The signaling client against the project's cloud service (and, for bytes the service never
// sends, a scripted WebSocket server), on loopback ports.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "cloud/client.h"
#include "cloud/link.h"
#include "connect_proxy_linux.h"
#include "logs.h"
#include "service_linux.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Runs a client on its own thread and records what it reports.
class Runner {
 public:
  // Replaces both callbacks in opts before the client is built from them. They run on the client's
  // thread while the test reads the records from its own, so both sides take mu_.
  explicit Runner(ClientOptions opts) {
    opts.OnMessage = [this](const Message& m) {
      // The hook is copied under the lock but called after it is released. It may call back into
      // the Runner, whose getters take mu_, and a std::mutex cannot be locked twice by one thread.
      std::function<void(const Message&)> hook;
      {
        std::lock_guard lock(mu_);
        messages_.push_back(m);
        // Once a message arrives on another thread this stays false, however many correct ones
        // follow.
        onRunThread_ = onRunThread_ && std::this_thread::get_id() == runThread_;
        hook = hook_;
      }
      if (hook) hook(m);
    };
    opts.OnStatus = [this](bool up, const base::Error& err) {
      std::lock_guard lock(mu_);
      // A connection is recorded as "up" and a failure as its message; Ups, Downs and downs tell
      // them apart by this text alone. The time is added under the same lock, so times_[i] belongs
      // to statuses_[i].
      statuses_.push_back(up ? "up" : err.Message());
      times_.push_back(std::chrono::steady_clock::now());
    };
    client_ = std::make_unique<Client>(std::move(opts));
  }
  ~Runner() {
    // Run has to be cancelled before the join, or the join could wait forever. After an explicit
    // Cancel() the thread is no longer joinable and the join is skipped.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Set before Start: called after each message is recorded, on the reading thread.
  void OnMessage(std::function<void(const Message&)> hook) { hook_ = std::move(hook); }

  void Start() {
    thread_ = std::jthread([this] {
      {
        // Stored before Run starts, so the first message already has a thread id to be compared
        // with.
        std::lock_guard lock(mu_);
        runThread_ = std::this_thread::get_id();
      }
      // Run is called without mu_ held, because its callbacks need the lock while it is still
      // running.
      base::Error err = client_->Run(ctx_);
      std::lock_guard lock(mu_);
      result_ = err;
      statusesAtEnd_ = statuses_.size();
      done_ = true;
    });
  }
  // Cancels and waits for Run; how long Run took to return.
  std::chrono::steady_clock::duration Cancel() {
    const auto start = std::chrono::steady_clock::now();
    // The time measured covers both the cancellation and the join, so it includes everything Run
    // does on its way out.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return std::chrono::steady_clock::now() - start;
  }

  Client& client() { return *client_; }
  int Ups() { return count([](const std::string& s) { return s == "up"; }); }
  int Downs() { return count([](const std::string& s) { return s != "up"; }); }
  // Waits for at least n, not exactly n, since quick reconnects can add more between two looks.
  bool WaitUps(int n, std::chrono::milliseconds limit = 15s) {
    return Eventually([&] { return Ups() >= n; }, limit);
  }
  bool WaitDowns(int n, std::chrono::milliseconds limit = 15s) {
    return Eventually([&] { return Downs() >= n; }, limit);
  }
  bool WaitDone(std::chrono::milliseconds limit = 15s) {
    return Eventually([&] { return done(); }, limit);
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  base::Error result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> downs() {
    std::vector<std::string> out;
    // Works on the copy that statuses() returns. Holding mu_ here as well would deadlock.
    for (auto& s : statuses())
      if (s != "up") out.push_back(s);
    return out;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool messagesOnRunThread() {
    std::lock_guard lock(mu_);
    return onRunThread_;
  }
  size_t statusesAtEnd() {
    std::lock_guard lock(mu_);
    return statusesAtEnd_;
  }

 private:
  // The predicates capture nothing, so they convert to a plain function pointer. Each true adds 1
  // to the count.
  int count(bool (*pred)(const std::string&)) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& s : statuses_) n += pred(s);
    return n;
  }

  // Guards the records down to result_. hook_ is written before Start and then read by the
  // client's callback.
  std::mutex mu_;
  std::vector<std::string> statuses_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<Message> messages_;
  std::thread::id runThread_;
  bool onRunThread_ = true;
  bool done_ = false;
  size_t statusesAtEnd_ = 0;
  base::Error result_;
  std::function<void(const Message&)> hook_;
  base::Context ctx_;
  std::unique_ptr<Client> client_;
  std::jthread thread_;  // last: joined before the rest goes
};

// Fast reconnects for tests that count connections; the product's delays elsewhere.
Timings quick() {
  Timings t;
  t.backoff.first = 20ms;
  t.backoff.max = 50ms;
  return t;
}

ClientOptions deviceOptions(const cloudtest::Device& d, const std::string& server, Timings t = quick()) {
  ClientOptions o;
  o.Server = server;
  o.DeviceID = d.id;
  // The lambda owns a copy of the identity, so signing still works after the Device passed in is
  // gone. A signing error is handed on to the client and not turned into an empty signature.
  o.Sign = [id = d.identity](std::span<const uint8_t> nonce) -> base::Result<std::vector<uint8_t>> {
    // The identity signs text, so the nonce bytes are viewed as characters without being copied or
    // changed.
    auto sig = id.Sign(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    if (!sig) return base::Fail(sig.error());
    return std::vector<uint8_t>(sig->begin(), sig->end());
  };
  o.timings = t;
  o.env = [](const char*) { return std::optional<std::string>(); };  // no proxy unless a test says so
  return o;
}

class Signaling : public ::testing::Test {
 protected:
  // One service process serves the whole suite. The 0.2 s ping interval matters to the stalled
  // server test, whose read deadline must be longer than that.
  static void SetUpTestSuite() {
    svc_ = new cloudtest::CloudService();
    auto st = svc_->Start({"--ping-interval", "0.2"});
    ASSERT_TRUE(st) << st.error().Message();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // A new device for each call keeps closes, drops and received messages of one test away from the
  // others on the shared service. On failure the test is marked failed and an empty Device is
  // returned.
  cloudtest::Device link() {
    auto d = svc_->LinkDevice();
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : cloudtest::Device{};
  }
  // The messages the service received from the device (or support code), in order.
  std::vector<base::Json> received(const base::Json& who) {
    // who is sent as it stands and picks the mailbox: {"deviceId": ...} for a linked device,
    // {"code": ...} for support mode.
    base::Json body = who;
    auto r = svc_->Control("received", body);
    std::vector<base::Json> out;
    // A failed request gives an empty list, which callers inside Eventually simply try again.
    if (r) {
      for (auto& e : (*r)["messages"]) out.push_back(e["msg"]);
    }
    return out;
  }
  bool online(const std::string& deviceId) {
    auto st = svc_->State();
    // False stands for three cases: the state could not be fetched, the device is not listed, or
    // it is listed as offline.
    if (!st) return false;
    for (auto& d : (*st)["devices"])
      if (d.value("id", "") == deviceId) return d.value("online", false);
    return false;
  }
  static cloudtest::CloudService* svc_;
};
cloudtest::CloudService* Signaling::svc_ = nullptr;

TEST_F(Signaling, DeviceConnectsReceivesInOrderAndSends) {
  auto dev = link();
  // The extra slash checks that a server address ending in one still leads to the right path.
  Runner r(deviceOptions(dev, svc_->URL() + "/"));
  // Replies from inside OnMessage go out on the same connection.
  r.OnMessage([&](const Message& m) {
    // Only the last of the three messages sent below gets an answer, so exactly one reply is
    // expected from inside the callback.
    if (m.T == "viewer-leave") {
      auto st = r.client().Send(base::Json{{"t", "end"}, {"sid", m.Sid}});
      EXPECT_TRUE(st) << st.error().Message();
    }
  });
  // Before Start there is no connection, and Send must fail at once, neither queueing the message
  // nor waiting.
  auto early = r.client().Send(base::Json{{"t", "end"}, {"sid", "x"}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "not connected to the server");

  r.Start();
  ASSERT_TRUE(r.WaitUps(1));
  EXPECT_TRUE(online(dev.id));
  // The system it runs on came with its "auth" (the platform stays what it linked with).
  ASSERT_TRUE(Eventually([&] {
    auto st = svc_->State();
    if (!st) return false;
    for (auto& d : (*st)["devices"])
      if (d.value("id", "") == dev.id) return d.value("os", "") == osDescription() && d.value("platform", "") == "windows";
    return false;
  }));
  const base::Json who = {{"deviceId", dev.id}};
  // sdp and candidate are objects on the wire, but the client passes them on as JSON text. The
  // checks below parse them again, so spacing and key order do not matter.
  base::Json offer = {{"t", "offer"}, {"sid", "s1"}, {"sdp", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}};
  base::Json ice = {{"t", "ice"}, {"sid", "s1"}, {"candidate", {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}}};
  base::Json leave = {{"t", "viewer-leave"}, {"sid", "s1"}};
  for (auto& m : {offer, ice, leave}) ASSERT_TRUE(svc_->Control("send", {{"deviceId", dev.id}, {"message", m}}));
  ASSERT_TRUE(Eventually([&] { return r.messages().size() == 3; }));
  auto got = r.messages();
  EXPECT_EQ(got[0].T, "offer");
  EXPECT_EQ(got[0].Sid, "s1");
  EXPECT_EQ(base::ParseJson(got[0].SDP).value(), offer["sdp"]);
  EXPECT_EQ(got[1].T, "ice");
  EXPECT_EQ(base::ParseJson(got[1].Candidate).value(), ice["candidate"]);
  EXPECT_EQ(got[2].T, "viewer-leave");
  EXPECT_TRUE(r.messagesOnRunThread());

  // Sent from another thread too (once the reply from inside OnMessage has arrived, so that the
  // two threads' messages have an order to check).
  ASSERT_TRUE(Eventually([&] { return received(who).size() == 1; }));
  ASSERT_TRUE(r.client().Send(nlohmann::json{{"t", "end"}, {"sid", "s2"}}));
  ASSERT_TRUE(Eventually([&] { return received(who).size() == 2; }));
  auto sent = received(who);
  EXPECT_EQ(sent[0], (base::Json{{"t", "end"}, {"sid", "s1"}}));
  EXPECT_EQ(sent[1]["sid"], "s2");

  // Cancelling while reading ends Run at once with the cancellation, without a status call.
  EXPECT_LT(r.Cancel(), 3s);
  EXPECT_TRUE(base::IsCancelled(r.result()));
  // The single "up" shows that neither the messages nor the cancellation caused another status
  // call.
  EXPECT_EQ(r.statuses(), std::vector<std::string>{"up"});
  auto after = r.client().Send(base::Json{{"t", "end"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "not connected to the server");
  EXPECT_TRUE(Eventually([&] { return !online(dev.id); }));
}

TEST_F(Signaling, SupportModeConnectsAndEndsWhenTheCodeExpires) {
  auto code = svc_->SupportCode();
  ASSERT_TRUE(code) << code.error().Message();
  ClientOptions o;
  o.Server = svc_->URL();
  o.SupportCode = code->first;
  o.SupportSecret = code->second;
  o.timings = quick();
  o.env = [](const char*) { return std::optional<std::string>(); };
  Runner r(std::move(o));
  r.Start();
  ASSERT_TRUE(r.WaitUps(1));
  ASSERT_TRUE(svc_->Control("send", {{"code", code->first}, {"message", {{"t", "viewer-join"}, {"sid", "v1"}}}}));
  ASSERT_TRUE(Eventually([&] { return r.messages().size() == 1; }));
  EXPECT_EQ(r.messages()[0].T, "viewer-join");
  ASSERT_TRUE(r.client().Send(base::Json{{"t", "approved"}, {"sid", "v1"}}));
  // Waiting for the reply to arrive before expiring the code keeps the expiry from overtaking it.
  ASSERT_TRUE(Eventually([&] { return received({{"code", code->first}}).size() == 1; }));

  ASSERT_TRUE(svc_->Control("support/expire", {{"code", code->first}}));
  ASSERT_TRUE(r.WaitDone());
  // An expired code ends Run for good, with the same error as a device the service does not know.
  // Downs stays 0 because the error is returned, not reported as a failed connection.
  EXPECT_TRUE(r.result().Is(ErrUnknownDevice)) << r.result().Message();
  EXPECT_EQ(r.Downs(), 0);
}

TEST_F(Signaling, FatalClosesEndRun) {
  struct Case {
    const char* name;
    std::function<void(Signaling*, const cloudtest::Device&)> fault;
    base::Error want;
    int downs;  // failed connections before the fatal one
  } cases[] = {
      {"removed", [](Signaling*, const cloudtest::Device& d) { ASSERT_TRUE(svc_->Control("devices/remove", {{"deviceId", d.id}})); },
       ErrRemoved, 0},
      {"forgotten, then dropped", [](Signaling*, const cloudtest::Device& d) {
         ASSERT_TRUE(svc_->Control("devices/remove", {{"deviceId", d.id}, {"silent", true}}));
         ASSERT_TRUE(svc_->Control("drop", {{"deviceId", d.id}}));
       },
       ErrUnknownDevice, 1},  // the drop is retried; the next handshake is refused
      {"4001 after ready", [](Signaling*, const cloudtest::Device& d) {
         ASSERT_TRUE(svc_->Control("close", {{"deviceId", d.id}, {"status", 4001}, {"reason", "x"}}));
       },
       ErrUnknownDevice, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = link();
    Runner r(deviceOptions(dev, svc_->URL()));
    r.Start();
    ASSERT_TRUE(r.WaitUps(1));
    c.fault(this, dev);
    // result() is empty until Run has returned, so the error may be read only after this wait.
    ASSERT_TRUE(r.WaitDone());
    EXPECT_TRUE(r.result().Is(c.want)) << r.result().Message();
    // Besides being the right kind, the error must carry the plain message, with nothing added in
    // front or behind.
    EXPECT_EQ(r.result().Message(), c.want.Message());
    EXPECT_EQ(r.Downs(), c.downs);  // no status call when Run returns
  }
}

TEST_F(Signaling, SecondAgentReplacesTheFirst) {
  auto dev = link();
  Runner first(deviceOptions(dev, svc_->URL()));
  first.Start();
  ASSERT_TRUE(first.WaitUps(1));
  // Both runners sign in as the same device. The first is already up, so it is the one that must
  // give way, and it must not reconnect and push the second out in turn.
  Runner second(deviceOptions(dev, svc_->URL()));
  second.Start();
  ASSERT_TRUE(first.WaitDone());
  EXPECT_TRUE(first.result().Is(ErrReplaced)) << first.result().Message();
  ASSERT_TRUE(second.WaitUps(1));
  // The second stays: a marker sent after the replacement reaches it.
  ASSERT_TRUE(svc_->Control("send", {{"deviceId", dev.id}, {"message", {{"t", "viewer-join"}, {"sid", "m"}}}}));
  EXPECT_TRUE(Eventually([&] { return second.messages().size() == 1; }));
  EXPECT_EQ(second.Downs(), 0);
}

// Each fault hits a single handshake: one failure with the expected text, then a good connection.
// The faulty challenge has to be set up before Start, or the first handshake could slip past it.
TEST_F(Signaling, HandshakeFaultsReconnect) {
  struct Case {
    const char* mode;
    const char* want;
  } cases[] = {
      {"malformed", "server sent a malformed challenge"},
      {"short", "server sent a malformed challenge"},
      {"wrong-type", "expected a challenge, got \"hello\""},
      {"no-ready", "read: i/o timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto dev = link();
    Timings t = quick();
    t.ready = 500ms;  // the wait for "ready", shortened
    Runner r(deviceOptions(dev, svc_->URL(), t));
    ASSERT_TRUE(svc_->Control("challenge", {{"mode", c.mode}, {"count", 1}}));
    r.Start();
    ASSERT_TRUE(r.WaitUps(1));
    auto downs = r.downs();
    ASSERT_EQ(downs.size(), 1u);
    // The semicolon right after the wanted text makes sure nothing else was added to the error
    // before the retry notice.
    EXPECT_TRUE(downs[0].starts_with(std::string(c.want) + "; reconnecting in ")) << downs[0];
  }
}

TEST_F(Signaling, OtherClosesReconnectWithTheirCodeAndReason) {
  auto dev = link();
  Runner r(deviceOptions(dev, svc_->URL()));
  r.Start();
  ASSERT_TRUE(r.WaitUps(1));
  ASSERT_TRUE(svc_->Control("close", {{"deviceId", dev.id}, {"status", 4003}, {"reason", "suspended"}}));
  ASSERT_TRUE(r.WaitUps(2));
  // The drop below is addressed by device id, so the service itself must have registered the new
  // connection first. The client being up is not taken as enough.
  ASSERT_TRUE(Eventually([&] { return online(dev.id); }));
  ASSERT_TRUE(svc_->Control("drop", {{"deviceId", dev.id}}));
  ASSERT_TRUE(r.WaitUps(3));
  auto downs = r.downs();
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_TRUE(downs[0].starts_with("server closed the connection (4003 suspended); reconnecting in ")) << downs[0];
  // Only the start is checked: a close frame brings a fixed code and reason, while a dropped
  // connection surfaces as a read error.
  EXPECT_TRUE(downs[1].starts_with("read: ")) << downs[1];
}

TEST_F(Signaling, StalledServerIsDetectedByTheReadDeadline) {
  auto dev = link();
  Timings t = quick();
  // With an 800 ms deadline and a client ping every 300 ms, the 2.4 s sleep below spans three
  // deadlines. A deadline not renewed by pings or pongs would show up as a failed connection.
  t.idle = 800ms;  // shortened; the service pings every 0.2 s
  t.ping = 300ms;
  Runner r(deviceOptions(dev, svc_->URL(), t));
  r.Start();
  ASSERT_TRUE(r.WaitUps(1));
  // Several read deadlines pass without data: the service's pings and pongs keep the
  // connection; a marker sent afterwards arrives on it.
  std::this_thread::sleep_for(3 * t.idle);
  ASSERT_TRUE(svc_->Control("send", {{"deviceId", dev.id}, {"message", {{"t", "viewer-join"}, {"sid", "m"}}}}));
  ASSERT_TRUE(Eventually([&] { return r.messages().size() == 1; }));
  EXPECT_EQ(r.Downs(), 0);

  ASSERT_TRUE(svc_->Control("stall-pongs", {{"deviceId", dev.id}}));
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.WaitDowns(1));
  // The last time may already be that of the reconnect, as it can follow within 50 ms or so; the 5
  // s bound leaves room for either.
  EXPECT_LT(r.times().back() - stalled, 5s);
  EXPECT_TRUE(r.downs()[0].starts_with("read: i/o timeout; reconnecting in ")) << r.downs()[0];
  EXPECT_TRUE(r.WaitUps(2));  // the new connection is not stalled
}

TEST_F(Signaling, ThroughAConnectProxyFromTheEnvironment) {
  auto dev = link();
  cloudtest::ConnectProxy proxy;
  std::map<std::string, std::string> env = {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port())}};
  auto opts = deviceOptions(dev, svc_->URL());
  // The lambda refers to env itself, so the changes made further down reach later runners built
  // from the same opts. The map has no lock: each Runner is gone, its thread joined, before env is
  // changed.
  opts.env = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  {
    Runner r(opts);
    r.Start();
    ASSERT_TRUE(r.WaitUps(1));
    EXPECT_EQ(proxy.Tunnels(), 1);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    const std::string head = proxy.Requests()[0];
    // The proxy is asked for the service's own host and port, so the WebSocket upgrade happens
    // inside the tunnel.
    EXPECT_TRUE(head.starts_with("CONNECT 127.0.0.1:" + std::to_string(svc_->Port()) + " HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Kestrelvane-Agent\r\n"), std::string::npos) << head;
    // Messages pass through the tunnel both ways.
    ASSERT_TRUE(svc_->Control("send", {{"deviceId", dev.id}, {"message", {{"t", "viewer-join"}, {"sid", "p"}}}}));
    ASSERT_TRUE(Eventually([&] { return r.messages().size() == 1; }));
  }
  // no_proxy covers the server: straight there.
  env["no_proxy"] = "example.invalid, 127.0.0.1";
  {
    Runner r(opts);
    r.Start();
    ASSERT_TRUE(r.WaitUps(1));
    // The count is still 1 from the first block, so this connection opened no tunnel.
    EXPECT_EQ(proxy.Tunnels(), 1);
  }
  // A proxy that refuses: the dial fails with its answer, and the client retries.
  cloudtest::ConnectProxy refusing(403);
  env.erase("no_proxy");
  env["http_proxy"] = "127.0.0.1:" + std::to_string(refusing.Port());
  {
    Runner r(opts);
    r.Start();
    // A second failure shows that a refusing proxy is retried and does not end Run.
    ASSERT_TRUE(r.WaitDowns(2));
    const std::string want = "proxy 127.0.0.1:" + std::to_string(refusing.Port()) + ": CONNECT 127.0.0.1:" +
                             std::to_string(svc_->Port()) + ": HTTP 403 Refused";
    EXPECT_TRUE(r.downs()[0].starts_with(want)) << r.downs()[0];
  }
}

TEST(SignalingTLS, VerifiesTheServerCertificate) {
  cloudtest::CloudService svc;
  ASSERT_TRUE(svc.UseTLS());
  auto st = svc.Start();
  ASSERT_TRUE(st) << st.error().Message();
  auto dev = svc.LinkDevice();
  ASSERT_TRUE(dev) << dev.error().Message();
  {
    // The service's own CA: trusted, and the address matches.
    auto o = deviceOptions(*dev, svc.URL());
    o.CAFile = svc.CAFile();
    Runner r(std::move(o));
    r.Start();
    EXPECT_TRUE(r.WaitUps(1));
  }
  // The same service is contacted each time and only the client's view of it changes: no CA given,
  // a host name the certificate lacks, or a CA file that does not exist. Even the missing file
  // counts as a failed connection that is retried, not as an end of Run.
  struct Case {
    const char* name;
    std::string server;
    std::string ca;
    const char* want;
  } cases[] = {
      {"system store", svc.URL(), "", "certificate verify failed: self-signed certificate"},
      {"name not in the certificate", "https://localhost:" + std::to_string(svc.Port()), svc.CAFile(),
       "certificate verify failed: hostname mismatch"},
      {"missing CA file", svc.URL(), svc.DataDir() + "/none.pem", "load CA file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = deviceOptions(*dev, c.server);
    o.CAFile = c.ca;
    Runner r(std::move(o));
    r.Start();
    ASSERT_TRUE(r.WaitDowns(1));
    // Searched for anywhere in the message, since other text may stand before the reason.
    EXPECT_NE(r.downs()[0].find(c.want), std::string::npos) << r.downs()[0];
    EXPECT_EQ(r.Ups(), 0);
  }
}

base::Json plan(const char* text) { return base::ParseJson(text).value(); }

// A scripted WebSocket server for bytes the service never sends.
class Rogue {
 public:
  explicit Rogue(const base::Json& plans) {
    // The plans travel to the script as one JSON argument. In an array, each plan describes one
    // connection, in order.
    auto st = proc_.Start({cloudtest::SourceDir() + "/tests/cloud/rogue_server.mjs", cloudtest::SourceDir(), plans.dump()});
    EXPECT_TRUE(st) << st.error().Message();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(proc_.Port()); }

 private:
  cloudtest::NodeProcess proc_;
};

ClientOptions rogueOptions(const std::string& server, Timings t = quick()) {
  ClientOptions o;
  o.Server = server;
  o.DeviceID = "rogue";
  // A fixed 64-byte answer is enough here, because the plans still reach "ready" with it.
  o.Sign = [](std::span<const uint8_t>) -> base::Result<std::vector<uint8_t>> { return std::vector<uint8_t>(64, 1); };
  o.timings = t;
  o.env = [](const char*) { return std::optional<std::string>(); };
  return o;
}

TEST(SignalingBadInput, EndsOnlyThatConnectionWithAClearError) {
  // The wanted texts that end in ";" pin down the whole error, as the retry notice follows that
  // sign. A "t" of 300000 characters must be cut to 64 and marked with "...", and 1048577 bytes is
  // one more than the 1 MiB limit.
  struct Case {
    const char* name;
    base::Json plan;
    std::string want;
  } cases[] = {
      {"challenge not JSON", plan(R"({"challenge":"challenge?"})"), "bad message from the server: "},
      {"challenge not an object", plan(R"({"challenge":"[1]"})"), "bad message from the server: not a JSON object"},
      {"huge t in the challenge", plan(R"({"challengeT":300000})"),
       "expected a challenge, got \"" + std::string(64, 'y') + "\"...;"},
      {"nonce of another type", plan(R"({"challenge":"{\"t\":\"challenge\",\"nonce\":12}"})"),
       "server sent a malformed challenge;"},
      {"huge t for ready", plan(R"({"readyT":300000})"), "expected ready, got \"" + std::string(64, 'y') + "\"...;"},
      {"ready with t of another type", plan(R"({"ready":"{\"t\":true}"})"),
       "bad message from the server: \"t\" is not a text;"},
      {"garbage after ready", plan(R"({"then":[{"text":"}{ not json"}]})"), "bad message from the server: "},
      {"binary garbage after ready", plan(R"({"then":[{"binary":"\u0001\u0002"}]})"), "bad message from the server: "},
      {"sid of another type", plan(R"({"then":[{"json":{"t":"offer","sid":7}}]})"),
       "bad message from the server: \"sid\" is not a text;"},
      {"message over 1 MiB", plan(R"({"then":[{"padTo":1048577}]})"), "read: message larger than 1048576 bytes;"},
      {"close 4003 with another reason", plan(R"({"then":[{"close":[4003,"Revoked"]}]})"),
       "server closed the connection (4003 Revoked);"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rogue rogue(base::Json::array({c.plan, base::Json::object()}));  // then a good connection
    Runner r(rogueOptions(rogue.URL()));
    r.Start();
    ASSERT_TRUE(r.WaitDowns(1));
    EXPECT_TRUE(r.downs()[0].starts_with(c.want)) << r.downs()[0].substr(0, 300);
    // Statuses are meant to be readable lines, so even a huge message from the server must not
    // make one long.
    EXPECT_LT(r.downs()[0].size(), 400u);
    EXPECT_TRUE(r.WaitUps(1));  // the next connection is fine
  }
}

TEST(SignalingBadInput, AMessageOfExactlyTheLimitIsAccepted) {
  // 1048576 bytes is exactly 1 MiB, one less than the size refused in the test above. The marker
  // behind it shows that the connection survived the big message.
  Rogue rogue(plan(R"([{"echo":true,"then":[{"padTo":1048576},{"json":{"t":"marker"}}]}])"));
  Runner r(rogueOptions(rogue.URL() + "/base/"));
  r.Start();
  ASSERT_TRUE(Eventually([&] { return r.messages().size() == 3; }));
  auto m = r.messages();
  // The upgrade request as the server saw it.
  EXPECT_EQ(m[0].T, "echo");
  EXPECT_EQ(m[0].Sid, "Kestrelvane-Agent");
  // The base path "/base/" is kept and joined to the endpoint with a single slash.
  EXPECT_EQ(m[0].Rid, "/base/ws/device");
  EXPECT_EQ(m[1].T, "big");
  EXPECT_EQ(m[2].T, "marker");
  EXPECT_EQ(r.Downs(), 0);
}

// A loopback port that nobody listens on (free at the time of the call).
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address starts zeroed, so the port is 0 and the system picks a free one at bind;
  // getsockname then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Closing gives the port back. Nothing reserves it afterwards, so the number should be used
  // soon.
  close(fd);
  return ntohs(a.sin_port);
}

// Accepts TCP connections and never answers.
class Silent {
 public:
  Silent() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // From here on the system completes TCP connections by itself, even before accept is called. A
    // client therefore connects and then waits for an answer to its upgrade request.
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() {
    for (int c : conns_) close(c);
    close(fd_);
  }
  // Returns false when no connection came within ms. True tells the test that the client's dial
  // has got this far.
  bool WaitAccept(int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    // The socket is kept open until the destructor; closing it now would give the client an error
    // where it should find silence.
    conns_.push_back(accept(fd_, nullptr, nullptr));
    return true;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
  std::vector<int> conns_;
};

TEST(SignalingCancel, DuringTheDialAndTheWaitReturnsAtOnce) {
  {
    Silent silent;
    // With the default limits the handshake would go on far longer than the 3 s allowed below, so
    // returning in time must come from the cancellation.
    Runner r(rogueOptions(silent.URL(), Timings{}));  // 15 s for the handshake
    r.Start();
    ASSERT_TRUE(silent.WaitAccept());
    EXPECT_LT(r.Cancel(), 3s);
    EXPECT_TRUE(base::IsCancelled(r.result()));
    // A cancelled dial is not reported as a failed connection.
    EXPECT_EQ(r.Downs(), 0);
  }
  {
    // The handshake's own limit, shortened.
    Silent silent;
    Timings t = quick();
    t.handshake = 300ms;
    Runner r(rogueOptions(silent.URL(), t));
    r.Start();
    ASSERT_TRUE(r.WaitDowns(1));
    // The message names the shortened limit, which shows that this timer ended the dial and not
    // some other error.
    EXPECT_TRUE(r.downs()[0].starts_with("dial: no WebSocket connection within 300ms; reconnecting in ")) << r.downs()[0];
  }
  {
    const std::string url = "http://127.0.0.1:" + std::to_string(freePort());  // nothing listens
    Timings t;
    // After the first refusal the client sits in a wait of 30 s or more, so the cancellation has
    // to interrupt the wait itself.
    t.backoff.first = 30s;
    Runner r(rogueOptions(url, t));
    r.Start();
    ASSERT_TRUE(r.WaitDowns(1));
    auto notConnected = r.client().Send(base::Json{{"t", "end"}});
    ASSERT_FALSE(notConnected);
    EXPECT_EQ(notConnected.error().Message(), "not connected to the server");
    EXPECT_LT(r.Cancel(), 3s);
    EXPECT_TRUE(base::IsCancelled(r.result()));
    // Still the one refused dial: cancelling the wait adds no status.
    EXPECT_EQ(r.Downs(), 1);
  }
}

TEST(SignalingRestart, ReconnectsWithinTheBackoffBounds) {
  cloudtest::CloudService svc;
  ASSERT_TRUE(svc.Start());
  auto dev = svc.LinkDevice();
  ASSERT_TRUE(dev) << dev.error().Message();
  // Remembered before the stop, because the client keeps dialing the same address and the service
  // must come back on it.
  const int port = svc.Port();
  Runner r(deviceOptions(*dev, svc.URL(), Timings{}));  // the product's delays
  r.Start();
  ASSERT_TRUE(r.WaitUps(1));
  svc.Stop();
  // Failed attempts while it is down: waits of 1-1.5 s, then 2-3 s.
  ASSERT_TRUE(r.WaitDowns(3, 20s));
  auto downs = r.downs();
  auto times = r.times();
  // 18 is the length of "; reconnecting in ", so a status ending in "; reconnecting in 2s" gives
  // "2s".
  auto waitText = [](const std::string& s) { return s.substr(s.rfind("; reconnecting in ") + 18); };
  // The text shows whole seconds: a wait of 1 to 1.5 s reads as 1s or 2s, one of 2 to 3 s as 2s or
  // 3s, and one of 4 to 6 s as 4s, 5s or 6s.
  EXPECT_TRUE(waitText(downs[0]) == "1s" || waitText(downs[0]) == "2s") << downs[0];
  EXPECT_TRUE(waitText(downs[1]) == "2s" || waitText(downs[1]) == "3s") << downs[1];
  EXPECT_TRUE(waitText(downs[2]) == "4s" || waitText(downs[2]) == "5s" || waitText(downs[2]) == "6s") << downs[2];
  // times[0] is the first "up" and times[1] the loss of that connection. The first wait therefore
  // lies between times[1] and times[2], and the second between times[2] and times[3].
  EXPECT_GE(times[2] - times[1], 1s);
  EXPECT_GE(times[3] - times[2], 2s);
  ASSERT_TRUE(svc.Start({}, port));
  EXPECT_TRUE(r.WaitUps(2, 20s));
  // Up again and staying up. A restart slower than the next wait (4-6 s, a loaded machine)
  // costs one more failed attempt, no more.
  const int failed = r.Downs();
  EXPECT_TRUE(failed == 3 || failed == 4) << failed;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(r.Downs(), failed);
}

// The count includes "." and "..", and for the descriptor directory also the one opendir itself
// uses. These extras are the same in each call, so only differences between two counts mean
// something. A directory that cannot be opened gives 0.
int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

TEST(SignalingLeaks, ManyReconnectsLeaveNoThreadsOrDescriptors) {
  // The server closes each connection right after "ready", with a code that makes the client try
  // again. The one plan has to serve all the connections counted below.
  Rogue rogue(plan(R"([{"then":[{"close":[4000,"again"]}]}])"));
  // Counted after the server process has been started, so what it holds open in this process is
  // part of the baseline.
  const int fds = countEntries("/proc/self/fd"), threads = countEntries("/proc/self/task");
  Timings t = quick();
  // Waits of about a millisecond keep 200 rounds short.
  t.backoff.first = 1ms;
  t.backoff.max = 1ms;
  {
    Runner r(rogueOptions(rogue.URL(), t));
    r.Start();
    // With 200 connections, even a single descriptor or thread left behind by each would stand out
    // clearly.
    ASSERT_TRUE(r.WaitUps(200, 120s));
    r.Cancel();
    EXPECT_TRUE(base::IsCancelled(r.result()));
  }
  // Compared outside the block, once the Runner is destroyed: its own thread and last socket would
  // otherwise be counted too.
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace cloud
