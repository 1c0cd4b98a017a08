/*
 * Sets up one viewer's peer connection, answers its offer and tears everything down again.
 * newSession must come first, then accept. Later the stack's callbacks drive the rest: onState
 * starts the media loop on the first connection, and onDataChannel hooks up control input and
 * starts the clipboard watcher. Callbacks hold the session weakly, but its two threads hold it
 * strongly, so Close has to cancel stop_ to let them go. mu_ guards the channel, display and
 * quality; threadsMu_ guards the thread handles.
 */
#include "app/session.h"

#include "app/comthread.h"
#include "app/sas.h"
#include "base/log.h"
#include "base/text.h"
#include "desktop/desktop.h"

namespace app {

// newPeer stays empty here, and calling an empty std::function throws, so the owner must set it
// before newSession.
sessionDeps defaultDeps() {
  sessionDeps d;
  d.newInjector = []() { return input::Injector::New(); };
  d.listDisplays = [] { return capture::List(); };
  d.openCapture = [](const std::string& name) { return capture::Open(name); };
  d.newEncoder = [](int w, int h, int fps, int bitrate, bool high, bool hw, int q) {
    return encode::New(w, h, fps, bitrate, high, hw, q);
  };
  d.followDesktop = [] { return desktop::FollowInputDesktop(); };
  d.desktopName = [] { return desktop::ThreadDesktopName(); };
  // Without the written return type the lambda would drop the reference and return a Clipboard by
  // value.
  d.clipboard = []() -> clipboard::Clipboard& { return clipboard::Default(); };
  d.requestSAS = [] { return app::requestSAS(); };
  d.sasAvailable = [] { return app::sasAvailable(); };
  return d;
}

std::atomic<int>& encoderKind() {
  static std::atomic<int> kind{0};
  return kind;
}

bool offerSupportsHigh(std::string_view sdp) { return rtc::sdp::OfferSupportsHigh(sdp); }

base::Json candidateJSON(const rtc::Candidate& c) {
  base::Json j;
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdp_mid;
  j["sdpMLineIndex"] = c.sdp_mline_index;
  j["usernameFragment"] = c.username_fragment;
  return j;
}

// Only "candidate" is required; a missing "sdpMid" becomes "" and a missing "sdpMLineIndex"
// becomes 0.
std::optional<rtc::Candidate> parseCandidate(const base::Json& j) {
  auto line = base::Member<std::string>(j, "candidate");
  if (!line) return std::nullopt;
  rtc::Candidate c;
  c.candidate = *line;
  c.sdp_mid = base::Member<std::string>(j, "sdpMid").value_or("");
  c.sdp_mline_index = base::Member<int>(j, "sdpMLineIndex").value_or(0);
  c.username_fragment = base::Member<std::string>(j, "usernameFragment").value_or("");
  return c;
}

session::session(int id, config cfg, sessionOpts opts, sessionDeps deps)
    : id_(id), cfg_(cfg), opts_(std::move(opts)), deps_(std::move(deps)) {}

// Destroying a joinable std::thread terminates the process. Joining is no choice here: the threads
// own references, so the last one may be dropped on the very thread to be joined.
session::~session() {
  // Owners close sessions; this only catches threads of a session that was never closed.
  if (loop_.joinable()) loop_.detach();
  if (watcher_.joinable()) watcher_.detach();
}

base::Result<std::shared_ptr<session>> session::newSession(int id, config cfg, sessionOpts opts,
                                                           sessionDeps deps) {
  rtc::Config rc;
  rc.ice_servers = opts.ICEServers;
  auto pc = deps.newPeer(rc);
  if (!pc) return base::Fail(pc.error());
  auto in = deps.newInjector();
  if (!in) {
    (*pc)->Close();
    return base::Fail(in.error());
  }
  // opts and deps are moved from here on, so the code below reads s->opts_ instead.
  std::shared_ptr<session> s(new session(id, cfg, std::move(opts), std::move(deps)));
  s->pc_ = *pc;
  s->input_ = std::move(*in);

  rtc::VideoOptions vo;
  vo.high = s->opts_.High;
  auto track = s->pc_->AddVideoTrack(vo);
  if (!track) {
    // Undone by hand, because Close would also call OnClosed for a session the owner never
    // received.
    s->input_->Close();
    s->pc_->Close();
    return base::Fail(track.error());
  }
  s->track_ = *track;

  // The session owns pc_, which holds these callbacks; a strong pointer in them would form a cycle
  // and keep both alive.
  std::weak_ptr<session> weak = s;
  // The RTCP reader: receiver reports steer the bitrate, loss reports ask for a key frame.
  s->pc_->OnReceptionReport([weak](const rtc::ReceptionReport& r) {
    // fraction_lost is in 256ths, so 64 becomes 0.25; dividing by 256.0 keeps the fraction that
    // integer division would lose.
    if (auto self = weak.lock())
      self->rate_.report(std::chrono::steady_clock::now(), r.fraction_lost / 256.0, rttFromReport(r.lsr, r.dlsr));
  });
  s->pc_->OnKeyFrameRequest([weak](rtc::KeyFrameReason) {
    if (auto self = weak.lock()) self->wantKey_ = true;
  });
  // The application mask exists only for viewers limited to applications; none is built yet,
  // so such a viewer is treated as one without the mask's extra limits.
  s->pc_->OnDataChannel([weak](std::shared_ptr<rtc::DataChannel> dc) {
    if (auto self = weak.lock()) self->onDataChannel(std::move(dc));
  });
  if (s->opts_.OnCandidate) {
    s->pc_->OnLocalCandidate([weak](const rtc::Candidate& c) {
      if (auto self = weak.lock()) self->opts_.OnCandidate(candidateJSON(c));
    });
  }
  s->pc_->OnStateChange([weak](rtc::State st) {
    if (auto self = weak.lock()) self->onState(st);
  });
  return s;
}

void session::onDataChannel(std::shared_ptr<rtc::DataChannel> dc) {
  const std::string label = dc->Label();
  std::weak_ptr<session> weak = weak_from_this();
  if (label == "files") {
    // The file channel is served to viewers allowed to move files; others see it closed.
    if (!opts_.perms.Upload && !opts_.perms.Download) {
      // A strong pointer inside the channel's own callback would keep the channel alive through
      // itself.
      std::weak_ptr<rtc::DataChannel> wdc = dc;
      dc->OnOpen([wdc] {
        if (auto c = wdc.lock()) c->Close();
      });
    }
    return;
  }
  if (label != "input") return;
  {
    // A later "input" channel replaces the earlier one as the result of control().
    std::lock_guard lock(mu_);
    ctl_ = dc;
  }
  dc->OnText([weak](std::string_view msg) {
    if (auto self = weak.lock()) self->handleInput(msg);
  });
  dc->OnClose([weak] {
    if (auto self = weak.lock()) self->input_->ReleaseAll();
  });
  dc->OnOpen([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->sendInfo();
    if (self->opts_.perms.Clipboard && !self->stop_.Done()) {
      std::lock_guard lock(self->threadsMu_);
      // Close cancels stop_ before it takes threadsMu_, so a thread started under this lock is
      // sure to be found and joined. The joinable test matters too: assigning over a running
      // std::thread terminates the process.
      if (!self->watcher_.joinable() && !self->stop_.Done()) {
        // Read before the thread starts, so that a change made during its start still counts as
        // new.
        const uint32_t last = self->deps_.clipboard().Sequence();
        self->watcher_ = std::thread([self, last] { self->watchClipboard(last); });
      }
    }
  });
}

void session::onState(rtc::State st) {
  base::Logf("session %d: %s", id_, std::string(rtc::StateName(st)).c_str());
  if (st == rtc::State::Connected) {
    bool expected = false;
    // The exchange succeeds once, so a connection that drops and reaches Connected again does not
    // start a second loop.
    if (started_.compare_exchange_strong(expected, true)) {
      std::lock_guard lock(threadsMu_);
      if (!stop_.Done()) {
        loop_ = std::thread([self = shared_from_this()] { self->run(); });
      } else {
        started_ = false;
      }
    }
  } else if (st == rtc::State::Failed || st == rtc::State::Closed) {
    // Close joins threads and closes the peer connection that is making this call, so it runs on a
    // thread of its own and lets the callback return.
    std::thread([self = shared_from_this()] { self->Close(); }).detach();
  }
}

// The steps must keep this order, as each builds on the one before. A failure leaves the session
// open, and the caller still has to Close it.
base::Result<sessionDescription> session::accept(const sessionDescription& offer) {
  if (offer.type != "offer") return base::Fail(base::Format("expected an SDP offer, got %s", base::Quote(offer.type).c_str()));
  if (auto st = pc_->SetRemoteOffer(offer.sdp); !st) return base::Fail(st.error().Wrap("set offer"));
  auto answer = pc_->CreateAnswer();
  if (!answer) return base::Fail(answer.error().Wrap("create answer"));
  if (auto st = pc_->SetLocalAnswer(*answer); !st) return base::Fail(st.error().Wrap("set answer"));
  if (!opts_.OnCandidate) {
    auto st = pc_->WaitGatheringComplete(stop_, std::chrono::seconds(5));
    if (!st) {
      if (base::Is(st.error(), rtc::ErrGatheringTimeout)) return base::Fail("ICE gathering timed out");
      return base::Fail(st.error());
    }
  }
  // Read back after the wait instead of returning *answer, so that the text includes the
  // candidates gathered meanwhile.
  return sessionDescription{"answer", pc_->LocalDescription()};
}

void session::addCandidate(const base::Json& candidate) {
  if (auto c = parseCandidate(candidate)) (void)pc_->AddCandidate(*c);
}

void session::Close() {
  // A second caller blocks until the first has finished. OnClosed runs inside this call, so it
  // must not call Close itself: re-entering the same once_flag deadlocks.
  std::call_once(once_, [this] {
    stop_.Cancel();
    std::thread loop, watcher;
    {
      // The handles are moved out so that the joins run without the lock, and a callback waiting
      // for it can go on, see stop_ and start nothing.
      std::lock_guard lock(threadsMu_);
      loop = std::move(loop_);
      watcher = std::move(watcher_);
    }
    // The media loop ends at once when stop is closed; Close never runs on it.
    if (loop.joinable()) {
      if (loop.get_id() == std::this_thread::get_id()) {
        loop.detach();
      } else {
        loop.join();
      }
    }
    if (watcher.joinable()) {
      if (watcher.get_id() == std::this_thread::get_id()) {
        watcher.detach();
      } else {
        watcher.join();
      }
    }
    // Closed only after the joins, so neither thread is still using the injector or the peer
    // connection.
    input_->Close();
    pc_->Close();
    {
      std::lock_guard lock(mu_);
      ctl_.reset();
    }
    base::Logf("session %d: ended", id_);
    if (opts_.OnClosed) opts_.OnClosed();
  });
}

// Unknown names are ignored. With nothing chosen yet, "AUTO" changes nothing, since an empty
// quality_ counts as "auto". The name is stored before requality_ is raised, so whoever sees the
// flag reads the new name.
void session::setQuality(std::string_view name) {
  const std::string n = base::LowerASCII(name);
  if (!isPresetName(n)) return;
  std::lock_guard lock(mu_);
  if (n == quality_.value_or("auto")) return;
  quality_ = n;
  requality_ = true;
}

std::string session::qualityName() {
  std::lock_guard lock(mu_);
  return quality_.value_or("auto");
}

// Null before the viewer's channel arrives and after Close has reset it, so callers must check.
std::shared_ptr<rtc::DataChannel> session::control() {
  std::lock_guard lock(mu_);
  return ctl_;
}

std::string session::displayName() {
  std::lock_guard lock(mu_);
  return display_.value_or("");
}

void session::setDisplay(std::string name) {
  std::lock_guard lock(mu_);
  display_ = std::move(name);
}

}  // namespace app
