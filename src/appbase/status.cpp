/*
 * Turns the agent's status record into indented JSON and back, and keeps it in a file that is
 * rewritten while others may read it. A write fills a temporary file and renames it over the
 * target, so a reader meets the old record or the new one, not half of one. statusWriter remembers
 * the last record and holds its mutex across the file write, so its writes follow one another.
 * Reading loads the whole file before parseStatus looks at it.
 */
#include "appbase/status.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/json.h"
#include "base/log.h"

namespace app {

std::string statusJSON(const agentStatus& s) {
  base::Json j;
  j["version"] = s.Version;
  j["state"] = s.State;
  if (!s.Code.empty()) j["code"] = s.Code;
  // Left out when unset; parseStatus tests for the key, so an unset expiry stays unset after a
  // round trip.
  if (s.CodeExpires) j["codeExpires"] = base::FormatRFC3339(*s.CodeExpires);
  if (!s.Device.empty()) j["device"] = s.Device;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  j["web"] = s.Web;
  j["updated"] = base::FormatRFC3339(s.Updated);
  return base::DumpIndented(j);
}

base::Result<agentStatus> parseStatus(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("status file: not a JSON object");
  agentStatus s;
  auto str = [&](const char* key, std::string* out) -> base::Status {
    if (auto st = base::ReadMember(*j, key, *out); !st) return base::Fail(st.error().Wrap("status file"));
    return {};
  };
  auto instant = [&](const char* key, base::Instant* out) -> base::Status {
    std::string t;
    if (auto st = str(key, &t); !st) return st;
    // An empty text is no error: *out keeps the value the caller gave it.
    if (t.empty()) return {};
    auto v = base::ParseRFC3339(t);
    if (!v) return base::Fail(v.error());
    *out = *v;
    return {};
  };
  base::Status st;
  for (auto [key, out] : {std::pair{"version", &s.Version}, {"state", &s.State}, {"code", &s.Code},
                          {"device", &s.Device}, {"detail", &s.Detail}, {"web", &s.Web}})
    if (st = str(key, out); !st) return base::Fail(st.error());
  if (j->contains("codeExpires")) {
    base::Instant t{};
    if (st = instant("codeExpires", &t); !st) return base::Fail(st.error());
    s.CodeExpires = t;
  }
  if (st = instant("updated", &s.Updated); !st) return base::Fail(st.error());
  return s;
}

base::Status writeStatusTo(const fs::path& path, agentStatus s) {
  s.Updated = base::Now();
  const std::string data = statusJSON(s);
  fs::path tmp = path;
  // Appended to the whole name, so the temporary file lies in the target's directory and the
  // rename stays within one file system.
  tmp += ".tmp";
  std::FILE* f = openFile(tmp, "wb");
  if (!f) return base::Fail(base::Error::Posix(errno).Wrap("write " + pathText(tmp)));
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose flushes the buffer, so a full disk may show only here. Both results are checked before
  // the rename, and a failed write leaves the previous file in place.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return base::Fail(base::Error::New("write " + pathText(tmp) + ": short write"));
  std::error_code ec;
  fs::rename(tmp, path, ec);
#ifdef _WIN32
  // A reader that has the file open (the tray, a moment at a time) makes Windows refuse to
  // replace it: try again for up to half a second.
  for (int i = 0; ec && i < 25; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::rename(tmp, path, ec);
  }
#endif
  if (ec) return base::Fail(base::Error::New(ec.message()).Wrap("rename " + pathText(tmp)));
  return {};
}

base::Status writeStatus(agentStatus s) { return writeStatusTo(statusPath(), std::move(s)); }

base::Result<agentStatus> readStatusFrom(const fs::path& path) {
  std::FILE* f = openFile(path, "rb");
  if (!f) return base::Fail(base::Error::Posix(errno).Wrap("read " + pathText(path)));
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; only the stream's error flag
  // tells them apart, and it must be read before fclose.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return base::Fail(base::Error::New("read " + pathText(path) + ": I/O error"));
  return parseStatus(data);
}

base::Result<agentStatus> readStatus() { return readStatusFrom(statusPath()); }

statusWriter::statusWriter(agentStatus base, fs::path path) : base_(std::move(base)), path_(std::move(path)) {}

void statusWriter::set(agentStatus status) {
  std::lock_guard lock(mu_);
  // An empty Device means unchanged: after a set with "pc1", a set without a device still writes
  // "pc1".
  if (status.Device.empty()) status.Device = cur_.Device;
  status.Version = base_.Version;
  status.Web = base_.Web;
  // Stored before the write, so after a failed write the next heartbeat tries the same record
  // again.
  cur_ = status;
  auto st = writeStatusTo(path_.empty() ? statusPath() : path_, status);
  if (!st) base::Logf("status file: %s", st.error().Message().c_str());
}

agentStatus statusWriter::current() {
  std::lock_guard lock(mu_);
  return cur_;
}

void statusWriter::heartbeat(const base::Context& ctx) {
  while (base::Sleep(ctx, std::chrono::seconds(30))) set(current());
}

}  // namespace app
