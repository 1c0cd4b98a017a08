// Linking against the project's cloud service, started by each test with its control
// interface on a free loopback port.
#include "base/base64.h"
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "cloud/link.h"
#include "logs.h"
#include "service.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;

// What a link run showed and reported, with a way to wait for the next code.
class Watch {
 public:
  // Runs on the thread that executes link while the test thread waits in Code. Only "linking"
  // states add to codes_, so its index counts the codes shown and not the states.
  void OnState(const LinkState& s) {
    std::lock_guard l(mu_);
    states_.push_back(s);
    if (s.State == "linking") codes_.push_back(s.Code);
    cv_.notify_all();
  }
  // The n-th code shown (0 first), or empty when none came in time.
  std::string Code(size_t n) {
    std::unique_lock l(mu_);
    // The condition looks at the number of codes, so a code shown before this call is returned at
    // once and a missed notification does no harm.
    cv_.wait_for(l, 20s, [&] { return codes_.size() > n; });
    return codes_.size() > n ? codes_[n] : "";
  }
  std::vector<LinkState> States() {
    std::lock_guard l(mu_);
    return states_;
  }
  void Browser(const std::string& url) {
    std::lock_guard l(mu_);
    browsers_.push_back(url);
  }
  std::vector<std::string> Browsers() {
    std::lock_guard l(mu_);
    return browsers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LinkState> states_;
  std::vector<std::string> codes_;
  std::vector<std::string> browsers_;
};

// RunLink executes link on runner_, its callbacks fill watch_, and Result hands the outcome to the
// test thread. runner_ is declared last and therefore destroyed first: its join happens while the
// mutex, the condition variable and watch_ still exist.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<testsupport::LogLines>();
    base::SetLogOutputs({logs_});
    std::random_device rd;
    // A random suffix keeps test processes running side by side out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("kv-link-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    // Stands in for the console; the file has no lasting name and disappears when closed.
    box_ = std::tmpfile();
    setTeamInstallKey("");
  }
  void TearDown() override {
    base::SetLogOutputs({base::StderrOutput()});
    std::fclose(box_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts a service (with an account to approve codes into).
  std::unique_ptr<CloudService> Start(std::vector<std::string> extra = {}) {
    auto svc = std::make_unique<CloudService>(std::move(extra));
    // ASSERT can't be used in a function that returns a value, so each test checks ok() again
    // before going on.
    EXPECT_TRUE(svc->ok()) << svc->Log();
    if (svc->ok()) svc->Control("users", {{"email", "owner@example.org"}, {"password", "correct horse battery"}});
    return svc;
  }

  linkOptions Options(const CloudService& svc) {
    linkOptions o;
    o.Server = svc.URL();
    // The trailing slash is deliberate: the addresses expected later have a single slash before
    // "dashboard", so link has to cope with it.
    o.Web = svc.URL() + "/";
    o.Name = "Test PC";
    // The fixture doesn't create "cfg", so saving the identity has to.
    o.Store = identity::Store((dir_ / "cfg" / "device.json").string(), false);
    o.OnState = [this](const LinkState& s) { watch_.OnState(s); };
    o.TeamKeyPath = (dir_ / "team-key").string();
    o.Out = box_;
    o.OpenBrowser = [this](const std::string& url) { watch_.Browser(url); };
    return o;
  }

  // Reads everything printed so far from the start of the file. Writer and reader share one file
  // position, so call it only after link has returned, as the tests do by waiting for Result
  // first.
  std::string Box() {
    std::fflush(box_);
    std::rewind(box_);
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, box_)) > 0) out.append(buf, n);
    return out;
  }

  // Runs link on its own thread; the result arrives in result_.
  void RunLink(const base::Context& ctx, const linkOptions& o) {
    // Context and options are copied, so the thread doesn't depend on the caller's variables.
    // Copies of a context share their cancellation, which CancellationReturnsAtOnce relies on.
    runner_ = std::jthread([this, ctx, o] {
      // Called without the lock; holding mu_ here would keep Result from timing out while link
      // runs.
      auto r = link(ctx, o);
      std::lock_guard l(mu_);
      result_ = std::move(r);
      done_ = true;
      cv_.notify_all();
    });
  }
  base::Result<identity::Identity> Result(std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu_);
    // On a timeout the test gets an error it can report, while the thread goes on and is still
    // joined when the fixture is destroyed.
    if (!cv_.wait_for(l, limit, [&] { return done_; })) return base::Fail("link did not return");
    return result_;
  }

  std::shared_ptr<testsupport::LogLines> logs_;
  std::filesystem::path dir_;
  std::FILE* box_ = nullptr;
  Watch watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Result<identity::Identity> result_ = base::Fail("not run");
  std::jthread runner_;
};

