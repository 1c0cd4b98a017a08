/*
 * Obtains the identity a device goes online with. identityFor returns a stored one or falls
 * through to link, which makes a key pair, runs Register and saves the result. Register requests a
 * code, hands it to the callback and lets poll wait for the decision; an expired code starts
 * another round with the same public key. The team key is process-wide state that requestCode
 * reads for each request, so link loads it before Register and clears it after the save.
 */
#include "cloud/link.h"

#include "base/base64.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace cloud {

const base::Error ErrCodeExpired = base::Error::Sentinel("link code expired");
const base::Error ErrDeclined = base::Error::Sentinel("the link request was declined");

namespace {

constexpr std::chrono::seconds kFirstDelay{1};

// Guards teamKey; teamInstallKey returns a copy, so callers never hold a reference while another
// thread sets it.
std::mutex teamKeyMu;
std::string teamKey;


struct codeResponse {
  std::string DeviceCode;
  std::string UserCode;
  int64_t ExpiresIn = 0;
  // Stays 0 when the answer leaves it out, which poll turns into one second.
  int64_t Interval = 0;
};

// The answer to a code request; a present key of the wrong type is an error, a missing one
// keeps its zero value.
base::Result<codeResponse> parseCodeResponse(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("the answer is not a JSON object");
  codeResponse c;
  if (auto s = base::ReadMember(*j, "deviceCode", c.DeviceCode); !s) return base::Fail(s.error());
  if (auto s = base::ReadMember(*j, "userCode", c.UserCode); !s) return base::Fail(s.error());
  if (auto s = base::ReadMember(*j, "expiresIn", c.ExpiresIn); !s) return base::Fail(s.error());
  if (auto s = base::ReadMember(*j, "interval", c.Interval); !s) return base::Fail(s.error());
  return c;
}

// One code request: the answer, or why there is none.
base::Result<codeResponse> requestCode(const base::Context& ctx, const std::string& server, const std::string& publicKey,
                                       const std::string& name, const linkEnv& env) {
  base::Json body;
  body["platform"] = platformName();
  body["os"] = osDescription();
  body["publicKey"] = publicKey;
  body["name"] = name;
  // Read again for each request; without a key the field is left out rather than sent empty.
  if (std::string key = teamInstallKey(); !key.empty()) body["deployKey"] = key;
  auto r = post(ctx, env.http, server + "/api/devices/code", body.dump());
  if (!r) return base::Fail(r.error());
  if (r->status != 201) return base::Fail(base::Format("server answered %d: %s", r->status, std::string(base::TrimSpace(r->body)).c_str()));
  return parseCodeResponse(r->body);
}

}  // namespace

std::string teamInstallKey() {
  std::lock_guard l(teamKeyMu);
  return teamKey;
}

void setTeamInstallKey(std::string key) {
  std::lock_guard l(teamKeyMu);
  teamKey = std::move(key);
}

base::Result<net::Response> post(const base::Context& ctx, const net::Client& http, const std::string& url,
                                 const std::string& jsonBody) {
  return net::PostJSON(ctx, http, url, jsonBody);
}

base::Result<std::string> Register(const base::Context& ctx, const std::string& server, const std::string& publicKey,
                                   const std::string& name, const codeCallback& onCode, const linkEnv& env) {
  for (;;) {
    // Reset for each new code, so the back-off after an expiry starts again at one second.
    std::chrono::seconds delay = kFirstDelay;
    base::Result<codeResponse> code;
    for (;;) {
      code = requestCode(ctx, server, publicKey, name, env);
      if (code) break;
      // Checked before logging, so that a cancelled request is not reported as a server problem.
      if (ctx.Done()) return base::Fail(ctx.Err());
      base::Logf("can't get a link code from %s yet (%s); retrying in %s", server.c_str(), code.error().Message().c_str(),
                 base::FormatDuration(delay).c_str());
      if (!env.sleep(ctx, delay)) return base::Fail(ctx.Err());
      delay = nextDelay(delay);
    }
    // Must come before poll, which blocks until the code is approved, declined or expired.
    if (onCode) onCode(code->UserCode, std::chrono::seconds(code->ExpiresIn));
    auto id = poll(ctx, server, code->DeviceCode, code->UserCode, code->ExpiresIn, code->Interval, env);
    // Only an expiry goes round again; a refusal, a malformed approval or the context's error goes
    // back to the caller.
    if (!id && base::Is(id.error(), ErrCodeExpired)) {
      base::Logf("code %s expired; here's a new one", code->UserCode.c_str());
      continue;
    }
    return id;
  }
}

