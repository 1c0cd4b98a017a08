// The Ctrl+Alt+Del server under Wine: the policy value, the event with its descriptor, one send
// per wake with signals merged, and the session side meeting it.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/logs.h"
#include "base/text.h"
#include "service/sas.h"
#include "session/sas.h"

namespace service {
namespace {

using testsupport::Eventually;

struct policyKey {
  HKEY key = nullptr;
  policyKey() {
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::Wide(kPolicyKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
  }
  ~policyKey() { RegCloseKey(key); }
  void setDword(DWORD v) {
    RegSetValueExW(key, name().c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
  }
  void setText(const wchar_t* t) {
    RegSetValueExW(key, name().c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(t),
                   static_cast<DWORD>((wcslen(t) + 1) * sizeof(wchar_t)));
  }
  void remove() { RegDeleteValueW(key, name().c_str()); }
  // The value as a DWORD; -1 when missing or of another type.
  long long get() {
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExW(key, name().c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      return -1;
    return v;
  }
  static std::wstring name() { return base::Wide(kPolicyValue); }
};

TEST(SASServer, PolicyValueByTheTable) {
  policyKey k;
  const struct {
    std::function<void()> given;
    long long want;
  } cases[] = {
      {[&] { k.remove(); }, 1},       {[&] { k.setDword(0); }, 1}, {[&] { k.setDword(1); }, 1},
      {[&] { k.setDword(2); }, 3},    {[&] { k.setDword(3); }, 3}, {[&] { k.setDword(7); }, 7},
      {[&] { k.setText(L"2"); }, 1},  // unreadable as a number: treated as missing
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    cases[i].given();
    allowServiceSAS();
    EXPECT_EQ(k.get(), cases[i].want) << "case " << i;
  }
}

// The event's handle for reading its descriptor (its owner may always do that), or none.
HANDLE openForDescriptor() { return OpenEventW(READ_CONTROL, FALSE, base::Wide(kSASEvent).c_str()); }

// A server on its own thread that is always ended, also when an assertion leaves the test.
struct server {
  base::Context ctx = base::Context().WithCancel();
  std::function<void()> release;
  std::jthread t;
  server(sasSender send, const char* sddl) : t([this, send, sddl] { serveSASWith(ctx, send, sddl); }) {}
  ~server() {
    ctx.Cancel();
    if (release) release();
  }
};

TEST(SASServer, EventOnlyForLocalSystem) {
  std::atomic<int> sends{0};
  {
    server s(
        [&]() -> base::Status {
          sends++;
          return {};
        },
        kSASEventSDDL);
    ASSERT_TRUE(Eventually([] {
      HANDLE h = openForDescriptor();
      if (h) CloseHandle(h);
      return h != nullptr;
    }));
    // The descriptor: generic all access for LocalSystem and nothing else.
    HANDLE ev = openForDescriptor();
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(ev, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(ev);
    LPWSTR sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &sddl, nullptr));
    const std::string text = base::Narrow(sddl);
    LocalFree(sddl);
    LocalFree(sd);
    // The generic right is kept as given or mapped to the event's full rights.
    EXPECT_TRUE(text == "D:(A;;GA;;;SY)" || text == "D:(A;;0x1f0003;;;SY)") << text;

    // This test is not LocalSystem: it may not set the event.
    auto st = session::requestSAS();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Ctrl+Alt+Del needs the installed Kestrelvane service");
  }
  EXPECT_EQ(sends, 0);
  // Gone with the server.
  EXPECT_EQ(openForDescriptor(), nullptr);
  EXPECT_FALSE(session::sasAvailable());
}

TEST(SASServer, OneSendPerWakeWithSignalsMerged) {
  auto logs = std::make_shared<testsupport::LogLines>();
  base::SetLogOutputs({logs});

  // The first send blocks until released, so that requests made meanwhile are seen merging.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, failNext = false;
  std::atomic<int> sends{0};
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  auto send = [&]() -> base::Status {
    std::unique_lock lock(mu);
    const int n = ++sends;
    if (n == 1) cv.wait(lock, [&] { return released; });
    if (failNext) return base::Fail("find SendSAS in sas.dll: The specified module could not be found.");
    return {};
  };
  {
    // Everyone may set this one, so that this test, which is not LocalSystem, can.
    server s(send, "D:(A;;GA;;;WD)");
    s.release = release;
    ASSERT_TRUE(Eventually([] { return session::sasAvailable(); }));

    ASSERT_TRUE(session::requestSAS());
    ASSERT_TRUE(Eventually([&] { return sends == 1; }));
    // While the first send runs: three more requests, one wake.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session::requestSAS());
    release();
    ASSERT_TRUE(Eventually([&] { return sends == 2; }));
    ASSERT_TRUE(Eventually([&] { return logs->CountLine("sent ctrl+alt+del") == 2; }));

    // A failing send is logged, and the server goes on.
    {
      std::lock_guard lock(mu);
      failNext = true;
    }
    ASSERT_TRUE(session::requestSAS());
    ASSERT_TRUE(Eventually([&] {
      return logs->CountLine("ctrl+alt+del: find SendSAS in sas.dll: The specified module could not be found.") == 1;
    }));
    // Marker: a request after the failure still arrives as a send, and no extra one came.
    ASSERT_TRUE(session::requestSAS());
    ASSERT_TRUE(Eventually([&] { return sends == 4; }));

    const auto cancelled = std::chrono::steady_clock::now();
    s.ctx.Cancel();
    s.t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
  }
  EXPECT_EQ(sends, 4);
  EXPECT_FALSE(session::sasAvailable());
  auto st = session::requestSAS();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Ctrl+Alt+Del needs the installed Kestrelvane service");
  base::SetLogOutputs({});
}

TEST(SASServer, RealSendSASIsBoundAtItsFirstUse) {
  // Wine has no "sas.dll": the error names what is missing, at the call and not at start.
  auto st = sendSAS();
  if (st) GTEST_SKIP() << "this system has SendSAS";
  EXPECT_NE(st.error().Message().find("sas.dll"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace service
