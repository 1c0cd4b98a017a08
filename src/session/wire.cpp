// The wire forms of what viewers and the cloud service send about a session: the rights
// ("perms"), the ICE servers ("iceServers") and trickled candidates. All of it is outside input.
#include <algorithm>

#include "base/text.h"
#include "session/hub.h"
#include "session/session.h"

namespace session {

rights::Perms parsePermsText(const std::string& raw) {
  if (raw.empty() || raw == "null") return rights::fullPerms();
  auto j = base::ParseJson(raw);
  if (!j || !j->is_object()) return rights::Perms{};
  // A member of the wrong type makes the whole value unreadable: no rights at all.
  for (const char* k : {"control", "clipboard", "upload", "download", "system", "approval", "audio"}) {
    auto it = j->find(k);
    if (it != j->end() && !it->is_boolean() && !it->is_null()) return rights::Perms{};
  }
  if (auto it = j->find("apps"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return rights::Perms{};
    for (const auto& a : *it)
      if (!a.is_string()) return rights::Perms{};
  }
  rights::Perms p = rights::parsePerms(*j);
  for (auto& a : p.Apps) a = base::LowerASCII(base::TrimSpace(a));
  if (!p.Apps.empty()) p.System = false;
  return p;
}

std::vector<rtc::IceServer> parseICEServers(const std::string& raw) {
  std::vector<rtc::IceServer> out;
  if (raw.empty()) return out;
  auto j = base::ParseJson(raw);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (e.is_null()) continue;  // read as an entry without URLs: skipped below
    if (!e.is_object()) return {};
    auto user = e.find("username");
    auto cred = e.find("credential");
    if ((user != e.end() && !user->is_string() && !user->is_null()) ||
        (cred != e.end() && !cred->is_string() && !cred->is_null()))
      return {};
  }
  for (const auto& e : *j) {
    if (e.is_null()) continue;
    rtc::IceServer s;
    auto urls = e.find("urls");
    if (urls == e.end()) continue;
    if (urls->is_string() && !urls->get<std::string>().empty()) {
      s.urls.push_back(urls->get<std::string>());
    } else if (urls->is_array() && std::all_of(urls->begin(), urls->end(), [](const auto& u) { return u.is_string(); })) {
      for (const auto& u : *urls) s.urls.push_back(u.get<std::string>());
    } else {
      continue;
    }
    s.username = base::Member<std::string>(e, "username").value_or("");
    s.credential = base::Member<std::string>(e, "credential").value_or("");
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<rtc::Candidate> parseCandidate(const base::Json& j) {
  auto line = base::Member<std::string>(j, "candidate");
  if (!line) return std::nullopt;
  rtc::Candidate c;
  c.candidate = *line;
  c.sdpMid = base::Member<std::string>(j, "sdpMid").value_or("");
  c.sdpMlineIndex = base::Member<int>(j, "sdpMLineIndex").value_or(0);
  c.usernameFragment = base::Member<std::string>(j, "usernameFragment").value_or("");
  return c;
}

}  // namespace session
