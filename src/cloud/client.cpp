#include "cloud/client.h"

#include "base/ticker.h"

#include "base/base64.h"

#include <condition_variable>
#include <thread>

#include "base/text.h"
#include "base/useragent.h"
#include "cloud/link.h"
#include "net/websocket.h"

namespace cloud {

namespace {

using Clock = net::Clock;

// The close frame behind a failed read, for classify.
std::optional<CloseFrame> closeOf(const net::WebSocket& ws) {
  auto pc = ws.PeerClose();
  if (!pc) return std::nullopt;
  return CloseFrame{pc->code, pc->reason};
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)), rng_(std::random_device{}()) {}

Client::~Client() = default;

base::Status Client::Send(const base::Json& value) { return sendText(value.dump()); }
base::Status Client::Send(const nlohmann::json& value) { return sendText(value.dump()); }

base::Status Client::sendText(const std::string& text) {
  std::lock_guard lock(mu_);
  if (!conn_) return base::Fail("not connected to the server");
  return conn_->Write(text, Clock::now() + opts_.timings.write);
}

// The first exchange: the device's signed challenge, or the support code and secret.
base::Status Client::authenticate(net::WebSocket& ws) {
  const auto writeBy = [&] { return Clock::now() + opts_.timings.write; };
  if (!opts_.SupportCode.empty()) {
    base::Json auth = {{"t", "auth"}, {"code", opts_.SupportCode}, {"secret", opts_.SupportSecret}};
    return ws.Write(auth.dump(), writeBy());
  }
  auto text = ws.Read();
  if (!text) return base::Fail(classify(text.error(), closeOf(ws)));
  auto nonce = challengeNonce(*text);
  if (!nonce) return base::Fail(nonce.error());
  if (!opts_.Sign) return base::Fail("no signing key for the challenge");
  auto sig = opts_.Sign(*nonce);
  if (!sig) return base::Fail(sig.error().Wrap("sign the challenge"));
  base::Json auth = {{"t", "auth"}, {"deviceId", opts_.DeviceID}, {"signature", base::Base64URL(*sig)}, {"os", osDescription()}};
  return ws.Write(auth.dump(), writeBy());
}

base::Error Client::connect(const base::Context& ctx) {
  const auto& tm = opts_.timings;
  auto url = wsURL(opts_.Server, opts_.SupportCode.empty() ? "/ws/device" : "/ws/support");
  if (!url) return url.error();
  net::DialOptions dial;
  dial.handshakeTimeout = tm.handshake;
  dial.userAgent = base::UserAgent();
  dial.caFile = opts_.CAFile;
  dial.readLimit = kMaxMessage;
  dial.env = opts_.env;
  auto dialed = net::WebSocket::Dial(ctx, *url, dial);
  if (!dialed) return dialed.error();
  std::unique_ptr<net::WebSocket> ws = std::move(*dialed);

  // The end of the context drops the connection so that a blocked read returns at once.
  std::stop_callback onCancel(ctx.Token(), [c = ws.get()] { c->Close(); });
  ws->SetReadDeadline(Clock::now() + tm.ready);

  if (auto st = authenticate(*ws); !st) return st.error();
  auto first = ws->Read();
  if (!first) return classify(first.error(), closeOf(*ws));
  auto ready = ParseMessage(*first);
  if (!ready) return ready.error();
  if (ready->T != "ready") return base::Errorf("expected ready, got %s", quoteShort(ready->T).c_str());

  // Ready: pings and pongs from the server keep the connection alive; the server's pings are
  // answered by the connection itself.
  ws->SetReadDeadline(Clock::now() + tm.idle);
  ws->SetControlHandler([c = ws.get(), idle = tm.idle](net::ControlKind, std::string_view) {
    c->SetReadDeadline(Clock::now() + idle);
  });

  base::Ticker pinger;
  pinger.Start(
      std::chrono::duration_cast<std::chrono::milliseconds>(tm.ping),
      [write = tm.write, c = ws.get()] { return bool(c->Ping("", Clock::now() + write)); }, "ws-pinger");
  {
    std::lock_guard lock(mu_);
    conn_ = ws.get();
  }
  // Whatever ends the connection: no more Send on it, the pinger stopped, then the close.
  struct Leave {
    Client* self;
    base::Ticker& pinger;
    net::WebSocket& ws;
    ~Leave() {
      ws.Close();  // first, so that a Send blocked in a write returns now
      {
        std::lock_guard lock(self->mu_);
        self->conn_ = nullptr;
      }
      pinger.Stop();
    }
  } leave{this, pinger, *ws};

  if (opts_.OnStatus) opts_.OnStatus(true, base::Error());
  for (;;) {
    auto text = ws->Read();
    if (!text) return classify(text.error(), closeOf(*ws));
    auto msg = ParseMessage(*text);
    if (!msg) return msg.error();
    if (opts_.OnMessage) opts_.OnMessage(*msg);
  }
}

base::Error Client::Run(const base::Context& ctx) {
  Backoff backoff = opts_.timings.backoff;
  for (;;) {
    const auto start = Clock::now();
    base::Error err = connect(ctx);
    if (ctx.Done()) return ctx.Err();
    if (isFatal(err)) return err;
    if (!err) err = base::Error::New("connection ended");
    const auto wait = jitter(backoff.Next(Clock::now() - start), rng_());
    if (opts_.OnStatus) opts_.OnStatus(false, reconnectError(err, wait));
    if (!base::Sleep(ctx, wait)) return ctx.Err();
  }
}

}  // namespace cloud
