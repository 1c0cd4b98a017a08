/*
 * Runs the HTTP client against real servers on the loopback interface and checks both ends: the
 * result the caller gets and the request the server recorded. The fixture clears the proxy and
 * certificate variables before each test and restores them afterwards, because the client takes
 * settings from the environment. Handlers run beside the test's own thread, so a gate holds an
 * answer back where the request must still be waiting when a time limit or a cancellation strikes.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/env.h"
#include "base/useragent.h"
#include "net/http.h"
#include "logs.h"
#include "rawhttp.h"

namespace net {
namespace {

using testsupport::RawHTTPServer;
using testsupport::RawRequest;
using testsupport::RawResponse;

// Proxy variables of the machine running the tests must not send loopback requests elsewhere.
class NoProxyEnv : public ::testing::Test {
 protected:
  // Saves each value before clearing it, in the order of kVars, so that TearDown can pair the two
  // by index.
  void SetUp() override {
    for (const char* v : kVars) {
      saved_.push_back(base::Getenv(v));
      base::Setenv(v, std::nullopt);
    }
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so a variable that a test set itself, such as http_proxy,
    // does not leak into the next test.
    for (size_t i = 0; i < std::size(kVars); i++) base::Setenv(kVars[i], saved_[i]);
  }
  // A test that sets a variable must find it in this list, or its value would outlive the test.
  // SSL_CERT_FILE is here because the TLS test first expects a refusal without it.
  static constexpr const char* kVars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                          "no_proxy", "NO_PROXY", "SSL_CERT_FILE"};
  std::vector<std::optional<std::string>> saved_;
};

using HTTP = NoProxyEnv;

// A gate a server handler waits on until the test opens it.
class Gate {
 public:
  // The gate stays open for good: a handler that reaches Wait afterwards passes straight through.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    entered_ = true;
    // Wait and WaitEntered sleep on the same condition variable with different predicates, so all
    // waiters are woken; waking just one could pick the wrong one.
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, entered_ = false;
};

TEST_F(HTTP, PostCarriesBodyHeadersAndUserAgent) {
  base::SetUserAgent("Kestrelvane-Agent/9.9 (test)");
  RawHTTPServer srv([](const RawRequest&) { return RawResponse(201, "{\"ok\":true}"); });
  Client c;
  auto r = PostJSON(base::Context(), c, srv.URL() + "/api/x?y=1", "{\"a\":1}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->Header("Connection"), "close");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/x?y=1");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Kestrelvane-Agent/9.9 (test)");
  // The user agent is shared by the whole process, so a plain value is put back for the tests that
  // follow.
  base::SetUserAgent("Kestrelvane-Agent");
}

// An HTTP error status is still a successful call. The result is an error when the exchange itself
// fails, so callers must look at status themselves.
TEST_F(HTTP, EveryStatusIsAResponse) {
  for (int status : {200, 404, 428, 500}) {
    RawHTTPServer srv([&](const RawRequest&) { return RawResponse(status, "x"); });
    auto r = PostJSON(base::Context(), Client(), srv.URL(), "{}");
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(HTTP, RedirectsOnlyWhenAsked) {
  RawHTTPServer target([](const RawRequest&) { return RawResponse(200, "moved here"); });
  RawHTTPServer srv([&](const RawRequest&) {
    // The redirect points at a second server, so its request count shows whether the client
    // followed. A 307 keeps method and body, so following it would hand the deploy key to another
    // host.
    return "HTTP/1.1 307 X\r\nLocation: " + target.URL() + "/new\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  // A POST with a body stays where it was sent.
  auto r = PostJSON(base::Context(), Client(), srv.URL(), R"({"deployKey":"secret"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(target.Count(), 0u);
  r = Client().Do(base::Context(), Request{.url = srv.URL(), .followRedirects = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "moved here");
  ASSERT_EQ(target.Count(), 1u);
  EXPECT_EQ(target.Requests()[0].target, "/new");
}

TEST_F(HTTP, BodyIsCappedAndTheRestDropped) {
  // Three times the cap, so the same server serves both the truncated read and the full download
  // through a sink.
  const std::string big(3 * kMaxBody, 'b');
  RawHTTPServer srv([&](const RawRequest&) { return RawResponse(200, big); });
  auto r = Client().Do(base::Context(), Request{.url = srv.URL()});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), kMaxBody);
  EXPECT_TRUE(r->truncated);
  // Exactly the cap is not truncated.
  RawHTTPServer exact([&](const RawRequest&) { return RawResponse(200, std::string(kMaxBody, 'e')); });
  // The flag means that at least one byte was dropped, so a body of just kMaxBody bytes must leave
  // it false.
  r = Client().Do(base::Context(), Request{.url = exact.URL()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), kMaxBody);
  EXPECT_FALSE(r->truncated);
  // A sink takes a download whole.
  std::string got;
  // With a sink the cap does not apply and the response body stays empty; returning true lets the
  // transfer go on.
  Request dl{.url = srv.URL(), .sink = [&](std::string_view b) {
               got.append(b);
               return true;
             }};
  r = Client().Do(base::Context(), dl);
  ASSERT_TRUE(r);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HTTP, TransportErrors) {
  // A dropped connection, a refused one, a time limit.
  RawHTTPServer drop([](const RawRequest&) { return std::string(); });
  auto r = PostJSON(base::Context(), Client(), drop.URL() + "/x", "{}");
  ASSERT_FALSE(r);
  // The message names the method and the full URL, so a log line tells which request failed.
  EXPECT_NE(r.error().Message().find("POST " + drop.URL() + "/x: "), std::string::npos) << r.error().Message();

  // The server is destroyed at the end of its block and only its port number is kept, so the next
  // connection finds no listener there.
  int closedPort;
  { RawHTTPServer gone([](const RawRequest&) { return std::string(); }); closedPort = gone.Port(); }
  r = PostJSON(base::Context(), Client(), "http://127.0.0.1:" + std::to_string(closedPort), "{}");
  EXPECT_FALSE(r);

  // Declared before the server whose handler captures it by reference, so it is destroyed after
  // that server.
  Gate gate;
  RawHTTPServer slow([&](const RawRequest&) {
    gate.Wait();
    return RawResponse(200, "late");
  });
  r = Client().Do(base::Context(), Request{.url = slow.URL(), .timeout = std::chrono::milliseconds(200)});
  // Opened before the assertions, since a failed ASSERT returns at once and would leave the
  // handler waiting.
  gate.Open();
  ASSERT_FALSE(r);
  // A time limit must stay distinguishable from the caller's own cancellation.
  EXPECT_FALSE(base::IsCancelled(r.error()));
  EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error().Message();

  EXPECT_FALSE(Client().Do(base::Context(), Request{.url = "file:///etc/passwd"}));
}

TEST_F(HTTP, CancellationEndsAWaitingRequestAtOnce) {
  Gate gate;
  RawHTTPServer srv([&](const RawRequest&) {
    gate.Wait();
    return RawResponse(200, "late");
  });
  base::Context ctx;
  // Cancels only after the handler was entered, so the cancellation meets a request that has
  // already reached the server.
  std::jthread canceller([&] {
    gate.WaitEntered();
    ctx.Cancel();
  });
  // The default time limit is 15 s and the server answers only after the request returned:
  // a return here can only come from the cancellation.
  auto r = Client().Do(ctx, Request{.url = srv.URL()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsCancelled(r.error())) << r.error().Message();
  gate.Open();
  // Already cancelled: nothing is sent.
  const size_t before = srv.Count();
  EXPECT_TRUE(base::IsCancelled(Client().Do(ctx, Request{.url = srv.URL()}).error()));
  EXPECT_EQ(srv.Count(), before);
}

TEST_F(HTTP, ProxyFromTheEnvironment) {
  RawHTTPServer proxy([](const RawRequest&) { return RawResponse(200, "via proxy"); });
  base::Setenv("http_proxy", proxy.URL());
  // Names under .invalid do not resolve, so an answer proves that the proxy was given the name
  // without a lookup here.
  auto r = Client().Do(base::Context(), Request{.url = "http://device-api.invalid/api/devices/code"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "via proxy");
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A proxy gets the whole URL as the request target, not just the path.
  EXPECT_EQ(reqs[0].target, "http://device-api.invalid/api/devices/code");
  // no_proxy exempts a host.
  RawHTTPServer direct([](const RawRequest&) { return RawResponse(200, "direct"); });
  base::Setenv("no_proxy", "127.0.0.1");
  // http_proxy is still set, so without the exemption this would answer "via proxy".
  r = Client().Do(base::Context(), Request{.url = direct.URL()});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "direct");
}

// TLS: a server with a certificate of its own authority is refused unless that authority is
// given as the CA file.
TEST_F(HTTP, TLSIsVerifiedAndACustomAuthorityCanBeGiven) {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("kv-net-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer srv(cert.c_str(), key.c_str());
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop, so it needs a thread of its own.
  std::jthread t([&] { srv.listen_after_bind(); });
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.is_running(); }));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  auto r = Client().Do(base::Context(), Request{.url = url});
  EXPECT_FALSE(r);
  r = Client(ClientOptions{.caFile = cert}).Do(base::Context(), Request{.url = url});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "secure");
  base::Setenv("SSL_CERT_FILE", cert);
  r = Client().Do(base::Context(), Request{.url = url});
  ASSERT_TRUE(r) << r.error().Message();
  // Must come before the scope ends: the jthread's destructor joins, and without stop it would
  // wait forever.
  srv.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace net