TEST_F(Link, ApprovedOnTheServer) {
  auto svc = Start({"--poll-interval", "1"});
  ASSERT_TRUE(svc->ok());
  const linkOptions o = Options(*svc);
  RunLink(base::Context(), o);
  const std::string code = watch_.Code(0);
  ASSERT_FALSE(code.empty());
  // Plays the person who confirms the code on the website. The reply names the new device, which
  // is compared with the identity below.
  auto [st, approved] = svc->Control("codes/approve", {{"userCode", code}});
  ASSERT_EQ(st, 200) << approved.dump();
  auto id = Result();
  ASSERT_TRUE(id) << id.error().Message();

  // The identity is the device the server made, with the key it was given.
  EXPECT_EQ(id->Server, svc->URL());
  EXPECT_EQ(id->DeviceID, approved["deviceId"].get<std::string>());
  const base::Json devices = svc->State()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  const identity::PublicKey pub = id->Public();
  EXPECT_EQ(devices[0]["publicKey"], base::Base64URL(pub));
  EXPECT_EQ(devices[0]["name"], "Test PC");
  EXPECT_EQ(devices[0]["platform"], "linux");
  EXPECT_EQ(devices[0]["os"], osDescription());
  auto stored = o.Store.Load();
  // Two levels: the load itself can fail, and a successful load can still find nothing stored.
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->DeviceID, id->DeviceID);
  EXPECT_EQ((*stored)->Key, id->Key);

  // Reports, console, browser and log.
  auto states = watch_.States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].State, "linking");
  EXPECT_EQ(states[0].Device, "Test PC");
  ASSERT_TRUE(states[0].CodeExpires);
  // The code lasts 10 minutes; the bound of 9 leaves room for the time the test has used up.
  EXPECT_GT(*states[0].CodeExpires, base::Now() + 9min);
  EXPECT_EQ(states[1].State, "offline");
  EXPECT_EQ(states[1].Detail, "linked; connecting");
  EXPECT_EQ(states[1].Device, "Test PC");
  // Once linked, the used code must no longer be reported.
  EXPECT_TRUE(states[1].Code.empty());
  // The browser address carries the code, while the console shows the plain dashboard address with
  // the code on a line of its own.
  EXPECT_EQ(watch_.Browsers(), std::vector<std::string>{svc->URL() + "/dashboard?add=" + code});
  const std::string box = Box();
  EXPECT_NE(box.find("   Code   " + code + "\n"), std::string::npos) << box;
  EXPECT_NE(box.find("1. Open " + svc->URL() + "/dashboard\n"), std::string::npos) << box;
  EXPECT_EQ(logs_->CountLine("link code " + code + " for \"Test PC\" (expires in 10m0s)"), 1) << logs_->Text();
  EXPECT_EQ(logs_->CountLine("linked \"Test PC\" to your account"), 1);
  EXPECT_EQ(logs_->Count("to its team"), 0);
}

