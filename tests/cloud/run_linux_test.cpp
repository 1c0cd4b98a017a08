// The cloud run loop against the project's cloud service on a loopback port, with a hub that
// records what it gets.
#include "cloud/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "service_linux.h"
#include "logs.h"

namespace cloud {
namespace {

using testsupport::Eventually;

// Stands in for the real hub and keeps what the run loop hands it. The mutex guards the fields
// because the loop and the test use them from different threads.
struct recordingHub : MessageHub {
  std::mutex mu;
  std::vector<Message> got;
  std::function<base::Status(const base::Json&)> send;
  int disconnects = 0;
  void setClient(std::function<base::Status(const base::Json&)> s) override {
    std::lock_guard l(mu);
    send = std::move(s);
  }
  void handle(const Message& m) override {
    // The send function is copied under the lock and called after its release, so a call that
    // comes back into this hub can't deadlock on the mutex.
    std::function<base::Status(const base::Json&)> s;
    {
      std::lock_guard l(mu);
      got.push_back(m);
      s = send;
    }
    // Only "apps" is answered, with the request's rid so the two can be matched. A message that
    // arrives before setClient is recorded but gets no reply.
    if (m.T == "apps" && s) (void)s(base::Json{{"t", "reply"}, {"rid", m.Rid}, {"apps", base::Json::array()}});
  }
  void disconnectAll() override {
    std::lock_guard l(mu);
    disconnects++;
  }
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// Runs runCloud on its own thread against a real service process. The callbacks placed in the
// options append to states and hubs, and the tests poll these through the small locked helpers
// until the expected step shows up.
class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputs({log});
    auto st = svc.Start({"--ping-interval", "0.5", "--poll-interval", "0.1"});
    ASSERT_TRUE(st) << st.error().Message();
    // The process id and the test name keep the folders of tests running at the same time apart.
    dir = std::filesystem::temp_directory_path() / ("kv-run-" + std::to_string(getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    o.Server = svc.URL();
    o.Web = svc.URL();
    o.Name = "Run loop test";
    o.NoBrowser = true;
    o.Store = identity::Store((dir / "device.json").string(), false);
    o.Out = std::fopen("/dev/null", "w");
    // Short reconnect delays keep the dropped-connection step well inside the waiting limits of
    // the tests.
    o.timings.backoff.first = std::chrono::milliseconds(100);
    o.timings.backoff.max = std::chrono::milliseconds(200);
    // Caps each wait at 100 ms, so a wait of 5 s takes 100 ms and one of 20 ms stays as it is. The
    // context is passed on, so cancelling still reaches the sleep.
    o.Env.sleep = [](const base::Context& c, std::chrono::nanoseconds d) {
      return base::Sleep(c, std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(100)));
    };
    // The fixture keeps its own reference to each hub, so a test can still read one after the run
    // has dropped it. The index used by hub() is the order of creation.
    o.NewHub = [this] {
      auto h = std::make_shared<recordingHub>();
      std::lock_guard l(mu);
      hubs.push_back(h);
      return h;
    };
    o.OnState = [this](const LinkState& s) {
      std::lock_guard l(mu);
      states.push_back(s);
    };
  }
  void TearDown() override {
    // The run must have ended before its output stream is closed and its folder removed, hence
    // cancel and join come first.
    ctx.Cancel();
    if (runner.joinable()) runner.join();
    if (o.Out) std::fclose(o.Out);
    std::filesystem::remove_all(dir);
    base::SetLogOutputs({});
  }
  // The lock is taken only after runCloud returns, since the callbacks need it during the run. The
  // result is stored before ended in one locked block, so whoever sees ended also sees the final
  // result.
  void start() {
    runner = std::jthread([this] {
      base::Error e = runCloud(ctx, o);
      std::lock_guard l(mu);
      result = e;
      ended = true;
    });
  }
  // Approves the next link code the run shows; its device id.
  std::string approveNextCode(size_t after) {
    std::string code;
    // Only states from index `after` on count, so a code approved earlier is not picked again. If
    // several match, the newest is used. The checks are EXPECT because ASSERT can't be used in a
    // function that returns a value; on failure the id is empty.
    EXPECT_TRUE(Eventually(
        [&] {
          std::lock_guard l(mu);
          for (size_t i = after; i < states.size(); i++)
            if (states[i].State == "linking" && !states[i].Code.empty()) code = states[i].Code;
          return !code.empty();
        },
        std::chrono::seconds(10)));
    auto r = svc.Control("codes/approve", {{"userCode", code}});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? (*r).value("deviceId", "") : "";
  }
  size_t stateCount() {
    std::lock_guard l(mu);
    return states.size();
  }
  bool lastStateIs(const std::string& s) {
    std::lock_guard l(mu);
    return !states.empty() && states.back().State == s;
  }
  // Null until that hub has been created, which lets a test poll for it.
  std::shared_ptr<recordingHub> hub(size_t i) {
    std::lock_guard l(mu);
    return i < hubs.size() ? hubs[i] : nullptr;
  }
  bool hasEnded() {
    std::lock_guard l(mu);
    return ended;
  }

