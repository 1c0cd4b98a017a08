#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/context.h"

namespace base {

// SIGINT and SIGTERM handlers write the signal number to a pipe (the only async-signal-safe
// way out of a handler); a thread reads it and cancels the context. Destruction writes a 0.
namespace {
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &b, 1);
}
}  // namespace

struct SignalWatch::Impl {
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  std::thread thread;
};

SignalWatch::SignalWatch(const Context& parent) : ctx_(parent.WithCancel()), impl_(std::make_unique<Impl>()) {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl_->oldInt);
  sigaction(SIGTERM, &sa, &impl_->oldTerm);
  impl_->thread = std::thread([fd = g_pipe[0], ctx = ctx_] {
    unsigned char b = 0;
    while (read(fd, &b, 1) == 1 && b != 0) ctx.Cancel();
  });
}

SignalWatch::~SignalWatch() {
  if (!impl_->thread.joinable()) return;
  sigaction(SIGINT, &impl_->oldInt, nullptr);
  sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  const unsigned char stop = 0;
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &stop, 1);
  impl_->thread.join();
  close(g_pipe[0]);
  close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace base
