// The control channel: the "input" data channel's messages in both directions. What comes in
// is checked against the viewer's permissions and limits before it reaches the injector or the
// clipboard; what goes out ("info", "enc", "clip", "notice", and "end" with the reason just
// before the agent ends the session) is sent from any thread and dropped while the channel is
// not open. A viewer that announces {"t": "caps", "cursor": true}
// also gets the remote pointer (control_cursor.h).
//
// Threads: incoming messages arrive on the data channel's thread and are handled without
// blocking it; slow work (clipboard writes, Ctrl+Alt+Del, listing displays) runs on the
// session's worker. The clipboard watcher is a thread of this object, ended by close().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "capture/capture.h"
#include "clipboard/clipboard.h"
#include "input/input.h"
#include "rtc/rtc.h"
#include "appmask/appmask.h"
#include "rights/rights.h"
#include "session/control_cursor.h"

namespace session {

// Limits of what one message may carry.
inline constexpr size_t kMaxTypedBytes = 4096;
inline constexpr size_t kMaxClipChars = 16384;

// What the channel uses of its session.
struct controlDeps {
  std::function<base::Result<std::vector<capture::Display>>()> listDisplays;
  std::function<clipboard::Clipboard&()> clipboard;
  std::function<base::Status()> requestSAS;
  std::function<bool()> sasAvailable;
  // The viewer chose a display or a quality preset.
  std::function<void(std::string)> setDisplay;
  std::function<void(std::string_view)> setQuality;
  // The display shown now (empty: the first one).
  std::function<std::string()> display;
  // The pointer's source for viewers that draw the remote pointer (empty: the platform's).
  std::function<base::Result<std::unique_ptr<capture::CursorSource>>()> openCursor;
  // The sound's state for "info" (empty: not sent).
  std::function<base::Json()> audioInfo;
  // The viewer plays the sound, or stopped playing it ("listen").
  std::function<void(bool)> setListening;
};

class controlChannel {
 public:
  // servesFiles: a "files" channel is really served to this viewer.
  // post runs a task on the session's worker, keeping the session alive while it runs.
  controlChannel(rights::Perms perms, bool servesFiles, input::Injector& in,
                 std::function<bool(std::function<void()>)> post, controlDeps deps);
  ~controlChannel();

  // Takes the viewer's "input" channel and sets its handlers.
  void attach(std::shared_ptr<rtc::DataChannel> dc, std::weak_ptr<void> life);
  // One message from the viewer.
  void handle(std::string_view bytes);
  // Sends value to the viewer (dropped while the channel is not open).
  void reply(const base::Json& value);
  // Sends "info", followed by the last "enc" when there was one.
  void sendInfo();
  // Records and sends an "enc" message.
  void sendEnc(base::Json enc);
  // Secure desktop shown to a viewer without the right: no input gets through.
  void setBlocked(bool b) { blocked_ = b; }
  bool blocked() const { return blocked_; }
  // The application mask (none: the viewer is not limited to applications).
  void setMask(std::shared_ptr<appmask::appMask> mask);
  // Ends the clipboard watcher and forgets the channel. Idempotent.
  void close();

 private:
  void opened();
  void watchClipboard(std::stop_token stop, uint32_t last);
  // The viewer announced that it draws the remote pointer: start sending it (once).
  void startCursor();
  std::shared_ptr<rtc::DataChannel> channel();

  const rights::Perms perms_;
  const bool servesFiles_;
  input::Injector& input_;
  const std::function<bool(std::function<void()>)> post_;
  const controlDeps deps_;
  std::atomic<bool> blocked_{false};

  std::mutex mu_;
  std::shared_ptr<rtc::DataChannel> ch_;
  std::shared_ptr<appmask::appMask> mask_;
  std::optional<base::Json> lastEnc_;
  bool closed_ = false;
  std::jthread watcher_;
  std::unique_ptr<cursorFeed> cursor_;

  std::atomic<bool> clipOn_{false};
  std::mutex clipMu_;  // a clipboard write and the sequence number it leaves, against the watcher
  std::atomic<uint32_t> clipSeq_{0};
};

// UTF-8 helpers of the channel's limits.
size_t codePoints(std::string_view s);
std::string cutCodePoints(std::string_view s, size_t max);

}  // namespace session
