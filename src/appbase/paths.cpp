/*
 * Derives the data paths from dataDir(), prepares those folders and sends the log to files.
 * prepareDataDirs has to have run before logToFile, because logToPath does not create the folder
 * and gives up quietly if the file cannot be opened.
 */
#include "appbase/paths.h"

#include <cerrno>


#include "base/json.h"
#include "base/log.h"

namespace app {

fs::path privateDir() { return dataDir() / "private"; }
fs::path logDir() { return dataDir() / "logs"; }
fs::path teamKeyPath() { return privateDir() / "team-key"; }
fs::path statusPath() { return dataDir() / "status.json"; }
fs::path deviceIdentityPath() { return privateDir() / "device.json"; }

base::Status prepareDataDirs() {
  const std::pair<fs::path, const accessRule*> dirs[] = {
      {dataDir(), &kUsersReadAccess}, {privateDir(), &kAdminsOnlyAccess}, {logDir(), &kUsersReadAccess}};
  // The first error ends the loop, so earlier folders stay prepared and later ones are untouched.
  for (const auto& [dir, rule] : dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(base::Error::New(ec.message()).Wrap("create " + pathText(dir)));
    if (auto st = setAccess(dir, *rule); !st)
      return base::Fail(st.error().Wrap("set permissions on " + pathText(dir)));
  }
  return {};
}

void logToPath(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing file sets ec and skips rotation. The size is checked only on opening, so a long run
  // can grow past the limit; the rename replaces an older ".1".
  if (!ec && size > kLogRotateSize) {
    fs::path old = path;
    old += ".1";
    fs::rename(path, old, ec);  // a failed rotation is ignored
  }
  std::FILE* f = openFile(path, "ab");
  if (!f) return;
  std::vector<std::shared_ptr<base::LogOutput>> outs{std::make_shared<base::StreamOutput>(f, true)};
  if (logStdout()) outs.push_back(base::StdoutOutput());
  base::SetLogOutputs(std::move(outs));
}

void logToFile(const std::string& name) { logToPath(logDir() / (name + ".log")); }

void logToUserFile(const std::string& name) {
  auto dir = userLogDir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return;
  std::FILE* f = openFile(*dir / (name + ".log"), "wb");
  if (!f) return;
  base::SetLogOutputs({std::make_shared<base::StreamOutput>(f, true)});
}

bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path x = fs::absolute(a, ea), y = fs::absolute(b, eb);
  if (ea || eb) return false;
  auto clean = [](fs::path p) {
    // Works on the text alone, without following links: "/opt/a/../b/" becomes "/opt/b/" and then
    // "/opt/b".
    p = p.lexically_normal();
    // "dir/" and "dir" name the same thing; keep a root as it is.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
  };
  return samePathText(clean(x), clean(y));
}

}  // namespace app
