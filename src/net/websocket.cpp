/*
 * Gives blocking WebSocket calls on top of Asio and Beast, which run on one I/O thread per
 * connection. A call makes an Op, posts its work to that thread and waits until a completion
 * handler finishes the Op. Dial connects to the host or proxy, tunnels with CONNECT if needed,
 * does TLS for wss and then the WebSocket handshake. Timers bound the dial, reads, writes and
 * pings; an expired one ends the whole connection through Fail, which keeps the first reason for
 * later calls. The destructor joins the thread, so it must not run on it.
 */
#include "net/websocket.h"

#include "base/base64.h"

// GCC 12 reports Asio's coroutine frames (allocated and freed by the frame's own operators) as
// a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <utility>  // before Asio: its awaitable header uses std::exchange without it
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/text.h"
#include "net/tls_roots.h"
#include "net/url.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<beast::ssl_stream<tcp::socket>>;

// A blocking call's meeting point with its completion on the I/O thread.
struct Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  base::Error err;      // a result that is not a system error code (dial)
  std::string data;     // the message read
  std::string payload;  // the bytes to write, kept alive until the write ends

  void Finish(beast::error_code e, base::Error why = {}) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      ec = e;
      err = std::move(why);
    }
    cv.notify_all();
  }
  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// Travels with a completion handler; a handler destroyed without running still releases the
// waiting caller.
struct OpRef {
  std::shared_ptr<Op> op;
  explicit OpRef(std::shared_ptr<Op> o) : op(std::move(o)) {}
  // A moved-from OpRef holds null, so passing it from handler to handler does not finish the Op
  // early; only the last holder does.
  OpRef(OpRef&&) = default;
  OpRef& operator=(OpRef&&) = default;
  ~OpRef() {
    if (op) op->Finish(asio::error::operation_aborted);
  }
};

// Stands for no read deadline. It equals time_point::max, so a caller turns the deadline off by
// passing that.
constexpr Clock::rep kNever = Clock::time_point::max().time_since_epoch().count();

// Puts an address with colons in brackets: "::1" and "443" give "[::1]:443".
std::string hostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}


}  // namespace

struct WebSocket::Impl {
  // Declared first and so destroyed last, because the sockets, streams and timers below refer to
  // it.
  asio::io_context ioc{1};
  // Keeps ioc.run from returning while no operation is pending, as between two calls.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};

  // Touched on the I/O thread only.
  tcp::resolver resolver{ioc};
  tcp::socket sock{ioc};  // until the WebSocket stream takes it over
  std::optional<ssl::context> tls;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  beast::flat_buffer readBuf;
  asio::steady_timer dialTimer{ioc};
  asio::steady_timer readTimer{ioc};
  asio::steady_timer writeTimer{ioc};
  asio::steady_timer pingTimer{ioc};
  bool closed = false;
  ControlHandler onControl;

  std::atomic<Clock::rep> readDeadline{kNever};
  mutable std::mutex mu;
  base::Error failure;                   // why this side closed the connection; guarded by mu
  std::optional<CloseStatus> peerClose;  // guarded by mu

  std::jthread thread;

  void Start() {
    thread = std::jthread([this] { ioc.run(); });
  }

  // Posts the end of the connection to the I/O thread; the first reason given wins.
  void Close(base::Error why) {
    asio::post(ioc, [this, why = std::move(why)] { Fail(why); });
  }

  // Once the close is posted and the guard released, run returns after the cancelled operations
  // have delivered their handlers, so no handler touches Impl after the join.
  void Stop() {
    Close(base::Error::New("use of closed network connection"));
    work.reset();
    if (thread.joinable()) thread.join();
  }

