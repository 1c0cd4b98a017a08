/*
 * Keeps an installed agent current from a manifest on its web site. runUpdater sleeps, calls
 * checkForUpdate and repeats until an update is installed or the context ends. A check goes from
 * the manifest through version comparison, URL and digest tests, download and trial run to
 * replaceFile, and a failure before that last step leaves the installed executable untouched. The
 * update directory is scratch space, cleared before a download and after an install.
 */
#include "update/update.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

#include "base/log.h"
#include "base/text.h"
#include "net/url.h"

namespace update {

namespace fs = std::filesystem;

namespace {

constexpr size_t kManifestLimit = 65536;
constexpr uint64_t kDownloadLimit = 209715200;  // 200 MiB
constexpr auto kManifestTimeout = std::chrono::seconds(30);
constexpr auto kDownloadTimeout = std::chrono::seconds(900);
constexpr auto kTestRunLimit = std::chrono::seconds(20);
constexpr char kDownloadName[] = "kestrelvane-agent.exe";

std::string withSlash(std::string_view web) {
  while (!web.empty() && web.back() == '/') web.remove_suffix(1);
  return std::string(web) + "/";
}

std::string hostWithPort(const net::URL& u) { return u.port.empty() ? u.host : u.host + ":" + u.port; }

// These hosts are exempt from the https requirement in checkForUpdate. The match is on the exact
// text.
bool localHost(const net::URL& u) {
  const std::string h = u.Hostname();
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

std::optional<std::array<uint8_t, 32>> decodeDigest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; i++) {
    int v = 0;
    for (int k = 0; k < 2; k++) {
      const char c = hex[2 * i + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      // The first digit is the high one: "a7" gives 10 * 16 + 7 = 167.
      v = v * 16 + d;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> agentHeaders(const options& o) {
  return {{"User-Agent", o.userAgent}};
}

}  // namespace

std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view text) {
  std::string t(base::TrimSpace(text));
  std::string_view s = t;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);
  std::array<uint64_t, 3> v{};
  for (int i = 0; i < 3; i++) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
    uint64_t n = 0;
    while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
      // Up to this bound, n * 10 + 9 still fits in 64 bits; a larger n is rejected before it could
      // wrap.
      if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(s.front() - '0');
      s.remove_prefix(1);
    }
    v[static_cast<size_t>(i)] = n;
    if (i < 2) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return v;
}

// Compares number by number, so 1.10.0 is newer than 1.9.5, and 1.4.2-rc1 counts as equal to
// 1.4.2. An unreadable candidate is never newer; an unreadable current version gives way to any
// readable candidate.
bool newerVersion(std::string_view candidate, std::string_view current) {
  const auto c = parseVersion(candidate);
  if (!c) return false;
  const auto cur = parseVersion(current);
  if (!cur) return true;
  return *c > *cur;
}

std::string manifestURL(std::string_view web) {
  const std::string base = withSlash(web);
  auto u = net::ParseURL(base);
  if (!u) return base + "download/agent.json";
  auto r = net::ResolveReference(*u, "download/agent.json");
  return r ? r->String() : base + "download/agent.json";
}

base::Result<base::Json> getJSON(const base::Context& ctx, const options& o, const std::string& url) {
  net::Request req;
  req.url = url;
  req.headers = agentHeaders(o);
  req.headers.emplace_back("Cache-Control", "no-cache");
  req.timeout = kManifestTimeout;
  req.maxBody = kManifestLimit;
  auto res = o.client.Do(ctx, req);
  if (!res) return base::Fail(res.error());
  if (res->status != 200) return base::Fail(base::Errorf("%s: HTTP %d", url.c_str(), res->status));
  return base::ParseJson(res->body);
}

base::Result<updateManifest> parseManifest(const base::Json& j) {
  if (!j.is_object()) return base::Fail("update manifest is not a JSON object");
  updateManifest m;
  // Members of the wrong type are decoding errors; unknown ones are ignored.
  for (auto [key, field] : {std::pair{"version", &m.Version}, {"url", &m.URL}, {"sha256", &m.SHA256}}) {
    if (auto st = base::ReadMember(j, key, *field); !st) return base::Fail(st.error().Wrap("update manifest"));
  }
  return m;
}

// Writes the body to path and hashes it in the same pass. An empty Error means success. The file
// is removed here only on a digest mismatch; after other failures it stays until the directory is
// next cleared.
base::Error download(const base::Context& ctx, const options& o, const std::string& url, const fs::path& path,
                     const std::array<uint8_t, 32>& expected) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Error::New("SHA-256 unavailable");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Error::New("create " + path.string() + " failed");
  uint64_t written = 0;
  net::Request req;
  req.url = url;
  req.headers = agentHeaders(o);
  req.timeout = kDownloadTimeout;
  req.followRedirects = true;
  req.sink = [&](std::string_view chunk) {
    // Past the limit the body is cut: the digest then cannot match.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kDownloadLimit - written));
    // Returning true lets the transfer go on while the rest is discarded. As written never exceeds
    // the limit, the subtraction above can't wrap.
    if (take == 0) return true;
    out.write(chunk.data(), static_cast<std::streamsize>(take));
    EVP_DigestUpdate(md.get(), chunk.data(), take);
    written += take;
    return static_cast<bool>(out);
  };
  auto res = o.client.Do(ctx, req);
  // Closing flushes the buffered data, so a late write error shows in the stream test below.
  out.close();
  if (!res) return res.error();
  if (res->status != 200) return base::Errorf("download: HTTP %d", res->status);
  if (!out) return base::Error::New("write " + path.string());
  std::array<uint8_t, 32> got{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), got.data(), &len);
  if (len == 32 && got == expected) return {};
  std::error_code ec;
  fs::remove(path, ec);
  return base::Error::New("downloaded update doesn't match its checksum");
}

