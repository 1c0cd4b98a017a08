// The file channel: the data channel "files" that a viewer opens to list folders, take files
// from this computer and send files to it: into the folder the viewer has open, or its Desktop.
//
// Requests and replies are JSON text messages ("op": "list", "get", "put", "cancel"; replies
// "list", "put-ready", "put-done", "get-start", "get-end", "error"); file contents travel as
// binary messages without any header. Uploads are written under a partial name and renamed to
// the final name only when every announced byte has arrived, so a cancelled, cut or crashed
// upload never leaves a file under its final name.
//
// Threads: messages arrive one at a time on the WebRTC stack's thread, which only parses them
// and hands them on: listings, uploads (the free-name search, every write, the flush to disk
// and the rename) run in order on the channel's worker, so that the viewer's other channels
// never wait for the disk. Upload data waiting for the worker is bounded (kMaxQueuedUpload);
// an upload that outruns the disk beyond it fails with an error. Each download runs on a thread
// of the channel's own, joined by Close. Downloads keep the channel's send queue between the
// low threshold and the pause mark, so a large file never sits in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/taskgroup.h"
#include "base/worker.h"
#include "rtc/rtc.h"

namespace files {

inline constexpr uint64_t kFileLowThreshold = 1048576;   // send queue drained: resume
inline constexpr uint64_t kFilePauseMark = 4194304;      // send queue full: pause reading
inline constexpr size_t kFileChunk = 16384;              // download message size
inline constexpr uint64_t kMaxFileSize = 4294967296;     // 4 GiB, inclusive, both directions
inline constexpr size_t kMaxListEntries = 5000;
inline constexpr size_t kMaxNameBytes = 200;
inline constexpr std::string_view kPartSuffix = ".kestrelvane-part";
// Downloads that may run at once on one channel; more are refused.
inline constexpr size_t kMaxDownloads = 16;
// Free-name search: candidates tried before giving up.
inline constexpr int kMaxNameTries = 10000;
// Upload data received and not yet written, per channel; beyond it the upload fails.
inline constexpr size_t kMaxQueuedUpload = 16 << 20;
// Requests and upload messages waiting for the channel's worker.
inline constexpr size_t kMaxQueuedTasks = 1024;
// Partial uploads older than this that no transfer holds are left-overs of an ended run.
inline constexpr std::chrono::hours kStalePartAge{24};

// One element of a listing.
struct fileEntry {
  std::string Name;
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;   // omitted when 0
  int64_t MTime = 0;  // ms since 1970 UTC; omitted when 0
  std::string Kind;   // root listing only
};
base::Json entryJSON(const fileEntry& e);

// What the channel uses of the computer; defaultFileDeps() gives the platform's.
struct fileDeps {
  // The user's known folder: "desktop", "documents", "downloads" or "pictures".
  std::function<base::Result<std::string>(std::string_view kind)> userFolder;
  // Drive roots listed after the known folders ("C:\", or mount points here).
  std::function<std::vector<std::string>()> drives;
};
fileDeps defaultFileDeps();

// Platform parts (files_linux.cpp, files_win.cpp).
base::Result<std::string> userFolder(std::string_view kind);
std::vector<std::string> listDrives();
// Entries a file browser hides: hidden or system attributes (dot-files on Linux).
bool hiddenOrSystem(const std::filesystem::path& p);
// A path a viewer may name: absolute, no "." or ".." parts, no device or network namespace.
bool acceptablePath(std::string_view path);
// Renames from to to unless to exists; ErrExists then.
extern const base::Error ErrExists;
base::Status renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Opens for reading, or for writing a new file (an existing one, or a link, is an error).
base::Result<FILE*> openFile(const std::filesystem::path& p, bool write);
// Flushes the file's data to the disk.
base::Status syncFile(FILE* f);
// Text of the last failed C file call (errno).
base::Error lastFileError();

// UTF-8 text and paths.
std::filesystem::path toPath(std::string_view utf8);
std::string fromPath(const std::filesystem::path& p);

// The uploaded name made safe as a single file name on this computer.
std::string safeName(std::string_view name);
// A name in folder that does not exist yet: name, then "stem (2).ext", "stem (3).ext", ...
base::Result<std::filesystem::path> uniquePath(const std::filesystem::path& folder, std::string_view name);
// The roots (empty path) or one folder's entries, filtered, sorted, at most 5000.
base::Result<std::vector<fileEntry>> listFolder(const fileDeps& deps, std::string_view path);
// Removes the partial uploads in folder that an ended run left behind: plain files (no links)
// named with the partial suffix, last written more than kStalePartAge before now, that no
// upload of this process holds. Returns how many were removed.
int removeStaleParts(const std::filesystem::path& folder, std::filesystem::file_time_type now);

class fileChannel : public std::enable_shared_from_this<fileChannel> {
 public:
  // Wires the channel's messages, its low-buffer event (threshold set here) and its close, and
  // has the worker clear stale partial uploads from the Desktop.
  static std::shared_ptr<fileChannel> newFileChannel(int sid, std::shared_ptr<rtc::DataChannel> dc,
                                                     bool mayUpload, bool mayDownload,
                                                     fileDeps deps = defaultFileDeps());
  ~fileChannel();

