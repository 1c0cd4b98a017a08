#include <windows.h>

#include <atomic>
#include <thread>

#include "appbase/paths.h"
#include "base/log.h"
#include "service/parent.h"

namespace service {

namespace {

// Ends the process at once: the other threads (the cloud loop, the banner) need not
// co-operate. Log lines are already written through.
[[noreturn]] void endProcess() {
  TerminateProcess(GetCurrentProcess(), 0);
  ExitProcess(0);
}

class winParentWatch final : public parentWatch {
 public:
  explicit winParentWatch(HANDLE parent) : parent_(parent), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::jthread([this] {
      HANDLE hs[] = {parent_, stop_};
      // Without a stop event (out of handles) the wait wakes now and then to look at quit_.
      const DWORD n = stop_ ? 2 : 1;
      const DWORD wait = stop_ ? INFINITE : 500;
      while (!quit_.load()) {
        if (WaitForMultipleObjects(n, hs, FALSE, wait) == WAIT_OBJECT_0) {
          base::Log("service stopped; exiting");
          endProcess();
        }
      }
    });
  }
  ~winParentWatch() override {
    quit_.store(true);
    if (stop_) SetEvent(stop_);
    thread_.join();
    if (stop_) CloseHandle(stop_);
    CloseHandle(parent_);
  }

 private:
  HANDLE parent_;
  HANDLE stop_;
  std::atomic<bool> quit_{false};
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<parentWatch> watchParent(uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) {
    base::Logf("service process %u is gone; exiting", pid);
    endProcess();
  }
  return std::make_unique<winParentWatch>(h);
}

std::unique_ptr<parentWatch> beginSession(const app::options& o) {
  app::logToFile("session");
  base::Logf("Kestrelvane %s session process (pid %lu)", app::kVersion, GetCurrentProcessId());
  if (o.Parent == 0) return nullptr;
  return watchParent(static_cast<uint32_t>(o.Parent));
}

}  // namespace service
