// One viewer's WebRTC connection to this computer: a peer connection carrying the screen as
// one H.264 track, and the data channels the viewer opens ("input" for control, "files").
//
// Owners (the cloud hub, the LAN mode) use only newSession and what the session owner sees of
// it (ownedSession). The session is always the answering side.
//
// Threads: a session owns every thread it starts (the media loop, its worker for slow work,
// the control channel's clipboard watcher, the injector's worker) and Close ends them; no
// callback of sessionOpts runs after OnClosed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/worker.h"
#include "audio/audio.h"
#include "capture/capture.h"
#include "clipboard/clipboard.h"
#include "encode/encoder.h"
#include "input/input.h"
#include "rtc/rtc.h"
#include "appmask/appmask.h"
#include "rights/rights.h"
#include "session/config.h"
#include "session/control.h"
#include "files/files.h"
#include "session/owner.h"
#include "session/plan.h"
#include "session/quality.h"

namespace session {

struct sessionOpts {
  std::vector<rtc::IceServer> ICEServers;
  // Set: local candidates trickle to the viewer in their JSON form ("candidate", "sdpMid",
  // "sdpMLineIndex", "usernameFragment"). Absent: the answer carries all candidates.
  std::function<void(const base::Json&)> OnCandidate;
  std::function<void()> OnLive;    // once, when the connection is up and the picture starts
  std::function<void()> OnClosed;  // once, at the end of Close
  bool High = false;               // the offer accepts H.264 High profile
  rights::Perms perms;
};

// What a session uses of the computer and the WebRTC stack. defaultDeps() gives the real
// ones except newPeer, which the owner supplies; tests replace any of them.
struct sessionDeps {
  std::function<base::Result<std::shared_ptr<rtc::PeerConnection>>(const rtc::Config&)> newPeer;
  std::function<base::Result<std::unique_ptr<input::Injector>>()> newInjector;
  std::function<base::Result<std::vector<capture::Display>>()> listDisplays;
  std::function<base::Result<std::unique_ptr<capture::Capturer>>(const std::string&)> openCapture;
  std::function<base::Result<std::unique_ptr<encode::Encoder>>(const encode::Settings&)> newEncoder;
  std::function<base::Result<bool>()> followDesktop;
  std::function<std::string()> desktopName;
  std::function<clipboard::Clipboard&()> clipboard;
  std::function<base::Status()> requestSAS;
  std::function<bool()> sasAvailable;
  // The folders and drives the file channel offers.
  files::fileDeps files = files::defaultFileDeps();
  // The application mask of a viewer limited to these applications; nullptr when the windows
  // cannot be seen (such a viewer then sees nothing and controls nothing).
  std::function<std::shared_ptr<appmask::appMask>(const std::vector<std::string>& apps)> newAppMask;
  // What the encoders made so far found out (a hardware encoder works, or software only),
  // shared by the sessions of one owner so that the first encoder's trial spares the next
  // sessions theirs. Each defaultDeps() starts knowing nothing; the owner hands the same deps
  // (or the same value) to all its sessions.
  std::shared_ptr<std::atomic<encoderKindValue>> encoderKind =
      std::make_shared<std::atomic<encoderKindValue>>(encoderKindValue::unknown);
  // Time source of the media loop (tests may speed it up).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Where the computer's sound is captured.
  std::function<audio::Capture()> soundSource = [] { return audio::DefaultCapture(); };
};
sessionDeps defaultDeps();


// True when an fmtp line of the offer accepts High profile with packetization-mode=1.
bool offerSupportsHigh(std::string_view sdp);

// The JSON form of a local candidate, and a remote one from its JSON form.
base::Json candidateJSON(const rtc::Candidate& c);
std::optional<rtc::Candidate> parseCandidate(const base::Json& j);

class session : public ownedSession, public std::enable_shared_from_this<session> {
 public:
  static base::Result<std::shared_ptr<session>> newSession(int id, config cfg, sessionOpts opts, sessionDeps deps);
  ~session() override;

  // Applies the viewer's offer and returns the answer.
  base::Result<sessionDescription> accept(const sessionDescription& offer) override;
  // Adds one trickled remote candidate (JSON form); errors of the stack are ignored.
  void addCandidate(const base::Json& candidate) override;
  // Ends the session; any thread, any number of times, the first acts. It never waits for
  // queued input or slow work of the session's worker.
  void Close() override;
  // Tells the viewer why on the control channel ({"t": "end", "reason": reason}), then Close:
  // the message goes out ahead of the channel's closing, so the viewer knows before it sees
  // the channel close.
  void End(const std::string& reason) override;
  int id() const override { return id_; }

