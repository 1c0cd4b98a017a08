#include "files/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "base/log.h"
#include "logs.h"

namespace files {
namespace {

namespace fs = std::filesystem;
using testsupport::Eventually;

// A data channel that records what is sent; its queued amount is set by the test.
struct Channel : rtc::DataChannel {
  std::function<void()> onClose, onLow;
  std::function<void(std::string_view)> onText;
  std::function<void(std::span<const uint8_t>)> onBinary;
  std::atomic<uint64_t> buffered{0}, threshold{0};
  std::mutex mu;
  std::vector<base::Json> texts;
  std::vector<size_t> chunks;
  std::string bytes;

  std::string Label() const override { return "files"; }
  bool IsOpen() const override { return true; }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()> fn) override { onClose = std::move(fn); }
  void OnText(std::function<void(std::string_view)> fn) override { onText = std::move(fn); }
  void OnBinary(std::function<void(std::span<const uint8_t>)> fn) override { onBinary = std::move(fn); }
  void OnBufferedAmountLow(std::function<void()> fn) override { onLow = std::move(fn); }
  base::Status SendText(std::string_view text) override {
    std::lock_guard lock(mu);
    texts.push_back(base::Json::parse(text));
    return {};
  }
  base::Status SendBinary(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu);
    chunks.push_back(data.size());
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  uint64_t BufferedAmount() const override {
    ++amountReads;
    return buffered;
  }
  mutable std::atomic<int> amountReads{0};
  void SetBufferedAmountLowThreshold(uint64_t b) override { threshold = b; }
  void Close() override {}

