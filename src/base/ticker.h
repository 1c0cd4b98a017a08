// A thread that runs a task at a fixed period: the first run one period after Start, the next
// one period after the previous ended. Used for pings, watchdogs and other periodic looks.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace base {

class Ticker {
 public:
  Ticker() = default;
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Runs tick every period until Stop or until tick returns false. name names the thread.
  void Start(std::chrono::milliseconds period, std::function<bool()> tick, const char* name = "ticker");
  // Ends and joins the thread, at once also while it waits for the next run. From tick
  // itself: the thread goes to the process's joiner and ends after this run.
  void Stop();

 private:
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace base
