// The TLS tunnel for TURN relays, against a TLS echo server of the test on 127.0.0.1: bytes go
// through both ways when the certificate is trusted and names the address; an untrusted
// certificate or one for another name ends the connection before anything is carried.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>  // before Asio: its awaitable header uses std::exchange without it
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "rtc/turn_tls.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct Cert {
  std::string cert_pem, key_pem;
};

// A self-signed certificate for one subject alternative name ("IP:127.0.0.1", "DNS:...").
Cert MakeCert(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Versions count from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay test"), -1, -1, 0);
  // Issuer and subject are one name and the key signs its own certificate, so no other certificate
  // is needed to trust it.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, since the signature covers the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  Cert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
         pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Accepts TLS connections with the certificate and echoes what arrives on each.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which Port() reports. The socket listens before the
  // constructor returns, so a client can connect at once. The first accept is queued before the
  // thread starts, because run() returns as soon as it has no work.
  explicit EchoServer(const Cert& c) {
    tls_.use_certificate_chain(asio::buffer(c.cert_pem));
    tls_.use_private_key(asio::buffer(c.key_pem), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    Accept();
    thread_ = std::jthread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    // Makes run() return; otherwise the join in thread_'s destructor would wait on the pending
    // accept.
    ioc_.stop();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(s), tls_);
      // A failed handshake starts no echo, and the stream goes with its last shared_ptr. The next
      // accept does not wait for the handshake.
      stream->async_handshake(ssl::stream_base::server, [this, stream](boost::system::error_code ec) {
        if (!ec) Echo(stream);
      });
      Accept();
    });
  }
  // Reads up to 4096 bytes, writes them all back and only then reads again, until a read or write
  // fails; a 20,025-byte message takes at least five turns.
  void Echo(std::shared_ptr<ssl::stream<tcp::socket>> s) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, size_t n) {
      if (ec) return;
      asio::async_write(*s, asio::buffer(buf->data(), n), [this, s](boost::system::error_code ec, size_t) {
        if (!ec) Echo(s);
      });
    });
  }
  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  // Declared last so that it is destroyed first: the thread is joined while the context, TLS
  // settings and acceptor it uses still exist.
  std::jthread thread_;
};

std::string WriteTemp(const std::string& name, const std::string& text) {
  auto p = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".pem");
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return p.string();
}

// Sends a message through the tunnel as the stack would (plain TCP) and returns what comes
// back before the tunnel ends the connection.
std::string RoundTrip(uint16_t port, const std::string& msg) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(s, asio::buffer(msg));
  std::string got(msg.size(), '\0');
  boost::system::error_code ec;
  // Stops at the full length or when the connection ends; with ec, an early end gives a short or
  // empty result instead of an exception.
  size_t n = asio::read(s, asio::buffer(got), ec);
  got.resize(n);
  return got;
}

TEST(TurnTlsTunnel, CarriesOnlyToATrustedRelayOfThatName) {
  // relay and other carry the same address but different keys, so only trust tells them apart.
  const Cert relay = MakeCert("IP:127.0.0.1");
  const Cert other = MakeCert("IP:127.0.0.1");
  const Cert named = MakeCert("DNS:relay.example.org");
  // named is in the trusted file too, so only its name is wrong for this address. OpenSSL takes
  // its default CA file from SSL_CERT_FILE.
  const std::string trusted = WriteTemp("kv-turn-trusted", relay.cert_pem + named.cert_pem);
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  struct Case {
    const char* what;
    const Cert* server;
    bool carried;
  } cases[] = {
      {"trusted, names the address", &relay, true},
      {"not trusted", &other, false},
      {"trusted, for another name", &named, false},
  };
  // The length is given because the text starts with a zero byte; 25 includes the literal's
  // closing zero. The 20,025 bytes are more than one TLS record can hold (16,384).
  const std::string msg = std::string("\x00\x03\x00\x00 an allocate request", 25) + std::string(20000, 'x');
  for (const auto& c : cases) {
    EchoServer server(*c.server);
    auto tunnel = rtc::TurnTlsTunnel::Start("127.0.0.1", std::to_string(server.Port()));
    ASSERT_TRUE(tunnel) << tunnel.error().Message();
    EXPECT_EQ(RoundTrip((*tunnel)->Port(), msg) == msg, c.carried) << c.what;
    (*tunnel)->Close();
    (*tunnel)->Close();
  }
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(trusted);
}

TEST(TurnTlsTunnel, CloseEndsLiveConnections) {
  const Cert relay = MakeCert("IP:127.0.0.1");
  const std::string trusted = WriteTemp("kv-turn-live", relay.cert_pem);
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  EchoServer server(relay);
  auto tunnel = rtc::TurnTlsTunnel::Start("127.0.0.1", std::to_string(server.Port()));
  ASSERT_TRUE(tunnel);
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), (*tunnel)->Port()});
  // The echo shows that the connection is up through to the server before Close is called.
  asio::write(s, asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  asio::read(s, asio::buffer(got));
  EXPECT_EQ(got, "ping");
  std::jthread closer([&] { (*tunnel)->Close(); });
  closer.join();
  // The tunnel's side is gone: the next read ends.
  boost::system::error_code ec;
  char c;
  // The four echoed bytes were already read and Close has returned, so this read finishes only by
  // the connection ending.
  asio::read(s, asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(trusted);
}

}  // namespace
