/*
 * Keeps at most one session current by numbering generations. start() runs the whole path of an
 * offer: begin() takes out and ends the old session, make builds a new one, adopt() records it if
 * its generation is still the newest, and accept() answers. Sessions report back through live()
 * and closed(), which compare generations under mu_. Where both locks are needed, turnover_ is
 * taken before mu_.
 */
#include "session/owner.h"

#include "banner/banner.h"
#include "base/log.h"

namespace session {

owner::owner(std::shared_ptr<banner::Banner> banner) : banner_(std::move(banner)) {}

// The caller holds mu_. Moving from cur_ leaves it empty, and curGen_ 0 marks that nothing is
// current, so a late report of the old generation matches nothing.
std::shared_ptr<ownedSession> owner::takeLocked() {
  if (live_) banner::Hide(banner_.get());
  live_ = false;
  curGen_ = 0;
  return std::move(cur_);
}

uint64_t owner::begin() {
  std::lock_guard turn(turnover_);
  std::shared_ptr<ownedSession> old;
  uint64_t g;
  {
    std::lock_guard lock(mu_);
    g = ++gen_;
    old = takeLocked();
  }
  // Ended with mu_ released: a closed() report made during End() takes mu_ and would deadlock.
  if (old) {
    base::Logf("session %d: replaced by a new viewer", old->id());
    old->End("replaced");
  }
  return g;
}

base::Result<startedSession> owner::start(const sessionMaker& make, const sessionDescription& offer) {
  const uint64_t g = begin();
  int id;
  {
    std::lock_guard lock(mu_);
    id = ++ids_;
  }
  // Logged before a session made is closed, whose own lines follow.
  const auto fail = [id](const base::Error& err, const std::shared_ptr<ownedSession>& s) {
    base::Logf("session %d: %s", id, err.Message().c_str());
    if (s) s->Close();
    return base::Fail(err);
  };
  auto made = make(g, id);
  if (!made) return fail(made.error(), nullptr);
  std::shared_ptr<ownedSession> s = std::move(*made);
  // A newer offer began while this session was made.
  if (!adopt(g, s)) return fail(base::Error::New("replaced by a new viewer"), s);
  // Accepted only after adoption, so a live report that follows finds its generation current.
  auto answer = s->accept(offer);
  if (!answer) return fail(answer.error(), s);
  return startedSession{g, std::move(s), std::move(*answer)};
}

bool owner::adopt(uint64_t g, std::shared_ptr<ownedSession> s) {
  std::lock_guard lock(mu_);
  if (g != gen_) return false;
  cur_ = std::move(s);
  curGen_ = g;
  live_ = false;
  return true;
}

void owner::live(uint64_t g, const std::string& bannerText) {
  std::lock_guard lock(mu_);
  // curGen_ is 0 while nothing is current, so g 0 has to be refused before the comparison can
  // match it.
  if (g == 0 || g != curGen_ || live_) return;
  live_ = true;
  // Under the lock, so that a Hide of a later report cannot overtake this Show.
  banner::SetText(banner_.get(), bannerText);
  banner::Show(banner_.get());
}

void owner::closed(uint64_t g) {
  std::shared_ptr<ownedSession> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  if (g == 0 || g != curGen_) return;
  gone = takeLocked();
}

bool owner::end(uint64_t g) {
  std::lock_guard turn(turnover_);
  std::shared_ptr<ownedSession> s;
  {
    std::lock_guard lock(mu_);
    if (g == 0 || g != curGen_) return false;
    s = takeLocked();
  }
  if (s) s->Close();
  return s != nullptr;
}

bool owner::closeAll(const std::string& reason) {
  std::lock_guard turn(turnover_);
  std::shared_ptr<ownedSession> s;
  {
    std::lock_guard lock(mu_);
    ++gen_;  // a session still being made is refused too
    s = takeLocked();
  }
  if (s && reason.empty()) s->Close();
  else if (s) s->End(reason);
  return s != nullptr;
}

std::shared_ptr<ownedSession> owner::current() {
  std::lock_guard lock(mu_);
  return cur_;
}

std::shared_ptr<ownedSession> owner::session(uint64_t g) {
  std::lock_guard lock(mu_);
  if (g == 0 || g != curGen_) return nullptr;
  return cur_;
}

bool owner::isLive() {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace session
