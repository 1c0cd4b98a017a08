#include "files/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "base/log.h"
#include "base/text.h"

namespace files {

namespace fs = std::filesystem;

const base::Error ErrExists = base::Error::Sentinel("the file exists");

namespace {
// System texts start with a capital; error texts here are lower-case.
std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
}  // namespace

base::Error lastFileError() { return base::Error::New(lowerFirst(base::Error::Posix(errno).Message())); }

fileDeps defaultFileDeps() {
  fileDeps d;
  d.userFolder = [](std::string_view kind) { return userFolder(kind); };
  d.drives = [] { return listDrives(); };
  return d;
}

fs::path toPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string fromPath(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

base::Json entryJSON(const fileEntry& e) {
  base::Json j;
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["dir"] = e.Dir;
  if (e.Size != 0) j["size"] = e.Size;
  if (e.MTime != 0) j["mtime"] = e.MTime;
  if (!e.Kind.empty()) j["kind"] = e.Kind;
  return j;
}

namespace {

base::Error fsError(const std::error_code& ec) { return base::Error::New(lowerFirst(ec.message())); }

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int64_t unixMillis(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

std::string safeName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '/', '\\');
  if (auto pos = s.rfind('\\'); pos != std::string::npos) s = s.substr(pos + 1);
  // A drive prefix ("C:name") is not part of the name.
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) s = s.substr(2);
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  s = s.substr(b, e - b);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.empty() || s == "." || s == "..") s = "file";
  if (s.size() > kMaxNameBytes) {
    const size_t dot = s.rfind('.');
    if (dot != std::string::npos && dot > 0 && s.size() - dot < kMaxNameBytes) {
      const std::string ext = s.substr(dot);
      s = cutUTF8(s.substr(0, dot), kMaxNameBytes - ext.size()) + ext;
    } else {
      // No extension, or one that alone does not fit: the first 200 bytes.
      s = cutUTF8(s, kMaxNameBytes);
      while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
      if (s.empty()) s = "file";
    }
  }
  return s;
}

base::Result<fs::path> uniquePath(const fs::path& folder, std::string_view name) {
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    // Anything but "not there" (access denied included) counts as taken.
    if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    return st.type() != fs::file_type::not_found;
  };
  fs::path p = folder / toPath(name);
  if (!exists(p)) return p;
  const size_t dot = name.rfind('.');
  const std::string stem(dot == std::string_view::npos ? name : name.substr(0, dot));
  const std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
  for (int n = 2; n < kMaxNameTries; ++n) {
    p = folder / toPath(base::Format("%s (%d)%s", stem.c_str(), n, ext.c_str()));
    if (!exists(p)) return p;
  }
  return base::Fail(base::Format("couldn't find a free name for %s", base::Quote(name).c_str()));
}

