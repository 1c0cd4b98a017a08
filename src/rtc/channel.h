// A data channel of webrtcbin behind the layer's DataChannel interface.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/gstreamer.h"
#include "rtc/rtc.h"

namespace rtc {

class Channel final : public DataChannel {
 public:
  // Takes over a reference to ch. connection_closed is set when the connection's Close begins:
  // from then on no handler runs and sends fail.
  Channel(GstWebRTCDataChannel* ch, std::shared_ptr<const std::atomic<bool>> connectionClosed);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Connects to the stack's signals.
  void Attach();
  // After the pipeline has stopped: no more callbacks, sends fail. Idempotent.
  void Detach();
  // Open may have happened before the owner attached its handlers.
  void DeliverOpenIfOpen();

  std::string Label() const override { return label_; }
  bool IsOpen() const override;
  void OnOpen(std::function<void()> fn) override { Set(openFn_, std::move(fn)); }
  void OnClose(std::function<void()> fn) override { Set(closeFn_, std::move(fn)); }
  void OnText(std::function<void(std::string_view)> fn) override { Set(textFn_, std::move(fn)); }
  void OnBinary(std::function<void(std::span<const uint8_t>)> fn) override { Set(binaryFn_, std::move(fn)); }
  void OnBufferedAmountLow(std::function<void()> fn) override { Set(lowFn_, std::move(fn)); }
  base::Status SendText(std::string_view text) override;
  base::Status SendBinary(std::span<const uint8_t> data) override;
  uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(uint64_t bytes) override;
  void Close() override;

  // While the connection closes: starts the closing handshake of an open channel, so that the
  // other side learns of the end rather than taking it for a lost connection. Returns whether
  // a handshake was started.
  bool BeginShutdown();
  // Whether the channel is closed (the handshake done, or it never opened).
  bool ShutDown() const;

 private:
  template <class Fn>
  void Set(Fn& slot, Fn fn) {
    std::lock_guard lock(mu_);
    slot = std::move(fn);
  }
  template <class Fn>
  Fn Get(const Fn& slot) {
    std::lock_guard lock(mu_);
    return detached_ ? Fn() : slot;
  }
  bool Gone() const { return detached_ || connectionClosed_->load(); }
  GstWebRTCDataChannelState ReadyState() const;
  base::Status Failed(GError* err);
  void DeliverOpen();

  static void GstOpen(GstWebRTCDataChannel*, gpointer data);
  static void GstClose(GstWebRTCDataChannel*, gpointer data);
  static void GstText(GstWebRTCDataChannel*, gchar* str, gpointer data);
  static void GstData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);
  static void GstLow(GstWebRTCDataChannel*, gpointer data);

  GstWebRTCDataChannel* ch_;
  const std::shared_ptr<const std::atomic<bool>> connectionClosed_;
  std::string label_;
  mutable std::mutex mu_;
  std::atomic<bool> detached_{false};
  std::atomic<bool> openDone_{false};
  std::atomic<bool> closeDone_{false};
  std::function<void()> openFn_, closeFn_, lowFn_;
  std::function<void(std::string_view)> textFn_;
  std::function<void(std::span<const uint8_t>)> binaryFn_;
};

}  // namespace rtc
