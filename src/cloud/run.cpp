/*
 * Drives the agent in passes: each one obtains an identity, joins a new client to an optional hub
 * through callbacks, and blocks in the client's Run. The error from Run decides what follows: a
 * device the server no longer accepts loses its stored identity and the loop links again, and any
 * other error ends the loop. Hub and client refer to each other, so the hub is detached before the
 * client goes out of scope.
 */
#include "cloud/run.h"

#include "base/log.h"

namespace cloud {

const base::Error ErrAnotherAgent =
    base::Error::Sentinel("another Kestrelvane agent is running as this device; this one is exiting");

std::string errText(const base::Error& err) {
  if (!err) return "";
  std::string t = err.Message();
  if (t.size() > 200) t.resize(200);
  return t;
}

base::Error runCloud(const base::Context& ctx, const cloudOptions& o) {
  // Done once, ahead of the loop, so that a later pass keeps the identity it has just linked.
  if (o.Reset) {
    if (auto st = forget(o.Store); !st) return st.error();
  }
  for (;;) {
    linkOptions lo;
    lo.Server = o.Server;
    lo.Web = o.Web;
    lo.Name = o.Name;
    lo.NoBrowser = o.NoBrowser;
    lo.Headless = o.Headless;
    lo.Store = o.Store;
    lo.OnState = o.OnState;
    lo.TeamKeyPath = o.TeamKeyPath;
    lo.Color = o.Color;
    lo.Out = o.Out;
    lo.OpenBrowser = o.OpenBrowser;
    lo.Env = o.Env;
    // The stored identity for this server, or a new link (an unreadable file or one for
    // another server is logged and replaced).
    auto id = identityFor(ctx, lo);
    if (!id) return id.error();
    if (ctx.Done()) return base::ErrCancelled;

    // The hub may be null when no factory is set, so each use below checks for it.
    std::shared_ptr<MessageHub> hub = o.NewHub ? o.NewHub() : nullptr;
    ClientOptions co;
    co.Server = o.Server;
    co.DeviceID = id->DeviceID;
    const identity::Identity ident = *id;
    co.Sign = [ident](std::span<const uint8_t> nonce) -> base::Result<std::vector<uint8_t>> {
      auto sig = ident.Sign(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
      if (!sig) return base::Fail(sig.error());
      return std::vector<uint8_t>(sig->begin(), sig->end());
    };
    // The callback holds its own shared pointer, so the hub lives at least as long as the client
    // that calls it.
    co.OnMessage = [hub](const Message& m) {
      if (hub) hub->handle(m);
    };
    co.OnStatus = [&o](bool connected, const base::Error& err) {
      if (connected) {
        base::Log("online — reachable from your Kestrelvane dashboard");
        if (!o.Headless) base::Log("keep this window open (you can minimise it); closing it takes this computer offline");
        o.state({.State = "online"});
      } else {
        base::Logf("offline: %s", err.Message().c_str());
        o.state({.State = "offline", .Detail = errText(err)});
      }
    };
    co.CAFile = o.CAFile;
    co.timings = o.timings;
    Client client(std::move(co));
    if (hub) hub->setClient([&client](const base::Json& v) { return client.Send(v); });

    base::Error err = client.Run(ctx);
    // Sessions end first, while the hub still has its send function. That function refers to the
    // local client, so it must be cleared before the client is destroyed at the end of the pass.
    if (hub) {
      hub->disconnectAll();
      hub->setClient(nullptr);  // the client ends with this pass
      hub->close();
    }

    if (err.Is(ErrUnknownDevice) || err.Is(ErrRemoved)) {
      base::Logf("%s; linking again", err.Message().c_str());
      // Without the deletion the next pass could pick up the same refused identity. If it fails,
      // the loop ends instead of repeating the refusal.
      if (auto st = o.Store.Delete(); !st) return st.error();
      continue;
    }
    if (err.Is(ErrReplaced)) return ErrAnotherAgent;
    return err;
  }
}

}  // namespace cloud
