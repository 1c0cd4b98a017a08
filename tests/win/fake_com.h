// Fake COM objects for tests (Windows only). A fake's virtual table is filled slot by slot, so a
// fake of a large interface (ID3D11DeviceContext has over a hundred methods) needs only the
// methods a test uses; any other call aborts the test with the slot number.
//
//   fakecom::Object<IDXGIOutputDuplication> dupl("dupl", &log);
//   dupl.On(&IDXGIOutputDuplication::ReleaseFrame, +[](IDXGIOutputDuplication* self) -> HRESULT {
//     fakecom::Object<IDXGIOutputDuplication>::From(self).Log("ReleaseFrame");
//     return S_OK;
//   });
//   IDXGIOutputDuplication* p = dupl.Get();   // holds no reference: fakes that hand the object
//                                             // out AddRef it, so Refs() == 0 means nothing leaked
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace fakecom {

// The virtual-table slot of a virtual member function. MinGW-w64 follows the Itanium C++ ABI:
// a pointer to a virtual member holds 1 + the byte offset of its entry in the table.
template <class M>
size_t SlotOf(M method) {
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } r;
  static_assert(sizeof(M) == sizeof(Rep));
  std::memcpy(&r, &method, sizeof r);
  if ((r.ptr & 1) == 0) {
    std::fprintf(stderr, "fakecom: not a virtual member\n");
    std::abort();
  }
  return (r.ptr - 1) / sizeof(void*);
}

inline constexpr size_t kSlots = 160;

// Calls of unset slots land in one of these, which names the slot.
template <size_t N>
void Unset() {
  std::fprintf(stderr, "fakecom: unexpected call of virtual slot %zu\n", N);
  std::abort();
}
template <size_t... N>
std::array<void*, kSlots> UnsetTable(std::index_sequence<N...>) {
  return {reinterpret_cast<void*>(&Unset<N>)...};
}

template <class I>
class Object {
 public:
  // name is logged as "release <name>" when the last reference goes. The test owns the object
  // and holds no reference itself.
  explicit Object(std::string name, std::vector<std::string>* log = nullptr) : name_(std::move(name)), log_(log) {
    table_ = UnsetTable(std::make_index_sequence<kSlots>());
    vtbl_ = table_.data();
    table_[0] = reinterpret_cast<void*>(+[](I* self, REFIID iid, void** out) -> HRESULT {
      Object& o = From(self);
      *out = nullptr;
      if (iid == __uuidof(IUnknown)) {
        *out = self;
        o.refs_++;
        return S_OK;
      }
      for (auto& [id, p] : o.answers_)
        if (iid == id) {
          if (FAILED(o.qiResult_)) return o.qiResult_;
          p->AddRef();
          *out = p;
          return S_OK;
        }
      return E_NOINTERFACE;
    });
    table_[1] = reinterpret_cast<void*>(+[](I* self) -> ULONG { return ++From(self).refs_; });
    table_[2] = reinterpret_cast<void*>(+[](I* self) -> ULONG {
      Object& o = From(self);
      if (o.refs_ == 0) {
        std::fprintf(stderr, "fakecom: %s released once too often\n", o.name_.c_str());
        std::abort();
      }
      if (--o.refs_ == 0) o.Log("release " + o.name_);
      return o.refs_;
    });
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  I* Get() { return reinterpret_cast<I*>(this); }
  static Object& From(const void* self) { return *reinterpret_cast<Object*>(const_cast<void*>(self)); }

  // Installs fn for method; fn takes the interface pointer first, then the method's arguments.
  template <class R, class C, class... A>
  void On(R (C::*method)(A...), R (*fn)(I*, A...)) {
    table_[SlotOf(method)] = reinterpret_cast<void*>(fn);
  }
  template <class R, class C, class... A>
  void On(R (C::*method)(A...) const, R (*fn)(I*, A...)) {
    table_[SlotOf(method)] = reinterpret_cast<void*>(fn);
  }

  // QueryInterface for iid hands out p (with a reference) unless SetQueryResult set a failure.
  void Answer(const IID& iid, IUnknown* p) { answers_.push_back({iid, p}); }
  void SetQueryResult(HRESULT hr) { qiResult_ = hr; }

  ULONG Refs() const { return refs_; }
  void Log(const std::string& what) {
    if (log_) log_->push_back(what);
  }
  // Test data reachable from the slot functions.
  void SetState(void* state) { state_ = state; }
  template <class S>
  static S& State(const void* self) {
    return *static_cast<S*>(From(self).state_);
  }

 private:
  void** vtbl_;  // first: the object's address is the interface pointer
  std::array<void*, kSlots> table_;
  std::string name_;
  std::vector<std::string>* log_;
  ULONG refs_ = 0;
  std::vector<std::pair<IID, IUnknown*>> answers_;
  HRESULT qiResult_ = S_OK;
  void* state_ = nullptr;
};

}  // namespace fakecom
