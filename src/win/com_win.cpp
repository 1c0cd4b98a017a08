/*
 * Creates COM objects and queries raw interface pointers, turning a failing HRESULT into an error.
 * Success hands the caller one reference to release, which CoCreate adopts into a ComPtr.
 */
#include "win/com.h"

#include <cstdio>
#include <cstdlib>

#include "win/dll.h"

namespace win {

base::Result<void*> CoCreateInstance(const CLSID& clsid, const IID& iid) {
  using Fn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
  static LateFunction<Fn> create(L"ole32.dll", "CoCreateInstance");
  auto fn = create.Get();
  if (!fn) return base::Fail(fn.error());
  void* out = nullptr;
  HRESULT hr = (*fn)(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &out);
  if (Failed(hr)) return base::Fail(HResultError(hr));
  return out;
}

base::Result<void*> QueryInterface(IUnknown* p, const IID& iid) {
  if (!p) return base::Fail(HResultError(E_POINTER));
  void* out = nullptr;
  HRESULT hr = p->QueryInterface(iid, &out);
  if (Failed(hr)) return base::Fail(HResultError(hr));
  return out;
}

GUID ParseGUID(const char* text) {
  GUID g{};
  unsigned d1, d2, d3, b[8];
  int end = 0;
  // The widths in the format are only maximums, so shorter groups would still give 11 conversions;
  // %n, which is not counted among them, stores the length consumed, and requiring 36 rejects
  // those.
  if (std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
                  &b[5], &b[6], &b[7], &end) != 11 ||
      end != 36 || text[36] != '\0') {
    std::fprintf(stderr, "bad GUID constant %s\n", text);
    std::abort();
  }
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  return g;
}

// S_FALSE (already initialised on this thread) also succeeds and needs its own CoUninitialize; a
// failure such as RPC_E_CHANGED_MODE must not be balanced.
comScope::comScope() { initialised_ = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }

comScope::~comScope() {
  if (initialised_) ::CoUninitialize();
}

}  // namespace win
