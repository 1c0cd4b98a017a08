// The DXGI backend. Under Wine the factory, adapters, outputs and device creation are real and
// DuplicateOutput is not implemented, so List and the failure of opening run for real; opening,
// Next and Close are driven through fake COM objects.
#include "capture/dxgi_capturer_win.h"

#include <gtest/gtest.h>

#include "../win/fake_com.h"
#include "capture/dxgi_errors.h"

namespace capture::dxgi {
namespace {

using namespace std::chrono_literals;
using fakecom::Object;
using Log = std::vector<std::string>;

// Needs at least one display attached to the desktop. The expected failure is that of Wine, so on
// a system that implements duplication the second half would not hold.
TEST(DxgiWine, ListsDisplaysAndOpenFailsOnEveryOne) {
  auto list = List();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_FALSE(list->empty());
  for (const Display& d : *list) {
    // A search limited to position 0 is a test for the prefix.
    EXPECT_EQ(d.Name.rfind("\\\\.\\DISPLAY", 0), 0u) << d.Name;
    EXPECT_GT(d.W, 0);
    EXPECT_GT(d.H, 0);
    EXPECT_EQ(d.Primary, d.X == 0 && d.Y == 0);
  }
  EXPECT_TRUE(list->front().Primary);

  // Wine creates the device and finds IDXGIOutput1, then refuses the duplication itself (the
  // public Open then captures through GDI: gdi_capturer_win.cpp).
  auto factory = CreateFactory();
  ASSERT_TRUE(factory) << factory.error().Message();
  auto cap = OpenFrom(factory->Get(), list->back().Name, nullptr);
  ASSERT_FALSE(cap);
  std::string want;
  // Builds the expected text from OrderCandidates, so the test holds for any number of displays:
  // one line per candidate, in the order tried, separated by line feeds.
  for (size_t i : OrderCandidates(*list, list->back().Name))
    want += (want.empty() ? "" : "\n") + (*list)[i].Name + ": DuplicateOutput: HRESULT 0x80004001";
  EXPECT_EQ(cap.error().Message(), want);
}

// The capture code uses its own constants for these identifiers and codes. A wrong digit would
// otherwise show only as a failed interface query or an unrecognised result at run time.
TEST(DxgiConstants, InterfaceIdentifiersMatchTheSdk) {
  EXPECT_EQ(IID_IDXGIFactory1, __uuidof(IDXGIFactory1));
  EXPECT_EQ(IID_IDXGIOutput1, __uuidof(IDXGIOutput1));
  EXPECT_EQ(IID_ID3D11Texture2D, __uuidof(ID3D11Texture2D));
  EXPECT_EQ(kWaitTimeout, DXGI_ERROR_WAIT_TIMEOUT);
  EXPECT_EQ(kAccessLost, DXGI_ERROR_ACCESS_LOST);
  EXPECT_EQ(kAccessDenied, E_ACCESSDENIED);
}

// One output of one adapter, with everything opening and capturing needs, all fake.
struct Rig {
  // One sequence for the whole rig: the handlers below add method calls and the fake objects add
  // their releases, so a test can compare the order across objects. It is declared before the
  // objects because they keep a pointer to it.
  Log log;
  // Opening.
  HRESULT createDevice = S_OK;
  std::vector<D3D_FEATURE_LEVEL> levels;
  D3D_DRIVER_TYPE driverType = D3D_DRIVER_TYPE_HARDWARE;
  UINT flags = 0, sdk = 0;
  // Recorded for comparison only. No reference is taken, so it does not disturb the counts that
  // AllReleased adds up.
  IDXGIAdapter* deviceAdapter = nullptr;
  HRESULT duplicate = S_OK;
  DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;
  // The default picture is 5 by 3 pixels, so a row holds 20 bytes of pixels, small enough to check
  // byte by byte.
  UINT modeW = 5, modeH = 3;
  HRESULT createTexture = S_OK;
  D3D11_TEXTURE2D_DESC textureDesc{};
  bool textureInitialData = false;
  // Capturing.
  HRESULT acquire = S_OK;
  UINT timeout = 0;
  // Zero makes a frame in which the desktop picture has not changed and just the pointer has.
  LONGLONG present = 1;
  HRESULT map = S_OK;
  UINT pitch = 0;
  // The memory that Map hands out. A test that lets Map succeed must first set pitch and fill this
  // with at least pitch * modeH bytes.
  std::vector<uint8_t> mapped;
  ID3D11Resource* copyDst = nullptr;
  ID3D11Resource* copySrc = nullptr;