  // On the I/O thread.
  void Fail(const base::Error& why) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = why;
    }
    if (closed) return;
    closed = true;
    beast::error_code ignored;
    resolver.cancel();
    dialTimer.cancel();
    readTimer.cancel();
    writeTimer.cancel();
    pingTimer.cancel();
    // The connection sits in sock, plain or secure depending on how far the dial got, so all three
    // are closed. This drops the TCP connection without sending a close frame.
    sock.close(ignored);
    if (plain) beast::get_lowest_layer(*plain).close(ignored);
    if (secure) beast::get_lowest_layer(*secure).close(ignored);
  }

  template <class F>
  void WithWs(F&& f) {
    if (secure) {
      f(*secure);
    } else if (plain) {
      f(*plain);
    }
  }

  // The error of a failed call: the reason this side closed, the peer's close, or the cause.
  base::Error OpError(std::string_view step, const beast::error_code& ec, size_t readLimit = 0) {
    std::lock_guard lock(mu);
    // This side's reason comes first, because closing makes pending operations fail with codes
    // that only say they were aborted. Fail records it before it closes anything, so it is in
    // place by then.
    if (failure) return failure;
    if (ec == websocket::error::closed && peerClose) {
      return base::Errorf("websocket: close %d %s", peerClose->code, peerClose->reason.c_str());
    }
    if (ec == websocket::error::message_too_big) {
      return base::Errorf("%.*s: message larger than %llu bytes", static_cast<int>(step.size()), step.data(),
                          static_cast<unsigned long long>(readLimit));
    }
    if (!plain && !secure) return base::Error::New("use of closed network connection");
    return base::Errorf("%.*s: %s", static_cast<int>(step.size()), step.data(), ec.message().c_str());
  }

  void ArmReadTimer() {
    if (closed) return;
    const Clock::rep dl = readDeadline.load();
    if (dl == kNever) {
      readTimer.cancel();
      return;
    }
    readTimer.expires_at(Clock::time_point(Clock::duration(dl)));
    readTimer.async_wait([this](const beast::error_code& ec) {
      if (ec) return;  // moved or closed
      // The deadline may have moved after the timer went off but before its handler ran. If the
      // timer was set for second 10 and the deadline now reads 40, the handler arms again instead
      // of closing.
      if (Clock::now().time_since_epoch().count() >= readDeadline.load()) {
        Fail(base::Error::New("read: i/o timeout"));
      } else {
        ArmReadTimer();
      }
    });
  }

  // Dial calls this before the I/O thread exists, so it may fill tls from the caller's thread. A
  // CA file takes the place of the system's roots.
  base::Status SetupTls(const DialOptions& opts) {
    tls.emplace(ssl::context::tls_client);
    SSL_CTX* ctx = tls->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    tls->set_verify_mode(ssl::verify_peer);
    if (!opts.caFile.empty()) {
      beast::error_code ec;
      tls->load_verify_file(opts.caFile, ec);
      if (ec) {
        return base::Fail(base::Errorf("load CA file %s: %s", base::Quote(opts.caFile).c_str(), ec.message().c_str()));
      }
      return {};
    }
    return LoadSystemRoots(ctx);
  }

  // Checks the server's certificate against the host: by name, or by address for an IP.
  base::Status BindHost(SSL* s, const std::string& host) {
    // make_address serves as the test for an IP literal, since SNI carries names and not
    // addresses. Both branches make a certificate for another host fail the handshake, so this has
    // to run before it.
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) {
      if (!SSL_set_tlsext_host_name(s, host.c_str())) return base::Fail("tls: cannot set the server name");
      SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (!SSL_set1_host(s, host.c_str())) return base::Fail("tls: cannot set the host to verify");
    } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str())) {
      return base::Fail("tls: cannot set the address to verify");
    }
    return {};
  }

  // The whole dial as a coroutine; an empty Error means connected. Arguments come by value, so its
  // frame owns them across suspensions.
  asio::awaitable<base::Error> DialSteps(URL u, std::optional<Proxy> px, DialOptions opts) {
    beast::error_code ec;
    // Failures land in ec instead of being thrown, so each co_await needs its own check before the
    // next one overwrites it.
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    const std::string host = u.Hostname(), port = u.PortOrDefault();
    const std::string target = hostPort(host, port);
    // With a proxy only the proxy's name is resolved here; the target travels as text in the
    // CONNECT line.
    const std::string tcpHost = px ? px->host : host, tcpPort = px ? px->port : port;
    const std::string tcpWhere = px ? "proxy " + hostPort(tcpHost, tcpPort) : "dial tcp " + target;

    auto eps = co_await resolver.async_resolve(tcpHost, tcpPort, tok);
    if (ec) co_return OpError(tcpWhere, ec);
    co_await asio::async_connect(sock, eps, tok);
    if (ec) co_return OpError(tcpWhere, ec);

    if (px) {
      std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
      if (!opts.userAgent.empty()) req += "User-Agent: " + opts.userAgent + "\r\n";
      if (!px->user.empty()) req += "Proxy-Authorization: Basic " + base::Base64(px->user + ":" + px->password) + "\r\n";
      req += "\r\n";
      co_await asio::async_write(sock, asio::buffer(req), tok);
      if (ec) co_return OpError(tcpWhere, ec);
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a successful CONNECT answer has no body
      co_await http::async_read_header(sock, buf, parser, tok);
      if (ec) co_return OpError(tcpWhere, ec);
      const auto& res = parser.get();
      if (res.result_int() != 200) {
        co_return base::Errorf("%s: CONNECT %s: HTTP %u %s", tcpWhere.c_str(), target.c_str(), res.result_int(),
                               std::string(res.reason()).c_str());
      }
      // The header read may take in more than the header. Bytes left in buf would be lost to the
      // next layer, which reads from the socket, so they end the dial.
      if (buf.size() != 0) co_return base::Errorf("%s: unexpected data after the CONNECT answer", tcpWhere.c_str());
    }

    std::string hostHeader = u.host;
    if (!u.port.empty()) hostHeader += ":" + u.port;
    auto setup = [&](auto& ws) {
      // Beast's own timeouts and idle pings are off, since the timers of Impl set the limits.
      ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
      ws.set_option(websocket::stream_base::decorator([ua = opts.userAgent](websocket::request_type& req) {
        if (!ua.empty()) req.set(http::field::user_agent, ua);
      }));
      ws.read_message_max(opts.readLimit);
      ws.auto_fragment(false);
      // Beast calls this on the I/O thread while a read is in progress. A handler that calls Read,
      // Write or Ping would wait for its own thread and never return.
      ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (!onControl || kind == websocket::frame_type::close) return;
        onControl(kind == websocket::frame_type::ping ? ControlKind::ping : ControlKind::pong,
                  std::string_view(payload.data(), payload.size()));
      });
    };

    websocket::response_type res;
    if (u.scheme == "wss") {
      secure = std::make_unique<TlsWs>(std::move(sock), *tls);
      auto& stream = secure->next_layer();
      if (auto st = BindHost(stream.native_handle(), host); !st) co_return st.error();
      co_await stream.async_handshake(ssl::stream_base::client, tok);
      if (ec) {
        // The verify result says why a certificate was refused, where ec holds only a general TLS
        // error. If this side closed, OpError reports that instead.
        const long vr = SSL_get_verify_result(stream.native_handle());
        if (vr != X509_V_OK && !closed) {
          co_return base::Errorf("tls handshake with %s: certificate verify failed: %s", target.c_str(),
                                 X509_verify_cert_error_string(vr));
        }
        co_return OpError("tls handshake with " + target, ec);
      }
      setup(*secure);
      co_await secure->async_handshake(res, hostHeader, u.Target(), tok);
    } else {
      plain = std::make_unique<PlainWs>(std::move(sock));
      setup(*plain);
      co_await plain->async_handshake(res, hostHeader, u.Target(), tok);
    }
    if (ec == websocket::error::upgrade_declined || (ec && res.result_int() != 0 && res.result_int() != 101)) {
      // A refused upgrade, such as a 403, is reported by its status unless this side closed first.
      // The lock must end with this block, because OpError takes the same mutex.
      std::lock_guard lock(mu);
      if (!failure) co_return base::Errorf("websocket: bad handshake (HTTP %u)", res.result_int());
    }
    if (ec) co_return OpError("websocket handshake", ec);
    co_return base::Error();
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) impl_->Stop();
}

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context& ctx, std::string_view url,
                                                         const DialOptions& opts) {
  auto u = ParseURL(url);
  if (!u) return base::Fail(u.error().Wrap("bad WebSocket URL " + base::Quote(url)));
  if (u->scheme != "ws" && u->scheme != "wss") {
    return base::Fail(base::Errorf("bad WebSocket URL %s: scheme must be ws or wss", base::Quote(url).c_str()));
  }
  EnvLookup env = opts.env ? opts.env : EnvLookup([](const char* name) { return base::Getenv(name); });
  auto px = ProxyFor(u->scheme == "wss", u->Hostname(), u->PortOrDefault(), env);
  if (!px) return base::Fail(px.error());

  auto impl = std::make_unique<Impl>();
  if (u->scheme == "wss") {
    if (auto st = impl->SetupTls(opts); !st) return base::Fail(st.error());
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  impl->Start();
  WebSocket ws(std::move(impl));  // from here on its destructor joins the I/O thread
  Impl* im = ws.impl_.get();

  auto op = std::make_shared<Op>();
  // The OpRef moves on into the coroutine's completion handler. If either handler is destroyed
  // without running, the OpRef releases the Wait below.
  asio::post(im->ioc, [im, ref = OpRef(op), u = *u, px = *px, opts, op]() mutable {
    im->dialTimer.expires_after(opts.handshakeTimeout);
    im->dialTimer.async_wait([im, op, limit = opts.handshakeTimeout](const beast::error_code& ec) {
      // The timer may already have gone off when the dial ends; Done keeps its late handler from
      // closing a good connection.
      if (!ec && !op->Done()) {
        im->Fail(base::Errorf("dial: no WebSocket connection within %s", base::FormatDuration(limit).c_str()));
      }
    });
    asio::co_spawn(im->ioc, im->DialSteps(std::move(u), std::move(px), std::move(opts)),
                   [im, ref = std::move(ref)](std::exception_ptr e, base::Error err) mutable {
                     im->dialTimer.cancel();
                     if (e && !err) err = base::Error::New("dial: unexpected failure");
                     ref.op->Finish({}, std::move(err));
                   });
  });
  {
    // Runs at once if ctx is already cancelled. Leaving the block unregisters the callback and
    // waits for one in progress, so im is not used through it afterwards.
    std::stop_callback cancel(ctx.Token(), [im] { im->Close(base::ErrCancelled); });
    op->Wait();
  }
  if (op->err) return base::Fail(op->err);
  if (op->ec) return base::Fail(im->OpError("dial", op->ec));
  // ws gives up its Impl, so its destructor finds null and leaves the thread running for the new
  // object.
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(ws.impl_)));
}