base::Result<std::vector<fileEntry>> listFolder(const fileDeps& deps, std::string_view path) {
  std::vector<fileEntry> out;
  if (path.empty()) {
    static constexpr std::pair<const char*, const char*> kFolders[] = {
        {"Desktop", "desktop"}, {"Documents", "documents"}, {"Downloads", "downloads"}, {"Pictures", "pictures"}};
    for (const auto& [name, kind] : kFolders) {
      auto p = deps.userFolder(kind);
      if (!p) continue;
      out.push_back(fileEntry{name, *p, true, 0, 0, kind});
    }
    for (const auto& d : deps.drives()) out.push_back(fileEntry{d, d, true, 0, 0, "drive"});
    if (out.empty()) return base::Fail("no one is signed in to Windows on this computer");
    return out;
  }
  if (!acceptablePath(path)) return base::Fail("that path can't be browsed");
  const fs::path dir = toPath(path);
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return base::Fail(fsError(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(fsError(ec));
    const fs::path& p = it->path();
    const std::string name = fromPath(p.filename());
    if (base::EqualFoldASCII(name, "desktop.ini") || name.starts_with("$") || name.ends_with(kPartSuffix)) continue;
    fileEntry e;
    e.Name = name;
    e.Path = fromPath(dir / p.filename());
    std::error_code sec;
    const auto st = fs::status(p, sec);  // a link shows as what it points to
    if (sec) {
      // Details unreadable: listed anyway, without size, time and the attribute test.
      e.Dir = it->is_directory(sec);
      out.push_back(std::move(e));
      continue;
    }
    if (hiddenOrSystem(p)) continue;
    e.Dir = fs::is_directory(st);
    std::error_code tec;
    const auto t = fs::last_write_time(p, tec);
    if (!tec) e.MTime = unixMillis(t);
    if (!e.Dir) {
      std::error_code zec;
      const auto size = fs::file_size(p, zec);
      if (!zec) e.Size = static_cast<int64_t>(size);
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const fileEntry& a, const fileEntry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return base::LowerASCII(a.Name) < base::LowerASCII(b.Name);
  });
  if (out.size() > kMaxListEntries) out.resize(kMaxListEntries);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Stale partial uploads

namespace {

// Partial files of uploads running in this process: never taken for left-overs.
std::mutex g_partsMu;
std::set<fs::path>& heldParts() {
  static std::set<fs::path> parts;
  return parts;
}

void holdPart(const fs::path& p) {
  std::lock_guard lock(g_partsMu);
  heldParts().insert(p);
}

void releasePart(const fs::path& p) {
  std::lock_guard lock(g_partsMu);
  heldParts().erase(p);
}

}  // namespace

int removeStaleParts(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return 0;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!fromPath(p.filename()).ends_with(kPartSuffix)) continue;
    std::error_code sec;
    // Only plain files: a link of that name leads elsewhere, and what it names is not ours.
    if (!fs::is_regular_file(fs::symlink_status(p, sec)) || sec) continue;
    const auto written = fs::last_write_time(p, sec);
    if (sec || now - written < kStalePartAge) continue;
    {
      std::lock_guard lock(g_partsMu);
      if (heldParts().count(p)) continue;
      if (fs::remove(p, sec)) ++removed;
    }
  }
  return removed;
}

// ---------------------------------------------------------------------------------------------
// The channel

std::shared_ptr<fileChannel> fileChannel::newFileChannel(int sid, std::shared_ptr<rtc::DataChannel> dc,
                                                         bool mayUpload, bool mayDownload, fileDeps deps) {
  std::shared_ptr<fileChannel> fc(new fileChannel(sid, dc, mayUpload, mayDownload, std::move(deps)));
  std::weak_ptr<fileChannel> weak = fc;
  dc->SetBufferedAmountLowThreshold(kFileLowThreshold);
  dc->OnText([weak](std::string_view text) {
    if (auto self = weak.lock()) self->onText(text);
  });
  dc->OnBinary([weak](std::span<const uint8_t> data) {
    if (auto self = weak.lock()) self->onBinary(data);
  });
  dc->OnBufferedAmountLow([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      ++self->lowEvents_;
      self->cv_.notify_all();
    }
  });
  dc->OnClose([weak] {
    if (auto self = weak.lock()) self->closeAll();
  });
  if (mayUpload) fc->post([raw = fc.get()] { raw->clearStaleParts(); });
  return fc;
}

fileChannel::fileChannel(int sid, std::shared_ptr<rtc::DataChannel> dc, bool up, bool down, fileDeps deps)
    : sid_(sid), dc_(std::move(dc)), mayUpload_(up), mayDownload_(down), deps_(std::move(deps)) {}

fileChannel::~fileChannel() { Close(); }

// Tasks hold the channel by a plain pointer: Close stops the worker before the channel goes.
bool fileChannel::post(std::function<void()> fn, bool urgent) { return worker_.Post(std::move(fn), urgent); }

void fileChannel::send(const base::Json& j) { (void)dc_->SendText(j.dump()); }

void fileChannel::fail(int64_t id, std::string_view text) {
  base::Json j;
  j["op"] = "error";
  j["id"] = id;
  j["error"] = std::string(text);
  send(j);
}

void fileChannel::fail(int64_t id, const base::Error& err) { fail(id, err.Message()); }

void fileChannel::onText(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return;
  const base::Json& j = *parsed;
  // A member of the wrong type makes the message invalid; absent members are zero.
  std::string op, path, name, dir;
  int64_t id = 0, size = 0;
  if (!base::ReadMember(j, "op", op) || !base::ReadMember(j, "id", id) || !base::ReadMember(j, "path", path) ||
      !base::ReadMember(j, "name", name) || !base::ReadMember(j, "dir", dir))
    return;
  if (!base::ReadMember(j, "size", size)) {
    // Sizes beyond a signed 64-bit integer are still a size (and too large).
    if (!j["size"].is_number_unsigned()) return;
    size = -1;
  }
  handle(op, id, path, name, size, dir);
}

