#include "session/hub.h"

#include <algorithm>

#include "banner/banner.h"
#include "base/log.h"
#include "base/text.h"
#include "encode/encoder.h"
#include "rtc/rtc.h"
#include "session/ask.h"

namespace session {

namespace {

constexpr char kAskTitle[] = "Kestrelvane: someone wants to connect";

}  // namespace

sessionFactory realSessions() {
  // The readying threads end with the factory (the hub that serves with it), never later than
  // the libraries they use.
  auto warm = std::make_shared<std::pair<std::jthread, std::jthread>>(rtc::Prepare(), encode::Prepare());
  // The hub's sessions share what their encoders found out.
  auto kind = defaultDeps().encoderKind;
  return [kind, warm](int id, const config& cfg, sessionOpts opts) -> base::Result<std::shared_ptr<hubSession>> {
    sessionDeps d = defaultDeps();
    d.encoderKind = kind;
    d.newPeer = [](const rtc::Config& c) { return rtc::PeerConnection::Create(c); };
    auto s = session::newSession(id, cfg, std::move(opts), std::move(d));
    if (!s) return base::Fail(s.error());
    return std::shared_ptr<hubSession>(std::move(*s));
  };
}

std::string approvalText(const std::string& who, bool support, const rights::Perms& perms) {
  std::string what = perms.Control ? "see and control this computer" : "see this computer's screen";
  if (!perms.Apps.empty()) {
    std::string names;
    for (const auto& a : perms.Apps) {
      std::string n = a;
      if (n.size() >= 4 && base::LowerASCII(n.substr(n.size() - 4)) == ".exe") n.resize(n.size() - 4);
      if (!names.empty()) names += ", ";
      names += n;
    }
    what += " (only " + names + ")";
  }
  std::string text = who + " wants to " + what + " with Kestrelvane.\n\nAllow this?";
  if (support)
    text += "\n\nOnly say Yes to someone you know and trust. Kestrelvane will never call you or ask you to let us in.";
  text += "\n\n(No answer within a minute counts as No.)";
  return text;
}

std::string shortSid(const std::string& sid) { return sid.substr(0, std::min<size_t>(6, sid.size())); }

std::shared_ptr<hub> hub::newHub(config cfg, std::shared_ptr<banner::Banner> banner, deps d, bool support) {
  std::shared_ptr<hub> h(new hub(cfg, std::move(banner), std::move(d), support));
  if (h->banner_) {
    std::weak_ptr<hub> weak = h;
    banner::OnDisconnect(h->banner_.get(), [weak] {
      if (auto self = weak.lock()) self->endAtComputer();
    });
  }
  return h;
}

hub::hub(config cfg, std::shared_ptr<banner::Banner> banner, deps d, bool support)
    : cfg_(cfg), banner_(std::move(banner)), deps_(std::move(d)), support_(support), owner_(banner_) {}

hub::~hub() { close(); }

void hub::setClient(std::function<base::Status(const base::Json&)> send) {
  std::lock_guard l(sendMu_);
  send_ = std::move(send);
}

void hub::setOnViewer(std::function<void(const std::string&, bool)> onViewer) {
  std::lock_guard l(sendMu_);
  onViewer_ = std::move(onViewer);
}

void hub::send(const base::Json& value) {
  std::function<base::Status(const base::Json&)> fn;
  {
    std::lock_guard l(sendMu_);
    fn = send_;
  }
  if (!fn) return;
  if (auto st = fn(value); !st) base::Logf("signaling: %s", st.error().Message().c_str());
}

bool hub::post(std::function<void(hub&)> fn) {
  std::weak_ptr<hub> weak = weak_from_this();
  return worker_.Post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

void hub::close() {
  stop_.Cancel();
  // The message being served finishes; those still queued are dropped.
  worker_.Stop();
  // A question withdraws within kAskCancelGrace of the cancellation; one that does not must
  // not hold up the stop (it ends at its own time-out, and sends nothing then).
  if (size_t late = tasks_.WaitFor(kAskCancelGrace); late > 0)
    base::Logf("question at the computer: %d still open after the stop; left to end on its own", static_cast<int>(late));
  disconnectAll();
}

void hub::handle(const cloud::Message& m) {
  if (post([m](hub& self) { self.dispatch(m); }) || stop_.Done()) return;
  base::Logf("viewer %s: too many signaling messages waiting; %s dropped", shortSid(m.Sid).c_str(), m.T.c_str());
}

void hub::dispatch(const cloud::Message& m) {
  if (m.T == "ice") {
    candidate(m);
  } else if (m.T == "apps") {
    // The window walk runs in the reply's own task, not on the reading one.
    std::weak_ptr<hub> weak = weak_from_this();
    tasks_.Spawn([weak, rid = m.Rid] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<appmask::openApp> apps;
      if (self->deps_.openApps) apps = self->deps_.openApps();
      self->send(base::Json{{"t", "reply"}, {"rid", rid}, {"apps", appmask::openAppsJSON(apps)}});
    });
  } else if (m.T == "offer") {
    {
      std::unique_lock l(mu_);
      auto it = joins_.find(m.Sid);
      if (it != joins_.end() && !it->second->approved) {
        if (!it->second->denied) it->second->offer = m;  // held until the question is answered
        return;
      }
    }
    offer(m);
  } else if (m.T == "viewer-join") {
    auto j = std::make_shared<join>();
    j->asking = stop_.WithCancel();
    if (auto v = base::ParseJson(m.Viewer)) j->email = base::Member<std::string>(*v, "email").value_or("");
    j->ice = parseICEServers(m.ICEServers);
    j->perms = parsePermsText(m.Perms);
    if (support_) {
      j->perms.Approval = true;
      j->perms.System = false;
      // Sound is among the rights the question lists: Yes grants it, as everything else.
    }
    j->approved = !j->perms.Approval;
    bool full = false;
    {
      std::lock_guard l(mu_);
      // A full table refuses the newcomer: viewers already waiting (a question on screen
      // among them) keep their place.
      full = joins_.size() >= kMaxJoins && !joins_.count(m.Sid);
      if (!full) joins_[m.Sid] = j;
    }
    if (full) {
      base::Logf("viewer %s: too many viewers waiting; refused", shortSid(m.Sid).c_str());
      send({{"t", "end"}, {"sid", m.Sid}, {"reason", "busy"}});
      return;
    }
    base::Logf("viewer %s: joining (%s)", shortSid(m.Sid).c_str(), j->email.c_str());
    if (!j->approved) {
      std::weak_ptr<hub> weak = weak_from_this();
      tasks_.Spawn([weak, sid = m.Sid, j] {
        if (auto self = weak.lock()) self->ask(sid, j);
      });
    }
  } else if (m.T == "viewer-leave") {
    leave(m.Sid);
  }
}

void hub::ask(const std::string& sid, std::shared_ptr<join> j) {
  const std::string who = j->email.empty() ? "Someone" : j->email;
  const std::string text = approvalText(who, support_, j->perms);
  const Answer answer = deps_.ask ? deps_.ask(kAskTitle, text, cfg_.AskTimeout, j->asking)
                                   : askAtComputer(kAskTitle, text, cfg_.AskTimeout, j->asking, j->perms);
  const bool yes = answer == Answer::Yes;
  // Withdrawn because the hub stops or the viewer left: nobody is left to hear the answer.
  if (j->asking.Done()) return;
  std::optional<cloud::Message> held;
  {
    std::lock_guard l(mu_);
    auto it = joins_.find(sid);
    if (it == joins_.end() || it->second != j) return;
    held = std::move(j->offer);
    j->offer.reset();
    if (yes)
      j->approved = true;
    else
      j->denied = true;
  }
  if (yes) {
    base::Logf("viewer %s: accepted at the computer", shortSid(sid).c_str());
    send({{"t", "approved"}, {"sid", sid}});
    // Sessions are made on the worker, in turn with the messages that arrive meanwhile.
    if (held) post([m = std::move(*held)](hub& self) { self.offer(m); });
  } else if (answer == Answer::Timeout) {
    // Told apart from a No, so the viewer can say that nobody answered.
    base::Logf("viewer %s: no answer at the computer", shortSid(sid).c_str());
    send({{"t", "end"}, {"sid", sid}, {"reason", "no-answer"}});
  } else {
    base::Logf("viewer %s: declined at the computer", shortSid(sid).c_str());
    send({{"t", "end"}, {"sid", sid}, {"reason", "declined"}});
  }
}

void hub::offer(const cloud::Message& m) {
  const std::string sid = m.Sid;
  auto desc = base::ParseJson(m.SDP);
  auto type = desc ? base::Member<std::string>(*desc, "type") : std::nullopt;
  auto sdp = desc ? base::Member<std::string>(*desc, "sdp") : std::nullopt;
  if (!desc || type != "offer" || !sdp) {
    base::Logf("viewer %s: ignoring malformed offer", shortSid(sid).c_str());
    return;
  }

  std::shared_ptr<join> j;
  {
    std::lock_guard l(mu_);
    if (auto it = joins_.find(sid); it != joins_.end()) {
      j = it->second;
      joins_.erase(it);
    }
    if (refused_.count(sid)) return;  // refused while its candidates could not be held
    if (!j) {
      if (support_) return;  // quick support serves only viewers accepted at the computer
      j = std::make_shared<join>();
      j->perms = rights::fullPerms();
    }
  }
  // Every earlier session ends now for this viewer: its viewer is told so.
  noteReason("replaced");

  // The newest offer wins: the owner ends every earlier session (in its hands or still being
  // made) before this one is made.
  bool made = false;
  std::vector<base::Json> held;
  auto started = owner_.start(
      [&](uint64_t gen, int id) -> base::Result<std::shared_ptr<hubSession>> {
        auto v = std::make_shared<viewer>();
        v->sid = sid;
        v->email = j->email;
        v->perms = j->perms;
        v->gen = gen;
        v->id = id;
        std::weak_ptr<hub> weak = weak_from_this();
        sessionOpts o;
        o.ICEServers = j->ice;
        // Found on the stack's thread; sent from the worker, since a send may wait for the network.
        o.OnCandidate = [weak, sid](const base::Json& c) {
          if (auto self = weak.lock())
            self->post([msg = base::Json{{"t", "ice"}, {"sid", sid}, {"candidate", c}}](hub& h) { h.send(msg); });
        };
        // The session holds its callbacks and they hold the viewer, which knows its session
        // only by generation: nothing keeps itself alive.
        o.OnLive = [weak, v] {
          if (auto self = weak.lock()) self->onLive(v);
        };
        o.OnClosed = [weak, v] {
          if (auto self = weak.lock()) self->onClosed(v);
        };
        o.High = offerSupportsHigh(*sdp);
        o.perms = j->perms;
        auto s = deps_.newSession(id, cfg_, std::move(o));
        if (!s) return s;
        made = true;
        std::lock_guard l(mu_);
        viewers_[sid] = v;
        if (auto it = pending_.find(sid); it != pending_.end()) {
          held = std::move(it->second);
          pending_.erase(it);
        }
        return s;
      },
      {"offer", *sdp});
  if (!started) {
    // A session that was made reports its end itself.
    if (!made) send({{"t", "end"}, {"sid", sid}});
    return;
  }
  for (const auto& c : held) started->session->addCandidate(c);
  send({{"t", "answer"}, {"sid", sid}, {"sdp", {{"type", started->answer.type}, {"sdp", started->answer.sdp}}}});
  base::Logf("session %d: viewer %s connecting", started->session->id(), shortSid(sid).c_str());
}

void hub::candidate(const cloud::Message& m) {
  auto c = base::ParseJson(m.Candidate);
  if (!c || !c->is_object()) return;
  auto text = base::Member<std::string>(*c, "candidate");
  if (!text || text->empty()) return;
  uint64_t gen = 0;
  bool refused = false;
  {
    std::lock_guard l(mu_);
    if (auto it = viewers_.find(m.Sid); it != viewers_.end()) {
      gen = it->second->gen;
    } else {
      // Full: the newest viewer is refused (told "end" once, its offer dropped later), never
      // the viewers whose candidates came first.
      if (!pending_.count(m.Sid) && pending_.size() >= kMaxPendingSids) {
        refused = !refused_.count(m.Sid);
        if (refused && refused_.size() < kMaxPendingSids) refused_.insert(m.Sid);
      } else {
        auto& list = pending_[m.Sid];
        if (list.size() < kMaxPendingPerSid) list.push_back(*c);
        return;
      }
    }
  }
  if (refused) {
    base::Logf("viewer %s: too many viewers with held candidates; refused", shortSid(m.Sid).c_str());
    send({{"t", "end"}, {"sid", m.Sid}, {"reason", "busy"}});
    return;
  }
  // The session of a replaced or ended generation is gone: its candidates are dropped.
  if (auto s = owner_.session(gen)) s->addCandidate(*c);
}

void hub::leave(const std::string& sid) {
  std::shared_ptr<viewer> v;
  {
    std::lock_guard l(mu_);
    if (auto it = viewers_.find(sid); it != viewers_.end()) {
      v = it->second;
      viewers_.erase(it);
    }
    if (auto it = joins_.find(sid); it != joins_.end()) it->second->asking.Cancel();
    joins_.erase(sid);
    pending_.erase(sid);
    refused_.erase(sid);
  }
  if (!v) return;
  v->byViewer = true;
  base::Logf("session %d: viewer left", v->id);
  // Ends its session only while that is the owner's current one, never a newer viewer's.
  owner_.end(v->gen);
}

void hub::onLive(const std::shared_ptr<viewer>& v) {
  if (v->wentLive.exchange(true)) return;
  {
    std::lock_guard l(mu_);
    ++live_;
  }
  std::string text;
  if (!v->email.empty()) text = v->email + (v->perms.Control ? " is controlling this PC" : " is viewing this PC");
  owner_.live(v->gen, text);
  std::function<void(const std::string&, bool)> cb;
  {
    std::lock_guard l(sendMu_);
    cb = onViewer_;
  }
  if (cb) cb(v->email, v->perms.Control);
}

void hub::onClosed(const std::shared_ptr<viewer>& v) {
  int live = 0;
  {
    std::lock_guard l(mu_);
    if (auto it = viewers_.find(v->sid); it != viewers_.end() && it->second == v) viewers_.erase(it);
    if (v->wentLive) --live_;
    live = live_;
  }
  owner_.closed(v->gen);
  if (live <= 0) {
    std::function<void(const std::string&, bool)> cb;
    {
      std::lock_guard l(sendMu_);
      cb = onViewer_;
    }
    if (cb) cb("", false);
  }
  if (v->byViewer) return;
  std::string reason;
  {
    std::lock_guard l(mu_);
    reason = v->reason;
  }
  base::Json end{{"t", "end"}, {"sid", v->sid}};
  if (!reason.empty()) end["reason"] = reason;
  send(end);
}

void hub::noteReason(const std::string& reason) {
  std::lock_guard l(mu_);
  for (auto& [sid, v] : viewers_)
    if (v->reason.empty()) v->reason = reason;
}

void hub::closeAll(const std::string& reason) {
  if (!reason.empty()) noteReason(reason);
  if (owner_.closeAll(reason)) base::Log("remote session ended from this computer");
}

void hub::disconnectAll() { closeAll(""); }

void hub::endAtComputer() { closeAll("local"); }

}  // namespace session