  Object<IDXGIAdapter1> adapter{"adapter", &log};
  Object<IDXGIOutput> output{"output", &log};
  Object<IDXGIOutput1> output1{"output1", &log};
  Object<ID3D11Device> device{"device", &log};
  Object<ID3D11DeviceContext> context{"context", &log};
  Object<IDXGIOutputDuplication> dupl{"dupl", &log};
  Object<ID3D11Texture2D> staging{"staging", &log};
  Object<IDXGIResource> resource{"resource", &log};
  Object<ID3D11Texture2D> texture{"texture", &log};

  // The fake methods are plain functions and cannot capture a rig, so they find it here. Only one
  // Rig may exist at a time: a second would take over the calls meant for the first.
  static inline Rig* current = nullptr;

  // The argument does not select the rig; it just lets a handler pass its own object, whatever the
  // interface.
  template <class I>
  static Rig& Of(I*) {
    return *current;
  }
  // COM gives the receiver of an out parameter a reference of its own, which it must release.
  // Without the AddRef here the receiver's Release would take away a reference that was never
  // given.
  template <class I>
  static I* Handed(Object<I>& o) {
    o.Get()->AddRef();
    return o.Get();
  }

  Rig() {
    current = this;
    // The query leads to a separate object, so the log and the counts tell the plain output from
    // its IDXGIOutput1.
    output.Answer(__uuidof(IDXGIOutput1), reinterpret_cast<IUnknown*>(output1.Get()));
    resource.Answer(__uuidof(ID3D11Texture2D), reinterpret_cast<IUnknown*>(texture.Get()));
    // The plus sign turns the lambda, which captures nothing, into a plain function pointer.
    output1.On(&IDXGIOutput1::DuplicateOutput, +[](IDXGIOutput1* self, IUnknown* dev, IDXGIOutputDuplication** out) {
      Rig& r = Of(self);
      EXPECT_EQ(dev, reinterpret_cast<IUnknown*>(r.device.Get()));
      // A refused call leaves the out parameter untouched, as nothing was handed over that would
      // need a release.
      if (FAILED(r.duplicate)) return r.duplicate;
      *out = Handed(r.dupl);
      return S_OK;
    });
    dupl.On(&IDXGIOutputDuplication::GetDesc, +[](IDXGIOutputDuplication* self, DXGI_OUTDUPL_DESC* d) {
      Rig& r = Of(self);
      *d = DXGI_OUTDUPL_DESC{};
      d->ModeDesc.Width = r.modeW;
      d->ModeDesc.Height = r.modeH;
      d->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      d->Rotation = r.rotation;
    });
    device.On(&ID3D11Device::CreateTexture2D, +[](ID3D11Device* self, const D3D11_TEXTURE2D_DESC* d,
                                                  const D3D11_SUBRESOURCE_DATA* init, ID3D11Texture2D** out) {
      Rig& r = Of(self);
      r.textureDesc = *d;
      // The pointer is valid only during the call, so just its presence is kept.
      r.textureInitialData = init != nullptr;
      if (FAILED(r.createTexture)) return r.createTexture;
      *out = Handed(r.staging);
      return S_OK;
    });
    dupl.On(&IDXGIOutputDuplication::AcquireNextFrame,
            +[](IDXGIOutputDuplication* self, UINT ms, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** res) {
              Rig& r = Of(self);
              r.timeout = ms;
              r.log.push_back("AcquireNextFrame");
              // Without a frame there is no resource to release and no ReleaseFrame owed. The
              // expected logs for a timeout and for lost access end at this call.
              if (FAILED(r.acquire) || r.acquire == DXGI_ERROR_WAIT_TIMEOUT) return r.acquire;
              *info = DXGI_OUTDUPL_FRAME_INFO{};
              info->LastPresentTime.QuadPart = r.present;
              // The pointer time is set in every frame, so a capturer that looked at it instead of
              // the present time would report a new picture when only the pointer moved.
              info->LastMouseUpdateTime.QuadPart = 7;
              *res = Handed(r.resource);
              return S_OK;
            });
    dupl.On(&IDXGIOutputDuplication::ReleaseFrame, +[](IDXGIOutputDuplication* self) {
      Of(self).log.push_back("ReleaseFrame");
      return S_OK;
    });
    context.On(&ID3D11DeviceContext::CopyResource, +[](ID3D11DeviceContext* self, ID3D11Resource* dst,
                                                        ID3D11Resource* src) {
      Rig& r = Of(self);
      r.copyDst = dst;
      r.copySrc = src;
      r.log.push_back("CopyResource");
    });
    context.On(&ID3D11DeviceContext::Map, +[](ID3D11DeviceContext* self, ID3D11Resource* res, UINT sub,
                                               D3D11_MAP type, UINT flags, D3D11_MAPPED_SUBRESOURCE* m) {
      Rig& r = Of(self);
      // Logged before the result is decided, so a failed Map appears in the log with no Unmap
      // after it.
      r.log.push_back("Map");
      EXPECT_EQ(res, reinterpret_cast<ID3D11Resource*>(r.staging.Get()));
      EXPECT_EQ(sub, 0u);
      EXPECT_EQ(type, D3D11_MAP_READ);
      EXPECT_EQ(flags, 0u);
      if (FAILED(r.map)) return r.map;
      m->pData = r.mapped.data();
      m->RowPitch = r.pitch;
      // For a flat texture the depth pitch covers the whole picture, here all rows with their
      // padding.
      m->DepthPitch = r.pitch * r.modeH;
      return S_OK;
    });
    context.On(&ID3D11DeviceContext::Unmap, +[](ID3D11DeviceContext* self, ID3D11Resource* res, UINT sub) {
      Rig& r = Of(self);
      EXPECT_EQ(res, reinterpret_cast<ID3D11Resource*>(r.staging.Get()));
      EXPECT_EQ(sub, 0u);
      r.log.push_back("Unmap");
    });
  }
  ~Rig() { current = nullptr; }