// Returns true when an update was installed, false when the manifest offers nothing newer, and an
// error otherwise. The URL and digest are examined only after the version, so faults in them go
// unreported while there is nothing to install.
base::Result<bool> checkForUpdate(const base::Context& ctx, const options& o) {
  const std::string baseText = withSlash(o.web);
  auto base = net::ParseURL(baseText);
  if (!base || (base->scheme != "https" && !localHost(*base)))
    return base::Fail(base::Format("updates need an https site, not %s", base::Quote(o.web).c_str()));
  auto j = getJSON(ctx, o, manifestURL(o.web));
  if (!j) return base::Fail(j.error());
  auto m = parseManifest(*j);
  if (!m) return base::Fail(m.error());
  if (!newerVersion(m->Version, o.ownVersion)) return false;
  auto url = net::ResolveReference(*base, m->URL);
  // The download must share the site's scheme, host and port, so a manifest can't name a file
  // elsewhere.
  if (!url || url->scheme != base->scheme || hostWithPort(*url) != hostWithPort(*base))
    return base::Fail(base::Format("update URL %s isn't on %s", base::Quote(m->URL).c_str(), base->host.c_str()));
  const auto digest = decodeDigest(m->SHA256);
  if (!digest) return base::Fail("update manifest has no valid sha256");
  base::Logf("updating %s -> %s", o.ownVersion.c_str(), m->Version.c_str());

  std::error_code ec;
  fs::remove_all(o.updateDir, ec);
  // create_directories also returns false when the directory already exists; only a set ec is a
  // failure.
  if (!fs::create_directories(o.updateDir, ec) && ec) return base::Fail(base::Error::New(ec.message()).Wrap("create " + o.updateDir.string()));
  const fs::path file = o.updateDir / kDownloadName;
  if (auto err = download(ctx, o, url->String(), file, *digest)) return base::Fail(err);

  auto ran = o.testRun ? o.testRun(file, kTestRunLimit) : runVersion(file, kTestRunLimit);
  const std::string output = ran ? std::string(base::TrimSpace(*ran)) : std::string();
  // A clean exit isn't enough: the output must contain the version text exactly as the manifest
  // spells it, including a leading v.
  if (!ran || output.find(m->Version) == std::string::npos)
    return base::Fail(base::Format("downloaded agent didn't run correctly (%s, %s)",
                                   ran ? "none" : ran.error().Message().c_str(), base::Quote(output).c_str()));
  if (auto err = replaceFile(file, o.installedExe)) return base::Fail(err.Wrap("install update"));
  fs::remove_all(o.updateDir, ec);
  base::Logf("version %s installed", m->Version.c_str());
  return true;
}

void runUpdater(const base::Context& ctx, const std::function<void()>& onUpdated, const options& o,
                const schedule& when) {
  std::error_code ec;
  // Clears the previous executable, which replaceFile can't always delete while it is still
  // running.
  fs::remove(fs::path(o.installedExe.string() + ".old"), ec);
  std::random_device rd;
  std::mt19937_64 rng(rd());
  // Both ends of the jitter are included: 60 s fixed with 30 s jitter gives 60 to 90 s. The jitter
  // must not be negative.
  const auto pick = [&](std::chrono::seconds fixed, std::chrono::seconds jitter) {
    return fixed + std::chrono::seconds(std::uniform_int_distribution<int64_t>(0, jitter.count())(rng));
  };
  std::chrono::seconds wait = pick(when.first, when.firstJitter);
  for (;;) {
    if (!base::Sleep(ctx, wait)) return;
    auto installed = checkForUpdate(ctx, o);
    if (!installed) {
      // An error after cancellation is expected, so it isn't logged. Other errors are logged and
      // the next period tries again.
      if (ctx.Done()) return;
      base::Logf("update check: %s", installed.error().Message().c_str());
    } else if (*installed) {
      onUpdated();
      return;
    }
    wait = pick(when.period, when.periodJitter);
  }
}

// Copies to a ".new" file beside the destination first, so the slow part leaves the installed file
// alone and the swap is just renames within one directory. The current file is moved to ".old"
// because Windows lets a running executable be renamed but not overwritten.
base::Error replaceFile(const fs::path& source, const fs::path& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return base::Error::New("open " + source.string() + " failed");
  const fs::path next = destination.string() + ".new", old = destination.string() + ".old";
  std::error_code ec;
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    if (!out) return base::Error::New("create " + next.string() + " failed");
    out << in.rdbuf();
    out.flush();
    // Inserting an empty stream buffer sets the fail bit, so an empty source is refused here too.
    if (!out || in.bad()) {
      out.close();
      fs::remove(next, ec);
      return base::Error::New("copy to " + next.string() + " failed");
    }
    out.close();
    if (!out) {
      fs::remove(next, ec);
      return base::Error::New("close " + next.string() + " failed");
    }
  }
  fs::remove(old, ec);
  // On a first install there is nothing to set aside.
  if (fs::exists(destination, ec)) {
    fs::rename(destination, old, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(next, ignored);
      return base::Error::New(ec.message()).Wrap("rename " + destination.string());
    }
  }
  fs::rename(next, destination, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the previous executable back, since the destination is vacant at this point. A separate
    // error code keeps the original cause for the message.
    fs::rename(old, destination, ignored);
    return base::Error::New(ec.message()).Wrap("rename " + next.string());
  }
  fs::remove(old, ec);  // an executable still running stays until the next update task
  return {};
}

}  // namespace update
