// Names and paths from the file channel: the uploaded name made safe, the free-name search, the
// paths a viewer may browse or take, and the UTF-8 cuts of the control channel's limits.
#include <filesystem>

#include "fuzz.h"
#include "session/control.h"
#include "files/files.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  const std::string safe = files::safeName(in);
  FUZZ_CHECK(!safe.empty() && safe.size() <= files::kMaxNameBytes);
  FUZZ_CHECK(safe != "." && safe != "..");
  FUZZ_CHECK(safe.find_first_of("/\\:<>\"|?*") == std::string::npos);
  for (unsigned char c : safe) FUZZ_CHECK(c >= 32);
  FUZZ_CHECK(safe.back() != '.' && safe.back() != ' ');
  FUZZ_CHECK(files::fromPath(files::toPath(safe)) == safe);
  // Made safe once is safe: a second pass changes nothing.
  FUZZ_CHECK(files::safeName(safe) == safe);

  {
    const fuzz::TempFolder folder("names");
    // One name taken, so that the search for a free one runs.
    std::fclose(std::fopen((folder.path / "taken.txt").c_str(), "w"));
    auto p = files::uniquePath(folder.path, safe);
    if (p) FUZZ_CHECK(p->parent_path() == folder.path);
    auto q = files::uniquePath(folder.path, "taken.txt");
    FUZZ_CHECK(q && q->filename() == "taken (2).txt");
  }

  if (files::acceptablePath(in)) {
    const fs::path path = files::toPath(in);
    FUZZ_CHECK(path.is_absolute());
    for (const auto& part : path) FUZZ_CHECK(part != "." && part != "..");
  }

  const size_t n = session::codePoints(in);
  FUZZ_CHECK(n <= in.size());
  for (size_t max : {size_t(0), size_t(1), size_t(7), n}) {
    const std::string cut = session::cutCodePoints(in, max);
    FUZZ_CHECK(in.starts_with(cut));
    FUZZ_CHECK(session::codePoints(cut) == std::min(max, n));
  }
  return 0;
}