  // Has the signature of D3D11CreateDevice so that it can be passed in its place. It records the
  // arguments before it decides on failure, and hands out device and context with one reference
  // each.
  static HRESULT WINAPI CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE type, HMODULE software, UINT flags,
                                     const D3D_FEATURE_LEVEL* levels, UINT n, UINT sdk, ID3D11Device** dev,
                                     D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** ctx) {
    Rig& r = *current;
    r.deviceAdapter = adapter;
    r.driverType = type;
    EXPECT_EQ(software, nullptr);
    r.flags = flags;
    // The levels are copied because the array belongs to the caller.
    r.levels.assign(levels, levels + n);
    r.sdk = sdk;
    if (FAILED(r.createDevice)) return r.createDevice;
    *dev = Handed(r.device);
    *ctx = Handed(r.context);
    *level = D3D_FEATURE_LEVEL_11_0;
    return S_OK;
  }

  // DeviceName holds 32 characters. The names used here are shorter, so the copy is terminated.
  DXGI_OUTPUT_DESC Desc(const wchar_t* name, RECT rc) {
    DXGI_OUTPUT_DESC d{};
    wcsncpy(d.DeviceName, name, 32);
    d.DesktopCoordinates = rc;
    d.AttachedToDesktop = TRUE;
    return d;
  }

  // Returns the capturer even when Init failed and reports the outcome through st, so that a test
  // can examine and close one that was only partly built. Settings that affect opening must be
  // made on the rig before this call.
  std::unique_ptr<DxgiCapturer> Open(base::Status* st) {
    auto c = std::make_unique<DxgiCapturer>("\\\\.\\DISPLAY2");
    *st = c->Init(adapter.Get(), output.Get(), Desc(L"\\\\.\\DISPLAY2", {-1366, -10, 0, 758}), &Rig::CreateDevice);
    return c;
  }