// Stores before posting, so ArmReadTimer sees the new value. A deadline that passes closes the
// connection for good.
void WebSocket::SetReadDeadline(Clock::time_point deadline) {
  impl_->readDeadline.store(deadline.time_since_epoch().count());
  asio::post(impl_->ioc, [im = impl_.get()] { im->ArmReadTimer(); });
}

void WebSocket::SetControlHandler(ControlHandler handler) {
  asio::post(impl_->ioc, [im = impl_.get(), h = std::move(handler)]() mutable { im->onControl = std::move(h); });
}

// Blocks until a whole message has arrived. Beast allows one pending read per stream, and readBuf
// is shared, so calls must not overlap.
base::Result<std::string> WebSocket::Read() {
  Impl* im = impl_.get();
  auto op = std::make_shared<Op>();
  asio::post(im->ioc, [im, ref = OpRef(op)]() mutable {
    im->WithWs([&](auto& ws) {
      ws.async_read(im->readBuf, [im, &ws, ref = std::move(ref)](const beast::error_code& ec, size_t) mutable {
        if (!ec) {
          ref.op->data = beast::buffers_to_string(im->readBuf.data());
        } else if (ec == websocket::error::closed) {
          std::lock_guard lock(im->mu);
          im->peerClose = CloseStatus{ws.reason().code, std::string(ws.reason().reason.c_str())};
        }
        // Emptied after success and failure alike; otherwise the next message would be appended to
        // this one.
        im->readBuf.consume(im->readBuf.size());
        ref.op->Finish(ec);
      });
    });
  });
  op->Wait();
  if (!op->ec) return std::move(op->data);
  size_t limit = 0;
  // The limit is only needed for the message; the stream keeps its own copy.
  if (op->ec == websocket::error::message_too_big) {
    im->WithWs([&](auto& ws) { limit = ws.read_message_max(); });
  }
  return base::Fail(im->OpError("read", op->ec, limit));
}

