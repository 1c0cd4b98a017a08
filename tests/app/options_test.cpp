/*
 * Pins down how the agent's command line becomes options, and how those options and the program's
 * own name choose a role. The Options tests call parseCommandLine on argument lists and check
 * three results: the parsed fields, the arguments passthrough() hands on, and the limits cfg()
 * derives. The Dispatch tests run dispatch with a Recorder whose fake roles note which one ran and
 * return a preset result, so exit statuses are tested without starting a real role. Server and web
 * defaults also come from environment variables, so tests that depend on them hold an EnvGuard
 * while they parse.
 */
#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "appbase/options.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/useragent.h"

namespace app {
namespace {

// Sets an environment variable for the guard's lifetime and puts the earlier value back
// afterwards. The old value is read in the initialiser list, before the constructor body
// overwrites it. Only the name's pointer is kept, so the name must outlive the guard; string
// literals do.
struct EnvGuard {
  explicit EnvGuard(const char* n, std::optional<std::string> v) : name(n), old(base::Getenv(n)) { base::Setenv(n, v); }
  ~EnvGuard() { base::Setenv(name, old); }
  const char* name;
  std::optional<std::string> old;
};

TEST(Options, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    // Expected in lower case: "Install" comes back as "install". Only the first argument can be a
    // command word, so {"-fps", "10", "install"} leaves this empty.
    std::string command;
    int64_t fps;
    bool portable;
    std::string name;
  } cases[] = {
      {{}, "", 30, false, ""},
      {{"Install", "-fps", "10"}, "install", 10, false, ""},
      {{"-fps", "10", "install"}, "", 10, false, ""},  // stops at the first non-option
      {{"--fps=12", "-portable"}, "", 12, true, ""},
      {{"-portable=false", "-name", "Desk"}, "", 30, false, "Desk"},
      {{"-portable", "--", "-fps", "9"}, "", 30, true, ""},
      {{"", "-fps", "7"}, "", 7, false, ""},  // an empty first argument is no command word
      {{"tray", "-fps", "0x10"}, "tray", 16, false, ""},
      {{"-name=a=b"}, "", 30, false, "a=b"},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args, nullptr);
    // Stops the test here on failure, because the lines below dereference r.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->command, c.command);
    EXPECT_EQ(r->opts.FPS, c.fps);
    EXPECT_EQ(r->opts.Portable, c.portable);
    EXPECT_EQ(r->opts.Name, c.name);
  }
}