  // No interface is held by anyone but the test.
  bool AllReleased() const {
    // The counts leave out the test's own hold on the objects. They cannot be negative, so the sum
    // is zero only if each one is.
    return adapter.Refs() + output.Refs() + output1.Refs() + device.Refs() + context.Refs() + dupl.Refs() +
               staging.Refs() + resource.Refs() + texture.Refs() ==
           0;
  }
};

TEST(DxgiOpen, BuildsTheCapturerAndClosesInOrder) {
  Rig rig;
  // A display turned by 90 degrees has a mode of 768 by 1366 while its desktop rectangle is 1366
  // by 768. The swapped sizes show which of the two each value is taken from.
  rig.rotation = DXGI_MODE_ROTATION_ROTATE90;
  rig.modeW = 768;
  rig.modeH = 1366;
  base::Status st;
  auto cap = rig.Open(&st);
  ASSERT_TRUE(st) << st.error().Message();

  EXPECT_EQ(rig.deviceAdapter, reinterpret_cast<IDXGIAdapter*>(rig.adapter.Get()));
  // Direct3D demands the unknown driver type when an adapter is passed; naming the hardware type
  // together with an adapter is an invalid call.
  EXPECT_EQ(rig.driverType, D3D_DRIVER_TYPE_UNKNOWN);
  EXPECT_EQ(rig.flags, 0x20u);
  EXPECT_EQ(rig.levels, (std::vector<D3D_FEATURE_LEVEL>{D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                                        D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0}));
  EXPECT_EQ(rig.sdk, 7u);

  const D3D11_TEXTURE2D_DESC& t = rig.textureDesc;
  EXPECT_EQ(t.Width, 768u);
  EXPECT_EQ(t.Height, 1366u);
  EXPECT_EQ(t.MipLevels, 1u);
  EXPECT_EQ(t.ArraySize, 1u);
  EXPECT_EQ(t.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(t.SampleDesc.Count, 1u);
  EXPECT_EQ(t.SampleDesc.Quality, 0u);
  // A staging texture is the kind the CPU can read back. It cannot be bound to the pipeline, hence
  // no bind flags.
  EXPECT_EQ(t.Usage, D3D11_USAGE_STAGING);
  EXPECT_EQ(t.BindFlags, 0u);
  EXPECT_EQ(t.CPUAccessFlags, 0x20000u);
  EXPECT_EQ(t.MiscFlags, 0u);
  EXPECT_FALSE(rig.textureInitialData);

  EXPECT_EQ(cap->Name(), "\\\\.\\DISPLAY2");
  // Position and size come from the desktop rectangle: 0 - (-1366) = 1366 wide and 758 - (-10) =
  // 768 high. The frame below follows the mode instead.
  EXPECT_EQ(cap->Bounds(), (Rect{-1366, -10, 1366, 768}));
  EXPECT_TRUE(cap->Rotated());
  EXPECT_EQ(cap->Frame().Width, 768);
  EXPECT_EQ(cap->Frame().Height, 1366);
  EXPECT_EQ(cap->Frame().Stride, 768 * 4);
  EXPECT_EQ(cap->Frame().Pix.size(), 768u * 1366 * 4);
  // The capturer keeps no reference to the adapter or the plain output.
  EXPECT_EQ(rig.adapter.Refs(), 0u);
  EXPECT_EQ(rig.output.Refs(), 0u);

  // Drops what opening itself logged, so that the next comparison sees Close alone.
  rig.log.clear();
  cap->Close();
  // The order is the reverse of the one in which the interfaces were obtained, with the device
  // last.
  EXPECT_EQ(rig.log, (Log{"release staging", "release dupl", "release output1", "release context", "release device"}));
  EXPECT_TRUE(rig.AllReleased());
  cap->Close();
  // Closing again must release nothing a second time: the log keeps its five entries.
  EXPECT_EQ(rig.log.size(), 5u);
  // After Close there is no duplication left to ask, so Next has to report an error.
  EXPECT_FALSE(cap->Next(0ms));
}

TEST(DxgiOpen, RotationFlag) {
  // A half turn counts as rotated too, although width and height stay as they are, so comparing
  // sizes would not be enough to find it.
  const std::pair<DXGI_MODE_ROTATION, bool> cases[] = {{DXGI_MODE_ROTATION_UNSPECIFIED, false},
                                                       {DXGI_MODE_ROTATION_IDENTITY, false},
                                                       {DXGI_MODE_ROTATION_ROTATE90, true},
                                                       {DXGI_MODE_ROTATION_ROTATE180, true},
                                                       {DXGI_MODE_ROTATION_ROTATE270, true}};
  for (auto [rotation, want] : cases) {
    Rig rig;
    rig.rotation = rotation;
    base::Status st;
    auto cap = rig.Open(&st);
    ASSERT_TRUE(st);
    EXPECT_EQ(cap->Rotated(), want) << rotation;
  }
}

TEST(DxgiOpen, FailuresCloseThePartlyBuiltCapturer) {
  struct Case {
    const char* what;
    // Runs before Open, since each of these failures happens while the capturer is being built.
    // The cases follow the order of the steps, so each later one has more to undo.
    void (*arrange)(Rig&);
    std::string want;
  } cases[] = {
      {"device", [](Rig& r) { r.createDevice = E_FAIL; }, "D3D11CreateDevice: HRESULT 0x80004005"},
      {"output1", [](Rig& r) { r.output.SetQueryResult(E_NOINTERFACE); }, "IDXGIOutput1: HRESULT 0x80004002"},
      {"denied", [](Rig& r) { r.duplicate = E_ACCESSDENIED; },
       "DuplicateOutput: access denied (a secure desktop such as UAC or the lock screen is showing)"},
      {"duplicate", [](Rig& r) { r.duplicate = DXGI_ERROR_UNSUPPORTED; }, "DuplicateOutput: HRESULT 0x887A0004"},
      {"texture", [](Rig& r) { r.createTexture = E_OUTOFMEMORY; }, "CreateTexture2D: HRESULT 0x8007000E"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.arrange(rig);
    base::Status st;
    auto cap = rig.Open(&st);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
    // Only a refused duplication keeps Open from capturing through GDI instead.
    EXPECT_EQ(base::Is(st.error(), ErrDuplicationDenied), std::string_view(c.what) == "denied") << c.what;
    // Checked before Close: the failed Init must already have given back whatever it had obtained.
    EXPECT_TRUE(rig.AllReleased()) << c.what;
    cap->Close();  // harmless on a capturer that never opened
    EXPECT_TRUE(rig.AllReleased()) << c.what;
  }
}

TEST(DxgiNext, CopiesRowsHonouringThePitch) {
  Rig rig;
  base::Status st;
  auto cap = rig.Open(&st);
  ASSERT_TRUE(st);
  const int w = 5, h = 3;
  rig.pitch = 64;  // 20 bytes of pixels and 44 of padding per row
  rig.mapped.assign(rig.pitch * h, 0xEE);
  // The largest value is 2 * 32 + 19 = 83, so a padding byte of 0xEE copied by mistake cannot
  // match.
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * 4; ++i) rig.mapped[y * rig.pitch + i] = static_cast<uint8_t>(y * 32 + i);
  rig.log.clear();

  auto got = cap->Next(33333us);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got);
  EXPECT_EQ(rig.timeout, 33u);
  const Frame& f = cap->Frame();
  ASSERT_EQ(f.Pix.size(), static_cast<size_t>(w * 4 * h));
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * 4; ++i) ASSERT_EQ(f.Pix[y * w * 4 + i], y * 32 + i) << y << "," << i;
  EXPECT_EQ(rig.copyDst, reinterpret_cast<ID3D11Resource*>(rig.staging.Get()));
  EXPECT_EQ(rig.copySrc, reinterpret_cast<ID3D11Resource*>(rig.texture.Get()));
  // The texture of the desktop may go once it has been copied, because Map reads the staging
  // texture. The resource is released before ReleaseFrame, and the mapping is undone before
  // either.
  EXPECT_EQ(rig.log, (Log{"AcquireNextFrame", "CopyResource", "release texture", "Map", "Unmap", "release resource",
                          "ReleaseFrame"}));
}

