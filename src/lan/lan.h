// The LAN test mode: a viewer page and one endpoint that answers the page's WebRTC offer, for a
// browser on the same network, with no account and no cloud service.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/owner.h"
#include "session/session.h"

namespace banner {
class Banner;
}
namespace httplib {
class Server;
}

namespace lan {

// Serves the LAN test mode on addr until the HTTP server stops; returns its error. The viewer
// has every right, unless apps (given on the agent's own command line, for tests of the
// application mask) limits it to those applications.
base::Status runLAN(const std::string& addr, session::config cfg, std::shared_ptr<banner::Banner> banner,
                    std::vector<std::string> apps = {});

// The part of addr from its last colon on (":8080" for ":8080" and "0.0.0.0:8080"), or all of it.
std::string portPart(const std::string& addr);
// Host and port to listen on: ":8080" listens on every IPv4 address.
base::Result<std::pair<std::string, int>> splitListenAddr(const std::string& addr);

// The computer's IPv4 addresses that are neither loopback nor link-local, in the system's order.
std::vector<std::string> lanIPs();

// The SDP of an offer body ({"type": "offer", "sdp": "..."}); nothing for any other body.
std::optional<std::string> offerSDP(std::string_view body);

// The viewer page, embedded at build time.
std::string_view viewerPage();

// Answers the viewers' offers: each one replaces the current viewer (the newest offer wins,
// even when offers arrive at once). The HTTP handlers call it.
class lanManager : public std::enable_shared_from_this<lanManager> {
 public:
  struct response {
    int status;
    std::string contentType;
    std::string body;
  };

  lanManager(session::config cfg, std::shared_ptr<banner::Banner> banner, session::sessionDeps deps,
             std::string accessKey);
  // POST /api/offer: the request body, its Authorization header and the remote address.
  response handleOffer(const std::string& body, const std::string& authorization, const std::string& remote);
  // The banner's Disconnect: ends the current session.
  void disconnect();
  std::shared_ptr<session::session> current();
  // Limits the viewers to these applications (and takes away secure desktops); before serving.
  void limitToApps(std::vector<std::string> apps);
  session::owner& sessions() { return owner_; }

 private:
  session::config cfg_;
  session::sessionDeps deps_;
  std::string key_;
  rights::Perms perms_ = rights::fullPerms();
  session::owner owner_;
};

// GET "/" with the page and POST "/api/offer" through the manager.
void registerRoutes(httplib::Server& srv, std::shared_ptr<lanManager> mgr);

// A fresh random access key (192 bits, URL-safe base64 without padding).
std::string newAccessKey();
// Constant-time comparison of two texts.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace lan
