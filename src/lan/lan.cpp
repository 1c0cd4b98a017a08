/*
 * Serves the viewer page over HTTP and turns a posted WebRTC offer into a remote session. runLAN
 * makes the access key and the manager, hooks up the banner, registers the routes, binds the port
 * and then blocks while serving. An offer passes from the POST handler, which caps its size, to
 * handleOffer, which checks the key, reads the SDP and has the owner replace the current session;
 * the answer returns as JSON. The permissions are shared by all offers without a lock, so they
 * must be set before serving starts.
 */
#include "lan/lan.h"

#include <httplib.h>
#include <openssl/rand.h>

#include "banner/banner.h"
#include "base/log.h"
#include "base/text.h"
#include "encode/encoder.h"
#include "rtc/rtc.h"

// Declared outside namespace lan, because inside it they would name different symbols.
extern const unsigned char kViewerPage[];
extern const std::size_t kViewerPageSize;

namespace lan {

namespace {
constexpr size_t kMaxOfferBytes = 1048576;
constexpr char kBadOffer[] = "expected a JSON SDP offer\n";
}  // namespace

// A view of the embedded bytes, without a copy; the length comes from kViewerPageSize, so no
// terminator is needed.
std::string_view viewerPage() { return {reinterpret_cast<const char*>(kViewerPage), kViewerPageSize}; }

std::string newAccessKey() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The length is a multiple of three, so the groups below come out even and need no padding: 24
  // bytes give 32 characters.
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no randomness: no safe key
  std::string key;
  for (size_t i = 0; i < sizeof raw; i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: 01 02 03 (hex) gives 0,
    // 16, 8, 3, which is "AQID".
    const uint32_t v = (uint32_t{raw[i]} << 16) | (uint32_t{raw[i + 1]} << 8) | raw[i + 2];
    for (int s = 18; s >= 0; s -= 6) key += alphabet[(v >> s) & 63];
  }
  return key;
}

lanManager::lanManager(session::config cfg, std::shared_ptr<banner::Banner> banner, session::sessionDeps deps,
                       std::string accessKey)
    : cfg_(cfg), deps_(std::move(deps)), key_(std::move(accessKey)), owner_(std::move(banner)) {}

// The names are lowered once here. An empty list leaves the full rights as they are; handleOffer
// copies the result into each new session.
void lanManager::limitToApps(std::vector<std::string> apps) {
  for (auto& a : apps) a = base::LowerASCII(a);
  perms_.Apps = std::move(apps);
  if (!perms_.Apps.empty()) perms_.System = false;
}

// The cast is not checked at run time: it relies on handleOffer putting session::session objects
// into the owner. A null pointer stays null.
std::shared_ptr<session::session> lanManager::current() {
  return std::static_pointer_cast<session::session>(owner_.current());
}

void lanManager::disconnect() {
  // The viewer is told it was ended here, before its channels close.
  if (owner_.closeAll("local")) base::Log("remote session ended from this computer");
}

lanManager::response lanManager::handleOffer(const std::string& body, const std::string& authorization,
                                             const std::string& remote) {
  // The page of this run knows the key; nobody else may start a session.
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix must match exactly, including case and the space; anything else leaves an empty
  // view.
  const std::string_view given =
      authorization.starts_with(kBearer) ? std::string_view(authorization).substr(kBearer.size()) : std::string_view();
  // Emptiness is tested on its own, so a request without a key is refused even if key_ were empty.
  // The check comes before the body is parsed.
  if (given.empty() || !sameSecret(given, key_))
    return {403, "text/plain; charset=utf-8", "missing or wrong access key: open the address the agent printed\n"};

  const auto sdp = offerSDP(body);
  if (!sdp) return {400, "text/plain; charset=utf-8", kBadOffer};

  // The newest offer wins: every earlier session is closed now, and one still being made for
  // an earlier offer is refused when it is ready.
  std::weak_ptr<lanManager> weak = weak_from_this();
  auto started = owner_.start(
      [&](uint64_t gen, int id) -> base::Result<std::shared_ptr<session::ownedSession>> {
        session::sessionOpts o;
        o.perms = perms_;
        o.High = false;
        // The owner inside this manager holds the session, so a shared pointer here would form a
        // cycle and keep both alive. With the weak one, a late event after the manager is gone
        // does nothing. gen says which start the event belongs to.
        o.OnLive = [weak, gen] {
          if (auto self = weak.lock()) self->owner_.live(gen);
        };
        o.OnClosed = [weak, gen] {
          if (auto self = weak.lock()) self->owner_.closed(gen);
        };
        auto s = session::session::newSession(id, cfg_, std::move(o), deps_);
        if (!s) return base::Fail(s.error());
        return std::shared_ptr<session::ownedSession>(std::move(*s));
      },
      {"offer", *sdp});
  if (!started) return {500, "text/plain; charset=utf-8", "could not start session\n"};
  base::Logf("session %d: viewer %s connecting", started->session->id(), remote.c_str());
  base::Json out;
  out["type"] = started->answer.type;
  out["sdp"] = started->answer.sdp;
  return {200, "application/json", out.dump() + "\n"};
}

