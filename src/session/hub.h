// The viewer hub: turns the signaling client's messages into remote sessions. It records the
// viewers that announce themselves, asks the person at the computer when a viewer's rights
// demand it, makes one session per accepted offer (the newest offer replaces every running
// session, through the session owner), relays ICE candidates both ways, ends sessions when
// viewers leave, and keeps the session banner shown exactly while a session is live.
//
// What is kept where: the session owner holds the sessions themselves (the current one and
// its generation, the banner, the turnover from one viewer to the next); the hub keeps only
// what the signaling needs: each viewer's sid with the generation of its session and the facts
// of the viewer (e-mail, rights, session number, whether it went live or left), the viewers
// waiting to join, and the candidates that arrived before their session. The hub reaches a
// session only through the owner, so nothing it keeps can outlive or resurrect a session that
// the owner replaced or ended.
//
// Threads: handle runs on the client's reading thread and only hands each message to the hub's
// worker, which takes them one at a time in arrival order: making a session and waiting for
// the WebRTC stack's answer never hold up the reading of the connection (and its pings). Local
// candidates are sent from the worker too, never on the stack's thread that found them.
// Questions and "apps" replies run on threads the hub owns and joins (close() or the
// destructor); session callbacks come from the sessions' and the WebRTC stack's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/taskgroup.h"
#include "base/worker.h"
#include "cloud/run.h"
#include "cloud/signaling.h"
#include "appmask/appmask.h"
#include "rights/rights.h"
#include "session/ask.h"
#include "session/config.h"
#include "session/owner.h"
#include "session/session.h"

// Messages and candidate sends waiting for the hub's worker; beyond it they are dropped.
inline constexpr size_t kMaxHubTasks = 256;

namespace banner {
class Banner;
}

namespace session {

// What the hub uses of a session: what its owner sees of it.
using hubSession = ownedSession;

// Makes a session (newSession of the session with the real dependencies, or a fake).
using sessionFactory =
    std::function<base::Result<std::shared_ptr<hubSession>>(int id, const config& cfg, sessionOpts opts)>;
// The real sessions, with WebRTC peers of the stack.
sessionFactory realSessions();

// The hub's view of the wire's "perms" and "iceServers" values (raw JSON text).
rights::Perms parsePermsText(const std::string& raw);
std::vector<rtc::IceServer> parseICEServers(const std::string& raw);
// The question asked at the computer.
std::string approvalText(const std::string& who, bool support, const rights::Perms& perms);
// The first six characters of a session id (all of it when shorter).
std::string shortSid(const std::string& sid);

// What the hub uses besides the signaling client; tests replace them.
struct hubDeps {
  sessionFactory newSession = realSessions();
  // Asks at the computer; askAtComputer unless replaced.
  std::function<Answer(const std::string& title, const std::string& text, std::chrono::milliseconds timeout,
                     const base::Context& ctx)>
      ask;
  // The open applications (the application mask's list).
  std::function<std::vector<appmask::openApp>()> openApps = [] { return appmask::openApps(); };
};

class hub : public cloud::MessageHub, public std::enable_shared_from_this<hub> {
 public:
  using deps = hubDeps;

  // Registers disconnectAll as the banner's Disconnect action when there is a banner.
  static std::shared_ptr<hub> newHub(config cfg, std::shared_ptr<banner::Banner> banner, deps d = {},
                                     bool support = false);
  ~hub() override;
  hub(const hub&) = delete;
  hub& operator=(const hub&) = delete;

  // Where messages go (the signaling client's Send); set right after the hub is made.
  void setClient(std::function<base::Status(const base::Json&)> send) override;
  // Quick support: told the live viewer's e-mail and control, and ("", false) when none is live.
  void setOnViewer(std::function<void(const std::string& email, bool control)> onViewer);

  // The signaling client's OnMessage: queues the message for the worker and returns.
  void handle(const cloud::Message& m) override;
  // Ends every session (the end of the run): the viewers get a plain "end".
  void disconnectAll() override;
  // Ends every session at the request of the person at the computer: each viewer is told
  // "local", on its control channel and in its "end". The banner's Disconnect.
  void endAtComputer() override;
  // Ends every session and the hub's threads: questions still open are withdrawn (they count
  // as No) and waited for kAskCancelGrace at most, then left to the process's joiner. The
  // owner calls it before letting the hub go.
  void close() override;

  // Sends one message through the client; an error is logged.
  void send(const base::Json& value);

 private:
  // A viewer with a session; the session itself is the owner's.
  struct viewer {
    std::string sid;
    std::string email;
    rights::Perms perms;
    uint64_t gen = 0;  // the generation of its session
    int id = 0;        // the session's number
    std::atomic<bool> byViewer{false};
    std::atomic<bool> wentLive{false};
    // Why the hub ended its session ("local", "replaced"), sent with its "end"; empty: it
    // ended by itself. The first reason stays. Guarded by mu_.
    std::string reason;
  };
  struct join {
    std::vector<rtc::IceServer> ice;
    rights::Perms perms;
    std::string email;
    bool approved = false;
    bool denied = false;
    std::optional<cloud::Message> offer;
    // Cancelled when the viewer leaves (or the hub stops): withdraws its question.
    base::Context asking;
  };

  hub(config cfg, std::shared_ptr<banner::Banner> banner, deps d, bool support);

  // Runs fn on the worker while the hub lives; false when the queue is full or stopped.
  bool post(std::function<void(hub&)> fn);
  // One message, on the worker.
  void dispatch(const cloud::Message& m);
  void ask(const std::string& sid, std::shared_ptr<join> j);
  void offer(const cloud::Message& m);
  void candidate(const cloud::Message& m);
  void leave(const std::string& sid);
  void onLive(const std::shared_ptr<viewer>& v);
  void onClosed(const std::shared_ptr<viewer>& v);
  // Ends every session, each viewer told the reason (none: a plain "end").
  void closeAll(const std::string& reason);
  // Notes the reason on every viewer with a session (one already noted stays).
  void noteReason(const std::string& reason);

  const config cfg_;
  const std::shared_ptr<banner::Banner> banner_;
  const deps deps_;
  const bool support_;
  owner owner_;
  base::Context stop_;

  std::mutex sendMu_;  // guards send_ and onViewer_
  std::function<base::Status(const base::Json&)> send_;
  std::function<void(const std::string&, bool)> onViewer_;

  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::shared_ptr<viewer>> viewers_;  // by sid: the viewer of its newest session
  std::map<std::string, std::shared_ptr<join>> joins_;
  std::map<std::string, std::vector<base::Json>> pending_;
  std::set<std::string> refused_;  // viewers refused for want of room for their candidates
  int live_ = 0;

  // Questions and "apps" replies.
  base::TaskGroup tasks_;

  base::Worker worker_{kMaxHubTasks};  // last: stopped before the fields above go
};

// Limits of the hub's tables. A full table refuses the newest viewer ({"t": "end", "reason":
// "busy"}); the viewers already in it keep their place.
inline constexpr size_t kMaxJoins = 32;
inline constexpr size_t kMaxPendingSids = 32;
inline constexpr size_t kMaxPendingPerSid = 64;

}  // namespace session
