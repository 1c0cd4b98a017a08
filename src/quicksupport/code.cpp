/*
 * Asks the server for a support code in one POST and turns the reply into a supportStart, with the
 * parsing kept free of network work so that a status and body are all it needs.
 */
#include "quicksupport/code.h"

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"

namespace quicksupport {

namespace {


}  // namespace

// Taken by value so that it can be trimmed in place: "host//" gives "host/api/support/start".
std::string supportStartURL(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server + "/api/support/start";
}

base::Result<supportStart> parseSupportStart(int status, const std::string& body) {
  if (status != 201) return base::Fail(base::Format("server answered %d: %s", status, std::string(base::TrimSpace(body)).c_str()));
  const base::Error unreadable = base::Error::New("server sent an unreadable code");
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return base::Fail(unreadable);
  supportStart s;
  // One loop fills all three fields through pointers; a failed read of one rejects the whole
  // answer.
  for (auto [key, out] : {std::pair{"code", &s.Code}, std::pair{"display", &s.Display}, std::pair{"secret", &s.Secret}}) {
    if (!base::ReadMember(*j, key, *out)) return base::Fail(unreadable);
  }
  // An empty display form is let through, since signaling needs just the code and the secret.
  if (s.Code.empty() || s.Secret.empty()) return base::Fail(unreadable);
  return s;
}

base::Result<supportStart> requestSupportCode(const base::Context& ctx, const std::string& server,
                                              const std::string& name, const net::Client& http) {
  net::Request req;
  req.method = "POST";
  req.url = supportStartURL(server);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::Json{{"name", name}, {"version", base::kVersion}}.dump();
  req.timeout = kSupportTimeout;
  req.maxBody = kSupportMaxBody;
  auto r = http.Do(ctx, req);
  if (!r) return base::Fail(r.error());
  return parseSupportStart(r->status, r->body);
}

}  // namespace quicksupport
