// The owner of a mode's remote sessions: the newest viewer wins, at most one session is live,
// and the session banner is shown exactly while one is.
//
// Making a session takes time (the offer is applied and candidates are gathered), and offers
// may arrive on several threads at once. Each offer therefore starts a generation with begin(),
// which closes every session of earlier generations; the session made for it is recorded with
// adopt(), which refuses it when a newer generation began meanwhile (the caller closes it).
// start() does all of it for one offer and is what the modes use. A session reports live() and
// closed() with its generation, so reports of a replaced session never touch the banner or the
// current one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors.h"
#include "base/json.h"

namespace banner {
class Banner;
}

namespace session {

struct sessionDescription {
  std::string type;  // "offer", "answer"
  std::string sdp;
};

// A session as its owner (and the mode that serves it) sees it.
class ownedSession {
 public:
  virtual ~ownedSession() = default;
  // Applies the viewer's offer and returns the answer.
  virtual base::Result<sessionDescription> accept(const sessionDescription& offer) = 0;
  // Adds one trickled remote candidate (JSON form).
  virtual void addCandidate(const base::Json& candidate) = 0;
  // Ends the session; any thread, any number of times; its closed report follows.
  virtual void Close() = 0;
  // Ends the session after telling the viewer why ("local": at the computer, "replaced": by a
  // newer viewer), where the session has a way to (its control channel, while open).
  virtual void End(const std::string& reason) {
    (void)reason;
    Close();
  }
  virtual int id() const = 0;
};

// Makes the session of generation gen with the number id; its live and closed reports carry gen.
using sessionMaker = std::function<base::Result<std::shared_ptr<ownedSession>>(uint64_t gen, int id)>;

// A session that start() made and that accepted its offer.
struct startedSession {
  uint64_t gen = 0;
  std::shared_ptr<ownedSession> session;
  sessionDescription answer;
};

class owner {
 public:
  explicit owner(std::shared_ptr<banner::Banner> banner);

  // Serves one offer: begins a generation, makes its session with make (numbered 1, 2, ... in
  // the order of the calls), adopts it and has it accept the offer. Fails (logged as "session
  // <id>: <error>") when the session cannot be made, when a newer offer began meanwhile ("replaced
  // by a new viewer") or when the offer is refused; a session made is closed then.
  base::Result<startedSession> start(const sessionMaker& make, const sessionDescription& offer);

  // A new generation (the first is 1): sessions of earlier ones are closed before it returns,
  // each logged as replaced by a new viewer and told so ("replaced").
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
  // A reason ("local") is told to the viewer first; none ends it without a word.
  bool closeAll(const std::string& reason = "");

  std::shared_ptr<ownedSession> current();
  // The current session when it is the one of g; nothing for a replaced or ended one.
  std::shared_ptr<ownedSession> session(uint64_t g);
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
  int ids_ = 0;                 // the number of the newest session started
  uint64_t curGen_ = 0;         // the generation of cur_
  std::shared_ptr<ownedSession> cur_;
  bool live_ = false;           // cur_ went live
};

}  // namespace session
