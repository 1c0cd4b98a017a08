// A browser viewer for the tests: runs tests/e2e/viewer-peer.js (headless Chromium) and talks
// to it in JSON lines. Only for tests inside the loopback-only network namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/json.h"

namespace rtctest {

class Viewer {
 public:
  // Starts the helper and waits until its browser is ready.
  static base::Result<std::unique_ptr<Viewer>> Start(std::chrono::seconds limit = std::chrono::seconds(60));
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void Send(const base::Json& cmd);
  // Runs for every event on the reader thread, before the event is queued.
  void SetHook(std::function<void(const base::Json&)> hook);
  // The first queued or arriving event that pred accepts (it is removed), or nothing in time.
  std::optional<base::Json> WaitFor(const std::function<bool(const base::Json&)>& pred,
                                    std::chrono::milliseconds limit);
  std::optional<base::Json> WaitEvent(const std::string& ev, std::chrono::milliseconds limit);
  // The browser's inbound video statistics (framesDecoded, keyFramesDecoded, pliCount, ...).
  base::Json Stats();
  // Kills the helper and with it the browser, without any goodbye.
  void Kill();

 private:
  Viewer() = default;
  void Read();

  pid_t pid_ = -1;
  int in_ = -1;   // to the helper's standard input
  int out_ = -1;  // from its standard output
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Json> events_;
  std::function<void(const base::Json&)> hook_;
  bool eof_ = false;
  int next_id_ = 1;
};

}  // namespace rtctest
