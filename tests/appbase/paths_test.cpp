/*
 * Tests the status file, log rotation and path comparison shared by the platforms. Status values
 * go through the JSON text, the file functions and statusWriter in turn, so a change to the format
 * shows up in several tests. Tests that write files work in a TempDir of their own, which is
 * deleted when the test ends.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "appbase/paths.h"
#include "appbase/status.h"
#include "base/log.h"

namespace app {
namespace {

using namespace std::chrono;

// Owns a randomly named folder and removes it with its contents. Removal takes an error code
// because an exception leaving a destructor would end the program.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("kv-test-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads in binary mode, so sizes and line ends are those on disk. A file that cannot be opened
// gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The 120 ms show that trailing zeros of the fraction are dropped: it prints as ".12".
const base::Instant kT = sys_days{2026y / 12 / 15} + 10h + 4min + 5s + 120ms;

TEST(Status, JSONKeysAndOrder) {
  // Code, expiry, device and detail are unset here and must be missing from the JSON, not written
  // as empty strings.
  agentStatus s{.Version = "1.0.2", .State = "online", .Web = "https://w", .Updated = kT};
  EXPECT_EQ(statusJSON(s),
            "{\n  \"version\": \"1.0.2\",\n  \"state\": \"online\",\n  \"web\": \"https://w\",\n"
            "  \"updated\": \"2026-12-15T10:04:05.12Z\"\n}");
  s.State = "linking";
  s.Code = "ABCD-1234";
  // Taking the 120 ms off again gives a whole second, 10:14:05, which prints without a fraction.
  s.CodeExpires = kT + 10min - 120ms;
  s.Device = "Desk";
  s.Detail = "starting";
  EXPECT_EQ(statusJSON(s),
            "{\n  \"version\": \"1.0.2\",\n  \"state\": \"linking\",\n  \"code\": \"ABCD-1234\",\n"
            "  \"codeExpires\": \"2026-12-15T10:14:05Z\",\n  \"device\": \"Desk\",\n  \"detail\": \"starting\",\n"
            "  \"web\": \"https://w\",\n  \"updated\": \"2026-12-15T10:04:05.12Z\"\n}");
  auto back = parseStatus(statusJSON(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Code, "ABCD-1234");
  EXPECT_EQ(back->CodeExpires, s.CodeExpires);
  EXPECT_EQ(back->Updated, kT);
  EXPECT_FALSE(parseStatus("{\"state\": 3}"));
  EXPECT_FALSE(parseStatus("not json"));
}

TEST(Status, WriteReplacesAtomicallyAndReadsBack) {
  TempDir dir;
  const fs::path p = dir.path() / "status.json";
  ASSERT_TRUE(writeStatusTo(p, {.Version = "1.0.2", .State = "offline", .Detail = "starting"}));
  ASSERT_TRUE(writeStatusTo(p, {.Version = "1.0.2", .State = "online"}));
  // The temporary file must not remain after a successful write.
  EXPECT_FALSE(fs::exists(dir.path() / "status.json.tmp"));
  auto s = readStatusFrom(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "online");
  // The first write's detail is gone: a write replaces the whole status and merges nothing.
  EXPECT_EQ(s->Detail, "");
  // The test never sets Updated, so the time read back was filled in on writing.
  EXPECT_LT(abs(duration_cast<seconds>(base::Now() - s->Updated).count()), 60);
  EXPECT_EQ(slurp(p).back(), '}');
  EXPECT_FALSE(readStatusFrom(dir.path() / "missing.json"));
}

TEST(Status, WriterKeepsDeviceAndBaseFields) {
  TempDir dir;
  const fs::path p = dir.path() / "status.json";
  statusWriter w({.Version = "1.0.2", .Web = "https://web"}, p);
  // Version and Web differ from the writer's base on purpose; the base values must win.
  w.set({.Version = "9.9", .State = "linking", .Code = "C0DE", .CodeExpires = kT, .Device = "Desk", .Web = "x"});
  // Names no device, yet "Desk" must survive from the call before, while the link code must not.
  w.set({.State = "online"});
  auto s = readStatusFrom(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "online");
  EXPECT_EQ(s->Device, "Desk");
  EXPECT_EQ(s->Version, "1.0.2");
  EXPECT_EQ(s->Web, "https://web");
  EXPECT_EQ(slurp(p).find("code"), std::string::npos);  // neither "code" nor "codeExpires"
}

TEST(Status, WriterLogsAndKeepsStatusWhenTheFileCannotBeWritten) {
  TempDir dir;
  // The parent folder does not exist, so writing fails; set() must still update the status held in
  // memory.
  statusWriter w({.Version = "1.0.2"}, dir.path() / "no-such-folder" / "status.json");
  w.set({.State = "online", .Device = "Desk"});
  EXPECT_EQ(w.current().Device, "Desk");
}

TEST(Logging, RotatesOnlyAboveTwoMebibytes) {
  TempDir dir;
  // The two sizes on either side of the limit: a log of exactly kLogRotateSize is appended to, one
  // byte more is moved to ".1".
  for (uintmax_t size : {kLogRotateSize, kLogRotateSize + 1}) {
    const fs::path log = dir.path() / ("session-" + std::to_string(size) + ".log");
    fs::path old = log;
    old += ".1";
    { std::ofstream(old) << "older generation"; }
    { std::ofstream(log, std::ios::binary) << std::string(size, 'x'); }
    logToPath(log);
    base::Log("hello");
    base::SetLogOutputs({base::StderrOutput()});  // closes the file
    const std::string now = slurp(log);
    if (size == kLogRotateSize) {
      EXPECT_EQ(now.size(), size + 26) << "appended";  // "YYYY/MM/DD HH:MM:SS hello\n"
      EXPECT_EQ(slurp(old), "older generation");
    } else {
      EXPECT_EQ(now.size(), 26u);
      // The time stamp takes 19 characters; a space, "hello" and the line break bring the line to
      // 26.
      EXPECT_EQ(now.substr(19), " hello\n");
      // The full log has replaced the older generation.
      EXPECT_EQ(fs::file_size(old), size);
    }
  }
}

TEST(Paths, SameFile) {
  const fs::path exe = installedExe();
  fs::path withDot = exe.parent_path() / "." / exe.filename();
  EXPECT_TRUE(sameFile(exe, withDot));
  // The ".." cancels "sub" before the comparison.
  EXPECT_TRUE(sameFile(exe.parent_path() / "sub" / ".." / exe.filename(), exe));
  EXPECT_FALSE(sameFile(exe, exe.parent_path() / "other.exe"));
}

}  // namespace
}  // namespace app
