// A desktop for the application mask whose windows a test sets.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appmask/appmask.h"

namespace appmask {

// A desktop whose windows the test sets: top first.
struct fakeWindows : windowSystem {
  // Guards everything below when another thread walks (the session tests); the table tests do
  // not need it.
  std::mutex mu;
  struct win {
    topWindow w;
    bool owned = false;
    std::string title;
  };
  std::vector<win> stack;
  std::map<uint32_t, std::string> exes;
  std::optional<uint32_t> fg;
  int walks = 0, lookups = 0;

  void topLevelWindows(const std::function<bool(const topWindow&)>& fn) override {
    std::lock_guard lock(mu);
    ++walks;
    for (const auto& w : stack)
      if (!fn(w.w)) return;
  }
  std::optional<uint32_t> foregroundProcess() override {
    std::lock_guard lock(mu);
    return fg;
  }
  std::string processName(uint32_t pid) override {
    ++lookups;
    auto it = exes.find(pid);
    return it == exes.end() ? "" : it->second;
  }
  bool hasOwner(uint64_t h) override { return find(h).owned; }
  std::string title(uint64_t h) override { return find(h).title; }
  const win& find(uint64_t h) {
    for (const auto& w : stack)
      if (w.w.handle == h) return w;
    static const win none;
    return none;
  }
  void add(uint32_t pid, int l, int t, int r, int b, uint32_t ex = 0, std::string title = "", bool owned = false) {
    topWindow w;
    w.handle = stack.size() + 1;
    w.left = l, w.top = t, w.right = r, w.bottom = b, w.pid = pid, w.exStyle = ex;
    stack.push_back({w, owned, std::move(title)});
  }
};

}  // namespace appmask