void fileChannel::handle(const std::string& op, int64_t id, const std::string& path, const std::string& name,
                         int64_t size, const std::string& dir) {
  constexpr std::string_view kBusy = "too many requests at once; try again";
  if (op == "list") {
    // Listing shows what lies on this computer: part of taking files, not of sending them.
    if (!mayDownload_) return fail(id, "looking through this computer's files isn't part of your access");
    if (!post([this, id, path] { list(id, path); })) fail(id, kBusy);
  } else if (op == "get") {
    if (!mayDownload_) return fail(id, "taking files from this computer isn't part of your access");
    startDownload(id, path);
  } else if (op == "put") {
    if (!mayUpload_) return fail(id, "sending files to this computer isn't part of your access");
    // The open folder is only known to a viewer that may look through this computer's files;
    // any other upload lands on the Desktop.
    if (!post([this, id, name, size, dir = mayDownload_ ? dir : std::string()] { startUpload(id, name, size, dir); }))
      fail(id, kBusy);
  } else if (op == "cancel") {
    std::shared_ptr<getState> st;
    {
      std::lock_guard lock(mu_);
      if (auto it = gets_.find(id); it != gets_.end()) {
        st = it->second;
        st->cancelled = true;
        gets_.erase(it);
        cv_.notify_all();
      }
    }
    if (st) std::lock_guard wait(st->sending);  // a chunk being sent is queued before we go on
    // The upload is the worker's: its cancel follows the data queued before it. Ending it
    // makes room, so it is taken even when the queue is full.
    post([this, id] { cancelUpload(id); }, /*urgent=*/true);
  }
}

// ---------------------------------------------------------------------------------------------
// Listings and uploads, on the worker

void fileChannel::list(int64_t id, const std::string& path) {
  auto entries = listFolder(deps_, path);
  if (!entries) return fail(id, entries.error());
  base::Json j;
  j["op"] = "list";
  j["id"] = id;
  j["path"] = path;
  j["entries"] = base::Json::array();
  for (const auto& e : *entries) j["entries"].push_back(entryJSON(e));
  send(j);
}

void fileChannel::clearStaleParts() {
  auto desktop = deps_.userFolder("desktop");
  if (!desktop) return;
  const int n = removeStaleParts(toPath(*desktop), fs::file_time_type::clock::now());
  if (n > 0) base::Logf("session %d: partial uploads left by an earlier run removed: %d", sid_, n);
}

namespace {

// Where an upload's partial file goes, opened for writing.
struct uploadTarget {
  fs::path dest, tmp;
  FILE* file;
};

base::Result<uploadTarget> openUploadIn(const std::string& folderName, const std::string& safe) {
  const fs::path folder = toPath(folderName);
  auto dest = uniquePath(folder, safe);
  if (!dest) return base::Fail(dest.error());
  fs::path tmp = *dest;
  tmp += toPath(kPartSuffix);
  // A partial file left by an earlier run is replaced, never written through (a link there
  // would otherwise lead the data elsewhere).
  std::error_code ec;
  fs::remove(tmp, ec);
  auto f = openFile(tmp, true);
  if (!f) return base::Fail(base::Format("can't write to %s: %s", folderName.c_str(), f.error().Message().c_str()));
  return uploadTarget{*dest, tmp, *f};
}

}  // namespace

void fileChannel::startUpload(int64_t id, const std::string& name, int64_t size, const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  if (up_) return fail(id, "another upload is still running");
  if (static_cast<uint64_t>(size) > kMaxFileSize) return fail(id, "files over 4 GB can't be uploaded");
  const std::string safe = safeName(name);
  std::optional<uploadTarget> target;
  // Into the folder the viewer has open, when it is a folder this computer lets us write to;
  // otherwise (and always without one) onto the Desktop.
  if (!dir.empty()) {
    std::error_code ec;
    const fs::path p = toPath(dir);
    if (p.is_absolute() && fs::is_directory(p, ec)) {
      if (auto t = openUploadIn(dir, safe)) target = std::move(*t);
      // Partial files an ended run left here (the start-up clean-up sees only the Desktop).
      if (target) (void)removeStaleParts(p, fs::file_time_type::clock::now());
    }
  }
  if (!target) {
    auto desktop = deps_.userFolder("desktop");
    if (!desktop) return fail(id, desktop.error());
    auto t = openUploadIn(*desktop, safe);
    if (!t) return fail(id, t.error());
    target = std::move(*t);
  }
  holdPart(target->tmp);
  up_ = upload{id, target->file, target->tmp, target->dest, static_cast<uint64_t>(size), safe};
  base::Logf("session %d: receiving %s (%lld bytes)", sid_, base::Quote(fromPath(target->dest.filename())).c_str(),
             static_cast<long long>(size));
  base::Json j;
  j["op"] = "put-ready";
  j["id"] = id;
  send(j);
  if (size == 0) finishUpload();
}