  std::vector<base::Json> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return texts.size();
  }
  std::vector<size_t> Chunks() {
    std::lock_guard lock(mu);
    return chunks;
  }
};

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("kv-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    desktop = root / "Desktop";
    fs::create_directories(desktop);
    fs::create_directories(root / "Documents");
    logs = std::make_shared<testsupport::LogLines>();
    base::SetLogOutputs({logs});
  }
  void TearDown() override {
    if (fc) fc->Close();
    base::SetLogOutputs({base::StderrOutput()});
    fs::remove_all(root);
  }

  fileDeps deps() {
    fileDeps d;
    d.userFolder = [this](std::string_view kind) -> base::Result<std::string> {
      if (!signedIn) return base::Fail("no one is signed in to Windows on this computer");
      if (kind == "desktop") return fromPath(desktop);
      if (kind == "documents") return fromPath(root / "Documents");
      return base::Fail("couldn't find the folder (0x80070002)");
    };
    d.drives = [this] { return drives; };
    return d;
  }
  void make(bool up = true, bool down = true) {
    fc = fileChannel::newFileChannel(3, ch, up, down, deps());
  }
  // Sends a request and waits for n more replies.
  std::vector<base::Json> ask(std::string_view req, size_t n = 1) {
    const size_t before = ch->Count();
    ch->onText(req);
    EXPECT_TRUE(Eventually([&] { return ch->Count() >= before + n; })) << req;
    auto all = ch->Texts();
    return std::vector<base::Json>(all.begin() + static_cast<long>(before), all.end());
  }
  // Sends a request that must get no reply: a listing sent after it must be the next reply.
  void silent(std::string_view req) {
    const size_t before = ch->Count();
    ch->onText(req);
    ch->onText(R"({"op":"list","id":999,"path":""})");
    ASSERT_TRUE(Eventually([&] { return ch->Count() > before; }));
    EXPECT_EQ(ch->Texts()[before]["id"], 999) << req << " got " << ch->Texts()[before].dump();
  }
  void binary(const std::string& s) {
    ch->onBinary(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  static void write(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    std::mt19937 rng(42);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }
  std::vector<std::string> desktopNames() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(desktop)) out.push_back(fromPath(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root, desktop;
  std::atomic<bool> signedIn{true};
  std::vector<std::string> drives{"/"};
  std::shared_ptr<Channel> ch = std::make_shared<Channel>();
  std::shared_ptr<fileChannel> fc;
  std::shared_ptr<testsupport::LogLines> logs;
};

TEST(FileNames, SafeName) {
  const std::string long300(300, 'a');
  const struct {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\evil.txt", "evil.txt"},
      {"../../evil.txt", "evil.txt"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\win.ini", "win.ini"},
      {"C:evil.txt", "evil.txt"},
      {"con:x?.txt", "con_x_.txt"},
      {"a<b>c\"d|e*f\x01.txt", "a_b_c_d_e_f_.txt"},
      {"...", "file"},
      {"..", "file"},
      {"", "file"},
      {"  name. . ", "name"},
      {"trailing/", "file"},
      {long300 + ".txt", std::string(196, 'a') + ".txt"},
      {long300, std::string(200, 'a')},
      {"x." + long300, "x." + std::string(198, 'a')},  // an extension alone too long: first 200 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
  // A cut never splits a UTF-8 sequence.
  std::string e;
  for (int i = 0; i < 150; ++i) e += "\xc3\xa9";  // é, 300 bytes
  const std::string cut = safeName(e);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST_F(Files, UniquePath) {
  write(desktop / "notes.txt", "1");
  write(desktop / ".profile", "1");
  write(desktop / "plain", "1");
  EXPECT_EQ(uniquePath(desktop, "fresh.txt").value(), desktop / "fresh.txt");
  EXPECT_EQ(uniquePath(desktop, "notes.txt").value(), desktop / "notes (2).txt");
  write(desktop / "notes (2).txt", "1");
  EXPECT_EQ(uniquePath(desktop, "notes.txt").value(), desktop / "notes (3).txt");
  EXPECT_EQ(uniquePath(desktop, ".profile").value(), desktop / " (2).profile");
  EXPECT_EQ(uniquePath(desktop, "plain").value(), desktop / "plain (2)");
  // A dangling link takes its name too.
  fs::create_symlink(root / "nowhere", desktop / "link.txt");
  EXPECT_EQ(uniquePath(desktop, "link.txt").value(), desktop / "link (2).txt");
}

TEST_F(Files, Listing) {
  make();
  auto roots = ask(R"({"op":"list","id":1,"path":""})")[0];
  EXPECT_EQ(roots["op"], "list");
  EXPECT_EQ(roots["path"], "");
  ASSERT_EQ(roots["entries"].size(), 3u);  // Desktop, Documents, then the drive
  EXPECT_EQ(roots["entries"][0]["name"], "Desktop");
  EXPECT_EQ(roots["entries"][0]["kind"], "desktop");
  EXPECT_EQ(roots["entries"][0]["path"], fromPath(desktop));
  EXPECT_EQ(roots["entries"][0]["dir"], true);
  EXPECT_EQ(roots["entries"][1]["kind"], "documents");
  EXPECT_EQ(roots["entries"][2], (base::Json{{"name", "/"}, {"path", "/"}, {"dir", true}, {"kind", "drive"}}));

  // Nobody signed in: the drives still; no drives either: the error.
  signedIn = false;
  EXPECT_EQ(ask(R"({"op":"list","id":2,"path":""})")[0]["entries"].size(), 1u);
  drives.clear();
  EXPECT_EQ(ask(R"({"op":"list","id":3,"path":""})")[0],
            (base::Json{{"op", "error"}, {"id", 3}, {"error", "no one is signed in to Windows on this computer"}}));

  // Filters and order.
  const fs::path d = root / "Documents";
  for (auto n : {"b", "A", "$Recycle.Bin", ".hidden-dir"}) fs::create_directory(d / n);
  write(d / "C.txt", "12345");
  write(d / "a.txt", "");
  write(d / "Desktop.ini", "x");
  write(d / ".hidden", "x");
  write(d / "big.bin.kestrelvane-part", "x");
  const std::string dir = fromPath(d);
  auto list = ask(R"({"op":"list","id":4,"path":)" + base::Json(dir).dump() + "}")[0];
  EXPECT_EQ(list["path"], dir);
  std::vector<std::string> names;
  for (auto& e : list["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "a.txt", "C.txt"}));
  EXPECT_EQ(list["entries"][3]["size"], 5);
  EXPECT_EQ(list["entries"][3]["path"], fromPath(d / "C.txt"));
  EXPECT_FALSE(list["entries"][2].contains("size"));  // empty file
  EXPECT_FALSE(list["entries"][0].contains("size"));
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(list["entries"][3]["mtime"].get<int64_t>(), now, 60000);

  // 6000 entries: the first 5000 after sorting, folders first.
  const fs::path many = root / "many";
  fs::create_directory(many);
  for (int i = 0; i < 3000; ++i) {
    fs::create_directory(many / ("d" + std::to_string(i)));
    write(many / ("f" + std::to_string(i)), "");
  }
  auto big = ask(R"({"op":"list","id":5,"path":)" + base::Json(fromPath(many)).dump() + "}")[0];
  ASSERT_EQ(big["entries"].size(), 5000u);
  EXPECT_EQ(big["entries"][2999]["dir"], true);
  EXPECT_EQ(big["entries"][3000]["dir"], false);
}

// Every refusal in one table; requests that get no reply are followed by a marker.
TEST_F(Files, ProtocolRefusals) {
  write(desktop / "x.txt", "x");
  const std::string docs = fromPath(root / "Documents");
  struct Case {
    bool up, down;
    std::string req;
    std::string error;  // empty: no reply at all
  };
  auto q = [](const fs::path& p) { return base::Json(fromPath(p)).dump(); };
  const Case cases[] = {
      {true, true, R"({"op":"delete","id":1,"path":"/"})", ""},
      {true, true, R"(not json)", ""},
      {true, true, R"([1,2])", ""},
      {true, true, R"({"op":"list","id":"1","path":""})", ""},
      {true, true, R"({"op":"put","id":1,"name":"a","size":"10"})", ""},
      {true, true, R"({"op":3})", ""},
      {true, true, R"({"op":"cancel","id":77})", ""},
      {true, false, R"({"op":"get","id":2,"path":)" + q(desktop / "x.txt") + "}",
       "taking files from this computer isn't part of your access"},
      {false, true, R"({"op":"put","id":3,"name":"a.txt","size":1})",
       "sending files to this computer isn't part of your access"},
      // A viewer that may only send files does not look through this computer's folders.
      {true, false, R"({"op":"list","id":17,"path":""})",
       "looking through this computer's files isn't part of your access"},
      {true, false, R"({"op":"list","id":18,"path":)" + q(root) + "}",
       "looking through this computer's files isn't part of your access"},
      {true, true, R"({"op":"put","id":4,"name":"a.txt","size":4294967297})", "files over 4 GB can't be uploaded"},
      {true, true, R"({"op":"put","id":5,"name":"a.txt","size":-1})", "files over 4 GB can't be uploaded"},
      {true, true, R"({"op":"put","id":6,"name":"a.txt","size":18446744073709551615})",
       "files over 4 GB can't be uploaded"},
      {true, true, R"({"op":"get","id":7,"path":)" + q(desktop) + "}", "folders can't be downloaded; pick a file"},
      {true, true, R"({"op":"get","id":8,"path":)" + q(desktop / "none.txt") + "}", "no such file or directory"},
      {true, true, R"({"op":"get","id":9,"path":"/dev/zero"})", "only ordinary files can be downloaded"},
      {true, true, R"({"op":"get","id":10,"path":"x.txt"})", "that path can't be used"},
      {true, true, R"({"op":"get","id":11,"path":)" + q(desktop / ".." / "Desktop" / "x.txt") + "}",
       "that path can't be used"},
      {true, true, R"({"op":"get","id":12})", "that path can't be used"},
      {true, true, R"({"op":"list","id":13,"path":"relative/dir"})", "that path can't be browsed"},
      {true, true, R"({"op":"list","id":14,"path":)" + base::Json(docs + "/../Desktop").dump() + "}",
       "that path can't be browsed"},
      {true, true, R"({"op":"list","id":15,"path":)" + q(root / "missing") + "}", "no such file or directory"},
      {true, true, R"({"op":"list","id":16,"path":)" + q(desktop / "x.txt") + "}", "not a directory"},
  };
  for (const auto& c : cases) {
    ch = std::make_shared<Channel>();
    make(c.up, c.down);
    if (c.error.empty()) {
      silent(c.req);
    } else {
      auto r = ask(c.req)[0];
      EXPECT_EQ(r["op"], "error") << c.req;
      EXPECT_EQ(r["id"], base::ParseJson(c.req)->value("id", 0)) << c.req;
      EXPECT_EQ(r["error"], c.error) << c.req;
    }
    fc->Close();
  }
  EXPECT_EQ(desktopNames(), std::vector<std::string>{"x.txt"});  // nothing was written
}

TEST_F(Files, Uploads) {
  make();
  // Empty: ready and done back to back.
  auto r = ask(R"({"op":"put","id":1,"name":"empty.txt","size":0})", 2);
  EXPECT_EQ(r[0], (base::Json{{"op", "put-ready"}, {"id", 1}}));
  EXPECT_EQ(r[1], (base::Json{{"op", "put-done"}, {"id", 1}, {"path", fromPath(desktop / "empty.txt")}}));
  EXPECT_TRUE(fs::exists(desktop / "empty.txt"));
  EXPECT_EQ(fs::file_size(desktop / "empty.txt"), 0u);

  // In pieces, with more bytes than announced: exactly the size, done once. The final name
  // appears only at the end; the path in the request is not used; a traversal name is cut.
  const std::string data = pattern(100000);
  r = ask(R"({"op":"put","id":2,"name":"..\\..\\evil.txt","size":100000,"path":"/tmp"})");
  EXPECT_EQ(r[0]["op"], "put-ready");
  EXPECT_EQ(logs->CountLine("session 3: receiving \"evil.txt\" (100000 bytes)"), 1);
  binary(data.substr(0, 60000));
  EXPECT_FALSE(fs::exists(desktop / "evil.txt"));
  EXPECT_TRUE(fs::exists(desktop / "evil.txt.kestrelvane-part"));
  // Another upload meanwhile is refused and leaves the running one alone.
  EXPECT_EQ(ask(R"({"op":"put","id":3,"name":"b.txt","size":5})")[0]["error"], "another upload is still running");
  const size_t before = ch->Count();
  binary(data.substr(60000) + "EXTRA BYTES");
  ASSERT_TRUE(Eventually([&] { return ch->Count() == before + 1; }));
  EXPECT_EQ(ch->Texts().back(), (base::Json{{"op", "put-done"}, {"id", 2}, {"path", fromPath(desktop / "evil.txt")}}));
  EXPECT_EQ(read(desktop / "evil.txt"), data);
  EXPECT_EQ(logs->CountLine("session 3: saved " + fromPath(desktop / "evil.txt")), 1);
  silent(R"({"op":"cancel","id":2})");  // extra data after the end and a late cancel change nothing
  binary("more");
  EXPECT_EQ(read(desktop / "evil.txt"), data);

  // The same name again, and a name taken while the upload ran: nothing is overwritten.
  ask(R"({"op":"put","id":4,"name":"evil.txt","size":3})");
  write(desktop / "evil (2).txt", "someone else's");
  binary("abc");
  ASSERT_TRUE(Eventually([&] { return ch->Texts().back()["op"] == "put-done"; }));
  EXPECT_EQ(ch->Texts().back()["path"], fromPath(desktop / "evil (3).txt"));
  EXPECT_EQ(read(desktop / "evil (2).txt"), "someone else's");
  EXPECT_EQ(read(desktop / "evil (3).txt"), "abc");

  // A stale partial file, or a link placed under the partial name, is replaced, not written through.
  write(root / "target", "keep");
  fs::create_symlink(root / "target", desktop / "l.txt.kestrelvane-part");
  ask(R"({"op":"put","id":5,"name":"l.txt","size":2})");
  binary("hi");
  ASSERT_TRUE(Eventually([&] { return ch->Texts().back()["op"] == "put-done"; }));
  EXPECT_EQ(read(root / "target"), "keep");
  EXPECT_EQ(read(desktop / "l.txt"), "hi");

  // The largest size is accepted; cancel removes the partial file and sends nothing.
  EXPECT_EQ(ask(R"({"op":"put","id":6,"name":"huge.bin","size":4294967296})")[0]["op"], "put-ready");
  binary("start");
  silent(R"({"op":"cancel","id":6})");
  EXPECT_FALSE(fs::exists(desktop / "huge.bin.kestrelvane-part"));
  EXPECT_FALSE(fs::exists(desktop / "huge.bin"));
  binary("dropped");  // no upload: ignored

  // Closing the channel mid-way removes the partial file too.
  ask(R"({"op":"put","id":7,"name":"cut.bin","size":10})");
  binary("12345");
  ch->onClose();
  EXPECT_TRUE(Eventually([&] {
    return desktopNames() == std::vector<std::string>{"empty.txt", "evil (2).txt", "evil (3).txt", "evil.txt", "l.txt"};
  }));

  // No Desktop: the look-up's error; and a folder that can't be written.
  ch = std::make_shared<Channel>();
  make();
  signedIn = false;
  EXPECT_EQ(ask(R"({"op":"put","id":8,"name":"a","size":1})")[0]["error"],
            "no one is signed in to Windows on this computer");
}

// Uploads go to the folder the viewer has open when this computer lets us write there; else
// (and always for a viewer that cannot look through the files) to the Desktop.
TEST_F(Files, UploadsIntoTheOpenFolder) {
  const fs::path docs = root / "Documents", locked = root / "Locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const bool rootUser = ::geteuid() == 0;  // root writes into any folder
  const struct {
    const char* name;
    bool mayDownload;
    std::string dir;
    fs::path want;
  } cases[] = {
      {"the open folder", true, fromPath(docs), docs},
      {"a relative folder", true, "Documents", desktop},
      {"a folder that is not there", true, fromPath(root / "missing"), desktop},
      {"a file, not a folder", true, fromPath(desktop / "a.txt"), desktop},
      {"a folder we cannot write to", true, fromPath(locked), rootUser ? locked : desktop},
      {"an upload-only viewer", false, fromPath(docs), desktop},
  };
  // A partial file that an ended run left in the open folder goes when an upload starts there.
  write(docs / "old.bin.kestrelvane-part", "cut off");
  fs::last_write_time(docs / "old.bin.kestrelvane-part", fs::file_time_type::clock::now() - kStalePartAge - std::chrono::minutes(1));
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ch = std::make_shared<Channel>();
    if (fc) fc->Close();
    make(true, c.mayDownload);
    const std::string name = "up" + std::to_string(++id) + ".txt";
    auto r = ask(base::Json{{"op", "put"}, {"id", id}, {"name", name}, {"size", 2}, {"dir", c.dir}}.dump());
    ASSERT_EQ(r[0]["op"], "put-ready") << r[0].dump();
    binary("ok");
    ASSERT_TRUE(Eventually([&] { return ch->Texts().back()["op"] == "put-done"; }));
    EXPECT_EQ(ch->Texts().back()["path"], fromPath(c.want / name));
    EXPECT_EQ(read(c.want / name), "ok");
  }
  EXPECT_FALSE(fs::exists(docs / "old.bin.kestrelvane-part"));
  // A "dir" of the wrong type makes the request invalid: no reply.
  silent(R"({"op":"put","id":50,"name":"x","size":1,"dir":7})");
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(Files, UnwritableDesktop) {
  make();
  fs::remove(desktop);
  write(desktop, "a file where the folder should be");
  auto r = ask(R"({"op":"put","id":1,"name":"a.txt","size":1})")[0];
  EXPECT_EQ(r["error"], "can't write to " + fromPath(desktop) + ": not a directory");
}

TEST_F(Files, Downloads) {
  make();
  EXPECT_EQ(ch->threshold, kFileLowThreshold);
  const std::string data = pattern(40000);
  write(desktop / "d.bin", data);
  const std::string path = fromPath(desktop / "d.bin");
  const std::string get = R"({"op":"get","id":1,"path":)" + base::Json(path).dump() + "}";
  auto r = ask(get, 2);
  EXPECT_EQ(r[0], (base::Json{{"op", "get-start"}, {"id", 1}, {"name", "d.bin"}, {"size", 40000}}));
  EXPECT_EQ(r[1], (base::Json{{"op", "get-end"}, {"id", 1}}));
  EXPECT_EQ(ch->Chunks(), (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(ch->bytes, data);
  EXPECT_EQ(logs->CountLine("session 3: sending " + path + " (40000 bytes)"), 1);
  EXPECT_TRUE(Eventually([&] { return fc->running() == 0; }));

  // A full send queue pauses the download before its first chunk; the low event resumes it.
  ch = std::make_shared<Channel>();
  make();
  ch->buffered = kFilePauseMark + 1;
  ask(get);
  silent(R"({"op":"cancel","id":12345})");
  EXPECT_TRUE(ch->Chunks().empty());
  ch->buffered = kFileLowThreshold;
  ch->onLow();
  ASSERT_TRUE(Eventually([&] { return ch->Texts().back()["op"] == "get-end"; }));
  EXPECT_EQ(ch->bytes, data);

  // Cancel while paused: nothing more, neither end nor error.
  ch = std::make_shared<Channel>();
  make();
  ch->buffered = kFilePauseMark + 1;
  ask(get);
  silent(R"({"op":"cancel","id":1})");
  EXPECT_TRUE(Eventually([&] { return fc->running() == 0; }));
  ch->buffered = 0;
  silent(R"({"op":"cancel","id":12345})");
  EXPECT_TRUE(ch->Chunks().empty());

  // The channel closing stops a paused download the same way.
  ch = std::make_shared<Channel>();
  make();
  ch->buffered = kFilePauseMark + 1;
  ask(get);
  ch->onClose();
  EXPECT_TRUE(Eventually([&] { return fc->running() == 0; }));
  EXPECT_EQ(ch->Count(), 1u);
}

// The channel's thread only hands requests and upload data on: a Desktop look-up that takes
// its time (a slow disk, a network folder) holds up neither it nor the viewer's other channels.
TEST_F(Files, DiskWorkLeavesTheChannelThreadFree) {
  std::mutex gm;
  std::condition_variable gcv;
  bool open = false;
  std::atomic<int> waiting{0};
  fileDeps d = deps();
  d.userFolder = [&, inner = d.userFolder](std::string_view kind) {
    {
      std::unique_lock l(gm);
      ++waiting;
      gcv.wait(l, [&] { return open; });
    }
    return inner(kind);
  };
  fc = fileChannel::newFileChannel(3, ch, true, true, d);
  const std::string data = pattern(100000);
  auto fut = std::async(std::launch::async, [&] {
    ch->onText(R"({"op":"put","id":1,"name":"slow.txt","size":100000})");
    binary(data.substr(0, 50000));
    binary(data.substr(50000));
    ch->onText(R"({"op":"list","id":2,"path":""})");
  });
  EXPECT_TRUE(Eventually([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(ch->Count(), 0u);
  {
    std::lock_guard l(gm);
    open = true;
    gcv.notify_all();
  }
  fut.wait();
  ASSERT_TRUE(Eventually([&] { return ch->Count() >= 3; }));
  auto r = ch->Texts();
  EXPECT_EQ(r[0]["op"], "put-ready");
  EXPECT_EQ(r[1]["op"], "put-done");
  EXPECT_EQ(r[2]["op"], "list");
  EXPECT_EQ(read(desktop / "slow.txt"), data);
}

// Upload data that the disk cannot take as fast as it comes is not piled up without end: past
// the bound the upload fails and its partial file goes.
TEST_F(Files, UploadFasterThanTheDiskFails) {
  std::mutex gm;
  std::condition_variable gcv;
  bool open = true;
  fileDeps d = deps();
  d.userFolder = [&, inner = d.userFolder](std::string_view kind) {
    std::unique_lock l(gm);
    gcv.wait(l, [&] { return open; });
    return inner(kind);
  };
  fc = fileChannel::newFileChannel(3, ch, true, true, d);
  const size_t mib = 1 << 20;
  ask(R"({"op":"put","id":1,"name":"flood.bin","size":)" + std::to_string(64 * mib) + "}");
  // Hold the worker: a listing of the roots waits in the Desktop look-up.
  {
    std::lock_guard l(gm);
    open = false;
  }
  ch->onText(R"({"op":"list","id":2,"path":""})");
  const std::string piece(mib, 'x');
  for (size_t i = 0; i < kMaxQueuedUpload / mib + 4; ++i) binary(piece);
  {
    std::lock_guard l(gm);
    open = true;
    gcv.notify_all();
  }
  ASSERT_TRUE(Eventually([&] {
    for (const auto& t : ch->Texts())
      if (t["op"] == "error") return true;
    return false;
  }));
  base::Json err;
  for (const auto& t : ch->Texts())
    if (t["op"] == "error") err = t;
  EXPECT_EQ(err, (base::Json{{"op", "error"},
                             {"id", 1},
                             {"error", "the file arrived faster than this computer could save it; try again"}}));
  EXPECT_TRUE(Eventually([&] { return desktopNames().empty(); }));
  // The next upload works again.
  ask(R"({"op":"put","id":3,"name":"after.txt","size":2})");
  binary("ok");
  ASSERT_TRUE(Eventually([&] { return ch->Texts().back()["op"] == "put-done"; }));
  EXPECT_EQ(read(desktop / "after.txt"), "ok");
}

// Downloads paused on a full send queue all resume on one low-buffer event; none waits out
// the 1 s re-check because another took the wake-up.
TEST_F(Files, TwoPausedDownloadsBothResumeOnOneLowEvent) {
  make();
  const std::string a = pattern(40000), b = pattern(30000);
  write(desktop / "a.bin", a);
  write(desktop / "b.bin", b);
  ch->buffered = kFilePauseMark + 1;
  const auto get = [&](int id, const char* name) {
    return R"({"op":"get","id":)" + std::to_string(id) + R"(,"path":)" + base::Json(fromPath(desktop / name)).dump() + "}";
  };
  ask(get(1, "a.bin"));
  ask(get(2, "b.bin"));
  // Both have looked at the queue and wait.
  ASSERT_TRUE(Eventually([&] { return ch->amountReads >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ch->Chunks().empty());
  ch->buffered = 0;
  ch->onLow();
  // Well inside the 1 s re-check: only a wake-up gets both there in time.
  EXPECT_TRUE(Eventually([&] {
    int ends = 0;
    for (const auto& t : ch->Texts()) ends += t["op"] == "get-end";
    return ends == 2;
  }, std::chrono::milliseconds(700)));
}

// Partial uploads that an ended run left on the Desktop go when a file channel starts; fresh
// ones, those of running uploads, links and other files stay.
TEST_F(Files, StalePartialUploadsAreRemovedAtStart) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  const auto aged = [&](const fs::path& p) { fs::last_write_time(p, old); };
  write(desktop / "old.bin.kestrelvane-part", "x");
  aged(desktop / "old.bin.kestrelvane-part");
  write(desktop / "fresh.bin.kestrelvane-part", "x");
  write(desktop / "old.txt", "x");
  aged(desktop / "old.txt");
  write(root / "elsewhere", "keep");
  aged(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", desktop / "link.kestrelvane-part");
  make();
  // This channel's running upload, its partial file as old as the left-over.
  ask(R"({"op":"put","id":1,"name":"held.bin","size":10})");
  binary("12345");
  ask(R"({"op":"list","id":2,"path":""})");  // the data before it has been written
  aged(desktop / "held.bin.kestrelvane-part");
  fs::remove(desktop / "old.bin.kestrelvane-part");  // the first channel's start took it already
  write(desktop / "old.bin.kestrelvane-part", "x");
  aged(desktop / "old.bin.kestrelvane-part");

  // Another viewer's channel starts; a listing on it follows the clearing.
  auto ch2 = std::make_shared<Channel>();
  auto fc2 = fileChannel::newFileChannel(4, ch2, true, true, deps());
  ch2->onText(R"({"op":"list","id":1,"path":""})");
  ASSERT_TRUE(Eventually([&] { return ch2->Count() == 1; }));
  EXPECT_EQ(desktopNames(), (std::vector<std::string>{"fresh.bin.kestrelvane-part", "held.bin.kestrelvane-part",
                                                      "link.kestrelvane-part", "old.txt"}));
  EXPECT_EQ(read(root / "elsewhere"), "keep");
  EXPECT_EQ(logs->CountLine("session 4: partial uploads left by an earlier run removed: 1"), 1);
  fc2->Close();
}

// A file that changes or goes away while it is sent ends with an error, never a get-end.
TEST_F(Files, DownloadOfAChangingFile) {
  const std::string data = pattern(100000);
  const fs::path p = desktop / "c.bin";
  const std::string get = R"({"op":"get","id":1,"path":)" + base::Json(fromPath(p)).dump() + "}";
  const struct {
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {[&] { fs::resize_file(p, 50000); }, "the file changed while it was being sent"},
      {[&] { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }, "the file changed while it was being sent"},
      {[&] {
         // Same size, new contents.
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(99990);
         f << "0123456789";
         f.close();
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
       },
       "the file changed while it was being sent"},
      {[&] { fs::remove(p); }, "the file was removed while it was being sent"},
  };
  for (const auto& c : cases) {
    write(p, data);
    ch = std::make_shared<Channel>();
    make();
    ch->buffered = kFilePauseMark + 1;
    ask(get);
    c.change();
    ch->buffered = 0;
    ch->onLow();
    ASSERT_TRUE(Eventually([&] { return ch->Count() == 2; }));
    EXPECT_EQ(ch->Texts()[1], (base::Json{{"op", "error"}, {"id", 1}, {"error", c.error}}));
    fc->Close();
  }
}

}  // namespace
}  // namespace files
