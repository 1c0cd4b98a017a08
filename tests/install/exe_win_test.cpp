// The agent executable installed, installed again over itself, updated from the project's cloud
// service, and removed, under Wine, seen from outside: the service control manager, the
// registry, the files and the process list.
//   install_exe_test <kestrelvane-agent.exe> <cloud service URL> <releases folder>
//   install_exe_test --cleanup      (removes whatever an interrupted run left behind)
// The driver script (wine-install.sh) starts the cloud service with --releases on the folder.
// Updates are checked by this process with the code and settings of the service's update task
// (its first check comes 3 to 5 minutes after the service starts, too late for a test), the
// downloaded file test-run as the service would; "newer builds" are copies of the agent whose
// version text and version resource are patched.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appbase/paths.h"
#include "appbase/winargs.h"
#include "base/text.h"
#include "identity/identity.h"
#include "install/install.h"
#include "exe_win_support.h"
#include "update/update.h"

namespace {

using namespace installtest;

fs::path g_agent, g_releases;
std::string g_url;

// ---- the steps ------------------------------------------------------------------------------

class InstallExe : public ::testing::Test {
 protected:
  void SetUp() override {
    cleanup();
    stage = fs::temp_directory_path() / ("kv-install-exe-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(stage);
    fs::create_directories(stage);
    // The downloaded file, as a user would start it.
    download = stage / "kestrelvane-agent.exe";
    fs::copy_file(g_agent, download);
    auto user = identity::UserStore();
    ASSERT_TRUE(user);
    userStore = *user;
    if (fs::exists(app::utf8Path(userStore.Path()))) {
      savedUser = readFile(app::utf8Path(userStore.Path()));
    }
  }
  void TearDown() override {
    cleanup();
    std::error_code ec;
    fs::remove_all(stage, ec);
    if (savedUser) writeFile(app::utf8Path(userStore.Path()), *savedUser);
    else (void)userStore.Delete();
  }

  update::options updater() const {
    update::options u;
    u.web = g_url;
    u.ownVersion = "1.0.2";
    u.installedExe = app::installedExe();
    u.updateDir = app::privateDir() / "update";
    u.userAgent = "Kestrelvane-Agent/1.0.2 (windows)";
    return u;
  }

  void checkServiceConfig(const std::string& commandLine) {
    sc mgr{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    sc svc{OpenServiceW(mgr.h, kService, SERVICE_ALL_ACCESS)};
    ASSERT_TRUE(svc.h);
    std::vector<BYTE> buf(8192);
    DWORD need = 0;
    ASSERT_TRUE(QueryServiceConfigW(svc.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                    static_cast<DWORD>(buf.size()), &need));
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    EXPECT_EQ(c->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(c->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(c->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(base::Narrow(c->lpBinaryPathName), commandLine);
    EXPECT_EQ(base::Narrow(c->lpDisplayName), "Kestrelvane");
    EXPECT_TRUE(c->lpServiceStartName && base::LowerASCII(base::Narrow(c->lpServiceStartName)) == "localsystem")
        << (c->lpServiceStartName ? base::Narrow(c->lpServiceStartName) : "(none)");

    ASSERT_TRUE(QueryServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, buf.data(), static_cast<DWORD>(buf.size()), &need));
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
    EXPECT_EQ(base::Narrow(d->lpDescription ? d->lpDescription : L""),
              "Lets you reach this computer from your Kestrelvane account (kestrelvane.com).");

    // Wine's service manager takes the failure actions but cannot report them (invalid level).
    if (QueryServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
      auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
      EXPECT_EQ(fa->dwResetPeriod, 86400u);
      ASSERT_EQ(fa->cActions, 3u);
      const DWORD delays[] = {5000, 10000, 30000};
      for (int i = 0; i < 3; i++) {
        EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
      }
      EXPECT_TRUE(!fa->lpRebootMsg || !fa->lpRebootMsg[0]);
      EXPECT_TRUE(!fa->lpCommand || !fa->lpCommand[0]);
    } else {
      std::printf("note: failure actions not readable here (error %lu)\n", GetLastError());
    }
    // What Wine's service manager keeps of the rest (reported, not required where it keeps nothing).
    if (QueryServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buf.data(), static_cast<DWORD>(buf.size()), &need))
      EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buf.data())->fFailureActionsOnNonCrashFailures);
    else
      std::printf("note: failure-actions flag not readable here (error %lu)\n", GetLastError());
    if (QueryServiceConfig2W(svc.h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buf.data(), static_cast<DWORD>(buf.size()), &need))
      EXPECT_FALSE(reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buf.data())->fDelayedAutostart);
    else
      std::printf("note: delayed automatic start not readable here (error %lu)\n", GetLastError());
    if (QueryServiceConfig2W(svc.h, SERVICE_CONFIG_SERVICE_SID_INFO, buf.data(), static_cast<DWORD>(buf.size()), &need))
      EXPECT_EQ(reinterpret_cast<SERVICE_SID_INFO*>(buf.data())->dwServiceSidType, 0u);
    else
      std::printf("note: service SID type not readable here (error %lu)\n", GetLastError());
  }