TEST(DxgiNext, Outcomes) {
  struct Case {
    const char* what;
    void (*arrange)(Rig&);
    // Whether Next gives a result at all. In this table a result is false, meaning no new picture.
    bool ok;
    std::string err;  // when !ok
    // The exact calls expected of Next. A frame that was acquired must be released on every path,
    // and one that was not must not be.
    Log log;
  } cases[] = {
      {"timeout", [](Rig& r) { r.acquire = DXGI_ERROR_WAIT_TIMEOUT; }, true, "", {"AcquireNextFrame"}},
      {"lost", [](Rig& r) { r.acquire = DXGI_ERROR_ACCESS_LOST; }, false, "desktop duplication access lost",
       {"AcquireNextFrame"}},
      {"failed", [](Rig& r) { r.acquire = DXGI_ERROR_INVALID_CALL; }, false, "AcquireNextFrame: HRESULT 0x887A0001",
       {"AcquireNextFrame"}},
      {"pointer only", [](Rig& r) { r.present = 0; }, true, "",
       {"AcquireNextFrame", "release resource", "ReleaseFrame"}},
      {"no texture", [](Rig& r) { r.resource.SetQueryResult(E_NOINTERFACE); }, false,
       "frame texture: HRESULT 0x80004002", {"AcquireNextFrame", "release resource", "ReleaseFrame"}},
      {"map", [](Rig& r) { r.map = DXGI_ERROR_DEVICE_REMOVED; }, false, "Map: HRESULT 0x887A0005",
       {"AcquireNextFrame", "CopyResource", "release texture", "Map", "release resource", "ReleaseFrame"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    base::Status st;
    auto cap = rig.Open(&st);
    ASSERT_TRUE(st);
    // Runs after Open, unlike in the opening test, so the fault strikes a working capturer.
    c.arrange(rig);
    // Rows without padding: 5 pixels of 4 bytes make 20, and 3 rows make 60.
    rig.pitch = 20;
    rig.mapped.assign(60, 0x11);
    // A copy and not a reference, or the later comparison would check the frame against itself.
    std::vector<uint8_t> before = cap->Frame().Pix;
    rig.log.clear();
    auto got = cap->Next(10ms);
    if (c.ok) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_FALSE(*got) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.err) << c.what;
      // The identity is expected in the lost case alone, so a caller can tell lost access from
      // other failures without reading the text.
      EXPECT_EQ(base::Is(got.error(), ErrAccessLost), c.err == ErrAccessLost.Message()) << c.what;
    }
    EXPECT_EQ(rig.log, c.log) << c.what;
    // The last picture survives when there is no new one, even if the failure comes as late as
    // Map.
    EXPECT_EQ(cap->Frame().Pix, before) << c.what;
    EXPECT_EQ(rig.resource.Refs() + rig.texture.Refs(), 0u) << c.what;
    // After an error the interfaces are still held; Close frees them.
    EXPECT_EQ(rig.dupl.Refs(), 1u) << c.what;
    cap->Close();
    EXPECT_TRUE(rig.AllReleased()) << c.what;
  }
}