void fileChannel::onBinary(std::span<const uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || overflow_) return;  // dropped until the worker has failed the upload
    if (queuedBytes_ + data.size() <= kMaxQueuedUpload) {
      // Copied here: the stack's buffer is gone once this returns.
      std::vector<uint8_t> copy(data.begin(), data.end());
      const size_t n = copy.size();
      if (post([this, copy = std::move(copy)] {
            {
              std::lock_guard l(mu_);
              queuedBytes_ -= copy.size();
            }
            chunk(copy);
          })) {
        queuedBytes_ += n;
        return;
      }
    }
    overflow_ = true;
  }
  // The viewer sends faster than the disk takes it: the upload fails rather than the data
  // piling up in memory.
  post([this] { overflowUpload(); }, /*urgent=*/true);
}

void fileChannel::chunk(std::span<const uint8_t> data) {
  if (!up_) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), up_->left));
  if (n > 0 && std::fwrite(data.data(), 1, n, up_->f) != n) {
    const base::Error err = lastFileError();
    const int64_t id = up_->id;
    abortUpload();
    return fail(id, err);
  }
  up_->left -= n;
  if (up_->left == 0) finishUpload();
}

void fileChannel::cancelUpload(int64_t id) {
  if (up_ && up_->id == id) abortUpload();  // no reply
}

void fileChannel::overflowUpload() {
  {
    std::lock_guard lock(mu_);
    overflow_ = false;
  }
  if (!up_) return;
  const int64_t id = up_->id;
  abortUpload();
  fail(id, "the file arrived faster than this computer could save it; try again");
}

void fileChannel::finishUpload() {
  upload u = std::move(*up_);
  up_.reset();
  std::error_code ec;
  base::Error err;
  if (std::fflush(u.f) != 0) err = lastFileError();
  if (!err) {
    if (auto st = syncFile(u.f); !st) err = st.error();
  }
  if (std::fclose(u.f) != 0 && !err) err = lastFileError();
  if (err) {
    fs::remove(u.tmp, ec);
    releasePart(u.tmp);
    return fail(u.id, err);
  }
  // The free name was chosen when the upload began; a file made there meanwhile is kept and
  // the upload takes the next free name instead.
  fs::path dest = u.dest;
  base::Status st;
  for (int tries = 0; tries < 100; ++tries) {
    st = renameNoReplace(u.tmp, dest);
    if (st || !base::Is(st.error(), ErrExists)) break;
    auto again = uniquePath(dest.parent_path(), u.name);
    if (!again) {
      st = base::Fail(again.error());
      break;
    }
    dest = *again;
  }
  if (!st) fs::remove(u.tmp, ec);
  releasePart(u.tmp);
  if (!st) return fail(u.id, st.error());
  base::Logf("session %d: saved %s", sid_, fromPath(dest).c_str());
  base::Json j;
  j["op"] = "put-done";
  j["id"] = u.id;
  j["path"] = fromPath(dest);
  send(j);
}

void fileChannel::abortUpload() {
  if (!up_) return;
  std::fclose(up_->f);
  std::error_code ec;
  fs::remove(up_->tmp, ec);
  releasePart(up_->tmp);
  up_.reset();
}

// ---------------------------------------------------------------------------------------------
// Downloads

void fileChannel::startDownload(int64_t id, const std::string& path) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (gets_.count(id)) return fail(id, base::Format("request %lld is already running", static_cast<long long>(id)));
  auto st = std::make_shared<getState>();
  gets_[id] = st;
  // The thread holds only a plain pointer: Close joins it before the channel goes away.
  if (!downloads_.Spawn([this, id, path, st] { download(id, path, st); })) {
    gets_.erase(id);
    fail(id, "too many downloads at once; wait for one to finish");
  }
}

