#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

namespace {
std::mutex g_mu;
std::optional<Context> g_ctx;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(g_mu);
      if (g_ctx) g_ctx->Cancel();
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

struct SignalWatch::Impl {};

SignalWatch::SignalWatch(const Context& parent) : ctx_(parent.WithCancel()), impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(g_mu);
    g_ctx = ctx_;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalWatch::~SignalWatch() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(g_mu);
  g_ctx.reset();
}

}  // namespace base
