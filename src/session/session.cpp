#include "session/session.h"

#include "appmask/appmask.h"
#include "session/sas.h"
#include "base/log.h"
#include "base/text.h"
#include "desktop/desktop.h"
#include "rtc/sdp.h"

namespace session {

sessionDeps defaultDeps() {
  sessionDeps d;
  d.newInjector = []() { return input::Injector::New(); };
  d.listDisplays = [] { return capture::List(); };
  d.openCapture = [](const std::string& name) { return capture::Open(name); };
  d.newEncoder = [](const encode::Settings& s) { return encode::New(s); };
  d.followDesktop = [] { return desktop::FollowInputDesktop(); };
  d.desktopName = [] { return desktop::ThreadDesktopName(); };
  d.clipboard = []() -> clipboard::Clipboard& { return clipboard::Default(); };
  d.requestSAS = [] { return requestSAS(); };
  d.sasAvailable = [] { return sasAvailable(); };
  d.newAppMask = [](const std::vector<std::string>& apps) { return appmask::newAppMask(apps); };
  return d;
}


bool offerSupportsHigh(std::string_view sdp) { return rtc::sdp::OfferSupportsHigh(sdp); }

base::Json candidateJSON(const rtc::Candidate& c) {
  base::Json j;
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdpMid;
  j["sdpMLineIndex"] = c.sdpMlineIndex;
  j["usernameFragment"] = c.usernameFragment;
  return j;
}

session::session(int id, config cfg, sessionOpts opts, sessionDeps deps, std::unique_ptr<input::Injector> in)
    : id_(id),
      cfg_(cfg),
      opts_(std::move(opts)),
      deps_(std::move(deps)),
      input_(std::move(in)),
      control_(opts_.perms, /*servesFiles=*/true, *input_,
               [this](std::function<void()> fn) { return post(std::move(fn)); }, makeControlDeps()) {}

session::~session() {
  // Owners close sessions; this only catches one that was never closed.
  Close();
}

controlDeps session::makeControlDeps() {
  controlDeps d;
  d.listDisplays = deps_.listDisplays;
  d.clipboard = deps_.clipboard;
  d.requestSAS = deps_.requestSAS;
  d.sasAvailable = deps_.sasAvailable;
  d.setDisplay = [this](std::string name) {
    setDisplay(std::move(name));
    reopen_ = true;
  };
  d.setQuality = [this](std::string_view name) { setQuality(name); };
  d.display = [this] { return displayName(); };
  d.audioInfo = [this] { return audio::InfoJSON(audioState_.load()); };
  d.setListening = [this](bool on) { setListening(on); };
  return d;
}

bool session::post(std::function<void()> fn, bool urgent) {
  std::weak_ptr<session> weak = weak_from_this();
  return worker_.Post(
      [weak, fn = std::move(fn)] {
        // The task holds the session while it runs.
        if (auto self = weak.lock()) fn();
      },
      urgent);
}

base::Result<std::shared_ptr<session>> session::newSession(int id, config cfg, sessionOpts opts,
                                                           sessionDeps deps) {
  rtc::Config rc;
  rc.iceServers = opts.ICEServers;
  auto pc = deps.newPeer(rc);
  if (!pc) return base::Fail(pc.error());
  auto in = deps.newInjector();
  if (!in) {
    (*pc)->Close();
    return base::Fail(in.error());
  }
  std::shared_ptr<session> s(new session(id, cfg, std::move(opts), std::move(deps), std::move(*in)));
  s->pc_ = *pc;

  rtc::VideoOptions vo;
  vo.high = s->opts_.High;
  auto track = s->pc_->AddVideoTrack(vo);
  if (!track) {
    // Nothing was started and no owner knows the session yet: end it without reporting.
    s->closed_ = true;
    s->worker_.Stop();
    s->input_->Close();
    s->pc_->Close();
    std::call_once(s->once_, [] {});
    return base::Fail(track.error());
  }
  s->track_ = *track;
  s->audioState_ = audio::Initial(s->cfg_.Audio, s->opts_.perms.Audio, false);
  if (s->cfg_.Audio && s->opts_.perms.Audio) {
    // Only a viewer that may hear the computer gets a sound track; capture starts when live.
    const audio::Capture cap = s->deps_.soundSource();
    rtc::AudioOptions ao;
    ao.source = cap.element;
    ao.sourceProps = cap.props;
    ao.bitrate = static_cast<int>(audio::ShareBitrate(cfg.Bitrate, true).audio);
    if (auto a = s->pc_->AddAudioTrack(ao); a) {
      s->audio_ = *a;
    } else {
      base::Logf("session %d: no sound: %s", id, a.error().Message().c_str());
    }
  }
  if (!s->opts_.perms.Apps.empty() && s->deps_.newAppMask) {
    s->mask_ = s->deps_.newAppMask(s->opts_.perms.Apps);
    s->control_.setMask(s->mask_);
  }

  std::weak_ptr<session> weak = s;
  // The RTCP reader: receiver reports steer the bitrate, loss reports ask for a key frame.
  s->pc_->OnReceptionReport([weak](const rtc::ReceptionReport& r) {
    if (auto self = weak.lock())
      self->rate_.report(std::chrono::steady_clock::now(), r.fractionLost / 256.0, rttFromReport(r.lsr, r.dlsr));
  });
  s->pc_->OnKeyFrameRequest([weak](rtc::KeyFrameReason) {
    if (auto self = weak.lock()) self->wantKey_ = true;
  });
  s->pc_->OnDataChannel([weak](std::shared_ptr<rtc::DataChannel> dc) {
    if (auto self = weak.lock()) self->onDataChannel(std::move(dc));
  });
  if (s->opts_.OnCandidate) {
    s->pc_->OnLocalCandidate([weak](const rtc::Candidate& c) {
      auto self = weak.lock();
      if (self && !self->closed_) self->opts_.OnCandidate(candidateJSON(c));
    });
  }
  s->pc_->OnAudioError([weak](const std::string& why) {
    if (auto self = weak.lock()) self->audioFailed(why);
  });
  s->pc_->OnStateChange([weak](rtc::State st) {
    if (auto self = weak.lock()) self->onState(st);
  });
  return s;
}

void session::onDataChannel(std::shared_ptr<rtc::DataChannel> dc) {
  const std::string label = dc->Label();
  if (label == "input") {
    control_.attach(std::move(dc), weak_from_this());
    return;
  }
  if (label != "files") return;  // other labels are ignored
  if (opts_.perms.Upload || opts_.perms.Download) {
    auto fc = files::fileChannel::newFileChannel(id_, dc, opts_.perms.Upload, opts_.perms.Download, deps_.files);
    std::lock_guard lock(mu_);
    if (closed_) {
      fc->closeAll();
      return;  // released (and its threads joined) on this thread; none has started
    }
    files_.push_back(std::move(fc));
    return;
  }
  // A viewer that may not move files gets the channel closed as soon as it opens.
  std::weak_ptr<rtc::DataChannel> wdc = dc;
  dc->OnOpen([wdc] {
    if (auto c = wdc.lock()) c->Close();
  });
}

void session::onState(rtc::State st) {
  base::Logf("session %d: %s", id_, std::string(rtc::StateName(st)).c_str());
  if (st == rtc::State::Connected) {
    startLoop();
    {
      std::lock_guard lock(connectedMu_);
      connected_ = true;
    }
    connectedCv_.notify_all();
  } else if (st == rtc::State::Failed || st == rtc::State::Closed) {
    // Not on the stack's thread: closing waits for it.
    post([this] { Close(); }, /*urgent=*/true);
  }
}

void session::startLoop() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(threadsMu_);
  if (!stop_.Done()) {
    loop_ = std::jthread([this] { run(); });
  } else {
    started_ = false;
  }
}