base::Result<std::string> poll(const base::Context& ctx, const std::string& server, const std::string& deviceCode,
                               const std::string& userCode, int64_t expiresIn, int64_t interval, const linkEnv& env) {
  (void)userCode;
  // A steady clock keeps the deadline in place when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expiresIn);
  const std::chrono::seconds every(interval > 0 ? interval : 1);
  base::Json body;
  body["deviceCode"] = deviceCode;
  const std::string text = body.dump();
  for (;;) {
    // The wait comes first: with an interval of 5, the first request goes out about 5 seconds
    // after the code was shown.
    if (!env.sleep(ctx, every) || ctx.Done()) return base::Fail(ctx.Err());
    // Tested after the wait, so no request starts once the lifetime has passed.
    if (std::chrono::steady_clock::now() > deadline) return base::Fail(ErrCodeExpired);
    auto r = post(ctx, env.http, server + "/api/devices/token", text);
    if (!r) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      continue;  // unreachable for now: poll again
    }
    switch (r->status) {
      case 200: {
        auto j = base::ParseJson(r->body);
        // A 200 without a non-empty deviceId string ends the polling with an error; it is not
        // retried.
        if (j) {
          if (auto id = base::Member<std::string>(*j, "deviceId"); id && !id->empty()) return *id;
        }
        return base::Fail(base::Format("unexpected approval response: %s", r->body.c_str()));
      }
      case 403:
        return base::Fail(ErrDeclined);
      case 404:
      // A code the server no longer knows counts as expired, so Register fetches a new one instead
      // of failing.
      case 410:
        return base::Fail(ErrCodeExpired);
      default:
        // Continues the outer loop, not the switch, and so waits another interval.
        continue;  // 428 (pending) and anything else: not yet
    }
  }
}

base::Result<identity::Identity> link(const base::Context& ctx, const linkOptions& o) {
  auto key = identity::GenerateKey();
  if (!key) return base::Fail(key.error());

  std::string name = o.Name;
  if (name.empty()) name = hostName();
  if (name.empty()) name = "Windows PC";

  // A key already set in the process wins over the file. A file that can't be opened is no error:
  // linking goes on without a key.
  if (teamInstallKey().empty() && !o.TeamKeyPath.empty()) {
    // The path is UTF-8; going through u8string keeps the platform's narrow encoding from
    // misreading it.
    std::ifstream in(std::filesystem::path(std::u8string(o.TeamKeyPath.begin(), o.TeamKeyPath.end())), std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      // A partly read key is dropped, and trimming removes a trailing newline that would otherwise
      // become part of the key.
      if (!in.bad()) setTeamInstallKey(std::string(base::TrimSpace(s.str())));
    }
  }
  const bool usedTeamKey = !teamInstallKey().empty();

  identity::Identity id;
  id.Key = *key;
  const identity::PublicKey pub = id.Public();
  // Only the public half is sent; the private key stays in id until Save.
  const std::string publicKey = base::Base64URL(pub);

  // Outlives single calls of onCode: a renewed code is printed again but doesn't open a second
  // browser page.
  bool browserOpened = false;
  auto onCode = [&](const std::string& code, std::chrono::seconds lifetime) {
    // The logged lifetime is in whole minutes: 90 seconds shows as 2 minutes.
    base::Logf("link code %s for %s (expires in %s)", code.c_str(), base::Quote(name).c_str(),
               base::FormatDuration(std::chrono::minutes(roundMinutes(lifetime))).c_str());
    // Comes before the Headless return, so a process without a console still reports its code.
    if (o.OnState) {
      o.OnState(LinkState{.State = "linking", .Code = code, .CodeExpires = base::Now() + lifetime, .Device = name});
    }
    if (o.Headless) return;
    printLinkCode(o.Out, o.Color, code, o.Web, name, lifetime);
    if (!o.NoBrowser && !browserOpened) {
      browserOpened = true;
      const std::string url = linkURL(o.Web, code);
      if (o.OpenBrowser) {
        o.OpenBrowser(url);
      } else {
        openBrowser(url);
      }
    }
  };

  auto deviceID = Register(ctx, o.Server, publicKey, name, onCode, o.Env);
  if (!deviceID) return base::Fail(deviceID.error());
  id.Server = o.Server;
  id.DeviceID = *deviceID;
  // Saved before the team key is dropped: if this fails, the key and its file remain for another
  // attempt.
  if (auto s = o.Store.Save(id); !s) return base::Fail(s.error().Wrap("save device identity"));

  if (usedTeamKey) {
    base::Logf("linked %s to its team", base::Quote(name).c_str());
    setTeamInstallKey("");
    if (!o.TeamKeyPath.empty()) {
      std::error_code ec;
      // The error_code overload doesn't throw, so a file that can't be removed doesn't undo a
      // finished link.
      std::filesystem::remove(std::filesystem::path(std::u8string(o.TeamKeyPath.begin(), o.TeamKeyPath.end())), ec);
    }
  }
  base::Logf("linked %s to your account", base::Quote(name).c_str());
  if (o.OnState) o.OnState(LinkState{.State = "offline", .Device = name, .Detail = "linked; connecting"});
  return id;
}

base::Result<identity::Identity> identityFor(const base::Context& ctx, const linkOptions& o) {
  auto stored = o.Store.Load();
  // Load has three outcomes: an error, no identity, or an identity. Having none falls through to
  // link without a log line.
  if (!stored) {
    base::Logf("device identity unreadable (%s); linking again", stored.error().Message().c_str());
  } else if (*stored && (*stored)->Server != o.Server) {
    // The comparison is exact text, so even a trailing slash makes it a different server.
    base::Logf("this device is linked to %s, not %s; linking again", (*stored)->Server.c_str(), o.Server.c_str());
  } else if (*stored) {
    return **stored;
  }
  return link(ctx, o);
}

base::Status forget(const identity::Store& store) {
  if (auto s = store.Delete(); !s) return s;
  base::Log("forgot this device's identity; it will be linked again");
  return {};
}

}  // namespace cloud
