// The Wayland input backend on a real compositor: run inside tests/e2e/wayland-desktop.sh
// (headless Sway). wev, a Wayland client that prints what reaches it, fills the output; the
// injector clicks at a known point, presses a key and types text with Shift.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "input/input.h"
#include "input/wayland.h"

extern char** environ;

namespace input {
namespace {

// A child whose standard output (line-buffered through stdbuf) is collected.
class child {
 public:
  explicit child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~child() {
    if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Waits up to 10 s for the pattern in the output.
  bool waitFor(const std::regex& re) {
    for (int i = 0; i < 100; ++i) {
      if (std::regex_search(out(), re)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

TEST(WaylandInput, ClickKeyAndTextReachAWaylandClient) {
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run inside tests/e2e/wayland-desktop.sh";
  child wev({"stdbuf", "-oL", "wev"});
  ASSERT_TRUE(wev.waitFor(std::regex("xdg_toplevel|configure"))) << wev.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto backend = NewWaylandBackend();
  ASSERT_TRUE(backend) << backend.error().Message();
  EXPECT_EQ((*backend)->Metric(kVirtualWidth), 1280);
  EXPECT_EQ((*backend)->Metric(kVirtualHeight), 720);
  // The seat gains a pointer and a keyboard with the virtual devices; the client binds them then.
  ASSERT_TRUE(wev.waitFor(std::regex("capabilities: pointer keyboard"))) << wev.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto in = Injector::New(std::move(*backend));
  in->SetTarget(0, 0, 1280, 720);
  in->Move(0.25, 0.75);
  in->Button(0, true);
  in->Button(0, false);
  ASSERT_TRUE(wev.waitFor(std::regex(R"(button: 272 \(left\), state: 0)"))) << wev.out();
  // The last position the client saw before the button.
  const std::string out = wev.out();
  const std::string before = out.substr(0, out.find("button: 272"));
  std::smatch m;
  std::string last;
  const std::regex position(R"(x, y: ([\d.]+), ([\d.]+))");
  for (auto it = std::sregex_iterator(before.begin(), before.end(), position);
       it != std::sregex_iterator(); ++it)
    last = it->str();
  ASSERT_TRUE(std::regex_search(last, m, std::regex(R"(([\d.]+), ([\d.]+))"))) << out;
  EXPECT_NEAR(std::stod(m[1]), 320, 2) << last;
  EXPECT_NEAR(std::stod(m[2]), 540, 2) << last;

  in->Key("KeyK", true);
  in->Key("KeyK", false);
  EXPECT_TRUE(wev.waitFor(std::regex(R"(sym: +k )"))) << wev.out();
  in->Text("Hi!");
  EXPECT_TRUE(wev.waitFor(std::regex(R"(sym: +H [^]*sym: +i [^]*sym: +exclam )"))) << wev.out();
  in->Wheel(0, -120);
  EXPECT_TRUE(wev.waitFor(std::regex(R"(axis_discrete|discrete)"))) << wev.out();
  in->Close();
}

}  // namespace
}  // namespace input