TEST(Options, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    // Compared in full, so rewording a parser message means changing this table too.
    std::string message;
  } cases[] = {
      {{"-fps"}, "flag needs an argument: -fps"},
      {{"-fps", "ten"}, "invalid value \"ten\" for flag -fps: parse error"},
      {{"-fps=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -fps: value out of range"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-lan=maybe"}, "invalid boolean value \"maybe\" for -lan: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args, nullptr);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // A request for help comes back as an error too, recognised by its kind, not by its text.
  for (const char* help : {"-h", "-help", "--help"}) {
    auto r = parseCommandLine({help}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrHelp));
  }
}

TEST(Options, UsageIsAlphabeticalWithDefaults) {
  std::string usage;
  ASSERT_TRUE(parseCommandLine({}, &usage));
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(usage.rfind("Usage of kestrelvane-agent:\n", 0), 0u);
  EXPECT_LT(usage.find("  -addr string"), usage.find("  -bitrate int"));
  // The line break directly after the name shows that a boolean flag is listed without a type
  // word.
  EXPECT_LT(usage.find("  -version\n"), usage.find("  -web string"));
  EXPECT_NE(usage.find("listen address for -lan mode (default \":8080\")"), std::string::npos);
  EXPECT_NE(usage.find("maximum frames per second (default 30)"), std::string::npos);
  // A boolean that is off by default is listed without a default.
  EXPECT_EQ(usage.find("(default false)"), std::string::npos);
}

TEST(Options, ServerAndWebDefaultsFromEnvironment) {
  {
    // The inner block ends these guards before the one below clears the server variable again.
    EnvGuard s("KESTRELVANE_SERVER", "https://example.test"), w("KESTRELVANE_WEB", "");
    auto r = parseCommandLine({}, nullptr);
    EXPECT_EQ(r->opts.Server, "https://example.test");
    EXPECT_EQ(r->opts.Web, kDefaultWeb);  // empty counts as unset
    // The environment's URL is passed on explicitly; the command line wins over it.
    EXPECT_EQ(r->opts.passthrough(), (std::vector<std::string>{"-server", "https://example.test"}));
    EXPECT_EQ(parseCommandLine({"-server", "https://cli.test"}, nullptr)->opts.Server, "https://cli.test");
  }
  // Clearing the variable keeps a value set on the test machine from replacing the built-in
  // default.
  EnvGuard s("KESTRELVANE_SERVER", std::nullopt);
  EXPECT_EQ(parseCommandLine({}, nullptr)->opts.Server, kDefaultServer);
}

TEST(Options, PassthroughOrderAndCfgClamps) {
  // passthrough() also carries values taken from the environment, so both variables must be absent
  // for the exact lists below to hold.
  EnvGuard s("KESTRELVANE_SERVER", std::nullopt), w("KESTRELVANE_WEB", std::nullopt);
  EXPECT_TRUE(parseCommandLine({}, nullptr)->opts.passthrough().empty());
  auto r = parseCommandLine({"-fps", "15", "-lan", "-bitrate", "8000000", "-name", "Desk", "-team", "k"}, nullptr);
  // -lan, -team and the bitrate of 8000000 are not handed on, even though they were given.
  EXPECT_EQ(r->opts.passthrough(), (std::vector<std::string>{"-name", "Desk", "-fps", "15"}));
  // The result has a fixed order: -web comes first here, yet -server leads the list. The bitrate
  // of 1 is passed on as typed, since limits are applied only in cfg().
  r = parseCommandLine({"-web", "https://w", "-bitrate", "1", "-server", "https://s"}, nullptr);
  EXPECT_EQ(r->opts.passthrough(),
            (std::vector<std::string>{"-server", "https://s", "-web", "https://w", "-bitrate", "1"}));
  // -no-audio reaches the service and its sessions, and turns the sound off in the run's limits.
  r = parseCommandLine({"-no-audio", "-fps", "20"}, nullptr);
  EXPECT_EQ(r->opts.passthrough(), (std::vector<std::string>{"-fps", "20", "-no-audio"}));
  EXPECT_FALSE(r->opts.cfg().Audio);
  EXPECT_TRUE(parseCommandLine({}, nullptr)->opts.cfg().Audio);
  // A forced desktop system reaches the roles the agent starts.
  r = parseCommandLine({"-backend", "wayland", "-no-audio"}, nullptr);
  EXPECT_EQ(r->opts.passthrough(), (std::vector<std::string>{"-no-audio", "-backend", "wayland"}));
  // A test's shorter question reaches the roles that ask and the run's limits; none leaves the minute.
  r = parseCommandLine({"-ask-timeout-ms", "1500", "-no-audio"}, nullptr);
  EXPECT_EQ(r->opts.passthrough(), (std::vector<std::string>{"-no-audio", "-ask-timeout-ms", "1500"}));
  EXPECT_EQ(r->opts.cfg().AskTimeout, std::chrono::milliseconds(1500));
  // A negative time counts as none given: the limit stays at one minute and nothing is passed on.
  EXPECT_EQ(parseCommandLine({"-ask-timeout-ms", "-5"}, nullptr)->opts.cfg().AskTimeout, std::chrono::minutes(1));
  EXPECT_TRUE(parseCommandLine({"-ask-timeout-ms", "-5"}, nullptr)->opts.passthrough().empty());

  // Frames per second are held between 1 and 60, so -3 becomes 1 and 500 becomes 60. A bitrate of
  // 1000 is raised to 500000, while 50000000 stays as it is.
  struct Case {
    int64_t fps, bitrate;
    int wantFPS;
    int64_t wantBitrate;
  } cases[] = {{0, 8000000, 1, 8000000}, {500, 8000000, 60, 8000000}, {-3, 1000, 1, 500000},
               {30, 50000000, 30, 50000000}, {60, 500000, 60, 500000}};
  for (const auto& c : cases) {
    options o;
    o.FPS = c.fps;
    o.Bitrate = c.bitrate;
    EXPECT_EQ(o.cfg().FPS, c.wantFPS);
    EXPECT_EQ(o.cfg().Bitrate, c.wantBitrate);
  }
}

// Dispatch with fake roles that record which one ran.
struct Recorder {
  // Stays empty when dispatch returns without calling a role.
  std::string ran;
  options got;
  // What each fake role returns. Left at its default it counts as success, which the table of exit
  // statuses relies on.
  base::Status result;
  roles make() {
    // The lambdas hold a pointer to this Recorder, so it must outlive the roles made from it. They
    // read result when called, not when made.
    auto rec = [this](const char* name) {
      return [this, name](const options& o) -> base::Status {
        ran = name;
        got = o;
        return result;
      };
    };
    // Filled by position: the order must match the members of roles, or a role would record
    // another's name.
    return roles{rec("portable"), rec("support"), rec("setup"),   rec("install"),
                 rec("uninstall"), rec("service"), rec("session"), rec("tray")};
  }
};

TEST(Dispatch, PicksRoleAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    // The program's file name matters only when the arguments choose nothing: a quick support name
    // selects "support", but -portable still wins over it.
    std::string exe;
    std::string ran;
    // 0 also covers a version request, which runs no role; an unknown command, a parse error and a
    // help request give 2.
    int status;
  } cases[] = {
      {{"Install", "-fps", "10"}, "agent.exe", "install", 0},
      {{"-fps", "10", "install"}, "agent.exe", "setup", 0},
      {{}, "agent.exe", "setup", 0},
      {{"-portable"}, "agent.exe", "portable", 0},
      {{"-lan"}, "agent.exe", "portable", 0},
      {{}, "C:\\Users\\a\\Downloads\\Kestrelvane Quick Support.exe", "support", 0},
      {{}, "/tmp/kestrelvane-quicksupport", "support", 0},
      {{"-portable"}, "Kestrelvane Quick Support.exe", "portable", 0},
      {{"SUPPORT"}, "agent.exe", "support", 0},
      {{"tray", "-version"}, "agent.exe", "", 0},
      {{"version"}, "agent.exe", "", 0},
      {{"bogus"}, "agent.exe", "", 2},
      {{"-fps"}, "agent.exe", "", 2},
      {{"-help"}, "agent.exe", "", 2},
  };
  for (const auto& c : cases) {
    // A new Recorder for each row, so that a role recorded by an earlier row cannot satisfy a
    // later one.
    Recorder rec;
    EXPECT_EQ(dispatch(c.args, c.exe, rec.make()), c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(rec.ran, c.ran);
  }
}

TEST(Dispatch, ErrorsBecomeStatusOneExceptCancellation) {
  Recorder rec;
  // The cancellation is wrapped to show that dispatch finds it inside another error and still
  // reports a normal end.
  rec.result = base::Fail(base::ErrCancelled.Wrap("run"));
  EXPECT_EQ(dispatch({"service"}, "agent.exe", rec.make()), 0);
  rec.result = base::Fail("boom");
  EXPECT_EQ(dispatch({"service"}, "agent.exe", rec.make()), 1);
  // The result is still "boom", hence status 1; the role has already stored its options by then,
  // and the next line reads them.
  EXPECT_EQ(dispatch({"-portable", "-fps", "500"}, "agent.exe", rec.make()), 1);
  EXPECT_EQ(rec.got.cfg().FPS, 60);
  // The version is written out here, so raising it means changing this line. The text after the
  // bracket is left open.
  EXPECT_EQ(base::UserAgent().rfind("Kestrelvane-Agent/1.0.2 (", 0), 0u);
}

}  // namespace
}  // namespace app
