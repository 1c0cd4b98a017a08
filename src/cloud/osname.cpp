// The name of the system the agent runs on, as the dashboard shows it: the parts that are the
// same on every platform (reading os-release, naming a Windows version).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cloud/link.h"

namespace cloud {

namespace {

// One line, no control characters, at most kMaxOSName bytes, cut between UTF-8 characters.
constexpr size_t kMaxOSName = 100;
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  if (out.size() > kMaxOSName) {
    size_t n = kMaxOSName;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    out.resize(n);
  }
  return std::string(base::TrimSpace(out));
}

// A value as os-release writes it: bare, or in double or single quotes with \", \\, \$ and \`
// escaped inside double quotes.
std::string unquote(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) ++i;
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

std::string osReleaseName(std::string_view text) {
  std::string pretty, name, version;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    if (key == "PRETTY_NAME") pretty = unquote(line.substr(eq + 1));
    else if (key == "NAME") name = unquote(line.substr(eq + 1));
    else if (key == "VERSION_ID") version = unquote(line.substr(eq + 1));
  }
  if (pretty.empty() && !name.empty()) pretty = version.empty() ? name : name + " " + version;
  return oneLine(pretty);
}

std::string windowsName(uint32_t major, uint32_t minor, uint32_t build, bool server, std::string_view displayVersion) {
  std::string name;
  if (server) {
    // Servers are known by their year; their display versions ("21H2") say less.
    name = major < 10 ? "Windows Server" : build >= 26100 ? "Windows Server 2025" : build >= 20348 ? "Windows Server 2022"
         : build >= 17763 ? "Windows Server 2019" : build >= 14393 ? "Windows Server 2016" : "Windows Server";
    displayVersion = {};
  } else if (major == 10) {
    name = build >= 22000 ? "Windows 11" : "Windows 10";
  } else if (major == 6 && minor == 3) {
    name = "Windows 8.1";
  } else if (major == 6 && minor == 2) {
    name = "Windows 8";
  } else if (major == 6 && minor == 1) {
    name = "Windows 7";
  } else {
    name = "Windows " + std::to_string(major) + "." + std::to_string(minor);
  }
  const std::string shown = oneLine(displayVersion);
  if (!shown.empty()) name += " " + shown;
  return oneLine(name + " (build " + std::to_string(build) + ")");
}

}  // namespace cloud