TEST_F(Link, DeclinedEndsLinking) {
  auto svc = Start({"--poll-interval", "1"});
  ASSERT_TRUE(svc->ok());
  linkOptions o = Options(*svc);
  RunLink(base::Context(), o);
  const std::string code = watch_.Code(0);
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(svc->Control("codes/decline", {{"userCode", code}}).first, 200);
  auto id = Result();
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::Is(id.error(), ErrDeclined));
  EXPECT_EQ(id.error().Message(), "the link request was declined");
  // A declined request must leave no identity behind.
  EXPECT_FALSE(std::filesystem::exists(o.Store.Path()));
}

// An expired code is replaced: once by the server's answer (410), once by the local deadline;
// the console shows every code, the browser opens once.
TEST_F(Link, ExpiredCodesAreRenewed) {
  // The lifetime of 2 seconds lets a code run out within the test, well inside the 20 seconds that
  // Code waits.
  auto svc = Start({"--poll-interval", "1", "--code-lifetime", "2"});
  ASSERT_TRUE(svc->ok());
  linkOptions o = Options(*svc);
  RunLink(base::Context(), o);
  const std::string first = watch_.Code(0);
  ASSERT_FALSE(first.empty());
  // Expires the code on the server before its own time is up, so the next poll learns of it from
  // the answer.
  ASSERT_EQ(svc->Control("codes/expire", {{"userCode", first}}).first, 200);
  const std::string second = watch_.Code(1);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  // Nobody approves the second: it runs out after its 2 seconds.
  const std::string third = watch_.Code(2);
  ASSERT_FALSE(third.empty());
  // This approval has to arrive within the third code's own 2 seconds.
  ASSERT_EQ(svc->Control("codes/approve", {{"userCode", third}}).first, 200);
  auto id = Result();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(logs_->CountLine("code " + first + " expired; here's a new one"), 1) << logs_->Text();
  EXPECT_EQ(logs_->CountLine("code " + second + " expired; here's a new one"), 1);
  EXPECT_EQ(watch_.Browsers(), std::vector<std::string>{svc->URL() + "/dashboard?add=" + first});
  const std::string box = Box();
  for (const auto& c : {first, second, third}) EXPECT_NE(box.find("   Code   " + c + "\n"), std::string::npos) << c;
  // Whole minutes, rounded down: 2 seconds give 0.
  EXPECT_NE(box.find("The code expires in 0 minutes."), std::string::npos);
}

TEST_F(Link, TeamKeyLinksWithoutAPersonAndIsUsedOnce) {
  auto svc = Start({"--poll-interval", "1"});
  ASSERT_TRUE(svc->ok());
  const std::string key = svc->TeamKey();
  ASSERT_FALSE(key.empty());
  linkOptions o = Options(*svc);
  o.Headless = true;
  {
    std::ofstream f(o.TeamKeyPath);
    // Blanks and a line end surround the key, so it works only if link trims what it reads.
    f << "  " << key << "\r\n";
  }
  RunLink(base::Context(), o);
  auto id = Result();
  ASSERT_TRUE(id) << id.error().Message();
  // The key serves one link: afterwards both the file and the copy held in memory must be gone.
  EXPECT_FALSE(std::filesystem::exists(o.TeamKeyPath));
  EXPECT_EQ(teamInstallKey(), "");
  EXPECT_EQ(logs_->CountLine("linked \"Test PC\" to its team"), 1) << logs_->Text();
  EXPECT_EQ(logs_->CountLine("linked \"Test PC\" to your account"), 1);
  // The device is in the team's organisation; headless: no box and no browser, the code still reported.
  const base::Json state = svc->State();
  std::string teamAccount;
  for (const auto& a : state["accounts"]) {
    // Finds the team's account by its address; if there were none, the empty string would fail the
    // comparison with the device's account.
    if (a["email"] == "team@example.org") teamAccount = a["orgId"];
  }
  ASSERT_EQ(state["devices"].size(), 1u);
  EXPECT_EQ(state["devices"][0]["accountId"], teamAccount);
  EXPECT_EQ(Box(), "");
  EXPECT_TRUE(watch_.Browsers().empty());
  EXPECT_EQ(watch_.States().front().State, "linking");
}