base::Status WebSocket::Write(std::string_view text, Clock::time_point deadline) {
  Impl* im = impl_.get();
  auto op = std::make_shared<Op>();
  op->payload.assign(text);
  asio::post(im->ioc, [im, op, ref = OpRef(op), deadline]() mutable {
    if (im->closed) return;  // ref releases the caller with an error
    im->writeTimer.expires_at(deadline);
    im->writeTimer.async_wait([im, op](const beast::error_code& ec) {
      if (!ec && !op->Done()) im->Fail(base::Error::New("write: i/o timeout"));
    });
    im->WithWs([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(op->payload), [im, ref = std::move(ref)](const beast::error_code& ec, size_t) mutable {
        ref.op->Finish(ec);
        // Runs in the same handler as Finish, so a following Write cannot arm the timer before
        // this cancel.
        im->writeTimer.cancel();
      });
    });
  });
  op->Wait();
  if (!op->ec) return {};
  return base::Fail(im->OpError("write", op->ec));
}

base::Status WebSocket::Ping(std::string_view payload, Clock::time_point deadline) {
  Impl* im = impl_.get();
  // The WebSocket protocol allows a control frame no more than 125 bytes of payload.
  if (payload.size() > 125) return base::Fail("ping: payload longer than 125 bytes");
  auto op = std::make_shared<Op>();
  op->payload.assign(payload);
  asio::post(im->ioc, [im, op, ref = OpRef(op), deadline]() mutable {
    if (im->closed) return;
    // A timer of its own lets a ping run beside a Write without moving that call's deadline.
    im->pingTimer.expires_at(deadline);
    im->pingTimer.async_wait([im, op](const beast::error_code& ec) {
      if (!ec && !op->Done()) im->Fail(base::Error::New("write ping: i/o timeout"));
    });
    im->WithWs([&](auto& ws) {
      // Success means the ping was sent. The pong comes through the control handler, and only
      // while a Read is in progress.
      ws.async_ping(websocket::ping_data(op->payload.data(), op->payload.size()),
                    [im, ref = std::move(ref)](const beast::error_code& ec) mutable {
                      ref.op->Finish(ec);
                      im->pingTimer.cancel();
                    });
    });
  });
  op->Wait();
  if (!op->ec) return {};
  return base::Fail(impl_->OpError("write ping", op->ec));
}

std::optional<CloseStatus> WebSocket::PeerClose() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peerClose;
}

// Returns without waiting; pending calls then fail with this reason, unless an earlier one is
// recorded.
void WebSocket::Close() { impl_->Close(base::Error::New("use of closed network connection")); }

}  // namespace net