void registerRoutes(httplib::Server& srv, std::shared_ptr<lanManager> mgr) {
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(viewerPage()), "text/html; charset=utf-8");
  });
  // Takes the body in pieces through the reader, so the limit applies while it arrives. The
  // captured shared pointer keeps the manager alive as long as the server.
  srv.Post("/api/offer", [mgr](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    std::string body;
    bool tooLong = false;
    reader([&](const char* data, size_t len) {
      // Checked before appending, so the body never grows past the limit; exactly 1048576 bytes
      // still pass. Returning false stops the reading.
      if (body.size() + len > kMaxOfferBytes) {
        tooLong = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    lanManager::response r =
        tooLong ? lanManager::response{400, "text/plain; charset=utf-8", kBadOffer}
                : mgr->handleOffer(body, req.get_header_value("Authorization"),
                                   req.remote_addr + ":" + std::to_string(req.remote_port));
    res.status = r.status;
    res.set_content(r.body, r.contentType);
  });
}

base::Status runLAN(const std::string& addr, session::config cfg, std::shared_ptr<banner::Banner> banner,
                    std::vector<std::string> apps) {
  auto listen = splitListenAddr(addr);
  if (!listen) return base::Fail(listen.error());
  // Joined when the run ends.
  const std::jthread warmStack = rtc::Prepare();
  const std::jthread warmEncoder = encode::Prepare();
  session::sessionDeps deps = session::defaultDeps();
  deps.newPeer = [](const rtc::Config& c) { return rtc::PeerConnection::Create(c); };
  const std::string key = newAccessKey();
  // Must be owned by a shared_ptr, because handleOffer calls weak_from_this().
  auto mgr = std::make_shared<lanManager>(cfg, banner, deps, key);
  if (!apps.empty()) {
    mgr->limitToApps(apps);
    std::string list;
    for (const auto& a : apps) list += (list.empty() ? "" : ", ") + a;
    base::Logf("LAN test mode: the viewer sees and controls only %s", list.c_str());
  }
  banner::OnDisconnect(banner.get(), [mgr] { mgr->disconnect(); });

  httplib::Server srv;
  registerRoutes(srv, mgr);

  // Binding is separate from serving so that an unusable port is reported before any address is
  // logged.
  if (!srv.bind_to_port(listen->first, listen->second))
    return base::Fail(base::Format("listen tcp %s: address cannot be used", addr.c_str()));
  const std::string port = portPart(addr);
  base::Logf("LAN test mode (no sign-in) listening on %s", addr.c_str());
  base::Logf("  this PC:          http://localhost%s/#k=%s", port.c_str(), key.c_str());
  for (const auto& ip : lanIPs()) base::Logf("  same network:     http://%s%s/#k=%s", ip.c_str(), port.c_str(), key.c_str());
  // Blocks for the whole run.
  if (!srv.listen_after_bind()) return base::Fail(base::Format("serve %s: the HTTP server stopped", addr.c_str()));
  return {};
}

}  // namespace lan
