/*
 * Runs a Node script as a child process with its standard input and output on two pipes, one JSON
 * object per line each way. Commands are written on the caller's thread; a reader thread parses
 * each line, passes it to the hook and then queues it. WaitFor takes matching events out of that
 * queue, and Start, WaitEvent and Stats build on it; events that no call accepts stay queued. One
 * mutex guards the queue, the hook, the end flag and the id counter.
 */
#include "viewer.h"
#include "paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace rtctest {

base::Result<std::unique_ptr<Viewer>> Viewer::Start(std::chrono::seconds limit) {
  int to_child[2], from_child[2];
  // The copies dup2 makes in the child lack O_CLOEXEC, so only those survive exec. A leftover
  // write end of its own input would keep the child from seeing that input end.
  if (pipe2(to_child, O_CLOEXEC) != 0) return base::Fail(base::Error::Posix(errno));
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return base::Fail(base::Error::Posix(errno));
  }
  signal(SIGPIPE, SIG_IGN);  // the helper may be gone when we write to it
  std::string script = testsupport::SourcePath("tests/e2e/viewer-peer.js");
  pid_t pid = fork();
  if (pid < 0) return base::Fail(base::Error::Posix(errno));
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::unique_ptr<Viewer> v(new Viewer());
  v->pid_ = pid;
  v->in_ = to_child[1];
  v->out_ = from_child[0];
  // The raw pointer stays valid while the unique_ptr moves, and the destructor joins the thread
  // before the object goes.
  v->reader_ = std::thread([p = v.get()] { p->Read(); });
  auto ready = v->WaitFor([](const base::Json& e) { return e.value("ev", "") == "ready" || e.value("ev", "") == "error"; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!ready) return base::Fail("the browser did not start");
  if ((*ready)["ev"] == "error") return base::Fail("the browser did not start: " + (*ready).value("error", ""));
  return v;
}

Viewer::~Viewer() {
  if (in_ >= 0) {
    Send({{"op", "quit"}});
    close(in_);
  }
  // Give the browser a few seconds to go, then force it.
  bool gone = false;
  // 100 polls of 50 ms give about 5 s; after Kill, pid_ is -1 and the wait is skipped.
  for (int i = 0; i < 100 && pid_ > 0; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      gone = true;
      break;
    }
    usleep(50000);
  }
  if (!gone && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

void Viewer::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void Viewer::Send(const base::Json& cmd) {
  std::string line = cmd.dump() + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Viewer::SetHook(std::function<void(const base::Json&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void Viewer::Read() {
  // Keeps an unfinished line between reads, as a chunk can end in the middle of an event.
  std::string buf;
  char chunk[65536];
  while (true) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto j = base::ParseJson(line);
      if (!j) {
        std::fprintf(stderr, "viewer: %s\n", line.c_str());
        continue;
      }
      if (j->value("ev", "") == "error") std::fprintf(stderr, "viewer error: %s\n", j->value("error", "").c_str());
      std::function<void(const base::Json&)> hook;
      {
        // The hook is copied out and called without the lock, so it may itself call SetHook.
        std::lock_guard lock(mu_);
        hook = hook_;
      }
      if (hook) hook(*j);
      std::lock_guard lock(mu_);
      events_.push_back(std::move(*j));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<base::Json> Viewer::WaitFor(const std::function<bool(const base::Json&)>& pred,
                                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t seen = 0;
  while (true) {
    for (; seen < events_.size(); seen++) {
      // pred runs with mu_ held, so it must not call methods that lock it.
      if (pred(events_[seen])) {
        auto e = std::move(events_[seen]);
        events_.erase(events_.begin() + static_cast<long>(seen));
        return e;
      }
    }
    if (eof_) return std::nullopt;
    // An event that arrives right at the deadline still gets one more scan.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == events_.size()) return std::nullopt;
  }
}

std::optional<base::Json> Viewer::WaitEvent(const std::string& ev, std::chrono::milliseconds limit) {
  return WaitFor([&](const base::Json& e) { return e.value("ev", "") == ev; }, limit);
}

base::Json Viewer::Stats() {
  int id;
  {
    std::lock_guard lock(mu_);
    // A fresh id keeps a late reply to an earlier request from being taken for this one.
    id = next_id_++;
  }
  Send({{"op", "stats"}, {"id", id}});
  auto r = WaitFor([&](const base::Json& e) { return e.value("ev", "") == "stats" && e.value("id", 0) == id; },
                   std::chrono::seconds(10));
  return r ? *r : base::Json::object();
}

}  // namespace rtctest
