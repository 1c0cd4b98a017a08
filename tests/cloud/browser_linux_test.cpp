/*
 * Puts a small shell script named xdg-open alone on PATH, calls openBrowser, and reads back from a
 * file which arguments the script was given. Refused URLs, an accepted one and a missing xdg-open
 * are tried in turn, with the log captured throughout. PATH and the log outputs belong to the
 * whole process, so they are put back at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/env.h"
#include "base/log.h"
#include "cloud/link.h"
#include "logs.h"

namespace cloud {
namespace {

// openBrowser with a stand-in xdg-open that appends its arguments, one per line, to a file.
TEST(OpenBrowser, RunsXdgOpenWithTheURLAsOneArgument) {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("kv-browser-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "opened";
  {
    std::ofstream f(dir / "xdg-open");
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << out.string() << "'; done\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const auto savedPath = base::Getenv("PATH");
  auto logs = std::make_shared<testsupport::LogLines>();
  base::SetLogOutputs({logs});
  auto opened = [&] {
    std::ifstream f(out);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };

  base::Setenv("PATH", dir.string());
  openBrowser("file:///etc/passwd");
  openBrowser("javascript:alert(1)");
  // The space, semicolon, $( ) and backticks would be split or run if the URL passed through a
  // shell. Arriving as a single line shows it stayed one argument.
  const std::string tricky = "https://kv.example/dashboard?add=AB CD;$(touch x)`id`";
  openBrowser(tricky);
  // The refused URLs would have come first; the accepted one is the marker.
  EXPECT_TRUE(testsupport::Eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), tricky + "\n");
  EXPECT_EQ(logs->Text(), "");

  // This directory is never created, so the search for xdg-open finds nothing.
  base::Setenv("PATH", (dir / "empty").string());
  openBrowser("https://kv.example/");
  EXPECT_EQ(logs->CountLine("couldn't open a browser (xdg-open not found); open the dashboard yourself"), 1);

  base::Setenv("PATH", savedPath);
  base::SetLogOutputs({base::StderrOutput()});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cloud
