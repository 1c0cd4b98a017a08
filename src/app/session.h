// One viewer's WebRTC connection to this computer: a peer connection carrying the screen as
// one H.264 track, and the data channels the viewer opens ("input" for control, "files").
//
// Owners (the cloud hub, the LAN manager) use only: newSession, accept, addCandidate, Close
// and id. The session is always the answering side.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/access.h"
#include "app/options.h"
#include "app/quality.h"
#include "base/context.h"
#include "base/json.h"
#include "capture/capture.h"
#include "clipboard/clipboard.h"
#include "encode/encoder.h"
#include "input/input.h"
#include "rtc/rtc.h"

namespace app {

struct sessionOpts {
  std::vector<rtc::IceServer> ICEServers;
  // Set: local candidates trickle to the viewer in their JSON form ("candidate", "sdpMid",
  // "sdpMLineIndex", "usernameFragment"). Absent: the answer carries all candidates.
  std::function<void(const base::Json&)> OnCandidate;
  std::function<void()> OnLive;    // once, when the media loop starts
  std::function<void()> OnClosed;  // once, at the end of Close
  bool High = false;               // the offer accepts H.264 High profile
  Perms perms;
};

struct sessionDescription {
  std::string type;  // "offer", "answer"
  std::string sdp;
};

// What a session uses of the computer and the WebRTC stack. defaultDeps() gives the real
// ones except newPeer, which the owner supplies; tests replace any of them.
struct sessionDeps {
  std::function<base::Result<std::shared_ptr<rtc::PeerConnection>>(const rtc::Config&)> newPeer;
  std::function<base::Result<std::unique_ptr<input::Injector>>()> newInjector;
  std::function<base::Result<std::vector<capture::Display>>()> listDisplays;
  std::function<base::Result<std::unique_ptr<capture::Capturer>>(const std::string&)> openCapture;
  std::function<base::Result<std::unique_ptr<encode::Encoder>>(int w, int h, int fps, int bitrate, bool high,
                                                               bool hardware, int quality)>
      newEncoder;
  std::function<base::Result<bool>()> followDesktop;
  std::function<std::string()> desktopName;
  std::function<clipboard::Clipboard&()> clipboard;
  std::function<base::Status()> requestSAS;
  std::function<bool()> sasAvailable;
  // Time source of the media loop (tests may speed it up).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
sessionDeps defaultDeps();

// The process-wide encoder kind: 0 unknown, 1 a hardware encoder works, 2 software only.
std::atomic<int>& encoderKind();

// True when an fmtp line of the offer accepts High profile with packetization-mode=1.
bool offerSupportsHigh(std::string_view sdp);

// The JSON form of a local candidate, and a remote one from its JSON form.
base::Json candidateJSON(const rtc::Candidate& c);
std::optional<rtc::Candidate> parseCandidate(const base::Json& j);

class session : public std::enable_shared_from_this<session> {
 public:
  static base::Result<std::shared_ptr<session>> newSession(int id, config cfg, sessionOpts opts, sessionDeps deps);
  ~session();

  // Applies the viewer's offer and returns the answer.
  base::Result<sessionDescription> accept(const sessionDescription& offer);
  // Adds one trickled remote candidate (JSON form); errors of the stack are ignored.
  void addCandidate(const base::Json& candidate);
  // Ends the session; any thread (not the media loop), any number of times, the first acts.
  void Close();
  int id() const { return id_; }

  // Control channel (the "input" data channel).
  void handleInput(std::string_view bytes);
  void reply(const base::Json& value);
  void sendInfo();
  // Quality preset chosen by the viewer; "auto" when none.
  void setQuality(std::string_view name);
  std::string qualityName();
  bool blocked() const { return blocked_; }

 private:
  session(int id, config cfg, sessionOpts opts, sessionDeps deps);
  void onState(rtc::State st);
  void onDataChannel(std::shared_ptr<rtc::DataChannel> dc);
  void run();  // the media loop
  // Sends clipboard changes after the sequence number last (taken when the channel opened).
  void watchClipboard(uint32_t last);
  void sendEnc(const encode::Encoder& enc, int fps, int64_t bitrate, const std::string& presetName);
  void limitPicture(std::vector<uint8_t>& pic, int W, int H, int scale, const capture::Rect& r);
  std::shared_ptr<rtc::DataChannel> control();
  std::string displayName();
  void setDisplay(std::string name);

  const int id_;
  const config cfg_;
  const sessionOpts opts_;
  const sessionDeps deps_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::VideoTrack> track_;
  std::unique_ptr<input::Injector> input_;
  std::shared_ptr<appMask> mask_;
  rateControl rate_;

  std::atomic<bool> wantKey_{false};
  std::atomic<bool> started_{false};
  base::Context stop_;  // cancelled once: the media loop and the clipboard watcher end
  std::once_flag once_;
  std::thread loop_;
  std::thread watcher_;
  std::mutex threadsMu_;  // guards loop_ and watcher_ while they start

  std::mutex mu_;  // guards the fields below
  std::shared_ptr<rtc::DataChannel> ctl_;
  std::optional<std::string> display_;
  std::optional<std::string> quality_;
  std::optional<base::Json> lastEnc_;

  std::atomic<bool> reopen_{false};
  std::atomic<bool> requality_{false};
  std::atomic<bool> clipOn_{false};
  std::atomic<uint32_t> clipSeq_{0};
  std::atomic<bool> blocked_{false};
};

}  // namespace app
