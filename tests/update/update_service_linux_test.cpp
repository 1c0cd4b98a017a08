// An update served by the project's cloud service from its releases folder: the manifest names
// the newest release with its digest, and the installed agent is replaced by it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "service_linux.h"
#include "update/update.h"

namespace update {
namespace {

namespace fs = std::filesystem;

TEST(UpdateFromTheService, TheNewestReleaseIsInstalled) {
  const fs::path dir = fs::temp_directory_path() / ("kv-update-svc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "releases");
  fs::create_directories(dir / "install");
  // Each release is a shell script that prints its own version, so the files differ in content and
  // the installed one can be told apart. The temporary stream closes at the end of its statement,
  // so the bytes are on disk before the service starts.
  const auto release = [&](const std::string& v) {
    const fs::path p = dir / "releases" / ("kestrelvane-agent-" + v + ".exe");
    std::ofstream(p) << "#!/bin/sh\necho 'Kestrelvane agent " << v << "'\n";
    return p;
  };
  // The newest is neither first nor last written, and as text "1.0.9" sorts after "1.0.10", so
  // only a numeric comparison picks the right file.
  release("1.0.9");
  const fs::path newest = release("1.0.10");
  release("0.9.0");
  const fs::path installed = dir / "install" / "kestrelvane-agent.exe";
  std::ofstream(installed) << "the installed agent";

  cloudtest::CloudService svc;
  ASSERT_TRUE(svc.Start({"--releases", (dir / "releases").string()}));
  options o;
  o.web = svc.URL() + "/";
  o.ownVersion = "1.0.2";
  o.installedExe = installed;
  o.updateDir = dir / "private" / "update";
  o.userAgent = "Kestrelvane-Agent/1.0.2";
  auto got = checkForUpdate(base::Context(), o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got);
  std::ifstream a(installed), b(newest);
  std::stringstream sa, sb;
  sa << a.rdbuf();
  sb << b.rdbuf();
  EXPECT_EQ(sa.str(), sb.str());

  // With the newest version as its own, the check must succeed and hold false: no update is not an
  // error.
  o.ownVersion = "1.0.10";
  auto again = checkForUpdate(base::Context(), o);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace update