bool session::waitConnected() {
  std::unique_lock lock(connectedMu_);
  connectedCv_.wait(lock, stop_.Token(), [this] { return connected_; });
  return connected_ && !stop_.Done();
}

base::Result<sessionDescription> session::accept(const sessionDescription& offer) {
  if (offer.type != "offer") return base::Fail(base::Format("expected an SDP offer, got %s", base::Quote(offer.type).c_str()));
  // The screen is captured and the first key frame encoded while the offer is applied, the
  // answer travels and the connection is made; nothing is sent before it is up.
  startLoop();
  if (auto st = pc_->SetRemoteOffer(offer.sdp); !st) return base::Fail(st.error().Wrap("set offer"));
  // The offer decided whether there is a sound track (SetRemoteOffer links it). One that asked
  // for sound the stack could not give (no source or encoder in this build) has none.
  audioState_ = audio::Initial(cfg_.Audio, opts_.perms.Audio, audio_ && audio_->Negotiated());
  if (audio_ && !audio_->Negotiated() && rtc::sdp::ChooseOpus(offer.sdp).payloadType > 0)
    audioFailed("this build cannot capture or encode sound");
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
  return sessionDescription{"answer", pc_->LocalDescription()};
}

void session::addCandidate(const base::Json& candidate) {
  if (auto c = parseCandidate(candidate)) (void)pc_->AddCandidate(*c);
}

