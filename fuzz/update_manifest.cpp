// The update manifest as the website serves it, through the whole update check: its JSON, the
// version rules, the download address resolved against the site, the digest. The HTTP client is
// replaced by one that serves the input as the manifest and a fixed executable as the download,
// so an update is installed only when the input names a newer version on the same site with the
// digest of exactly those bytes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSite = "https://updates.example/";
constexpr std::string_view kManifest = "https://updates.example/download/agent.json";
constexpr std::string_view kServed = "MZ a newer agent";  // sha256 in the seed corpus
constexpr std::string_view kInstalled = "MZ the installed agent";

std::string g_manifest;
std::string g_lastDownload;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace

// The website, served from memory.
namespace net {

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

base::Result<Response> Client::Do(const base::Context&, const Request& req) const {
  Response r;
  if (req.url == kManifest) {
    r.status = 200;
    r.body = g_manifest.substr(0, req.maxBody);
    r.truncated = g_manifest.size() > req.maxBody;
    return r;
  }
  g_lastDownload = req.url;
  if (!req.url.starts_with(kSite)) return base::Fail("no such host");
  r.status = 200;
  if (req.sink && !req.sink(kServed)) return base::Fail("write failed");
  return r;
}

}  // namespace net

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("kv-fuzz-update-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  const fs::path installed = dir / "kestrelvane-agent.exe";
  writeFile(installed, kInstalled);
  g_manifest.assign(reinterpret_cast<const char*>(data), size);
  g_lastDownload.clear();

  update::options o;
  o.web = std::string(kSite);
  o.ownVersion = "1.0.2";
  o.installedExe = installed;
  o.updateDir = dir / "update";
  o.testRun = [](const fs::path& exe, std::chrono::seconds) -> base::Result<std::string> {
    FUZZ_CHECK(readFile(exe) == kServed);
    return std::string("Kestrelvane agent 1.0.3\n");
  };
  auto done = update::checkForUpdate(base::Context(), o);
  if (done && *done) {
    // Installed: the site's own bytes, from the site, as a newer version that the test run named.
    FUZZ_CHECK(readFile(installed) == kServed);
    FUZZ_CHECK(g_lastDownload.starts_with(kSite));
    auto j = base::ParseJson(g_manifest);
    FUZZ_CHECK(j.has_value());
    auto m = update::parseManifest(*j);
    FUZZ_CHECK(m.has_value() && update::newerVersion(m->Version, "1.0.2"));
    FUZZ_CHECK(std::string_view("Kestrelvane agent 1.0.3").find(m->Version) != std::string_view::npos);
  } else {
    // Anything else leaves the installed file as it was.
    FUZZ_CHECK(readFile(installed) == kInstalled);
  }
  return 0;
}