  // The control channel's side that tests drive directly.
  void handleInput(std::string_view bytes) { control_.handle(bytes); }
  void sendInfo() { control_.sendInfo(); }
  bool blocked() const { return control_.blocked(); }
  // Quality preset chosen by the viewer; "auto" when none.
  void setQuality(std::string_view name);
  std::string qualityName();

 private:
  session(int id, config cfg, sessionOpts opts, sessionDeps deps, std::unique_ptr<input::Injector> in);
  void onState(rtc::State st);
  void onDataChannel(std::shared_ptr<rtc::DataChannel> dc);
  // Runs fn on the session's worker while the session lives.
  bool post(std::function<void()> fn, bool urgent = false);
  controlDeps makeControlDeps();
  // Close and End: the first call acts; a reason is sent to the viewer before the channels close.
  void shut(const std::string& reason);

  // The media loop (media_loop.cpp).
  struct loopState;
  // What a step of the loop asks for next: go on with this frame, start the next round, or end.
  enum class step { on, again, end };
  void run();
  // Starts the media loop once (from accept, or from the first connected state).
  void startLoop();
  // Capture, encoder and the first key frame, made while the offer is applied and the answer
  // travels; false when any of them failed (the loop then makes them once connected, as for any
  // later frame).
  bool prepareFirst(loopState& st, encode::Output& first);
  // Waits until the connection is up; false when the session ends first.
  bool waitConnected();
  step openCapture(loopState& st);
  step reopenOnRequest(loopState& st);
  step takePicture(loopState& st, bool& key);
  step followBitrate(loopState& st);
  step encodeAndSend(loopState& st, bool key);
  void encodeFailed(loopState& st, const base::Error& err);
  void send(loopState& st, const encode::Output& out, bool key);
  void countSent(loopState& st, size_t bytes);
  void logOnce(loopState& st, const char* what, const base::Error& err);
  base::Result<bool> ensureEncoder(loopState& st, int W, int H);
  void sendEnc(const encode::Encoder& enc, int fps, int64_t bitrate, const std::string& presetName);
  void limitPicture(std::vector<uint8_t>& pic, int W, int H, int scale, const capture::Rect& r);

  // The sound (session.cpp): started once the connection is up, ended with the peer connection.
  void startAudio();
  void audioFailed(const std::string& why);
  // The viewer says whether it plays the sound (not muted, volume above zero): pictures then
  // wait for the sound played with them; otherwise they are shown as soon as they are whole.
  void setListening(bool on);
  void applyLipSync();
  // The picture's share of the rate control's target; moves the sound's share along.
  int64_t videoTarget();

  std::string displayName();
  void setDisplay(std::string name);

  const int id_;
  const config cfg_;
  const sessionOpts opts_;
  const sessionDeps deps_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::VideoTrack> track_;
  std::shared_ptr<rtc::AudioTrack> audio_;  // only for a viewer that may hear the computer
  std::atomic<audio::State> audioState_{audio::State::NoRight};
  std::atomic<int64_t> audioBitrate_{0};
  std::atomic<bool> listening_{false};
  std::mutex lipSyncMu_;  // one decision at a time, so the last one made is the one in force
  std::unique_ptr<input::Injector> input_;
  std::shared_ptr<appmask::appMask> mask_;
  rateControl rate_;
  base::Worker worker_;
  controlChannel control_;

  std::atomic<bool> wantKey_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  base::Context stop_;  // cancelled once: the media loop ends
  std::once_flag once_;
  std::mutex threadsMu_;  // guards loop_ while it starts
  std::jthread loop_;
  std::mutex connectedMu_;
  std::condition_variable_any connectedCv_;
  bool connected_ = false;  // guarded by connectedMu_: the connection was up once

  std::mutex mu_;  // guards the fields below
  std::optional<std::string> display_;
  std::optional<std::string> quality_;
  std::vector<std::shared_ptr<files::fileChannel>> files_;

  std::atomic<bool> reopen_{false};
  std::atomic<bool> requality_{false};
};

}  // namespace session
