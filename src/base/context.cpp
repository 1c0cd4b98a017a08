#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace base {

struct Context::State {
  std::stop_source source;
  // Links this context to its parent's token.
  std::optional<std::stop_callback<std::function<void()>>> link;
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
  if (ctx.Done()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Returns at the timeout or as soon as the token is stopped.
  cv.wait_for(lock, ctx.Token(), d, [] { return false; });
  return !ctx.Done();
}

}  // namespace base
