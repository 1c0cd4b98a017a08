/*
 * Starts Node scripts as child processes and drives the cloud service through HTTP.
 * NodeProcess::Start reads the child's output through a pipe until it names its port, and
 * CloudService builds its URL from that port for every request. UseTLS has to come before Start,
 * because the certificate paths it sets decide the start options, the URL scheme and what the
 * clients trust. LinkDevice and SupportCode then chain such requests into ready-made test data.
 * Failures come back as error values, not exceptions.
 */
#include "service_linux.h"

#include "base/base64.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/context.h"
#include "cloud/signaling.h"
#include "net/http.h"
#include "paths.h"

extern char** environ;

namespace cloudtest {

std::string NodePath() { return KV_NODE; }

// The control interface's token: chosen here, handed to the service in the environment.
static const std::string& ControlToken() {
  // Kept for the whole process, so a service started again still accepts the same token.
  static const std::string token = [] {
    std::random_device rd;
    std::string t = "kvtest-";
    for (int i = 0; i < 4; i++) t += std::to_string(rd());
    return t;
  }();
  return token;
}
std::string SourceDir() { return testsupport::SourcePath(); }

// Any earlier process is stopped first, so one object never holds two. On success the port is
// known; on failure no process is left behind.
base::Status NodeProcess::Start(const std::vector<std::string>& args) {
  Stop();
  int pipefd[2];
  if (pipe(pipefd) != 0) return base::Fail(base::Error::Posix(errno).Wrap("pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child keeps only the copy on its standard output; both original pipe ends are closed in
  // it.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addclose(&fa, pipefd[1]);
  std::vector<std::string> all{NodePath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its write end, or read would never report the end of output when the
  // child exits.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return base::Fail(base::Error::Posix(rc).Wrap("start node"));
  }
  pid_ = pid;
  // Kept open after the port is found, as the child could fail on a later write if nobody held the
  // reading end.
  out_ = pipefd[0];
  // Wait for the line that names the port.
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{out_, POLLIN, 0};
    // Waiting in steps of 100 ms lets the loop check its deadline even when the child prints
    // nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    // End of output means the child has closed it, usually by exiting, so there is no point in
    // waiting out the 20 seconds.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    auto at = text.find("://127.0.0.1:");
    if (at != std::string::npos) {
      size_t i = at + 13;
      int port = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') port = port * 10 + (text[i++] - '0');
      // Digits at the very end may be only part of the number: a read can stop after ":41" with
      // "234" still to come. The port counts only once another character follows it.
      if (i < text.size()) {
        port_ = port;
        return {};
      }
    }
  }
  Stop(true);
  return base::Fail("node did not report its port; output: " + text);
}

// Resetting the pid and the descriptor makes a second call do nothing, so the destructor can
// follow an explicit Stop. The port is kept, so URL() still gives the last address.
void NodeProcess::Stop(bool hard) {
  if (pid_ > 0) {
    kill(pid_, hard ? SIGKILL : SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

CloudService::CloudService() {
  // mkdtemp writes the chosen name into this array, so it can't be a string constant. If it fails,
  // data_ stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/kv-signaling-XXXXXX";
  if (mkdtemp(tmpl)) data_ = tmpl;
}

CloudService::~CloudService() {
  // The service must be gone before its data folder is removed, or it could still write there.
  proc_.Stop();
  if (!data_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }
}

base::Status CloudService::UseTLS() {
  // Both files lie in the data folder and disappear with it.
  caFile_ = data_ + "/cert.pem";
  keyFile_ = data_ + "/key.pem";
  return MakeCertificate(caFile_, keyFile_);
}

base::Status MakeCertificate(const std::string& certFile, const std::string& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key && x;
  if (ok) {
    // The field counts from zero, so 2 means version 3, which the extensions below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until a day from now, so a small clock difference does no harm.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kv test"), -1, -1, 0);
    // Issuer and subject are the same because the certificate signs itself; with CA:TRUE, clients
    // can use it as their trust root.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // The certificate takes a copy of the extension, so it is freed in either case; freeing null
      // is allowed.
      ok = ok && ext && X509_add_ext(x, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set before. The call returns
    // the signature's length, hence the test for more than 0.
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = fopen(certFile.c_str(), "w");
    FILE* k = fopen(keyFile.c_str(), "w");
    ok = c && k && PEM_write_X509(c, x) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) fclose(c);
    if (k) fclose(k);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) return base::Fail("make a test certificate");
  return {};
}

// The data folder stays the same across calls, so a restarted service finds its earlier data.
// Passing the previous port keeps the URL unchanged too.
base::Status CloudService::Start(const std::vector<std::string>& extra, int port) {
  std::vector<std::string> args{SourceDir() + "/cloud/server.js", "--listen", "127.0.0.1:" + std::to_string(port),
                                "--data", data_, "--control", "--quiet"};
  if (!caFile_.empty()) args.insert(args.end(), {"--tls-cert", caFile_, "--tls-key", keyFile_});
  args.insert(args.end(), extra.begin(), extra.end());
  setenv("KESTRELVANE_CONTROL_TOKEN", ControlToken().c_str(), 1);
  return proc_.Start(args);
}

// Only the exact status given is accepted, and the error carries the status and body received. An
// empty body becomes an empty object, since it would not parse as JSON.
base::Result<base::Json> CloudService::Post(const std::string& path, const base::Json& body, int wantStatus) {
  base::Context ctx;
  net::Client http(net::ClientOptions{caFile_});
  auto res = net::PostJSON(ctx, http, URL() + path, body.dump());
  if (!res) return base::Fail(res.error().Wrap("POST " + path));
  if (res->status != wantStatus) {
    return base::Fail(base::Errorf("POST %s: HTTP %d %s", path.c_str(), res->status, res->body.c_str()));
  }
  if (res->body.empty()) return base::Json::object();
  return base::ParseJson(res->body);
}

base::Result<base::Json> CloudService::Control(const std::string& path, const base::Json& body) {
  base::Context ctx;
  net::Client http(net::ClientOptions{caFile_});
  net::Request req{.method = "POST", .url = URL() + "/control/" + path, .body = body.dump()};
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + ControlToken()}};
  auto res = http.Do(ctx, req);
  if (!res) return base::Fail(res.error().Wrap("POST /control/" + path));
  // Any status other than 200 is an error here, even another 2xx.
  if (res->status != 200) {
    return base::Fail(base::Errorf("POST /control/%s: HTTP %d %s", path.c_str(), res->status, res->body.c_str()));
  }
  if (res->body.empty()) return base::Json::object();
  return base::ParseJson(res->body);
}

base::Result<base::Json> CloudService::State() {
  base::Context ctx;
  net::Client http(net::ClientOptions{caFile_});
  net::Request req;
  req.url = URL() + "/control/state";
  req.headers = {{"Authorization", "Bearer " + ControlToken()}};
  auto res = http.Do(ctx, req);
  if (!res) return base::Fail(res.error());
  return base::ParseJson(res->body);
}

// Goes through the steps in order: make a key, ask for a code with its public half, approve the
// code, then store the device id from the approval. The private key stays in the returned
// identity, so a test can act as that device.
base::Result<Device> CloudService::LinkDevice(const std::string& name) {
  auto key = identity::GenerateKey();
  if (!key) return base::Fail(key.error());
  Device d;
  d.identity.Server = URL();
  d.identity.Key = *key;
  const auto pub = d.identity.Public();
  auto code = Post("/api/devices/code",
                   {{"platform", "windows"}, {"publicKey", base::Base64URL(pub)}, {"name", name}}, 201);
  if (!code) return base::Fail(code.error());
  auto ok = Control("codes/approve", {{"userCode", (*code)["userCode"]}});
  if (!ok) return base::Fail(ok.error());
  d.id = (*ok)["deviceId"].get<std::string>();
  d.identity.DeviceID = d.id;
  return d;
}

base::Result<std::pair<std::string, std::string>> CloudService::SupportCode() {
  auto r = Post("/api/support/start", {{"name", "Support test"}, {"version", "1.0.2"}}, 201);
  if (!r) return base::Fail(r.error());
  return std::pair{(*r)["code"].get<std::string>(), (*r)["secret"].get<std::string>()};
}

}  // namespace cloudtest