TEST_F(Link, ServerErrorsAreRetriedWithBackOff) {
  auto svc = Start({"--poll-interval", "1"});
  ASSERT_TRUE(svc->ok());
  // Three requests answered with 500, so the fourth is the first to bring a code.
  ASSERT_EQ(svc->Control("http-fault", {{"path", "/api/devices/code"}, {"status", 500}, {"count", 3}}).first, 200);
  linkOptions o = Options(*svc);
  // The waits are recorded and shortened a hundredfold.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  // Called on the runner's thread, hence the lock around the list. It is let go before sleeping,
  // and the context is passed on so that a cancel still cuts the wait short.
  o.Env.sleep = [&](const base::Context& ctx, std::chrono::nanoseconds d) {
    {
      std::lock_guard l(mu);
      waits.push_back(d);
    }
    // 1s becomes 10 ms, and polls follow each other just as quickly.
    return base::Sleep(ctx, d / 100);
  };
  RunLink(base::Context(), o);
  const std::string code = watch_.Code(0);
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(svc->Control("codes/approve", {{"userCode", code}}).first, 200);
  ASSERT_TRUE(Result());
  std::lock_guard l(mu);
  // Only a lower bound, since the number of polls before the approval arrives varies.
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ(waits[0], 1s);
  EXPECT_EQ(waits[1], 2s);
  EXPECT_EQ(waits[2], 4s);
  EXPECT_EQ(waits[3], 1s);  // the first poll interval
  for (const char* d : {"1s", "2s", "4s"}) {
    EXPECT_EQ(logs_->Count("can't get a link code from " + svc->URL() + " yet (server answered 500: {\"error\":\"injected fault\"}); retrying in " + d + "\n"), 1)
        << d << "\n" << logs_->Text();
  }
  // No fourth message: the back-off ended with the first success.
  EXPECT_EQ(logs_->Count("can't get a link code"), 3);
}

TEST_F(Link, CancellationReturnsAtOnce) {
  auto svc = Start({"--poll-interval", "30"});
  ASSERT_TRUE(svc->ok());
  linkOptions o = Options(*svc);
  base::Context ctx;
  RunLink(ctx, o);
  // Waiting for the code puts the cancel after the code request, in the polling phase.
  ASSERT_FALSE(watch_.Code(0).empty());
  // Polling waits 30 seconds between polls; the result must come long before.
  ctx.Cancel();
  // The limit is shorter than the 30 second interval, so a link that slept until its next poll
  // would fail here.
  auto id = Result(10s);
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::IsCancelled(id.error())) << id.error().Message();
  EXPECT_FALSE(std::filesystem::exists(o.Store.Path()));
}

TEST_F(Link, AStoreThatCannotBeWrittenFailsTheLink) {
  auto svc = Start({"--poll-interval", "1"});
  ASSERT_TRUE(svc->ok());
  linkOptions o = Options(*svc);
  {
    // Creates an empty regular file. The store path below uses it as a directory, so saving fails
    // whatever rights the test runs with.
    std::ofstream f(dir_ / "file");
  }
  o.Store = identity::Store((dir_ / "file" / "device.json").string(), false);
  RunLink(base::Context(), o);
  const std::string code = watch_.Code(0);
  // The approval itself succeeds, which leaves saving as the step that fails.
  ASSERT_EQ(svc->Control("codes/approve", {{"userCode", code}}).first, 200);
  auto id = Result();
  ASSERT_FALSE(id);
  // Searching from position 0 tests for a prefix; the remaining text comes from the failed save
  // and is left open.
  EXPECT_EQ(id.error().Message().rfind("save device identity: ", 0), 0u) << id.error().Message();
}

}  // namespace
}  // namespace cloud