// Adapters and outputs for the walk of List and Open.
struct FakeOutput {
  Object<IDXGIOutput> obj;
  DXGI_OUTPUT_DESC desc{};
  FakeOutput(const wchar_t* name, RECT rc, bool attached) : obj("output", nullptr) {
    wcsncpy(desc.DeviceName, name, 32);
    desc.DesktopCoordinates = rc;
    desc.AttachedToDesktop = attached;
    // The fake keeps the address of this struct, and GetDesc finds the description through it. The
    // struct must therefore stay where it was built while the object is in use.
    obj.SetState(this);
    obj.On(&IDXGIOutput::GetDesc, +[](IDXGIOutput* self, DXGI_OUTPUT_DESC* d) {
      *d = Object<IDXGIOutput>::State<FakeOutput>(self).desc;
      return S_OK;
    });
  }
};
struct FakeAdapter {
  Object<IDXGIAdapter1> obj{"adapter", nullptr};
  // Not owned: the outputs must outlive the adapter.
  std::vector<FakeOutput*> outputs;
  explicit FakeAdapter(std::vector<FakeOutput*> outs) : outputs(std::move(outs)) {
    obj.SetState(this);
    obj.On(&IDXGIAdapter1::EnumOutputs, +[](IDXGIAdapter1* self, UINT i, IDXGIOutput** out) {
      auto& a = Object<IDXGIAdapter1>::State<FakeAdapter>(self);
      // This result past the last index is how DXGI ends an enumeration, so the caller's loop
      // stops here and does not treat it as a failure.
      if (i >= a.outputs.size()) return DXGI_ERROR_NOT_FOUND;
      *out = Rig::Handed(a.outputs[i]->obj);
      return S_OK;
    });
  }
};
struct FakeFactory {
  Object<IDXGIFactory1> obj{"factory", nullptr};
  std::vector<FakeAdapter*> adapters;
  // Works like FakeAdapter one level up: adapters are handed out by index with a reference each,
  // which the walk has to release.
  explicit FakeFactory(std::vector<FakeAdapter*> as) : adapters(std::move(as)) {
    obj.SetState(this);
    obj.On(&IDXGIFactory1::EnumAdapters1, +[](IDXGIFactory1* self, UINT i, IDXGIAdapter1** out) {
      auto& f = Object<IDXGIFactory1>::State<FakeFactory>(self);
      if (i >= f.adapters.size()) return DXGI_ERROR_NOT_FOUND;
      *out = Rig::Handed(f.adapters[i]->obj);
      return S_OK;
    });
  }
};

