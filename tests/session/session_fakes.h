// Fakes of the WebRTC layer, capture, encoder, input backend and clipboard for session tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <tuple>
#include <deque>
#include <map>
#include <mutex>

#include "session/session.h"
#include "base/log.h"
#include "logs.h"

namespace session::fakes {

// A data channel driven by the test: callbacks are stored for the test to run, and sent text is
// kept under mu because the session may send from another thread.
struct Channel : rtc::DataChannel {
  explicit Channel(std::string l) : label(std::move(l)) {}
  std::string label;
  std::atomic<bool> open{false}, closed{false};
  std::function<void()> onOpen, onClose, onLow;
  std::function<void(std::string_view)> onText;
  std::mutex mu;
  std::vector<std::string> sent;

  std::string Label() const override { return label; }
  bool IsOpen() const override { return open; }
  void OnOpen(std::function<void()> fn) override { onOpen = std::move(fn); }
  void OnClose(std::function<void()> fn) override { onClose = std::move(fn); }
  void OnText(std::function<void(std::string_view)> fn) override { onText = std::move(fn); }
  void OnBinary(std::function<void(std::span<const uint8_t>)>) override {}
  void OnBufferedAmountLow(std::function<void()> fn) override { onLow = std::move(fn); }
  base::Status SendText(std::string_view text) override {
    std::lock_guard lock(mu);
    sent.emplace_back(text);
    return {};
  }
  base::Status SendBinary(std::span<const uint8_t>) override { return {}; }
  // A sender sees no backlog here, and nothing in this fake runs onLow; a test has to call it.
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  // Records the call without clearing open or running onClose, so a test that needs the close path
  // calls onClose itself.
  void Close() override { closed = true; }

  void Open() {
    // Set before the callback, so that code run from onOpen already sees IsOpen() return true.
    open = true;
    if (onOpen) onOpen();
  }
  // Returns parsed copies in sending order; an empty kind selects every message, otherwise "t"
  // must equal it.
  std::vector<base::Json> Messages(const std::string& kind = "") {
    std::lock_guard lock(mu);
    std::vector<base::Json> out;
    for (const auto& s : sent) {
      auto j = base::Json::parse(s);
      if (kind.empty() || j["t"] == kind) out.push_back(j);
    }
    return out;
  }
};

struct Track : rtc::VideoTrack {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> samples;
  base::Status WriteSample(std::span<const uint8_t> au, std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    // Copied, because the span only borrows the encoder's bytes.
    samples.emplace_back(au.begin(), au.end());
    return {};
  }
  int PayloadType() const override { return 102; }
  std::string Profile() const override { return "42e01f"; }
  uint32_t Ssrc() const override { return 1; }
  std::atomic<bool> lipSync{false};
  void SetLipSync(bool on) override { lipSync = on; }
};

// The sound track: whether the offer asked for it (the fake offers ask for none unless a test
// says so), and what the session did with it.
struct Sound : rtc::AudioTrack {
  std::atomic<bool> negotiated{false};
  // Success by default. Not atomic, so set it before the session can call Start.
  base::Status startResult;
  std::atomic<int> starts{0};
  std::atomic<int> bitrate{0};
  bool Negotiated() const override { return negotiated; }
  base::Status Start() override {
    // Counted before the result is returned, so a failed start counts too.
    ++starts;
    return startResult;
  }
  void SetBitrate(int bps) override { bitrate = bps; }
};

// A peer connection without a network: the session registers its callbacks, and the test plays the
// remote side by calling them. Track and sound exist from construction, so a test can configure
// them before the session asks for them.
struct Peer : rtc::PeerConnection {
  std::shared_ptr<Track> track = std::make_shared<Track>();
  std::shared_ptr<Sound> sound = std::make_shared<Sound>();
  std::atomic<int> soundAdds{0};
  std::string soundSource;
  std::function<void(const std::string&)> onAudioError;
  std::function<void(rtc::State)> onState;
  std::function<void(const rtc::Candidate&)> onCandidate;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> onChannel;
  std::function<void(const rtc::ReceptionReport&)> onReport;
  std::function<void(rtc::KeyFrameReason)> onKey;
  base::Status remoteResult;
  bool gatheringTimesOut = false;
  std::atomic<int> waits{0};
  std::atomic<bool> closed{false};
  std::vector<rtc::Candidate> remote;