  void checkRegistry(const std::string& web, const std::string& trayTail) {
    const std::string exe = app::pathText(app::installedExe());
    EXPECT_EQ(base::Narrow(regText(kRunKeyW, L"Kestrelvane").value_or(L"(none)")), "\"" + exe + "\" tray" + trayTail);
    const std::pair<const wchar_t*, std::string> texts[] = {
        {L"DisplayName", "Kestrelvane"},
        {L"Publisher", "Kestrelvane"},
        {L"DisplayVersion", "1.0.2"},
        {L"DisplayIcon", exe},
        {L"InstallLocation", app::pathText(app::installDir())},
        {L"URLInfoAbout", web},
        {L"HelpLink", web},
        {L"UninstallString", "\"" + exe + "\" uninstall"},
    };
    for (const auto& [name, want] : texts)
      EXPECT_EQ(base::Narrow(regText(kUninstallKeyW, name).value_or(L"(none)")), want) << base::Narrow(name);
    EXPECT_EQ(regNumber(kUninstallKeyW, L"EstimatedSize"),
              std::optional<DWORD>(static_cast<DWORD>(fs::file_size(app::installedExe()) / 1024)));
    EXPECT_EQ(regNumber(kUninstallKeyW, L"NoModify"), std::optional<DWORD>(1));
    EXPECT_EQ(regNumber(kUninstallKeyW, L"NoRepair"), std::optional<DWORD>(1));
  }

