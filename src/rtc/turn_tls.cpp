#include "rtc/turn_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <vector>
#include <mutex>
#include <thread>
#include <utility>  // before Asio: its awaitable header uses std::exchange without it
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/log.h"
#include "base/worker.h"
#include "net/tls_roots.h"

namespace rtc {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
struct Carried;
}

struct TurnTlsTunnel::Impl {
  asio::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
  tcp::acceptor acceptor{ioc};
  std::string host, port;
  uint16_t local = 0;
  std::vector<std::weak_ptr<Carried>> live;  // on the tunnel's thread only
  std::once_flag closed;
  std::jthread thread;
};

namespace {

// Both ends of one carried connection; whichever direction ends first closes both.
struct Carried {
  Carried(tcp::socket p, asio::io_context& ioc, ssl::context& tls) : plain(std::move(p)), secure(ioc, tls) {}
  tcp::socket plain;
  ssl::stream<tcp::socket> secure;
  void Shut() {
    error_code ec;
    plain.close(ec);
    secure.lowest_layer().close(ec);
  }
};

template <typename From, typename To>
asio::awaitable<void> Pump(std::shared_ptr<Carried> c, From& from, To& to) {
  std::array<char, 16 * 1024> buf;
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    size_t n = co_await from.async_read_some(asio::buffer(buf), tok);
    if (ec) break;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), tok);
    if (ec) break;
  }
  c->Shut();
}

asio::awaitable<void> Carry(TurnTlsTunnel::Impl* im, tcp::socket plain) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  const std::string where = im->host + ":" + im->port;
  auto c = std::make_shared<Carried>(std::move(plain), im->ioc, im->tls);
  std::erase_if(im->live, [](const auto& w) { return w.expired(); });
  im->live.push_back(c);
  tcp::resolver resolver(im->ioc);
  auto eps = co_await resolver.async_resolve(im->host, im->port, tok);
  if (!ec) co_await asio::async_connect(c->secure.next_layer(), eps, tok);
  if (ec) {
    base::Logf("rtc: TURN over TLS to %s: %s", where.c_str(), ec.message().c_str());
    c->Shut();
    co_return;
  }
  // The relay's certificate must name it: by host name (also sent as SNI), or by address.
  SSL* s = c->secure.native_handle();
  error_code addrEc;
  asio::ip::make_address(im->host, addrEc);
  bool bound = false;
  if (addrEc) {
    SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bound = SSL_set_tlsext_host_name(s, im->host.c_str()) && SSL_set1_host(s, im->host.c_str());
  } else {
    bound = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), im->host.c_str()) == 1;
  }
  if (!bound) {
    base::Logf("rtc: TURN over TLS to %s: cannot set the name to verify", where.c_str());
    c->Shut();
    co_return;
  }
  co_await c->secure.async_handshake(ssl::stream_base::client, tok);
  if (ec) {
    base::Logf("rtc: TURN over TLS to %s: %s", where.c_str(), ec.message().c_str());
    c->Shut();
    co_return;
  }
  asio::co_spawn(im->ioc, Pump(c, c->plain, c->secure), asio::detached);
  asio::co_spawn(im->ioc, Pump(c, c->secure, c->plain), asio::detached);
}

asio::awaitable<void> Accept(TurnTlsTunnel::Impl* im) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    tcp::socket s = co_await im->acceptor.async_accept(tok);
    if (ec) co_return;
    asio::co_spawn(im->ioc, Carry(im, std::move(s)), asio::detached);
  }
}

}  // namespace

TurnTlsTunnel::TurnTlsTunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TurnTlsTunnel::~TurnTlsTunnel() { Close(); }

uint16_t TurnTlsTunnel::Port() const { return impl_->local; }

base::Result<std::unique_ptr<TurnTlsTunnel>> TurnTlsTunnel::Start(const std::string& host, const std::string& port) {
  auto im = std::make_unique<Impl>();
  im->host = host;
  im->port = port;
  SSL_CTX* ctx = im->tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  im->tls.set_verify_mode(ssl::verify_peer);
  if (auto st = net::LoadSystemRoots(ctx); !st) return base::Fail(st.error());
  error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  im->acceptor.open(at.protocol(), ec);
  if (!ec) im->acceptor.bind(at, ec);
  if (!ec) im->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("TURN over TLS: listen on 127.0.0.1: %s", ec.message().c_str()));
  im->local = im->acceptor.local_endpoint(ec).port();
  asio::co_spawn(im->ioc, Accept(im.get()), asio::detached);
  Impl* raw = im.get();
  im->thread = std::jthread([raw] {
    base::NameThisThread("rtc-turn-tls");
    raw->ioc.run();
  });
  return std::unique_ptr<TurnTlsTunnel>(new TurnTlsTunnel(std::move(im)));
}

void TurnTlsTunnel::Close() {
  std::call_once(impl_->closed, [this] {
    // On the tunnel's thread: every socket is closed there and then (the stack sees its relay
    // connection end), and the loop stops; what was pending goes with the tunnel.
    Impl* im = impl_.get();
    asio::post(im->ioc, [im] {
      error_code ec;
      im->acceptor.close(ec);
      for (auto& w : im->live) {
        if (auto c = w.lock()) c->Shut();
      }
      im->ioc.stop();
    });
    if (im->thread.joinable()) im->thread.join();
  });
}

}  // namespace rtc