  base::Result<std::shared_ptr<rtc::VideoTrack>> AddVideoTrack(const rtc::VideoOptions&) override { return track; }
  base::Result<std::shared_ptr<rtc::AudioTrack>> AddAudioTrack(const rtc::AudioOptions& o) override {
    // Stays 0 when the session adds no audio track, which is how tests check that the right to
    // sound is respected.
    ++soundAdds;
    soundSource = o.source;
    return std::shared_ptr<rtc::AudioTrack>(sound);
  }
  void OnAudioError(std::function<void(const std::string&)> fn) override { onAudioError = std::move(fn); }
  void OnStateChange(std::function<void(rtc::State)> fn) override { onState = std::move(fn); }
  void OnLocalCandidate(std::function<void(const rtc::Candidate&)> fn) override { onCandidate = std::move(fn); }
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> fn) override { onChannel = std::move(fn); }
  void OnReceptionReport(std::function<void(const rtc::ReceptionReport&)> fn) override { onReport = std::move(fn); }
  void OnKeyFrameRequest(std::function<void(rtc::KeyFrameReason)> fn) override { onKey = std::move(fn); }
  base::Status SetRemoteOffer(std::string_view) override { return remoteResult; }
  base::Result<std::string> CreateAnswer() override { return std::string("v=0 answer"); }
  base::Status SetLocalAnswer(std::string_view) override { return {}; }
  base::Status WaitGatheringComplete(const base::Context&, std::chrono::milliseconds) override {
    // Counted even when the wait then times out; 0 therefore proves that the session did not wait,
    // as with trickled candidates.
    ++waits;
    if (gatheringTimesOut) return base::Fail(rtc::ErrGatheringTimeout);
    return {};
  }
  // Differs from CreateAnswer's text, so a test can tell that the reply was read back from the
  // connection after gathering.
  std::string LocalDescription() const override { return "v=0 answer with candidates"; }
  base::Status AddCandidate(const rtc::Candidate& c) override {
    remote.push_back(c);
    return {};
  }
  // Stays New whatever a test passes to onState; the two are not linked.
  rtc::State CurrentState() const override { return rtc::State::New; }
  void Close() override { closed = true; }

  // Announces a channel as if the viewer had made it, still unopened: the test then calls Open()
  // on the result. The session must have registered onChannel before, since calling an empty
  // std::function throws.
  std::shared_ptr<fakes::Channel> Open(const std::string& label) {
    auto ch = std::make_shared<fakes::Channel>(label);
    onChannel(ch);
    return ch;
  }
};

// Records the events an injector sends.
struct InputLog {
  std::mutex mu;
  std::vector<input::event> events;
  // Set when the injector's backend is destroyed: its worker has sent everything it will.
  std::atomic<bool> backendGone{false};
  size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  // A copy, so the test can inspect it while the injector's thread goes on adding events.
  std::vector<input::event> all() {
    std::lock_guard lock(mu);
    return events;
  }
};

struct Backend : input::Backend {
  // The log is shared, so it outlives the backend and can still be read once backendGone is set.
  explicit Backend(std::shared_ptr<InputLog> l) : log(std::move(l)) {}
  ~Backend() override { log->backendGone = true; }
  std::shared_ptr<InputLog> log;
  base::Result<bool> Follow() override { return false; }
  base::Status Send(const input::event& ev) override {
    std::lock_guard lock(log->mu);
    log->events.push_back(ev);
    return {};
  }
  // A fixed 1920 × 1080 desktop with every other metric 0, independent of Screen's size.
  int Metric(int index) override {
    switch (index) {
      case input::kVirtualWidth: return 1920;
      case input::kVirtualHeight: return 1080;
      default: return 0;
    }
  }
  std::string BlockedWarning(const base::Error&) override { return "blocked"; }
};

