// Linking a computer to an account: a fresh Ed25519 key pair, a link code from the server, the
// code shown to the person at the computer (console box, dashboard in the browser, status
// reports), polling until the request is approved, declined or expires (an expired code is
// replaced automatically), and the identity stored once approved. A team install key left by
// the installer lets the server link the computer to its team without a person.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/timefmt.h"
#include "identity/identity.h"
#include "net/http.h"

namespace cloud {

// Sentinels (compare with base::Is, also through wrapping).
extern const base::Error ErrCodeExpired;  // "link code expired"
extern const base::Error ErrDeclined;     // "the link request was declined"

// What linking reports to the run loop (the status file's fields it sets).
struct LinkState {
  std::string State;  // "linking" or "offline"
  std::string Code;
  std::optional<base::Instant> CodeExpires;
  std::string Device;
  std::string Detail;
};

// How linking reaches the server and waits. Tests replace the waits to record them.
struct linkEnv {
  net::Client http;
  // Waits d; false when the context ended first.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> sleep = base::Sleep;
};

struct linkOptions {
  std::string Server;  // API base URL
  std::string Web;     // website base URL (dashboard links)
  std::string Name;    // empty: the host name, else "Windows PC"
  bool NoBrowser = false;
  bool Headless = false;  // no console box, no browser (the installed session process)
  identity::Store Store;
  std::function<void(const LinkState&)> OnState;  // called only when set
  std::string TeamKeyPath;                        // the installer's team key file; empty: none
  bool Color = false;                             // colour escapes in the console box
  std::FILE* Out = stdout;                        // where the box is printed
  std::function<void(const std::string&)> OpenBrowser;  // empty: openBrowser
  linkEnv Env;
};

// Links this computer and stores its identity. Ends with the identity, the first error that
// is not an expiry, or the context's error.
base::Result<identity::Identity> link(const base::Context& ctx, const linkOptions& o);

// The identity to go online with: the stored one when it was linked with exactly o.Server,
// else a new link. A file that cannot be loaded, or one for another server, is logged and
// replaced by linking ("device identity unreadable (%v); linking again", "this device is
// linked to %s, not %s; linking again").
base::Result<identity::Identity> identityFor(const base::Context& ctx, const linkOptions& o);

// Forgets the stored identity ("forgot this device's identity; it will be linked again").
base::Status forget(const identity::Store& store);

// The code request, repeated with a back-off of 1, 2, 4 … 30 seconds while the server cannot
// be reached or answers anything but 201, and renewed whenever a code expires. onCode gets each
// new user code and its lifetime. Returns the device id.
using codeCallback = std::function<void(const std::string& userCode, std::chrono::seconds lifetime)>;
base::Result<std::string> Register(const base::Context& ctx, const std::string& server, const std::string& publicKey,
                                   const std::string& name, const codeCallback& onCode, const linkEnv& env = {});

// Polls for approval every interval seconds (1 when 0 or less) until expiresIn seconds passed.
base::Result<std::string> poll(const base::Context& ctx, const std::string& server, const std::string& deviceCode,
                               const std::string& userCode, int64_t expiresIn, int64_t interval, const linkEnv& env = {});

// One JSON POST: status and body (at most 1 MiB), or the transport's error.
base::Result<net::Response> post(const base::Context& ctx, const net::Client& http, const std::string& url,
                                 const std::string& jsonBody);

// The next retry delay of the code request: doubled, at most 30 seconds.
std::chrono::seconds nextDelay(std::chrono::seconds d);

// The team install key held for this process (empty at start), read from the team key file by
// link and cleared after a successful link.
std::string teamInstallKey();
void setTeamInstallKey(std::string key);

// The console box with the code, the dashboard address, the name and the lifetime.
void printLinkCode(std::FILE* out, bool color, const std::string& code, const std::string& web, const std::string& name,
                   std::chrono::seconds lifetime);
// web without trailing slashes, then "/dashboard?add=" and the code escaped for a query.
std::string linkURL(const std::string& web, const std::string& code);
// Whole minutes of a lifetime, halves away from zero.
int64_t roundMinutes(std::chrono::seconds lifetime);

// Opens an http or https URL in the default browser; other URLs are ignored. A failure is
// logged ("couldn't open a browser (%v); open the dashboard yourself").
void openBrowser(const std::string& url);
// The scheme test of openBrowser: an http or https URL without control characters.
bool browsableURL(std::string_view url);
// This computer's host name, or empty.
std::string hostName();
// The platform this agent was built for, as the link code request names it: "windows" or "linux".
const char* platformName();
// The system this agent runs on, as the dashboard shows it ("Ubuntu 24.04.1 LTS", "Windows 11
// 23H2 (build 22631)"); sent with the link request and at every connection. Never empty.
std::string osDescription();
// The PRETTY_NAME of an os-release file (else NAME and VERSION_ID), unquoted, on one line of at
// most 100 bytes; empty when it names none.
std::string osReleaseName(std::string_view osRelease);
// A Windows version as people know it, from what RtlGetVersion reports (server: not a
// workstation) and the registry's DisplayVersion ("23H2", may be empty): "Windows 11 23H2
// (build 22631)", "Windows Server 2022 (build 20348)".
std::string windowsName(uint32_t major, uint32_t minor, uint32_t build, bool server, std::string_view displayVersion);

}  // namespace cloud
