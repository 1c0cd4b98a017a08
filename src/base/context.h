// Cancellation. A Context is a cheap handle to shared cancellation state built on
// std::stop_source; children are cancelled with their parent. Waits take the token so a
// cancelled wait returns at once (never poll instead; the rule and why it holds on MinGW are
// in cmake/Kestrelvane.cmake, at _GLIBCXX_USE_POSIX_SEMAPHORE):
//   cv.wait_for(lock, ctx.Token(), timeout, pred);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/errors.h"

namespace base {

class Context {
 public:
  // A context that is never cancelled unless Cancel is called.
  Context();

  // A child cancelled when this one is, or by its own Cancel.
  Context WithCancel() const;

  void Cancel() const;
  bool Done() const;
  // ErrCancelled once cancelled, else no error.
  Error Err() const;
  std::stop_token Token() const;

 private:
  friend bool Sleep(const Context& ctx, std::chrono::nanoseconds d);
  struct State;
  std::shared_ptr<State> state_;
};

// Waits for d. True when the time passed, false when the context was cancelled first.
bool Sleep(const Context& ctx, std::chrono::nanoseconds d);

// A context cancelled on Ctrl+C or termination (SIGINT/SIGTERM on Linux; console control
// events on Windows). Only one may be active at a time; the watch ends when the returned
// guard is destroyed.
class SignalWatch {
 public:
  explicit SignalWatch(const Context& parent);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  const Context& Ctx() const { return ctx_; }

 private:
  Context ctx_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