// A manual clock for the media loop; the fake capturer moves it forward.
struct Clock {
  std::mutex mu;
  // Starts at the real time, but afterwards only advance moves it.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mu);
    return t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    t += d;
  }
};

// A display whose picture changes only when told to.
struct Screen {
  int w = 1280, h = 720;
  std::shared_ptr<Clock> clock;
  // Loop time that passes with each Next: 100 calls make one second, however long they really
  // take.
  std::chrono::nanoseconds step{std::chrono::milliseconds(10)};
  std::atomic<int> changes{1};  // pending new frames
  // Raised by the test's openCapture, not by the Capturer itself.
  std::atomic<int> opens{0};
  std::atomic<uint8_t> colour{0};
  // Faults of the next Next calls: an ordinary error, lost access.
  std::atomic<int> failures{0};
  std::atomic<int> losses{0};
  // Sizes that the next opens take, one each (a display switch); then w × h stays.
  std::mutex mu;
  std::deque<std::pair<int, int>> sizes;
  // Also stores the size in w and h, so the last one taken stays. With sizes {3840×2160,
  // 1920×1080}, the first open gets 3840×2160, the second and all later ones 1920×1080.
  std::pair<int, int> nextSize() {
    std::lock_guard lock(mu);
    if (!sizes.empty()) {
      std::tie(w, h) = sizes.front();
      sizes.pop_front();
    }
    return {w, h};
  }
};

// One opened display. Its size is fixed here, so a new size needs a new capturer, while faults and
// pending frames live in Screen and carry over to the next one.
struct Capturer : capture::Capturer {
  explicit Capturer(std::shared_ptr<Screen> s, std::string n) : screen(std::move(s)), name(std::move(n)) {
    std::tie(w, h) = screen->nextSize();
    frame.Width = w;
    frame.Height = h;
    frame.Stride = w * 4;
    // Four bytes per pixel: 1280 × 720 gives a stride of 5120 and 3,686,400 bytes.
    frame.Pix.assign(static_cast<size_t>(frame.Stride) * frame.Height, 0);
  }
  std::shared_ptr<Screen> screen;
  std::string name;
  int w = 0, h = 0;
  capture::Frame frame;
  base::Result<bool> Next(std::chrono::nanoseconds) override {
    // Time moves before any outcome is chosen, so failed and idle calls also advance the loop's
    // clock.
    screen->clock->advance(screen->step);
    // Faults come before changes, so a pending picture survives them. With failures and losses
    // both 1, one call breaks, the next loses access, and the third can deliver.
    if (screen->failures > 0) {
      --screen->failures;
      return base::Fail("capture broke");
    }
    if (screen->losses > 0) {
      --screen->losses;
      return base::Fail(capture::ErrAccessLost);
    }
    if (screen->changes > 0) {
      --screen->changes;
      // The same value in every byte: 0 is black, 255 white.
      std::fill(frame.Pix.begin(), frame.Pix.end(), screen->colour.load());
      return true;
    }
    // A short real pause keeps a still screen from spinning the loop at full speed; the timeout
    // argument is ignored.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return false;
  }
  const capture::Frame& Frame() const override { return frame; }
  capture::Rect Bounds() const override { return {0, 0, w, h}; }
  const std::string& Name() const override { return name; }
  bool Rotated() const override { return false; }
  void Close() override {}
};

// Shared by all encoders of a test, across sessions too, so entries accumulate and a test must
// compare with earlier counts.
struct EncoderLog {
  std::mutex mu;
  struct made {
    int w, h, fps, bitrate, quality;
    bool hardware = false;  // the hardware path was allowed
  };
  // Filled by the test's newEncoder, one entry per encoder, with the bitrate it started with;
  // later changes go to bitrates.
  std::vector<made> made;
  // Grows together with keys: the same index means the same picture. A failed Encode adds to
  // neither.
  std::vector<std::chrono::nanoseconds> stamps;
  std::vector<bool> keys;
  std::vector<int> bitrates;
  std::vector<uint8_t> lastLuma;
  std::vector<uint8_t> lastPicture;  // kept only when keepPicture is set
  bool keepPicture = false;
  // Encoders made while the hardware path is allowed are hardware ones when this is set; such
  // an encoder fails its failHardwareAt-th Encode (0-based, -1 never) as a stuck GPU encoder does.
  bool hardwareWorks = false;
  int failHardwareAt = -1;
};

