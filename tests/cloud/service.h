// The project's cloud service (cloud/server.js) for one test: started with its control
// interface on a free loopback port and a fresh data folder, stopped and removed at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "logs.h"
#include "net/http.h"
#include "paths.h"

// Declared by hand because POSIX leaves this to the program; posix_spawn needs it to pass on the
// environment.
extern char** environ;

namespace cloud {

// The token of the service's control interface: chosen here, handed over in the environment
// (only this user can read it), sent with every control request.
inline const std::string& ControlToken() {
  // Built once per process at first use, so the started service and the later requests share the
  // same value.
  static const std::string token = [] {
    std::random_device rd;
    std::string t = "kvtest-";
    for (int i = 0; i < 4; i++) t += std::to_string(rd());
    return t;
  }();
  return token;
}

// The constructor starts the service and waits for its address. It reports no error itself: a
// failed start leaves url_ empty, so ok() has to be checked before requests are made.
class CloudService {
 public:
  // extra: start options such as "--code-lifetime", "3".
  explicit CloudService(std::vector<std::string> extra = {}) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("kv-cloud-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "data");
    const std::string out = (dir_ / "service.log").string();
    // Port 0 lets the system choose a free port, which is then read from the service's log.
    std::vector<std::string> args = {KV_NODE, testsupport::SourcePath("cloud/server.js"), "--listen", "127.0.0.1:0",
                                     "--data", (dir_ / "data").string(), "--control", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not change from here until the
    // spawn. The closing null marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output is opened first and then duplicated to standard error; in the other order,
    // errors would go to the test's own output.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    // Has to come before the spawn, which hands over the environment as it is at that moment.
    setenv("KESTRELVANE_CONTROL_TOKEN", ControlToken().c_str(), 1);
    // posix_spawn returns its error and may leave the pid undefined, so the pid is set back to -1
    // for the destructor.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) return;
    // "kestrelvane cloud listening on http://127.0.0.1:PORT"
    const std::string mark = "listening on ";
    // Each try reads the log again from the top. The address is what follows the mark, up to a
    // space if there is one. After 20 seconds without it, url_ stays empty.
    testsupport::Eventually(
        [&] {
          std::ifstream f(out);
          std::string line;
          while (std::getline(f, line)) {
            if (auto p = line.find(mark); p != std::string::npos) {
              url_ = line.substr(p + mark.size());
              if (auto sp = url_.find(' '); sp != std::string::npos) url_.resize(sp);
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20));
  }
  ~CloudService() {
    // The check matters, since kill with -1 would signal every process this user may signal.
    // Waiting afterwards reaps the child and makes sure it no longer writes to the folder being
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would stop the same process and remove the same folder a second time.
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  bool ok() const { return !url_.empty(); }
  const std::string& URL() const { return url_; }
  std::string Log() const {
    std::ifstream f(dir_ / "service.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // A control request; the status and the parsed answer.
  std::pair<int, base::Json> Control(const std::string& what, const base::Json& body = base::Json::object()) {
    return Post("/control/" + what, body);
  }
  std::pair<int, base::Json> Post(const std::string& path, const base::Json& body,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  net::Response* raw = nullptr) {
    // The token is added only for paths under /control/, and the caller's headers follow the
    // built-in ones. Status 0 means that no HTTP answer came; a body that isn't JSON gives a null
    // value with the real status. raw receives the whole response for callers that need its
    // headers.
    net::Request req{.method = "POST", .url = url_ + path, .body = body.dump()};
    req.headers = {{"Content-Type", "application/json"}};
    if (path.rfind("/control/", 0) == 0) req.headers.push_back({"Authorization", "Bearer " + ControlToken()});
    req.headers.insert(req.headers.end(), headers.begin(), headers.end());
    auto r = net::Client().Do(base::Context(), req);
    if (!r) return {0, base::Json()};
    if (raw) *raw = *r;
    auto j = base::ParseJson(r->body);
    return {r->status, j ? *j : base::Json()};
  }
  base::Json State() {
    net::Request req{.url = url_ + "/control/state"};
    req.headers = {{"Authorization", "Bearer " + ControlToken()}};
    auto r = net::Client().Do(base::Context(), req);
    if (!r) return base::Json();
    auto j = base::ParseJson(r->body);
    return j ? *j : base::Json();
  }

  // Adds an account, signs in and makes a team install key in it; the key text.
  std::string TeamKey(const std::string& email = "team@example.org") {
    const std::string password = "correct horse battery staple";
    Control("users", {{"email", email}, {"password", password}});
    net::Response signin;
    Post("/api/signin", {{"email", email}, {"password", password}}, {{"Origin", url_}}, &signin);
    std::string cookie = signin.Header("Set-Cookie");
    // Only the name and value go back to the server: "sid=abc; Path=/" becomes "sid=abc". Without
    // a semicolon the text is kept whole.
    cookie = cookie.substr(0, cookie.find(';'));
    auto [st, key] = Post("/api/account/teamkeys/create", {{"name", "Office"}}, {{"Origin", url_}, {"Cookie", cookie}});
    // An empty key tells the caller that one of the steps failed, as the earlier ones aren't
    // checked separately.
    if (st != 201) return "";
    return base::Member<std::string>(key, "key").value_or("");
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace cloud