void session::Close() { shut(""); }

void session::End(const std::string& reason) { shut(reason); }

void session::shut(const std::string& reason) {
  std::call_once(once_, [this, &reason] {
    closed_ = true;
    stop_.Cancel();
    std::jthread loop;
    {
      std::lock_guard lock(threadsMu_);
      loop = std::move(loop_);
    }
    // The media loop ends at once when stop is cancelled; Close never runs on it.
    if (loop.joinable()) loop.join();
    // Slow work still running (a clipboard write) is not waited for; it holds the session.
    worker_.StopSoon();
    std::vector<std::shared_ptr<files::fileChannel>> files;
    {
      std::lock_guard lock(mu_);
      files.swap(files_);
    }
    // Partial uploads are removed and downloads end before the session reports its end.
    for (auto& fc : files) fc->Close();
    // The last word on the control channel, after the media loop's: the viewer takes the
    // channel's closing that follows for what it says.
    if (!reason.empty()) control_.reply(base::Json{{"t", "end"}, {"reason", reason}});
    control_.close();
    input_->Close();
    pc_->Close();
    base::Logf("session %d: ended", id_);
    if (opts_.OnClosed) opts_.OnClosed();
  });
}

void session::startAudio() {
  if (!audio::CaptureRuns(cfg_.Audio && opts_.perms.Audio, audio_ && audio_->Negotiated(), started_.load(),
                          audioState_.load() == audio::State::Unavailable) ||
      closed_) {
    return;
  }
  if (auto st = audio_->Start(); !st) {
    audioFailed(st.error().Message());
    return;
  }
  auto expected = audio::State::Waiting;
  if (audioState_.compare_exchange_strong(expected, audio::State::On)) {
    base::Logf("session %d: sound from %s", id_, deps_.soundSource().what.c_str());
    control_.sendInfo();
    applyLipSync();
  }
}

void session::setListening(bool on) {
  if (listening_.exchange(on) != on) applyLipSync();
}

void session::applyLipSync() {
  // Sound that does not flow has nothing to be in sync with. The viewer and the sound's start
  // may both decide at once: under the lock, the later decision reads both states after the
  // earlier one's change.
  std::lock_guard lock(lipSyncMu_);
  track_->SetLipSync(listening_.load() && audioState_.load() == audio::State::On);
}

void session::audioFailed(const std::string& why) {
  if (audioState_.exchange(audio::State::Unavailable) == audio::State::Unavailable) return;
  applyLipSync();
  base::Logf("session %d: no sound (%s); going on with video only", id_, why.c_str());
  post([this] { control_.sendInfo(); });
}

int64_t session::videoTarget() {
  // A sound about to start counts already: the picture's encoder is made before it opens.
  const audio::State st = audioState_.load();
  const audio::Share share = audio::ShareBitrate(rate_.target(), st == audio::State::On || st == audio::State::Waiting);
  if (share.audio > 0 && audioBitrate_.exchange(share.audio) != share.audio && audio_)
    audio_->SetBitrate(static_cast<int>(share.audio));
  return share.video;
}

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

std::string session::displayName() {
  std::lock_guard lock(mu_);
  return display_.value_or("");
}

void session::setDisplay(std::string name) {
  std::lock_guard lock(mu_);
  display_ = std::move(name);
}

}  // namespace session