void fileChannel::download(int64_t id, std::string path, std::shared_ptr<getState> st) {
  auto end = [&] {
    std::lock_guard lock(mu_);
    if (auto it = gets_.find(id); it != gets_.end() && it->second == st) gets_.erase(it);
  };
  auto failEnd = [&](std::string_view text) {
    bool cancelled;
    {
      std::lock_guard lock(mu_);
      cancelled = st->cancelled;
    }
    if (!cancelled) fail(id, text);
    end();
  };
  if (!acceptablePath(path)) return failEnd("that path can't be used");
  const fs::path p = toPath(path);
  std::error_code ec;
  const auto status = fs::status(p, ec);
  if (ec) return failEnd(lowerFirst(ec.message()));
  if (fs::is_directory(status)) return failEnd("folders can't be downloaded; pick a file");
  // Devices, pipes and sockets have no end or no size to announce.
  if (!fs::is_regular_file(status)) return failEnd("only ordinary files can be downloaded");
  auto opened = openFile(p, false);
  if (!opened) return failEnd(opened.error().Message());
  FILE* f = *opened;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, &std::fclose);
  const auto size = fs::file_size(p, ec);
  if (ec) return failEnd(lowerFirst(ec.message()));
  if (size > kMaxFileSize) return failEnd("files over 4 GB can't be downloaded");
  const auto mtime = fs::last_write_time(p, ec);
  if (ec) return failEnd(lowerFirst(ec.message()));

  base::Logf("session %d: sending %s (%llu bytes)", sid_, path.c_str(), static_cast<unsigned long long>(size));
  {
    base::Json j;
    j["op"] = "get-start";
    j["id"] = id;
    j["name"] = fromPath(p.filename());
    j["size"] = static_cast<int64_t>(size);
    send(j);
  }
  const std::string changed = "the file changed while it was being sent";
  std::vector<uint8_t> buf(kFileChunk);
  uint64_t sent = 0;
  for (;;) {
    bool cancelled = false;
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      cancelled = st->cancelled;
      seen = lowEvents_;
    }
    // The queued amount is read outside mu: the stack may hold its own lock while it raises
    // the low event, which takes mu. A low event after the count was read wakes the wait at
    // once; each download waits for its own next event, so none takes another's wake-up.
    while (!cancelled && dc_->BufferedAmount() > kFilePauseMark) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(1), [&] { return lowEvents_ != seen || st->cancelled; });
      seen = lowEvents_;
      cancelled = st->cancelled;
    }
    if (cancelled) break;
    std::unique_lock sending(st->sending);
    {
      std::lock_guard lock(mu_);
      if (st->cancelled) break;
    }
    const size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) {
      // The announced size is what the viewer saves: a file that grew is not sent short or long.
      if (sent + n > size) return failEnd(changed);
      if (!dc_->SendBinary(std::span<const uint8_t>(buf.data(), n))) return end();
      sent += n;
    }
    if (n < buf.size()) {
      if (std::ferror(f)) return failEnd(lastFileError().Message());
      if (sent != size) return failEnd(changed);
      // Shrunk and grown back, rewritten or removed meanwhile: the bytes may be a mix.
      std::error_code sec;
      const auto nowSize = fs::file_size(p, sec);
      const auto nowTime = sec ? mtime : fs::last_write_time(p, sec);
      if (sec) return failEnd("the file was removed while it was being sent");
      if (nowSize != size || nowTime != mtime) return failEnd(changed);
      {
        std::lock_guard lock(mu_);
        if (st->cancelled) break;
      }
      base::Json j;
      j["op"] = "get-end";
      j["id"] = id;
      send(j);
      break;
    }
  }
  end();
}

size_t fileChannel::running() { return downloads_.Running(); }

void fileChannel::closeAll() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, st] : gets_) st->cancelled = true;
    gets_.clear();
    cv_.notify_all();
  }
  // The partial file goes once the write in progress, if any, has ended.
  post([this] { abortUpload(); }, /*urgent=*/true);
}

void fileChannel::Close() {
  std::call_once(closeOnce_, [this] {
    closeAll();
    // Queued data is dropped; the write in progress finishes. Then the upload is this thread's.
    worker_.Stop();
    abortUpload();
    downloads_.Wait();
  });
}

}  // namespace files
