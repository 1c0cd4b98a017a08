/*
 * Runs the built agent through a shell and checks exit status and output for the version text, an
 * unknown command, a flag without its value and the roles that need Windows.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "paths.h"

// Runs the built agent and checks what a person sees.
namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome run(const std::string& args) {
  // Error output is merged into the pipe, because the messages checked below may be written there.
  const std::string cmd = testsupport::BuildPath("src/app/kestrelvane-agent") + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  // A shell that did not exit normally gives -1, which cannot be confused with an exit code.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Agent, CommandLineAsSeenByAPerson) {
  Outcome v = run("version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Kestrelvane agent 1.0.2\n");
  EXPECT_EQ(run("tray -version").out, "Kestrelvane agent 1.0.2\n");

  Outcome bogus = run("bogus");
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.out, "unknown command \"bogus\"\n");

  Outcome fps = run("-fps");
  EXPECT_EQ(fps.status, 2);
  EXPECT_NE(fps.out.find("Usage of kestrelvane-agent:"), std::string::npos);

  Outcome install = run("Install -fps 10");
  EXPECT_EQ(install.status, 1);
  EXPECT_NE(install.out.find(" install: the install role needs Windows\n"), std::string::npos) << install.out;
  // The position of the word matters: after a flag, "install" is expected to reach the setup role,
  // while as the first argument it names the install role, in either case of letters.
  Outcome setup = run("-fps 10 install");
  EXPECT_EQ(setup.status, 1);
  EXPECT_NE(setup.out.find(" kestrelvane-agent: the setup role needs Windows\n"), std::string::npos) << setup.out;
}

}  // namespace
