// The owner of a mode's remote sessions: the newest viewer wins, at most one session is live,
// and the session banner is shown exactly while one is.
//
// Making a session takes time (the offer is applied and candidates are gathered), and offers
// may arrive on several threads at once. Each offer therefore starts a generation with begin(),
// which closes every session of earlier generations; the session made for it is recorded with
// adopt(), which refuses it when a newer generation began meanwhile (the caller closes it).
// A session reports live() and closed() with its generation, so reports of a replaced session
// never touch the banner or the current one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace banner {
class Banner;
}

namespace session {

// A session as its owner sees it.
class ownedSession {
 public:
  virtual ~ownedSession() = default;
  // Ends the session; any thread, any number of times; its closed report follows.
  virtual void Close() = 0;
  virtual int id() const = 0;
};

class owner {
 public:
  explicit owner(std::shared_ptr<banner::Banner> banner);

  // A new generation (the first is 1): sessions of earlier ones are closed before it returns.
  uint64_t begin();
  // Records s as the session of generation g: false when g is no longer the newest.
  bool adopt(uint64_t g, std::shared_ptr<ownedSession> s);
  // The session of g went live: the banner gets the text (empty: its default) and is shown.
  void live(uint64_t g, const std::string& bannerText = "");
  // The session of g ended: it is forgotten; the banner hides when it was the live one.
  void closed(uint64_t g);
  // Ends the current session if it is the one of g (a viewer that left); true when it was.
  bool end(uint64_t g);
  // Ends every session (the banner's Disconnect, the end of the run); true when there was one.
  bool closeAll();

  std::shared_ptr<ownedSession> current();
  bool isLive();

 private:
  // Takes the current session out (under mu_); hides the banner when it was live.
  std::shared_ptr<ownedSession> takeLocked();

  std::shared_ptr<banner::Banner> banner_;
  // Held while sessions are taken out and closed, so that no new session can be adopted and go
  // live before the one it replaces has ended. Never held by live() or closed().
  std::mutex turnover_;
  std::mutex mu_;
  uint64_t gen_ = 0;            // the newest generation begun
  uint64_t curGen_ = 0;         // the generation of cur_
  std::shared_ptr<ownedSession> cur_;
  bool live_ = false;           // cur_ went live
};

}  // namespace session
