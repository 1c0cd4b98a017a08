// Self-update: which versions are newer, where the manifest lives, and one check at a time
// against a scripted website: every refusal leaves the installed executable as it was.
#include "update/update.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "logs.h"

#ifndef _WIN32
#include <openssl/evp.h>

#include "rawhttp.h"
#endif

namespace update {
namespace {

namespace fs = std::filesystem;

// A lower-case v and surrounding spaces are accepted and a suffix after a hyphen is dropped, but
// there must be exactly three numbers. The last row has 23 digits, more than 64 bits hold (about
// 1.8e19), and must give nullopt rather than a wrapped number.
TEST(UpdateVersion, ParseAndCompare) {
  struct {
    const char* text;
    std::optional<std::array<uint64_t, 3>> want;
  } parsed[] = {
      {"1.0.2", std::array<uint64_t, 3>{1, 0, 2}},
      {" v1.0.3 ", std::array<uint64_t, 3>{1, 0, 3}},
      {"1.0.2-beta", std::array<uint64_t, 3>{1, 0, 2}},
      {"10.20.30-rc.1+x", std::array<uint64_t, 3>{10, 20, 30}},
      {"1.0", std::nullopt},
      {"1.0.3.1", std::nullopt},
      {"1..3", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"1.0.x", std::nullopt},
      {"V1.0.0", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999.0.0", std::nullopt},
  };
  for (const auto& p : parsed) EXPECT_EQ(parseVersion(p.text), p.want) << p.text;

  // Parts compare as numbers, so 1.10.0 is newer than 1.9.9. A candidate that doesn't parse is not
  // newer, even than garbage, while a valid candidate beats a current version that doesn't parse.
  // A suffix doesn't count: 1.0.2-beta equals 1.0.2.
  struct {
    const char *candidate, *current;
    bool newer;
  } cmp[] = {
      {"v1.0.3", "1.0.2", true},   {"1.0.2-beta", "1.0.2", false}, {"1.0.2", "1.0.2", false},
      {"1.0", "0.0.1", false},     {"1.0.3.1", "1.0.2", false},    {"1.10.0", "1.9.9", true},
      {"1.0.0", "garbage", true},  {"garbage", "garbage", false},  {"0.9.9", "1.0.0", false},
      {"2.0.0", "1.99.99", true},
  };
  for (const auto& c : cmp) EXPECT_EQ(newerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// Trailing slashes are dropped however many there are, and a path such as /kv stays in front of
// the manifest's own path.
TEST(UpdateManifest, AddressUnderTheWebsite) {
  EXPECT_EQ(manifestURL("https://example.org"), "https://example.org/download/agent.json");
  EXPECT_EQ(manifestURL("https://example.org///"), "https://example.org/download/agent.json");
  EXPECT_EQ(manifestURL("https://example.org/kv"), "https://example.org/kv/download/agent.json");
  EXPECT_EQ(manifestURL("http://localhost:8480/"), "http://localhost:8480/download/agent.json");
}

#ifndef _WIN32

// Gives the digest as 64 lower-case digits, two for each of its 32 bytes; b has a third place for
// the terminating zero.
std::string sha256Hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; i++) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

// Binary mode, so that the bytes compare exactly with what the site served.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An executable that prints a version, as the test run asks.
std::string script(const std::string& printed, int status = 0) {
  // A nonzero status makes a release that prints the right version and still fails its test run.
  return "#!/bin/sh\necho 'Kestrelvane agent " + printed + "'\nexit " + std::to_string(status) + "\n";
}

// Gives each test a fresh directory with an installed agent of known text, and collects the log in
// lines_. A test builds a site, points opts at its address and runs checkForUpdate, then looks at
// the files, the log and the requests.
class UpdateCheck : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-update-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "install");
    installed_ = dir_ / "install" / "kestrelvane-agent.exe";
    std::ofstream(installed_) << "the installed agent";
    base::SetLogOutputs({lines_});
  }
  // The log outputs outlive the fixture, so stderr is put back; otherwise later tests would go on
  // logging into lines_.
  void TearDown() override {
    base::SetLogOutputs({base::StderrOutput()});
    fs::remove_all(dir_);
  }
  options opts(const std::string& web, const std::string& own = "1.0.2") {
    options o;
    o.web = web;
    o.ownVersion = own;
    o.installedExe = installed_;
    // Neither this directory nor its parent is created by SetUp, so an update has to make both
    // levels itself.
    o.updateDir = dir_ / "private" / "update";
    o.userAgent = "Kestrelvane-Agent/" + own;
    return o;
  }
  // The website: a manifest and the release's bytes.
  std::unique_ptr<testsupport::RawHTTPServer> site(std::string manifest, std::string release, int releaseStatus = 200) {
    // Captured by copy: the handler still answers requests after site has returned and its
    // parameters are gone. The paths start with /kv, so a download address resolved against the
    // host alone would get a 404.
    return std::make_unique<testsupport::RawHTTPServer>([=](const testsupport::RawRequest& r) {
      if (r.target == "/kv/download/agent.json") return testsupport::RawResponse(200, manifest);
      if (r.target == "/kv/download/kestrelvane-agent-1.0.3.exe")
        return testsupport::RawResponse(releaseStatus, release, "application/octet-stream");
      return testsupport::RawResponse(404, "{}");
    });
  }
  // The values go into the JSON unescaped, so they must not contain quotes or backslashes. An
  // empty sha gives a manifest whose digest is present but blank.
  static std::string manifestFor(const std::string& version, const std::string& url, const std::string& sha) {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + sha + R"(","notes":"ignored"})";
  }

  fs::path dir_, installed_;
  std::shared_ptr<testsupport::LogLines> lines_ = std::make_shared<testsupport::LogLines>();
};