  // One incoming message.
  void onText(std::string_view text);
  void onBinary(std::span<const uint8_t> data);
  // The channel closed: the upload is aborted (its partial file removed), downloads stop.
  void closeAll();
  // closeAll, and waits for the worker and the download threads. Idempotent; never from a
  // download thread or the worker.
  void Close();
  // Downloads still running (tests).
  size_t running();

 private:
  fileChannel(int sid, std::shared_ptr<rtc::DataChannel> dc, bool up, bool down, fileDeps deps);

  struct upload {
    int64_t id = 0;
    FILE* f = nullptr;
    std::filesystem::path tmp, dest;
    uint64_t left = 0;
    std::string name;  // the safe name asked for, for a new free name at the end
  };
  struct getState {
    bool cancelled = false;  // guarded by mu_
    // Held by the download while it reads and sends one chunk: a "cancel" waits for it, so
    // that no chunk of a cancelled download follows the replies to later requests.
    std::mutex sending;
  };

  void handle(const std::string& op, int64_t id, const std::string& path, const std::string& name, int64_t size,
              const std::string& dir);
  // Queues fn on the worker; false when it is full or stopped.
  bool post(std::function<void()> fn, bool urgent = false);
  // On the worker.
  void list(int64_t id, const std::string& path);
  void startUpload(int64_t id, const std::string& name, int64_t size, const std::string& dir);
  void chunk(std::span<const uint8_t> data);
  void cancelUpload(int64_t id);
  void overflowUpload();
  void finishUpload();
  void abortUpload();
  void clearStaleParts();

  void startDownload(int64_t id, const std::string& path);
  void download(int64_t id, std::string path, std::shared_ptr<getState> st);
  void send(const base::Json& j);
  void fail(int64_t id, const base::Error& err);
  void fail(int64_t id, std::string_view text);

  const int sid_;
  const std::shared_ptr<rtc::DataChannel> dc_;
  const bool mayUpload_, mayDownload_;
  const fileDeps deps_;

  // The running upload: used only on the worker, and by Close once the worker has stopped.
  std::optional<upload> up_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<getState>> gets_;
  // Counts the channel's low-buffer events: every paused download wakes on each of them.
  uint64_t lowEvents_ = 0;
  bool closed_ = false;
  size_t queuedBytes_ = 0;  // upload data handed to the worker, not yet written
  bool overflow_ = false;   // upload data is dropped until the worker has failed the upload
  std::once_flag closeOnce_;

  base::TaskGroup downloads_{kMaxDownloads};
  base::Worker worker_{kMaxQueuedTasks};  // last: stopped before the fields above go
};

}  // namespace files