TEST(DxgiEnumeration, AttachedOutputsPrimaryFirstAndAllReferencesDropped) {
  Rig rig;  // supplies the device for the one output that opens
  FakeOutput right(L"\\\\.\\DISPLAY1", {1920, 0, 3840, 1080}, true);
  // Sits at the origin but is not part of the desktop. If it were listed, it would pass for a
  // primary display.
  FakeOutput detached(L"\\\\.\\DISPLAY3", {0, 0, 1024, 768}, false);
  FakeOutput origin(L"\\\\.\\DISPLAY2", {0, 0, 1920, 1080}, true);
  FakeAdapter first({&right, &detached});
  // The primary display belongs to the second adapter, so enumeration finds it last. It can lead
  // the list only if the sorting spans all adapters.
  FakeAdapter second({&origin});
  FakeFactory factory({&first, &second});

  // Sizes are right minus left and bottom minus top: 3840 - 1920 = 1920 wide for DISPLAY1.
  EXPECT_EQ(ListFrom(factory.obj.Get()),
            (std::vector<Display>{{"\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true},
                                  {"\\\\.\\DISPLAY1", 1920, 0, 1920, 1080, false}}));

  // Neither output has IDXGIOutput1: both fail, the one at the origin first.
  auto none = OpenFrom(factory.obj.Get(), "\\\\.\\DISPLAY3", &Rig::CreateDevice);
  // DISPLAY3 is detached and so no candidate, which makes the request fall back to the order
  // without a name.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "\\\\.\\DISPLAY2: IDXGIOutput1: HRESULT 0x80004002\n\\\\.\\DISPLAY1: IDXGIOutput1: HRESULT 0x80004002");

  // The named display opens; the device is made on its own adapter.
  right.obj.Answer(__uuidof(IDXGIOutput1), reinterpret_cast<IUnknown*>(rig.output1.Get()));
  auto cap = OpenFrom(factory.obj.Get(), "\\\\.\\DISPLAY1", &Rig::CreateDevice);
  ASSERT_TRUE(cap) << cap.error().Message();
  EXPECT_EQ((*cap)->Name(), "\\\\.\\DISPLAY1");
  EXPECT_EQ((*cap)->Bounds(), (Rect{1920, 0, 1920, 1080}));
  // The comparison uses the first adapter, since DISPLAY1 hangs there and duplication needs a
  // device on the adapter that drives the output.
  EXPECT_EQ(rig.deviceAdapter, reinterpret_cast<IDXGIAdapter*>(first.obj.Get()));

  // Checked while the capturer is still open: it may hold its device and duplication, but nothing
  // from the walk.
  for (auto* o : {&right, &detached, &origin}) EXPECT_EQ(o->obj.Refs(), 0u);
  for (auto* a : {&first, &second}) EXPECT_EQ(a->obj.Refs(), 0u);
  EXPECT_EQ(factory.obj.Refs(), 0u);
  (*cap)->Close();
  EXPECT_TRUE(rig.AllReleased());
}

}  // namespace
}  // namespace capture::dxgi