TEST_F(UpdateCheck, ANewerReleaseIsCheckedTestedAndInstalled) {
  const std::string release = script("1.0.3");
  // The relative address is resolved against the website's path, giving
  // /kv/download/kestrelvane-agent-1.0.3.exe. The digest is taken from the same bytes the site
  // serves, so the checksum matches.
  auto s = site(manifestFor("1.0.3", "download/kestrelvane-agent-1.0.3.exe", sha256Hex(release)), release);
  auto o = opts(s->URL() + "/kv/");
  auto got = checkForUpdate(base::Context(), o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got);
  EXPECT_EQ(readAll(installed_), release);
  // A finished update leaves none of its working files behind: no download directory, and neither
  // a .old nor a .new file beside the executable.
  EXPECT_FALSE(fs::exists(o.updateDir));
  EXPECT_FALSE(fs::exists(installed_.string() + ".old"));
  EXPECT_FALSE(fs::exists(installed_.string() + ".new"));
  EXPECT_EQ(lines_->CountLine("updating 1.0.2 -> 1.0.3"), 1);
  EXPECT_EQ(lines_->CountLine("version 1.0.3 installed"), 1);
  auto reqs = s->Requests();
  // An assertion, since the first two requests are indexed below. The manifest comes first and
  // must bypass caches; the download follows under the same user agent.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Kestrelvane-Agent/1.0.2");
  EXPECT_EQ(reqs[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "Kestrelvane-Agent/1.0.2");

  // Now current: nothing is fetched but the manifest, nothing logged.
  const std::string logged = lines_->Text();
  o.ownVersion = "1.0.3";
  auto again = checkForUpdate(base::Context(), o);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Exactly one more request, the manifest's.
  EXPECT_EQ(s->Requests().size(), reqs.size() + 1);
  EXPECT_EQ(lines_->Text(), logged);
}

TEST_F(UpdateCheck, EveryRefusalLeavesTheInstalledAgentAsItWas) {
  const std::string good = script("1.0.3");
  const std::string url = "download/kestrelvane-agent-1.0.3.exe";
  // An empty want means the check succeeds and holds false; otherwise it must fail with a message
  // containing want. Each row spoils one thing and keeps the rest valid: the release printing
  // 1.0.9 carries the digest of its own bytes, so it passes the checksum and is refused only after
  // being run. Dropping two characters leaves 62 digits of 64.
  struct {
    const char* name;
    std::string manifest, release;
    int releaseStatus;
    std::string web;  // empty: the site's own /kv/
    std::string want;
  } cases[] = {
      {"plain http on another host", manifestFor("1.0.3", url, sha256Hex(good)), good, 200, "http://example.invalid/kv",
       "updates need an https site, not \"http://example.invalid/kv\""},
      {"manifest not JSON", "not json", good, 200, "", "parse"},
      {"manifest of the wrong shape", R"({"version":1})", good, 200, "", "update manifest: version is not a string"},
      {"version not newer", manifestFor("1.0.2", url, sha256Hex(good)), good, 200, "", ""},
      {"version invalid", manifestFor("1.0", url, sha256Hex(good)), good, 200, "", ""},
      {"download on another host", manifestFor("1.0.3", "https://elsewhere.example/a.exe", sha256Hex(good)), good, 200, "",
       "update URL \"https://elsewhere.example/a.exe\" isn't on 127.0.0.1"},
      {"no digest", manifestFor("1.0.3", url, ""), good, 200, "", "update manifest has no valid sha256"},
      {"digest too short", manifestFor("1.0.3", url, sha256Hex(good).substr(2)), good, 200, "",
       "update manifest has no valid sha256"},
      {"download refused", manifestFor("1.0.3", url, sha256Hex(good)), good, 403, "", "download: HTTP 403"},
      {"digest differs", manifestFor("1.0.3", url, sha256Hex(good + "x")), good, 200, "",
       "downloaded update doesn't match its checksum"},
      {"prints another version", manifestFor("1.0.3", url, sha256Hex(script("1.0.9"))), script("1.0.9"), 200, "",
       "downloaded agent didn't run correctly (none, \"Kestrelvane agent 1.0.9\")"},
      {"test run fails", manifestFor("1.0.3", url, sha256Hex(script("1.0.3", 3))), script("1.0.3", 3), 200, "",
       "downloaded agent didn't run correctly (exit status 3, \"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = site(c.manifest, c.release, c.releaseStatus);
    // No slash after /kv here, unlike the test above, so both spellings of the website get used.
    auto o = opts(c.web.empty() ? s->URL() + "/kv" : c.web);
    auto got = checkForUpdate(base::Context(), o);
    if (c.want.empty()) {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    }
    // All rows share one installed file, so a row that replaced it would make the following ones
    // fail too.
    EXPECT_EQ(readAll(installed_), "the installed agent");
    EXPECT_FALSE(fs::exists(installed_.string() + ".new"));
    // The name limits this to one row: after a digest mismatch the download must not stay in
    // updateDir. For the other rows the condition is false whatever is on disk.
    EXPECT_FALSE(fs::exists(o.updateDir / "kestrelvane-agent.exe") && std::string(c.name) == "digest differs");
  }
}

TEST_F(UpdateCheck, TheTaskRemovesALeftOverOldFileAndStopsWhenCancelled) {
  std::ofstream(installed_.string() + ".old") << "left by the last update";
  // ctx and updated are declared before the thread because it refers to both: locals are destroyed
  // in reverse order, so the thread is joined while they still exist. updated is atomic as the
  // callback would set it from the task's thread.
  base::Context ctx;
  std::atomic<bool> updated{false};
  std::jthread task([&] { runUpdater(ctx, [&] { updated = true; }, opts("https://example.invalid/")); });
  // The removal happens on the task's thread, so the test polls for it before cancelling.
  ASSERT_TRUE(testsupport::Eventually([&] { return !fs::exists(installed_.string() + ".old"); }));
  ctx.Cancel();
  task.join();  // returns at once although the first check is minutes away
  EXPECT_FALSE(updated);
}

// The result of replaceFile converts to true on failure, so EXPECT_TRUE here means that it was
// refused.
TEST(ReplaceFile, KeepsTheDestinationWhenTheSourceIsMissing) {
  const fs::path d = fs::temp_directory_path() / ("kv-replace-" + std::to_string(::getpid()));
  fs::create_directories(d);
  std::ofstream(d / "agent.exe") << "old";
  EXPECT_TRUE(replaceFile(d / "missing.exe", d / "agent.exe"));
  EXPECT_EQ(readAll(d / "agent.exe"), "old");
  std::ofstream(d / "new.exe") << "new";
  EXPECT_FALSE(replaceFile(d / "new.exe", d / "agent.exe"));
  EXPECT_EQ(readAll(d / "agent.exe"), "new");
  // new.exe is used a second time without being written again, so this also relies on replaceFile
  // leaving its source in place.
  EXPECT_FALSE(replaceFile(d / "new.exe", d / "fresh.exe"));  // no destination yet
  EXPECT_EQ(readAll(d / "fresh.exe"), "new");
  fs::remove_all(d);
}

#endif

}  // namespace
}  // namespace update
