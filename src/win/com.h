// COM helpers: a small owning pointer with explicit reference counting, HRESULT errors,
// object creation (ole32 bound late) and GUID constants from text.
#pragma once

#include <objbase.h>
#include <unknwn.h>
#include <windows.h>

#include <utility>

#include "base/errors.h"

namespace win {

// The error of a COM result: "HRESULT 0x%08X", testable through wrapping with HResultOf.
inline base::Error HResultError(HRESULT hr) { return base::Error::HResult(static_cast<int32_t>(hr)); }
inline bool Failed(HRESULT hr) { return hr < 0; }
// The HRESULT carried by err (innermost), or S_OK when it carries none.
inline HRESULT HResultOf(const base::Error& err) {
  auto c = err.Code(base::Error::Domain::hresult);
  return c ? static_cast<HRESULT>(*c) : S_OK;
}
inline bool Equals(const base::Error& err, HRESULT hr) { return err.Code(base::Error::Domain::hresult) == hr; }

// Owns one reference to a COM interface. Release order stays explicit: call Reset() in the
// order a Close needs; destruction releases whatever is left.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller already owns.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases the current pointer first.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  T* Detach() { return std::exchange(p_, nullptr); }

  // QueryInterface for U; a failure is an HRESULT error.
  template <class U>
  base::Result<ComPtr<U>> As() const {
    ComPtr<U> out;
    if (!p_) return base::Fail(HResultError(E_POINTER));
    HRESULT hr = p_->QueryInterface(__uuidof(U), out.PutVoid());
    if (Failed(hr)) return base::Fail(HResultError(hr));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Plain interface pointers with explicit counts: AddRef and Release accept an empty pointer and
// then do nothing.
inline void AddRef(IUnknown* p) {
  if (p) p->AddRef();
}
inline void Release(IUnknown* p) {
  if (p) p->Release();
}
// QueryInterface for iid: the new reference, or the HRESULT as the error (also E_POINTER for an
// empty pointer).
base::Result<void*> QueryInterface(IUnknown* p, const IID& iid);

// CoCreateInstance (bound late) with no outer object and CLSCTX_INPROC_SERVER.
base::Result<void*> CoCreateInstance(const CLSID& clsid, const IID& iid);

template <class T>
base::Result<ComPtr<T>> CoCreate(const CLSID& clsid) {
  auto p = CoCreateInstance(clsid, __uuidof(T));
  if (!p) return base::Fail(p.error());
  return ComPtr<T>::Adopt(static_cast<T*>(*p));
}

// COM in the multithreaded model for the life of a scope, on a thread that uses COM objects
// (the media loop).
class comScope {
 public:
  comScope();
  ~comScope();
  comScope(const comScope&) = delete;
  comScope& operator=(const comScope&) = delete;

 private:
  bool initialised_ = false;
};

// A GUID from its text without braces; a malformed text ends the process (constants only).
GUID ParseGUID(const char* text);

}  // namespace win
