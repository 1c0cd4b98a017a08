/*
 * Connects the quick-support flow to its real parts: code request, window, banner, hub and cloud
 * client. runSupport makes the process-wide settings first, then fills supportDeps with factories
 * and passes it to runSupportWith, which reaches these parts only through them.
 */
#include "appbase/paths.h"
#include "quicksupport/run.h"
#include "banner/banner.h"
#include "capture/capture.h"
#include "cloud/link.h"
#include "desktop/desktop.h"
#include "session/hub.h"

namespace quicksupport {

namespace {

// Owns the client and forwards both calls unchanged, so the flow depends only on supportSignaling.
class realSignaling : public supportSignaling {
 public:
  explicit realSignaling(cloud::ClientOptions o) : c_(std::move(o)) {}
  base::Error Run(const base::Context& ctx) override { return c_.Run(ctx); }
  base::Status Send(const base::Json& value) override { return c_.Send(value); }

 private:
  cloud::Client c_;
};

}  // namespace

base::Status runSupport(const app::options& o) {
  desktop::SetDPIAware();
  // Quick support asks the person at the computer every time, also on Wayland.
  capture::SetRememberGrant(false);
  app::logToUserFile("quick-support");
  supportDeps d;
  d.requestCode = [](const base::Context& ctx, const std::string& server, const std::string& name) {
    return requestSupportCode(ctx, server, name);
  };
  d.openWindow = [] { return supportui::Open(); };
  d.startBanner = [] { return banner::Start(); };
  d.newHub = [](const app::config& c, std::shared_ptr<banner::Banner> b,
                std::function<void(const std::string&, bool)> onViewer) -> std::shared_ptr<cloud::MessageHub> {
    auto h = session::hub::newHub(c, std::move(b), {}, true);
    // The viewer callback is installed before the hub is handed out, so the caller never holds a
    // hub without it.
    h->setOnViewer(std::move(onViewer));
    return h;
  };
  d.newClient = [](cloud::ClientOptions co) -> std::unique_ptr<supportSignaling> {
    return std::make_unique<realSignaling>(std::move(co));
  };
  d.hostName = [] { return cloud::hostName(); };
  return runSupportWith(o, d);
}

}  // namespace quicksupport
