// Helpers shared by the harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdlib.h>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of text between separator lines "\n--\n" (several messages in one input).
inline std::vector<std::string_view> split(std::string_view s, std::string_view sep = "\n--\n") {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
}

// A fresh folder under $TMPDIR (or /tmp) for one input, removed with everything in it after.
// (libFuzzer may end the process without running exit handlers.)
struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-fuzz-" + name + "-XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();
    path = templ;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// A property the code promises was broken: reported as a crash, with the reason.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz: broken promise: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::broken(#cond); \
  } while (0)

}  // namespace fuzz
