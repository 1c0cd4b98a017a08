// Setup, install and uninstall decisions: command lines, the service's settings, the registry
// values, the message boxes, which processes are ended, the team key file and the move of a
// per-user link to the machine.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "appbase/options.h"
#include "base/errors.h"
#include "identity/identity.h"
#include "install/install.h"
#include "logs.h"

namespace install {
namespace {

// The arguments must be ones that parse. The check is an EXPECT because an ASSERT contains a plain
// return, which a function with a return value cannot hold.
app::options opts(std::vector<std::string> args) {
  auto p = app::parseCommandLine(args, nullptr);
  EXPECT_TRUE(p) << p.error().Message();
  return p->opts;
}

// The space in "Program Files" is what makes the expected command lines quote the path. The
// C:\Agent case below has no space and stays unquoted.
const fs::path kExe = "C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe";
const fs::path kFolder = "C:\\Program Files\\Kestrelvane";

TEST(Install, CommandLines) {
  const app::options plain = opts({});
  // The web address holds a space to test the quoting of an option's value. The team key must turn
  // up in the installer's arguments but not in the service or tray command lines, which are
  // compared whole.
  const app::options custom = opts({"-server", "https://kv.example.org", "-web", "https://kv.example.org/a b", "-fps", "20",
                                    "-team", "T-1"});
  // For the dashboard address both trailing slashes are dropped before "/dashboard" is added,
  // while a path such as "/site" is kept.
  struct Case {
    std::string got, want;
  } cases[] = {
      {serviceCommandLine(kExe, plain), "\"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe\" service"},
      {serviceCommandLine(kExe, custom),
       "\"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe\" service -server https://kv.example.org -web "
       "\"https://kv.example.org/a b\" -fps 20"},
      {trayCommandLine(kExe, custom),
       "\"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe\" tray -server https://kv.example.org -web "
       "\"https://kv.example.org/a b\" -fps 20"},
      {uninstallString(kExe), "\"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe\" uninstall"},
      {uninstallString("C:\\Agent\\kestrelvane-agent.exe"), "C:\\Agent\\kestrelvane-agent.exe uninstall"},
      {dashboardURL("https://kestrelvane.com//"), "https://kestrelvane.com/dashboard"},
      {dashboardURL("http://localhost:8480/site"), "http://localhost:8480/site/dashboard"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  using V = std::vector<std::string>;
  EXPECT_EQ(installerArgs(plain), V{"install"});
  // Here the arguments are still separate strings, so the address with a space carries no quotes.
  // Quoting belongs to the joined command lines above.
  EXPECT_EQ(installerArgs(custom), (V{"install", "-server", "https://kv.example.org", "-web",
                                      "https://kv.example.org/a b", "-fps", "20", "-team", "T-1"}));
  // An empty -team names no key.
  EXPECT_EQ(installerArgs(opts({"-team", ""})), V{"install"});
  // True puts -link right after the command word. With false the options follow the command word
  // directly.
  EXPECT_EQ(trayArgs(plain, true), (V{"tray", "-link"}));
  EXPECT_EQ(trayArgs(opts({"-name", "Front desk"}), false), (V{"tray", "-name", "Front desk"}));
}

TEST(Install, ServiceSettings) {
  const serviceConfig c = serviceConfiguration(kExe, opts({"-bitrate", "600000"}));
  EXPECT_EQ(c.name, "Kestrelvane");
  EXPECT_EQ(c.displayName, "Kestrelvane");
  EXPECT_EQ(c.description, "Lets you reach this computer from your Kestrelvane account (kestrelvane.com).");
  // Written as plain numbers, these are the Windows values SERVICE_WIN32_OWN_PROCESS (0x10),
  // SERVICE_AUTO_START (2) and SERVICE_ERROR_NORMAL (1), which the executable's test reads back
  // from the service manager.
  EXPECT_EQ(c.serviceType, 0x10u);
  EXPECT_EQ(c.startType, 2u);
  EXPECT_EQ(c.errorControl, 1u);
  EXPECT_FALSE(c.delayedAutoStart);
  EXPECT_EQ(c.sidType, 0u);
  EXPECT_EQ(c.commandLine, "\"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe\" service -bitrate 600000");
  // The service manager restarts the service 5 seconds after a first failure, 10 after a second
  // and 30 after a third and later ones. A day (86400 seconds) without a failure sets the count
  // back to zero.
  EXPECT_EQ(c.restartDelaysMs, (std::vector<uint32_t>{5000, 10000, 30000}));
  EXPECT_EQ(c.resetSeconds, 86400u);
  // Without this flag the service manager acts only when the process dies without reporting that
  // it stopped. With it, a reported stop with an error code also leads to a restart.
  EXPECT_TRUE(c.failureActionsOnNonCrash);
}

TEST(Install, UninstallEntry) {
  // The last argument is the size of the executable in bytes, from which EstimatedSize is worked
  // out.
  const auto got = uninstallValues(kExe, kFolder, opts({"-web", "https://kv.example.org/"}), 10000000);
  const auto text = [](const char* n, std::string v) { return regValue{.name = n, .text = std::move(v)}; };
  const auto num = [](const char* n, uint32_t v) { return regValue{.name = n, .number = true, .value = v}; };
  const std::vector<regValue> want = {
      text("DisplayName", "Kestrelvane"),
      text("Publisher", "Kestrelvane"),
      text("DisplayVersion", "1.0.2"),
      text("DisplayIcon", "C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe"),
      text("InstallLocation", "C:\\Program Files\\Kestrelvane"),
      text("URLInfoAbout", "https://kv.example.org/"),  // unchanged, trailing "/" kept
      text("HelpLink", "https://kv.example.org/"),
      text("UninstallString", "\"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe\" uninstall"),
      num("EstimatedSize", 9765),  // 10000000 bytes in KiB, rounded down
      num("NoModify", 1),
      num("NoRepair", 1),
  };
  // The whole list is compared, so a missing value, an extra one or a changed order fails the
  // test.
  EXPECT_EQ(got, want);
  // An unknown size counts as 0, and 1023 bytes round down to 0 KiB as well.
  EXPECT_EQ(estimatedSizeKiB(std::nullopt), 0u);
  EXPECT_EQ(estimatedSizeKiB(1023), 0u);
  // 2^50 bytes are 2^40 KiB, too many for the registry's 32-bit number. The result stops at the
  // largest value; plain truncation would give 0.
  EXPECT_EQ(estimatedSizeKiB(uint64_t(1) << 50), 0xFFFFFFFFu);
}

TEST(Install, MessageBoxes) {
  // 1223 is ERROR_CANCELLED, which Windows reports when the user says no to the permission prompt.
  // It is told apart from other start errors by this code.
  const base::Error declined = base::Error::Win32(1223, "the operation was canceled by the user");
  const base::Error other = base::Error::Win32(2, "the system cannot find the file specified");

  // The first argument is the installer's exit code, the second the error from starting it. With a
  // start error the installer never ran, so the 0 must not be taken for success.
  auto s = afterInstaller(0, declined);
  ASSERT_TRUE(s.box);
  EXPECT_EQ(s.box->title, "Kestrelvane wasn't installed");
  EXPECT_EQ(s.box->text,
            "Windows asked for permission to install Kestrelvane, and it wasn't given.\n\nOpen the file again and "
            "choose Yes to install it.");
  // 0x40 is the information icon and 0x10 below the error icon: declining is the user's choice, so
  // it is neither shown nor returned as an error.
  EXPECT_EQ(s.box->flags, 0x40u);
  EXPECT_FALSE(s.err);
  EXPECT_FALSE(s.startTray);

  s = afterInstaller(0, other);
  ASSERT_TRUE(s.box);
  EXPECT_EQ(s.box->title, "Kestrelvane couldn't be installed");
  EXPECT_EQ(s.box->text, other.Message());
  EXPECT_EQ(s.box->flags, 0x10u);
  // The error is returned as well as shown, so the caller can still end with a failure.
  EXPECT_TRUE(s.err.Is(other));

  s = afterInstaller(1, base::Error());
  EXPECT_FALSE(s.box);  // the installer showed its own
  EXPECT_EQ(s.err.Message(), "installer exited with code 1");
  EXPECT_FALSE(s.startTray);

  // Exit code 0 and no start error is the one outcome here that starts the tray.
  s = afterInstaller(0, base::Error());
  EXPECT_FALSE(s.box);
  EXPECT_FALSE(s.err);
  EXPECT_TRUE(s.startTray);

  // Uninstall: a declined prompt ends with its error and no box; another start error shows one.
  auto u = afterUninstaller(0, declined);
  EXPECT_FALSE(u.box);
  EXPECT_TRUE(u.err.Is(declined));
  u = afterUninstaller(0, other);
  ASSERT_TRUE(u.box);
  EXPECT_EQ(u.box->title, "Kestrelvane couldn't be removed");
  EXPECT_EQ(u.box->flags, 0x10u);
  u = afterUninstaller(5, base::Error());
  EXPECT_FALSE(u.box);
  EXPECT_EQ(u.err.Message(), "uninstaller exited with code 5");
  u = afterUninstaller(0, base::Error());
  EXPECT_FALSE(u.box);
  EXPECT_FALSE(u.err);

  // Wrap puts the failed step in front of the cause, giving "start the service: access is denied"
  // as the first line of the box.
  const auto cause = base::Error::New("access is denied").Wrap("start the service");
  const auto later = installFailedBox(cause, "C:\\ProgramData\\Kestrelvane\\logs\\install.log");
  EXPECT_EQ(later.title, "Kestrelvane couldn't be installed");
  EXPECT_EQ(later.text,
            "start the service: access is denied\n\nDetails are in C:\\ProgramData\\Kestrelvane\\logs\\install.log");
  EXPECT_EQ(later.flags, 0x10u);
  const auto folders = dataFoldersBox("C:\\ProgramData\\Kestrelvane", base::Error::New("access is denied"));
  EXPECT_EQ(folders.text, "Setting up C:\\ProgramData\\Kestrelvane: access is denied");

  struct Case {
    std::string web, shown;
  } sites[] = {
      {"https://kestrelvane.com", "kestrelvane.com"},
      {"https://kv.example.org/", "kv.example.org/"},  // a trailing "/" stays
      {"http://localhost:8480", "http://localhost:8480"},
      {"HTTPS://kestrelvane.com", "HTTPS://kestrelvane.com"},  // only the exact lower-case prefix
  };
  for (const auto& c : sites)
    EXPECT_EQ(confirmText(c.web),
              "This computer will no longer be reachable from your Kestrelvane account.\n\nYou can also remove it "
              "from your device list at " + c.shown + ".");
}

TEST(Install, WhichProcessesEnd) {
  struct Case {
    uint32_t pid;
    const char* image;
    bool ends;
  } cases[] = {
      {10, "kestrelvane-agent.exe", true},
      {11, "KestrelVane-Agent (1).EXE", true},  // a renamed download
      {12, "kestrelvane-agent-quicksupport.exe", true},
      {13, "kestrelvane-agent.exe.bak", false},
      {14, "kestrelvane.exe", false},
      {15, "notepad.exe", false},
      {100, "kestrelvane-agent.exe", false},  // this process
      {99, "kestrelvane-agent.exe", false},   // its parent, the setup or uninstall that waits
  };
  // The last two arguments are this process (100) and its parent (99), both spared whatever their
  // name. For the others the name must begin with "kestrelvane-agent" and end in ".exe", in upper
  // or lower case: "kestrelvane-agent.exe.bak" fails on the ending, "kestrelvane.exe" on the
  // beginning.
  for (const auto& c : cases) EXPECT_EQ(shouldEnd(c.pid, c.image, 100, 99), c.ends) << c.image;
  // Three pings go out a second apart, which makes a wait of about two seconds. The uninstaller
  // can end in that time; Windows would not delete the folder while an executable in it is
  // running. The single "&" runs rmdir whatever ping returns.
  EXPECT_EQ(removeFolderCommand(kFolder), "ping -n 3 127.0.0.1 >nul & rmdir /s /q \"C:\\Program Files\\Kestrelvane\"");
}

// Gives each test an empty folder with a "user" and a "machine" part for the two identity stores,
// and collects the log lines so that tests can count them.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name can come up again in a later run, so SetUp first deletes what an interrupted run
    // may have left.
    dir = fs::temp_directory_path() / ("kv-install-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "user");
    fs::create_directories(dir / "machine");
    base::SetLogOutputs({log});
  }
  void TearDown() override {
    // The log outputs outlive the fixture, so the collector is taken out before the next test.
    base::SetLogOutputs({});
    fs::remove_all(dir);
  }
  // Binary mode keeps line ends as they are in the file, which an exact comparison needs. A file
  // that cannot be opened reads as empty text.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Each call generates a new key, so an equal key after a move shows that the same link was
  // carried over.
  identity::Identity make(const std::string& server, const std::string& id) {
    identity::Identity i;
    i.Server = server;
    i.DeviceID = id;
    auto k = identity::GenerateKey();
    EXPECT_TRUE(k);
    i.Key = *k;
    return i;
  }
  fs::path dir;
  std::shared_ptr<testsupport::LogLines> log = std::make_shared<testsupport::LogLines>();
};

TEST_F(Files, TeamKeyIsTheTextExactly) {
  const fs::path p = dir / "team-key";
  // The temporary stream closes the file at the end of this statement. The old text is longer than
  // the new key and ends in a newline, so a write that did not truncate would leave a tail behind.
  std::ofstream(p) << "an older and longer key\n";
  ASSERT_TRUE(writeTeamKey(p, "tk_ABC-123"));
  EXPECT_EQ(read(p), "tk_ABC-123");
  // The parent folder must already exist: writeTeamKey reports failure here instead of creating
  // it.
  EXPECT_FALSE(writeTeamKey(dir / "missing" / "team-key", "x"));
}

TEST_F(Files, UserLinkMovesToTheMachine) {
  const std::string server = "https://api.kestrelvane.com";
  // All steps below share these stores, and each starts from what the one before left in them.
  const identity::Store user((dir / "user" / "device.json").string(), false);
  const identity::Store machine((dir / "machine" / "device.json").string(), true);

  // Linked against another server: stays where it is.
  ASSERT_TRUE(user.Save(make("https://other.example.org", "d-other")));
  migrateUserIdentity(server, user, machine);
  EXPECT_FALSE(fs::exists(machine.Path()));
  EXPECT_TRUE(fs::exists(user.Path()));

  // Same server, empty machine store: moved, the per-user file deleted.
  const auto mine = make(server, "d-user");
  // This overwrites the link to the other server that the first step left in place.
  ASSERT_TRUE(user.Save(mine));
  migrateUserIdentity(server, user, machine);
  auto got = machine.Load();
  // Load can fail, find nothing or return an identity, so both the result and the optional inside
  // it are checked.
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->DeviceID, "d-user");
  EXPECT_EQ((*got)->Key, mine.Key);
  EXPECT_FALSE(fs::exists(user.Path()));
  EXPECT_EQ(log->CountLine("kept this computer's existing link (device d-user)"), 1);

  // An existing machine link wins; the per-user one stays.
  ASSERT_TRUE(user.Save(make(server, "d-second")));
  migrateUserIdentity(server, user, machine);
  got = machine.Load();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->DeviceID, "d-user");
  EXPECT_TRUE(fs::exists(user.Path()));

  // A machine store that cannot be written: logged, the per-user file kept.
  std::ofstream(dir / "a-file") << "in the way of a folder";
  // The parent of this path is a regular file, so neither the folder nor the identity file can be
  // created.
  const identity::Store broken((dir / "a-file" / "device.json").string(), true);
  migrateUserIdentity(server, user, broken);
  // Only the beginning of the line is matched, because the rest is the text of the system's error.
  EXPECT_EQ(log->Count("move device identity: "), 1);
  EXPECT_TRUE(fs::exists(user.Path()));
}

}  // namespace
}  // namespace install
