#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace base {

struct Context::State {
  std::stop_source source;
  // Sleep waits here; the stop wakes it (under mu, so that no wake is lost).
  std::mutex mu;
  std::condition_variable cv;
  // Registered once for the life of the state, so that a Sleep registers nothing itself.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  // Links this context to its parent's token.
  std::optional<std::stop_callback<std::function<void()>>> link;

  State() {
    wake.emplace(source.get_token(), std::function<void()>([this] {
                   { std::lock_guard lock(mu); }
                   cv.notify_all();
                 }));
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  Context child;
  std::weak_ptr<State> weak = child.state_;
  child.state_->link.emplace(state_->source.get_token(), std::function<void()>([weak] {
                               if (auto s = weak.lock()) s->source.request_stop();
                             }));
  return child;
}

void Context::Cancel() const { state_->source.request_stop(); }
bool Context::Done() const { return state_->source.stop_requested(); }
Error Context::Err() const { return Done() ? ErrCancelled : Error(); }
std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  Context::State& st = *ctx.state_;
  std::unique_lock lock(st.mu);
  // Returns at the timeout or as soon as the context is cancelled.
  st.cv.wait_for(lock, d, [&] { return st.source.stop_requested(); });
  return !st.source.stop_requested();
}

}  // namespace base
