// A stand-in for the agent's executable in the service tests under Wine: the real dispatch, the
// real service framework, supervisor and Ctrl+Alt+Del server, registered as the service
// "KestrelvaneTest". Only two things differ from the agent: the updater finishes an update
// when the event "Global\KestrelvaneTestUpdate" is set, and the session role, after its real
// first steps (log file, parent watch), writes a marker file and waits to be ended. Two gates
// let the test see the pending states: the data folders are prepared only once the event
// "Global\KestrelvaneTestStarting" is set, and the Ctrl+Alt+Del task returns after its end only
// once "Global\KestrelvaneTestStopping" is; each only when the test made the event (it sets
// each once and leaves it set).
//
// Every role keeps its data below the executable's folder ("svcdata"), so the test finds the
// logs wherever the service manager started the process from.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "appbase/paths.h"
#include "base/text.h"
#include "service/parent.h"
#include "service/service.h"

namespace {

std::wstring exeDir() {
  wchar_t exe[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  std::wstring p(exe, n);
  return p.substr(0, p.find_last_of(L'\\'));
}

// Waits until the test sets the named event (at most 30 seconds, so that a lost test cannot
// keep the service from stopping); no wait when the test made no such event.
void gate(const wchar_t* name) {
  HANDLE ev = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (!ev) return;
  WaitForSingleObject(ev, 30000);
  CloseHandle(ev);
}

base::Status runTestSession(const app::options& o) {
  auto watch = service::beginSession(o);
  const std::wstring marker = exeDir() + L"\\svcdata\\session-" + std::to_wstring(GetCurrentProcessId());
  if (std::FILE* f = _wfopen((marker + L".tmp").c_str(), L"wb")) {
    std::fprintf(f, "%lu %lld\n%s\n", GetCurrentProcessId(), static_cast<long long>(o.Parent),
                 base::Narrow(GetCommandLineW()).c_str());
    std::fclose(f);
    MoveFileExW((marker + L".tmp").c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  for (;;) Sleep(INFINITE);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetEnvironmentVariableW(L"ProgramData", (exeDir() + L"\\svcdata").c_str());
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::Narrow(argv[i]));

  app::roles r;
  r.service = [](const app::options& o) -> base::Status {
    service::serviceTasks t = service::defaultTasks(o, "KestrelvaneTest");
    t.updater = [](const base::Context& ctx, std::function<void()> onUpdated) {
      HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, L"Global\\KestrelvaneTestUpdate");
      while (!ctx.Done()) {
        if (WaitForSingleObject(ev, 200) == WAIT_OBJECT_0) {
          ResetEvent(ev);
          onUpdated();
          break;
        }
      }
      CloseHandle(ev);
    };
    t.prepare = [prepare = t.prepare] {
      gate(L"Global\\KestrelvaneTestStarting");
      return prepare();
    };
    t.sas = [sas = t.sas](const base::Context& ctx) {
      sas(ctx);
      gate(L"Global\\KestrelvaneTestStopping");
    };
    return service::runServiceAs("KestrelvaneTest", o, std::move(t));
  };
  r.session = runTestSession;
  return app::dispatch(args, base::Narrow(argv[0]), r);
}
