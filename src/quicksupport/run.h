// Quick support: a run without installing that shows a one-off support code in a small window,
// serves helpers who enter the code on the website (each accepted at the computer, never with
// access to secure desktops), and ends everything when the window is closed.
//
// The run's logic is here with its parts passed in (supportDeps), so that it is tested with
// fakes on both platforms; runSupport (agent.cpp, part of the executable) supplies the
// real code request, window, banner, hub and signaling client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "appbase/options.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "cloud/client.h"
#include "cloud/run.h"
#include "quicksupport/code.h"
#include "supportui/supportui.h"

namespace banner {
class Banner;
}

namespace quicksupport {

// Status texts of the window.
inline constexpr std::string_view kSupportUnreachable = "Can't reach Kestrelvane. Check the internet connection\u2026";
inline constexpr std::string_view kSupportWaiting = "Waiting for your helper to connect\u2026";
inline constexpr std::string_view kSupportEnded = "Session ended. Your helper can connect again with the same code.";
inline constexpr std::string_view kSupportLost = "Connection lost. Reconnecting\u2026";
inline constexpr std::string_view kSupportExpired = "This code expired. Close and open the app again for a new one.";

// The status line while a helper is live: "<e-mail> is controlling this computer" or
// "<e-mail> can see this computer".
std::string helperText(const std::string& email, bool control);

// What the run needs of the signaling client.
class supportSignaling {
 public:
  virtual ~supportSignaling() = default;
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual base::Status Send(const base::Json& value) = 0;
};

struct supportDeps {
  std::function<base::Result<supportStart>(const base::Context&, const std::string& server,
                                                  const std::string& name)>
      requestCode;
  std::function<std::shared_ptr<supportui::Window>()> openWindow;
  std::function<std::shared_ptr<banner::Banner>()> startBanner;
  // A hub in support mode with these limits and the banner; onViewer is told the live helper's
  // e-mail and control, and ("", false) when none is live any more.
  std::function<std::shared_ptr<cloud::MessageHub>(const app::config&, std::shared_ptr<banner::Banner>,
                                                   std::function<void(const std::string&, bool)> onViewer)>
      newHub;
  std::function<std::unique_ptr<supportSignaling>(cloud::ClientOptions)> newClient;
  std::function<std::string()> hostName;
  // The wait between code requests, and the time the "close" message gets to leave.
  std::chrono::milliseconds retry{5000};
  std::chrono::milliseconds closeGrace{300};
};

// The run with its parts: until the window is closed (or the server ends the code for good).
// Returns no error in every case.
base::Status runSupportWith(const app::options& o, const supportDeps& d);

// The real run (part of the executable).
base::Status runSupport(const app::options& o);

}  // namespace quicksupport
