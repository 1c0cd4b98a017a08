// Test helpers for the process logger and for waiting on other threads.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"

namespace testsupport {

// Collects what the process logger writes (install with base::SetLogOutputs).
class LogLines : public base::LogOutput {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }
  // How often text occurs anywhere in the log.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (size_t pos = text_.find(text); pos != std::string::npos; pos = text_.find(text, pos + 1)) n++;
    return n;
  }
  // How many lines carry exactly this message after their date and time.
  int CountLine(std::string_view message) { return Count(" " + std::string(message) + "\n"); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Polls cond until it holds or the limit has passed; the last answer of cond.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testsupport