struct Encoder : encode::Encoder {
  // Reads failHardwareAt without locking, because the test's newEncoder already holds log->mu and
  // a second lock would deadlock. It reads through the member log, so log must stay declared
  // before failAt_; l has been moved from by then.
  Encoder(std::shared_ptr<EncoderLog> l, int w, int h, bool hw = false)
      : log(std::move(l)), w_(w), h_(h), hw_(hw), failAt_(hw ? log->failHardwareAt : -1) {}
  std::shared_ptr<EncoderLog> log;
  int w_, h_;
  bool hw_;
  int failAt_, encodes_ = 0;
  encode::Output Encode(std::span<const uint8_t> nv12, std::chrono::nanoseconds ts, bool key) override {
    std::lock_guard lock(log->mu);
    // With failAt_ 2, calls 0 and 1 succeed and the third fails before anything is recorded. For
    // software encoders failAt_ is -1, which the count never equals.
    if (encodes_++ == failAt_) return {{}, base::Error::New(Name() + " stopped responding")};
    log->stamps.push_back(ts);
    log->keys.push_back(key);
    // NV12 starts with the luma plane, so these are the first 16 pixels of the top row; the input
    // must hold at least that many bytes.
    log->lastLuma.assign(nv12.begin(), nv12.begin() + 16);
    if (log->keepPicture) log->lastPicture.assign(nv12.begin(), nv12.end());
    // A start code and one H.264 header byte, 0x65 for a key frame and 0x41 otherwise: a sample of
    // five bytes.
    return {{encode::Bytes{0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)}}, {}};
  }
  base::Status SetBitrate(int bitrate) override {
    std::lock_guard lock(log->mu);
    log->bitrates.push_back(bitrate);
    return {};
  }
  void Close() override {}
  std::string Name() const override { return hw_ ? "fake hardware" : "fake"; }
  bool Hardware() const override { return hw_; }
  int Width() const override { return w_; }
  int Height() const override { return h_; }
};

// An in-memory clipboard that can be blocked or slowed. mu guards text and hold; the counters are
// atomic so tests can poll them without it.
struct Clipboard : clipboard::Clipboard {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  std::atomic<uint32_t> seq{1};
  // While set, writes wait until it is cleared (a clipboard held by another program).
  bool hold = false;
  std::atomic<int> waiting{0};
  base::Result<std::string> ReadText() override {
    std::lock_guard lock(mu);
    return text;
  }
  base::Status WriteText(std::string_view t) override {
    {
      // The inner scope releases mu before Set locks it again; holding it across that call would
      // deadlock.
      std::unique_lock lock(mu);
      ++waiting;
      cv.wait(lock, [&] { return !hold; });
      --waiting;
    }
    Set(std::string(t));
    // A write that returns late after the change is made (a loaded machine): the watcher may
    // look in between.
    if (slowReturn.count() > 0) std::this_thread::sleep_for(slowReturn);
    // Raised after the delay: the text may be visible well before written shows that the write is
    // over.
    ++written;
    return {};
  }
  std::chrono::milliseconds slowReturn{0};
  std::atomic<int> written{0};  // writes that have returned
  void Hold(bool on) {
    std::lock_guard lock(mu);
    hold = on;
    // Wakes all waiters; they check hold again and go on only if it was cleared.
    cv.notify_all();
  }
  uint32_t Sequence() override { return seq; }
  // Used by WriteText and by tests posing as another program. The text changes before seq, so
  // whoever sees the new number reads the new text or a later one.
  void Set(std::string t) {
    std::lock_guard lock(mu);
    text = std::move(t);
    ++seq;
  }
};


}  // namespace session::fakes
