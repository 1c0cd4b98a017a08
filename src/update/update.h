// Self-update of the installed agent: the service's update task fetches the website's manifest
// (download/agent.json) every six hours or so; when it names a newer version, the executable is
// downloaded into the private update folder, checked against its SHA-256 digest, test-run with
// "version", and put in place of the installed executable; the service then restarts on it.
// A failed check at any step leaves the installed agent as it was.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "net/http.h"

namespace update {

// The JSON object at the manifest URL.
struct updateManifest {
  std::string Version;  // "version"
  std::string URL;      // "url": absolute, or relative to the website
  std::string SHA256;   // "sha256": 64 hexadecimal digits, either case
};

// "1.2.3", " v1.2.3-beta " → {1, 2, 3}; anything else → nothing.
std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view text);
// An invalid candidate is never newer; a valid one is newer than an invalid current version.
bool newerVersion(std::string_view candidate, std::string_view current);

// What the update task works with.
struct options {
  std::string web;                        // the website base URL (the Web option)
  std::string ownVersion;                 // the running agent's version text
  std::filesystem::path installedExe;     // the executable to replace
  std::filesystem::path updateDir;        // "update" in the private folder
  std::string userAgent;
  net::Client client;
  // Starts the downloaded file with "version" (hidden, at most the time limit) and returns its
  // standard output; an error when it cannot start, fails or is killed. Replaced in tests.
  std::function<base::Result<std::string>(const std::filesystem::path&, std::chrono::seconds)> testRun;
};

// The manifest's address for a website base URL: "/" added after the trailing ones are removed,
// then "download/agent.json" resolved against it (a base with a path keeps its path).
std::string manifestURL(std::string_view web);

// GET url and decode one JSON value from at most the first 65536 bytes of the body.
base::Result<base::Json> getJSON(const base::Context& ctx, const options& o, const std::string& url);
base::Result<updateManifest> parseManifest(const base::Json& j);
// GET url into path (at most 200 MiB), checking the body's SHA-256 against expected (32 bytes);
// a mismatch deletes the file.
base::Error download(const base::Context& ctx, const options& o, const std::string& url,
                     const std::filesystem::path& path, const std::array<uint8_t, 32>& expected);
// One check: true when an update was installed.
base::Result<bool> checkForUpdate(const base::Context& ctx, const options& o);
// The service's update task: returns on cancellation, or after calling onUpdated once when an
// update was installed. The first check comes 3 to 5 minutes after the start, then every 6 to
// 7 hours (firstWait and period replace those in tests).
struct schedule {
  std::chrono::seconds first{180}, firstJitter{119}, period{21600}, periodJitter{3599};
};
void runUpdater(const base::Context& ctx, const std::function<void()>& onUpdated, const options& o,
                const schedule& when = {});

// Replaces a file that may be a running executable: the new bytes go to "<destination>.new",
// the destination becomes "<destination>.old", the ".new" file takes its place, and the ".old"
// file is deleted when it can be (an executable still running cannot; the next update task
// removes it). A failure before the last rename leaves the destination as it was.
base::Error replaceFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// The platform's test run: the file with the single argument "version", no window, killed after
// the limit; its standard output.
base::Result<std::string> runVersion(const std::filesystem::path& exe, std::chrono::seconds limit);

}  // namespace update
