// The LAN test mode: a viewer page and one endpoint that answers the page's WebRTC offer, for a
// browser on the same network, with no account and no cloud service.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/session.h"

namespace banner {
class Banner;
}
namespace httplib {
class Server;
}

namespace app {

// Serves the LAN test mode on addr until the HTTP server stops; returns its error.
base::Status runLAN(const std::string& addr, config cfg, std::shared_ptr<banner::Banner> banner);

// The part of addr from its last colon on (":8080" for ":8080" and "0.0.0.0:8080"), or all of it.
std::string portPart(const std::string& addr);
// Host and port to listen on: ":8080" listens on every IPv4 address.
base::Result<std::pair<std::string, int>> splitListenAddr(const std::string& addr);

// The computer's IPv4 addresses that are neither loopback nor link-local, in the system's order.
std::vector<std::string> lanIPs();

// The viewer page, embedded at build time.
std::string_view viewerPage();

// Keeps the current viewer's session; a new viewer replaces it. The HTTP handlers call it.
class lanManager : public std::enable_shared_from_this<lanManager> {
 public:
  struct response {
    int status;
    std::string contentType;
    std::string body;
  };

  lanManager(config cfg, std::shared_ptr<banner::Banner> banner, sessionDeps deps, std::string accessKey);
  // POST /api/offer: the request body, its Authorization header and the remote address.
  response handleOffer(const std::string& body, const std::string& authorization, const std::string& remote);
  // The banner's Disconnect: ends the current session.
  void disconnect();
  std::shared_ptr<session> current();

 private:
  config cfg_;
  std::shared_ptr<banner::Banner> banner_;
  sessionDeps deps_;
  std::string key_;
  std::mutex mu_;
  std::shared_ptr<session> cur_;
  int nextID_ = 0;
};

// GET "/" with the page and POST "/api/offer" through the manager.
void registerRoutes(httplib::Server& srv, std::shared_ptr<lanManager> mgr);

// A fresh random access key (192 bits, URL-safe base64 without padding).
std::string newAccessKey();
// Constant-time comparison of two texts.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace app
