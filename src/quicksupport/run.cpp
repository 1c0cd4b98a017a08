/*
 * Runs one support session on the calling thread, from opening the window to its closing. It
 * fetches a code, retrying until one comes, then wires window, hub and signaling client together
 * through callbacks and blocks in the client's Run. A second thread watches for the window closing
 * and cancels ctx, the context that ends Run. The callbacks share the live flag and hold the
 * window weakly, and the parts are taken apart in a fixed order at the end.
 */
#include "quicksupport/run.h"

#include <atomic>
#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "cloud/signaling.h"

namespace quicksupport {

namespace {

constexpr const char* kDefaultName = "Windows PC";

// Waits until a or b ends or the limit has passed; true when a ended.
bool waitEither(const base::Context& a, const base::Context& b,
                std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  // Either end cancels just this derived context, so a itself stays untouched and a.Done() still
  // tells which one ended; when both have, the answer is true.
  const base::Context either = a.WithCancel();
  std::stop_callback onB(b.Token(), [either] { either.Cancel(); });
  if (limit) {
    base::Sleep(either, *limit);
  } else {
    // With no limit, hour-long sleeps are repeated until one is cut short by the cancel.
    while (base::Sleep(either, std::chrono::hours(1))) {
    }
  }
  return a.Done();
}

// Waits until the window is closed.
void waitClosed(const base::Context& closed) { waitEither(closed, base::Context()); }

}  // namespace

std::string helperText(const std::string& email, bool control) {
  return email + " " + (control ? "is controlling" : "can see") + " this computer";
}

base::Status runSupportWith(const app::options& o, const supportDeps& d) {
  base::Logf("Kestrelvane %s quick support", app::kVersion);
  std::shared_ptr<supportui::Window> win = d.openWindow();
  const base::Context closed = win->Closed();
  const base::Context ctx = base::Context().WithCancel();

  std::string name = o.Name;
  if (name.empty() && d.hostName) name = d.hostName();
  if (name.empty()) name = kDefaultName;

  // The code: asked for again every few seconds until it comes or the window is closed.
  supportStart code;
  {
    // Closing the window also ends a request under way.
    std::stop_callback cancelOnClose(closed.Token(), [ctx] { ctx.Cancel(); });
    // cancelOnClose lives for this block only: later a close must not cancel ctx at once, because
    // "close" still has to go out.
    for (;;) {
      auto got = d.requestCode(ctx, o.Server, name);
      if (got) {
        code = std::move(*got);
        break;
      }
      // A request cut off by the closing window also lands here, and is no problem to show.
      if (closed.Done()) return {};
      base::Logf("quick support: %s", got.error().Message().c_str());
      win->Set("", supportui::StateProblem, std::string(kSupportUnreachable));
      if (waitEither(closed, base::Context(), d.retry)) return {};
    }
  }
  // The code may have arrived just as the window closed.
  if (closed.Done()) return {};
  win->Set(code.Display, supportui::StateWaiting, std::string(kSupportWaiting));
  base::Logf("quick support code %s", code.Display.c_str());

  std::shared_ptr<banner::Banner> b = d.startBanner ? d.startBanner() : nullptr;
  const app::config c = o.cfg();
  // Set while a helper is connected, so that signaling coming online does not put up the waiting
  // text during a session.
  auto live = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<supportui::Window> weakWin = win;
  auto onViewer = [weakWin, live](const std::string& email, bool control) {
    auto w = weakWin.lock();
    if (!email.empty()) {
      live->store(true);
      if (w) w->Set("", supportui::StateConnected, helperText(email, control));
    } else {
      live->store(false);
      if (w) w->Set("", supportui::StateWaiting, std::string(kSupportEnded));
    }
  };
  std::shared_ptr<cloud::MessageHub> hub = d.newHub(c, b, onViewer);
  std::weak_ptr<cloud::MessageHub> weakHub = hub;
  win->SetOnEnd([weakHub] {
    if (auto h = weakHub.lock()) h->endAtComputer();
  });

  cloud::ClientOptions co;
  co.Server = o.Server;
  co.SupportCode = code.Code;
  co.SupportSecret = code.Secret;
  co.OnMessage = [hub](const cloud::Message& m) { hub->handle(m); };
  co.OnStatus = [weakWin, live](bool connected, const base::Error& err) {
    auto w = weakWin.lock();
    if (!connected) {
      base::Logf("quick support: offline: %s", err.Message().c_str());
      if (w) w->Set("", supportui::StateProblem, std::string(kSupportLost));
    } else if (!live->load()) {
      if (w) w->Set("", supportui::StateWaiting, std::string(kSupportWaiting));
    }
  };
  std::unique_ptr<supportSignaling> client = d.newClient(std::move(co));
  // The hub and the closing thread use this raw pointer, so both must let go of it before client
  // is destroyed.
  supportSignaling* cl = client.get();
  hub->setClient([cl](const base::Json& v) { return cl->Send(v); });

  // Closing the window ends every session, tells the server the code is done, and ends the run.
  std::jthread closing([closed, ctx, hub, cl, grace = d.closeGrace] {
    // False when ctx ended first: the run is over already and there is nobody to tell.
    if (!waitEither(closed, ctx)) return;
    hub->endAtComputer();
    (void)cl->Send(base::Json{{"t", "close"}});
    waitEither(ctx, base::Context(), grace);
    ctx.Cancel();
  });

  base::Error err = cl->Run(ctx);
  // The window stays up with the message until the person closes it.
  if (err.Is(cloud::ErrUnknownDevice)) {
    base::Log("quick support: the server doesn't know this code any more");
    win->Set("", supportui::StateProblem, std::string(kSupportExpired));
    waitClosed(closed);
  }
  // The order matters: the cancel wakes the closing thread, without which join could wait forever;
  // after join nothing there uses hub or cl, and the hub then drops its pointer to the client.
  ctx.Cancel();
  closing.join();
  hub->setClient(nullptr);
  hub->close();
  win->SetOnEnd(nullptr);
  return {};
}

}  // namespace quicksupport