  fs::path stage, download;
  identity::Store userStore;
  std::optional<std::string> savedUser;
};

TEST_F(InstallExe, InstallReinstallUpdateUninstall) {
  // A link made by an earlier portable run of this user, against the same server.
  identity::Identity mine;
  mine.Server = kServer;
  mine.DeviceID = "d-portable";
  auto key = identity::GenerateKey();
  ASSERT_TRUE(key);
  mine.Key = *key;
  ASSERT_TRUE(userStore.Save(mine));

  // ---- an install that fails (the team key cannot be written): the box, status 1, no service
  {
    SCOPED_TRACE("failed install");
    fs::create_directories(app::teamKeyPath());  // a folder where the file must go
    const run r = runAgent(download, {"install", "-server", kServer, "-web", g_url, "-team", "tk_team-1"});
    EXPECT_EQ(r.code, 1u) << describe(r);
    ASSERT_EQ(r.dialogs.size(), 1u) << describe(r);
    EXPECT_EQ(r.dialogs[0].title, "Kestrelvane couldn't be installed");
    EXPECT_EQ(r.dialogs[0].text.rfind("save the team install key: ", 0), 0u) << r.dialogs[0].text;
    EXPECT_NE(r.dialogs[0].text.find("Details are in " + app::pathText(app::logDir() / "install.log")), std::string::npos)
        << r.dialogs[0].text;
    EXPECT_NE(readFile(app::logDir() / "install.log").find("install failed: save the team install key: "), std::string::npos);
    EXPECT_FALSE(serviceExists());
    fs::remove_all(app::teamKeyPath());
  }

  // ---- setup: the downloaded file opened with no command word starts the installer through
  // "runas" (Wine asks nobody), waits for it and starts the tray with -link. The installer ends
  // other agent processes but not setup, its parent, which has the same name.
  const std::string passthrough = " -server " + kServer + " -web " + g_url;
  {
    SCOPED_TRACE("setup and install");
    const run r = runAgent(download, {"-server", kServer, "-web", g_url, "-team", "tk_team-1"});
    ASSERT_EQ(r.code, 0u) << describe(r) << "\n" << readFile(app::logDir() / "install.log");
    EXPECT_TRUE(r.dialogs.empty()) << describe(r);
    // The tray holds its one-per-session mutex.
    EXPECT_TRUE(waitFor(
        [] {
          HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\KestrelvaneTray");
          if (m) CloseHandle(m);
          return m != nullptr;
        },
        30s))
        << "no tray after setup";
    EXPECT_EQ(readFile(app::installedExe()), readFile(g_agent));
    ASSERT_NE(waitRunning(), 0u);
    checkServiceConfig("\"" + app::pathText(app::installedExe()) + "\" service" + passthrough);
    checkRegistry(g_url, passthrough);
    EXPECT_EQ(readFile(app::teamKeyPath()), "tk_team-1");
    const std::string log = readFile(app::logDir() / "install.log");
    EXPECT_NE(log.find("installing Kestrelvane 1.0.2"), std::string::npos) << log;
    EXPECT_NE(log.find("this PC will join a team when it links"), std::string::npos) << log;
    EXPECT_NE(log.find("kept this computer's existing link (device d-portable)"), std::string::npos) << log;
    EXPECT_NE(log.find("installed " + app::pathText(app::installedExe())), std::string::npos) << log;
    EXPECT_EQ(log.find("tk_team-1"), std::string::npos) << "the team key is in the log";
    // The link moved to the machine store; the per-user file is gone.
    auto machine = identity::Store(app::pathText(app::deviceIdentityPath()), true).Load();
    ASSERT_TRUE(machine && machine->has_value()) << (machine ? "empty" : machine.error().Message());
    EXPECT_EQ((*machine)->DeviceID, "d-portable");
    EXPECT_EQ((*machine)->Key, mine.Key);
    EXPECT_FALSE(fs::exists(app::utf8Path(userStore.Path())));
  }

  // ---- installed again over the running installation, with other options
  DWORD servicePid = 0;
  {
    SCOPED_TRACE("second install");
    const DWORD before = waitRunning();
    const run r = runAgent(download, {"install", "-server", kServer, "-web", g_url, "-fps", "20"});
    ASSERT_EQ(r.code, 0u) << describe(r) << "\n" << readFile(app::logDir() / "install.log");
    servicePid = waitRunning();
    ASSERT_NE(servicePid, 0u);
    EXPECT_NE(servicePid, before) << "the service was not restarted";
    checkServiceConfig("\"" + app::pathText(app::installedExe()) + "\" service" + passthrough + " -fps 20");
    checkRegistry(g_url, passthrough + " -fps 20");
    EXPECT_EQ(readFile(app::teamKeyPath()), "tk_team-1") << "a later install without -team keeps the key";
    EXPECT_NE(readFile(app::logDir() / "install.log").find("stopped running agent process"), std::string::npos)
        << "the tray and the session process were not ended";
    auto machine = identity::Store(app::pathText(app::deviceIdentityPath()), true).Load();
    ASSERT_TRUE(machine && machine->has_value());
    EXPECT_EQ((*machine)->DeviceID, "d-portable");
    // Opening the installed file is no new install: the installed copy run with "install"
    // skips the copy and reconfigures.
  }

  const std::string original = readFile(g_agent);
  const fs::path updateDir = app::privateDir() / "update";
  // ---- an update served by the cloud service: downloaded, checked, test-run, swapped in
  const std::string v103 = withVersion(original, "1.0.3");
  {
    SCOPED_TRACE("update to 1.0.3");
    writeFile(g_releases / "kestrelvane-agent-1.0.3.exe", v103);
    auto got = update::checkForUpdate(base::Context(), updater());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(readFile(app::installedExe()), v103);
    EXPECT_FALSE(fs::exists(updateDir));
    auto printed = update::runVersion(app::installedExe(), 20s);
    ASSERT_TRUE(printed) << printed.error().Message();
    EXPECT_NE(printed->find("Kestrelvane agent 1.0.3"), std::string::npos) << *printed;
    // The service ends itself after an update and the service manager starts it again on the
    // new file; here the test restarts it.
    sc mgr{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    sc svc{OpenServiceW(mgr.h, kService, SERVICE_ALL_ACCESS)};
    ASSERT_TRUE(svc.h);
    stopService(svc.h);
    ASSERT_TRUE(StartServiceW(svc.h, 0, nullptr)) << GetLastError();
    servicePid = waitRunning();
    ASSERT_NE(servicePid, 0u);
    // The service runs again from the installed file, which is the new version; its start line
    // names it where the service can write its log (under Wine it sometimes cannot).
    wchar_t image[MAX_PATH * 2];
    DWORD len = static_cast<DWORD>(std::size(image));
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, servicePid);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(QueryFullProcessImageNameW(p, 0, image, &len));
    CloseHandle(p);
    EXPECT_TRUE(app::sameFile(fs::path(std::wstring(image, len)), app::installedExe())) << base::Narrow(image);
    if (fs::exists(app::logDir() / "service.log"))
      EXPECT_TRUE(waitFor(
          [] {
            return readFile(app::logDir() / "service.log").find("Kestrelvane service 1.0.3 starting") != std::string::npos;
          },
          60s))
          << "service.log: " << readFile(app::logDir() / "service.log");
    else
      std::printf("note: the service wrote no service.log\n");
    // The ".old" file left beside the running executable is removed when the update task starts.
    EXPECT_TRUE(waitFor([] { return !fs::exists(app::installedExe().string() + ".old"); }, 30s));
  }

  auto unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(readFile(app::installedExe()), v103);
    EXPECT_EQ(waitRunning(), servicePid) << "the service was disturbed";
    EXPECT_FALSE(fs::exists(app::installedExe().string() + ".new"));
  };