  std::shared_ptr<testsupport::LogLines> log = std::make_shared<testsupport::LogLines>();
  cloudtest::CloudService svc;
  std::filesystem::path dir;
  cloudOptions o;
  base::Context ctx;
  // Declared before the mutex and the lists, so it would be destroyed after them; TearDown
  // therefore has to join it while they still exist.
  std::jthread runner;
  std::mutex mu;
  // Only appended to, so a size taken earlier stays valid as a mark for "everything after this".
  std::vector<LinkState> states;
  std::vector<std::shared_ptr<recordingHub>> hubs;
  base::Error result;
  bool ended = false;
};

TEST_F(RunLoop, LinksGoesOnlineRelinksWhenRemovedAndExitsWhenReplaced) {
  o.Reset = true;  // no file yet: still the "forgot" line, then linking
  start();
  const std::string id1 = approveNextCode(0);
  ASSERT_TRUE(Eventually([&] { return lastStateIs("online"); }, std::chrono::seconds(10)));
  EXPECT_EQ(log->CountLine("forgot this device's identity; it will be linked again"), 1);
  EXPECT_EQ(log->CountLine("online — reachable from your Kestrelvane dashboard"), 1);
  EXPECT_EQ(log->CountLine("keep this window open (you can minimise it); closing it takes this computer offline"), 1);

  // Messages reach the hub, and what the hub sends reaches the service.
  ASSERT_TRUE(svc.Control("send", {{"deviceId", id1}, {"message", {{"t", "apps"}, {"rid", "r7"}}}}));
  // The rid r7 travels from the service to the hub and back in the hub's reply, so finding it here
  // proves both directions.
  ASSERT_TRUE(Eventually([&] {
    auto r = svc.Control("received", {{"deviceId", id1}});
    if (!r) return false;
    for (auto& e : (*r)["messages"])
      if (e["msg"].value("rid", "") == "r7") return true;
    return false;
  }));

  // Removed on the dashboard: the identity goes, a new code is requested in the same run.
  const size_t before = stateCount();
  // The mark is taken before the removal; taken afterwards, it could already lie past the new
  // code, and the wait would miss it.
  ASSERT_TRUE(svc.Control("devices/remove", {{"deviceId", id1}}));
  const std::string id2 = approveNextCode(before);
  EXPECT_NE(id2, id1);
  // The second link gets a hub of its own, while the first one must have been told to disconnect.
  ASSERT_TRUE(Eventually([&] { return lastStateIs("online") && hub(1) != nullptr; }, std::chrono::seconds(10)));
  EXPECT_GE(hub(0)->disconnects, 1);
  EXPECT_EQ(log->Count("; linking again"), 1);

  // A connection lost: "offline" with the reconnect delay, then "online" again.
  ASSERT_TRUE(svc.Control("drop", {{"deviceId", id2}}));
  ASSERT_TRUE(Eventually([&] {
    // The whole history is searched, because with delays this short the offline state could pass
    // between two looks at the last entry.
    std::lock_guard l(mu);
    for (auto& s : states)
      if (s.State == "offline" && s.Detail.find("reconnecting in") != std::string::npos) return true;
    return false;
  }));
  ASSERT_TRUE(Eventually([&] { return lastStateIs("online"); }, std::chrono::seconds(10)));

  // Another agent took over the device: the run ends with its error, no reconnect.
  ASSERT_TRUE(svc.Control("close", {{"deviceId", id2}, {"status", 4003}, {"reason", "replaced"}}));
  ASSERT_TRUE(Eventually([&] { return hasEnded(); }, std::chrono::seconds(10)));
  std::lock_guard l(mu);
  EXPECT_TRUE(result.Is(ErrAnotherAgent));
  EXPECT_EQ(result.Message(), "another Kestrelvane agent is running as this device; this one is exiting");
}

TEST_F(RunLoop, AnotherServerTextLinksAgainAndTheHeadlessRunLogsNoWindowHint) {
  // Linked to the same server written with a final slash: another server.
  identity::Identity id;
  // A complete identity with id and key makes the run start as a linked device, so the differing
  // server text is what sends it back to linking.
  id.Server = svc.URL() + "/";
  id.DeviceID = "dev-old";
  auto key = identity::GenerateKey();
  ASSERT_TRUE(key);
  id.Key = *key;
  ASSERT_TRUE(o.Store.Save(id));
  o.Headless = true;
  start();
  approveNextCode(0);
  ASSERT_TRUE(Eventually([&] { return lastStateIs("online"); }, std::chrono::seconds(10)));
  EXPECT_EQ(log->CountLine(base::Format("this device is linked to %s/, not %s; linking again", svc.URL().c_str(),
                                        svc.URL().c_str())),
            1);
  EXPECT_EQ(log->Count("keep this window open"), 0);
  auto stored = o.Store.Load();
  // The first check covers a failed load, the second a load that found no identity.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Server, svc.URL());
  // Cancelling is the ordinary way to end a run, and it must be reported as a cancellation rather
  // than as a connection error.
  ctx.Cancel();
  ASSERT_TRUE(Eventually([&] { return hasEnded(); }));
  std::lock_guard l(mu);
  EXPECT_TRUE(base::IsCancelled(result));
}

}  // namespace
}  // namespace cloud