  // ---- a download that does not match the manifest's digest: the release changes after the
  // service computed its digest (same name, size and time), so the manifest names the old one.
  {
    SCOPED_TRACE("wrong digest");
    const fs::path rel = g_releases / "kestrelvane-agent-1.0.4.exe";
    const std::string v104 = withVersion(original, "1.0.4");
    writeFile(rel, v104);
    FILETIME fixed{};
    SYSTEMTIME t{2026, 1, 0, 1, 12, 0, 0, 0};
    SystemTimeToFileTime(&t, &fixed);
    auto setTime = [&] {
      HANDLE h = CreateFileW(rel.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      SetFileTime(h, nullptr, nullptr, &fixed);
      CloseHandle(h);
    };
    setTime();
    auto m = update::getJSON(base::Context(), updater(), update::manifestURL(g_url));
    ASSERT_TRUE(m) << m.error().Message();
    const std::string digest = (*m)["sha256"].get<std::string>();
    std::string tampered = v104;
    tampered[tampered.size() / 2] ^= 0x5A;
    writeFile(rel, tampered);
    setTime();
    m = update::getJSON(base::Context(), updater(), update::manifestURL(g_url));
    ASSERT_TRUE(m);
    ASSERT_EQ((*m)["sha256"].get<std::string>(), digest) << "the service noticed the change; no mismatch to test";
    auto got = update::checkForUpdate(base::Context(), updater());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "downloaded update doesn't match its checksum");
    EXPECT_FALSE(fs::exists(updateDir / "kestrelvane-agent.exe")) << "the mismatching file stayed";
    unchanged("after the wrong digest");
  }

  // ---- a download whose test run does not report the manifest's version
  {
    SCOPED_TRACE("failing test run");
    writeFile(g_releases / "kestrelvane-agent-1.0.5.exe", withVersion(original, "1.0.9"));
    auto got = update::checkForUpdate(base::Context(), updater());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "downloaded agent didn't run correctly (none, \"Kestrelvane agent 1.0.9\")");
    unchanged("after the failing test run");
  }

  // ---- uninstall, as Windows runs it (the UninstallString), quietly
  {
    SCOPED_TRACE("uninstall");
    const run r = runAgent(app::installedExe(), {"uninstall", "-quiet"});
    ASSERT_EQ(r.code, 0u) << describe(r);
    EXPECT_TRUE(r.dialogs.empty()) << describe(r);
    EXPECT_TRUE(waitFor([] { return !serviceExists(); }, 30s)) << "the service is still registered";
    EXPECT_TRUE(waitFor([] { return agentProcesses().empty(); }, 15s)) << "agent processes are still running";
    EXPECT_FALSE(regText(kRunKeyW, L"Kestrelvane")) << "the Run value is still there";
    EXPECT_FALSE(keyExists(kUninstallKeyW)) << "the uninstall entry is still there";
    EXPECT_FALSE(fs::exists(app::dataDir())) << "the data folder is still there";
    EXPECT_FALSE(keyExists(L"SYSTEM\\CurrentControlSet\\Services\\Kestrelvane")) << "the service's key is still there";
    // The install folder goes about two seconds after the uninstall process has ended.
    const bool gone = waitFor([] { return !fs::exists(app::installDir()); }, 30s);
    std::string left;
    std::error_code ec;
    if (!gone)
      for (auto& e : fs::recursive_directory_iterator(app::installDir(), ec)) left += " " + app::pathText(e.path());
    EXPECT_TRUE(gone) << "left in the install folder:" << left;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"--cleanup") {
    cleanup();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 4) {
    std::fputs("usage: install_exe_test <kestrelvane-agent.exe> <cloud service URL> <releases folder>\n", stderr);
    return 2;
  }
  g_agent = fromLinux(argv[1]);
  g_url = base::Narrow(argv[2]);
  g_releases = fromLinux(argv[3]);
  return RUN_ALL_TESTS();
}
