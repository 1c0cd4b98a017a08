// Screen capture on Windows through DXGI 1.2 desktop duplication and Direct3D 11. dxgi.dll and
// d3d11.dll are bound at their first call.
#include "capture/dxgi_capturer_win.h"

#include <mutex>
#include <string_view>

#include "base/text.h"
#include "base/log.h"
#include "capture/dxgi_errors.h"
#include "capture/gdi_capturer_win.h"
#include "win/dll.h"

namespace capture {
namespace dxgi {

// These are set up at run time, so a static initialiser in another source file must not use them:
// the order between files is not fixed.
const GUID IID_IDXGIFactory1 = win::ParseGUID("770aae78-f26f-4dba-a829-253c83d1b387");
const GUID IID_IDXGIOutput1 = win::ParseGUID("00cddea8-939b-4b83-a340-a685226666cc");
const GUID IID_ID3D11Texture2D = win::ParseGUID("6f15aaf2-d208-4e89-9ab4-489535d34f9c");

base::Result<win::ComPtr<IDXGIFactory1>> CreateFactory() {
  using Fn = HRESULT(WINAPI*)(REFIID, void**);
  // Static, so every call shares one binding of the export.
  static win::LateFunction<Fn> create(L"dxgi.dll", "CreateDXGIFactory1");
  auto fn = create.Get();
  if (!fn) return base::Fail(fn.error().Wrap("CreateDXGIFactory1"));
  win::ComPtr<IDXGIFactory1> f;
  HRESULT hr = (*fn)(IID_IDXGIFactory1, f.PutVoid());
  if (FAILED(hr)) return base::Fail(win::HResultError(hr).Wrap("CreateDXGIFactory1"));
  return f;
}

namespace {

// The adapter is kept beside its output because the device that duplicates an output has to be
// created on the adapter that output belongs to.
struct Candidate {
  win::ComPtr<IDXGIAdapter1> adapter;
  win::ComPtr<IDXGIOutput> output;
  DXGI_OUTPUT_DESC desc{};
};

// Every output attached to the desktop, in adapter order, then output order.
std::vector<Candidate> attachedOutputs(IDXGIFactory1* factory) {
  std::vector<Candidate> out;
  for (UINT a = 0;; ++a) {
    win::ComPtr<IDXGIAdapter1> adapter;
    // The index has no known upper bound: a failed call ends the loop, normally the one just past
    // the last adapter. The inner loop ends the same way.
    if (FAILED(factory->EnumAdapters1(a, adapter.Put()))) break;
    for (UINT o = 0;; ++o) {
      win::ComPtr<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(o, output.Put()))) break;
      DXGI_OUTPUT_DESC desc{};
      // Skipping with continue keeps the outputs that follow; a break here would hide them behind
      // one that is detached or cannot be described.
      if (FAILED(output->GetDesc(&desc)) || !desc.AttachedToDesktop) continue;
      // The adapter is copied because the inner loop still needs it for the next output; the
      // output is finished with and can be moved.
      out.push_back(Candidate{adapter, std::move(output), desc});
    }
  }
  return out;
}

}  // namespace

Display DisplayOf(const DXGI_OUTPUT_DESC& desc) {
  const RECT& r = desc.DesktopCoordinates;
  // The view first spans the whole fixed array and is then cut at the first null. Without a null,
  // find gives npos and the full array is kept, so nothing past its end is read.
  std::wstring_view name(desc.DeviceName, std::size(desc.DeviceName));
  name = name.substr(0, name.find(L'\0'));
  // Desktop coordinates can be negative: a monitor left of the primary with left -1920 and right 0
  // becomes X -1920, W 1920.
  return Display{base::Narrow(name), static_cast<int>(r.left), static_cast<int>(r.top),
                 static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top), IsPrimary(r.left, r.top)};
}

std::vector<Display> ListFrom(IDXGIFactory1* factory) {
  std::vector<Display> out;
  for (const Candidate& c : attachedOutputs(factory)) out.push_back(DisplayOf(c.desc));
  SortPrimaryFirst(out);
  return out;
}

base::Result<std::unique_ptr<Capturer>> OpenFrom(IDXGIFactory1* factory, const std::string& name,
                                                 CreateDeviceFn createDevice) {
  // The candidates (and their adapter and output references) go away when this returns.
  std::vector<Candidate> candidates = attachedOutputs(factory);
  // Not sorted, unlike in ListFrom: the index i passed to the lambda picks from both displays and
  // candidates, so the two must stay in step.
  std::vector<Display> displays;
  for (const Candidate& c : candidates) displays.push_back(DisplayOf(c.desc));
  return OpenBest(displays, name, [&](size_t i) -> base::Result<std::unique_ptr<Capturer>> {
    auto cap = std::make_unique<DxgiCapturer>(displays[i].Name);
    if (auto st = cap->Init(candidates[i].adapter.Get(), candidates[i].output.Get(), candidates[i].desc,
                            createDevice);
        !st)
      return base::Fail(st.error());
    return std::unique_ptr<Capturer>(std::move(cap));
  });
}

base::Status DxgiCapturer::Init(IDXGIAdapter1* adapter, IDXGIOutput* output, const DXGI_OUTPUT_DESC& desc,
                                CreateDeviceFn createDevice) {
  auto st = build(adapter, output, desc, createDevice);
  // A failure can leave some interfaces already set. Close releases them and marks the capturer
  // closed for good, so another attempt needs a new object.
  if (!st) Close();
  return st;
}

base::Status DxgiCapturer::build(IDXGIAdapter1* adapter, IDXGIOutput* output, const DXGI_OUTPUT_DESC& desc,
                                 CreateDeviceFn createDevice) {
  // Direct3D tries these in order and takes the first the adapter supports, so the highest comes
  // first.
  static const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                             D3D_FEATURE_LEVEL_10_0};
  if (!createDevice) {
    static win::LateFunction<CreateDeviceFn> late(L"d3d11.dll", "D3D11CreateDevice");
    auto fn = late.Get();
    if (!fn) return base::Fail(fn.error().Wrap("D3D11CreateDevice"));
    createDevice = *fn;
  }
  D3D_FEATURE_LEVEL got{};
  // With an explicit adapter the driver type must be UNKNOWN; D3D11CreateDevice rejects a hardware
  // type there.
  HRESULT hr = createDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels,
                            static_cast<UINT>(std::size(levels)), D3D11_SDK_VERSION, device_.Put(), &got,
                            context_.Put());
  if (FAILED(hr)) return base::Fail(win::HResultError(hr).Wrap("D3D11CreateDevice"));

  // DuplicateOutput belongs to IDXGIOutput1, the DXGI 1.2 interface, while enumeration gave the
  // older IDXGIOutput.
  hr = output->QueryInterface(IID_IDXGIOutput1, output1_.PutVoid());
  if (FAILED(hr)) return base::Fail(win::HResultError(hr).Wrap("IDXGIOutput1"));

  hr = output1_->DuplicateOutput(device_.Get(), dupl_.Put());
  // Goes through DuplicateOutputError and not the plain wrapper, so that Open can recognise a
  // refusal and leave GDI out.
  if (FAILED(hr)) return base::Fail(DuplicateOutputError(hr));

  DXGI_OUTDUPL_DESC dd{};
  dupl_->GetDesc(&dd);
  // The place on the desktop comes from the output, the picture's size below from the
  // duplication's mode. They are separate values: the frame buffer must follow the mode.
  const Display d = DisplayOf(desc);
  bounds_ = Rect{d.X, d.Y, d.W, d.H};
  rotated_ = IsRotated(dd.Rotation);

  D3D11_TEXTURE2D_DESC td{};
  // CopyResource in Next reports no error, and it needs equal size, compatible format and the same
  // mip and array counts. The texture therefore mirrors the duplicated one, which is BGRA with a
  // single level.
  td.Width = dd.ModeDesc.Width;
  td.Height = dd.ModeDesc.Height;
  td.MipLevels = 1;
  td.ArraySize = 1;
  td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  td.SampleDesc.Count = 1;
  td.SampleDesc.Quality = 0;
  // Only a staging texture can be mapped for reading here, and staging allows no bind flags.
  td.Usage = D3D11_USAGE_STAGING;
  td.BindFlags = 0;
  td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  td.MiscFlags = 0;
  hr = device_->CreateTexture2D(&td, nullptr, staging_.Put());
  if (FAILED(hr)) return base::Fail(win::HResultError(hr).Wrap("CreateTexture2D"));

  frame_.Width = static_cast<int>(dd.ModeDesc.Width);
  frame_.Height = static_cast<int>(dd.ModeDesc.Height);
  frame_.Stride = frame_.Width * 4;
  // Rows are packed at 4 bytes a pixel: 1920x1080 gives a stride of 7680 and 8294400 bytes. The
  // cast comes before the product so that it is computed as size_t, not int.
  frame_.Pix.assign(static_cast<size_t>(frame_.Stride) * frame_.Height, 0);
  return {};
}

base::Result<bool> DxgiCapturer::Next(std::chrono::nanoseconds timeout) {
  // Null before a successful Init and again after Close.
  if (!dupl_) return base::Fail("the capturer is closed");
  DXGI_OUTDUPL_FRAME_INFO info{};
  win::ComPtr<IDXGIResource> resource;
  HRESULT hr = dupl_->AcquireNextFrame(TimeoutMillis(timeout), &info, resource.Put());
  // The three returns here come before the guard below on purpose: no frame was acquired, so there
  // is none to release.
  if (hr == kWaitTimeout) return false;
  // The duplication is dead after this, for example after a mode change or a desktop switch; the
  // caller has to open a new capturer.
  if (hr == kAccessLost) return base::Fail(ErrAccessLost);
  if (FAILED(hr)) return base::Fail(win::HResultError(hr).Wrap("AcquireNextFrame"));

  // From here on the frame is released on every path, after the resource reference (and, below,
  // after the staging texture is unmapped): destructors run in reverse order of declaration.
  struct Acquired {
    IDXGIOutputDuplication* dupl;
    win::ComPtr<IDXGIResource>& resource;
    ~Acquired() {
      // The variable was declared before this guard and would outlive it, so its reference is
      // dropped by hand ahead of ReleaseFrame.
      resource.Reset();
      dupl->ReleaseFrame();
    }
  } acquired{dupl_.Get(), resource};

  // Reported like a time-out: frame_ keeps the previous picture, and the guard still hands the
  // frame back.
  if (info.LastPresentTime.QuadPart == 0) return false;  // only the pointer changed

  if (!resource) return base::Fail(win::HResultError(E_POINTER).Wrap("frame texture"));
  {
    // The inner block ends the texture's reference before the guard releases the frame.
    win::ComPtr<ID3D11Texture2D> texture;
    hr = resource->QueryInterface(IID_ID3D11Texture2D, texture.PutVoid());
    if (FAILED(hr)) return base::Fail(win::HResultError(hr).Wrap("frame texture"));
    context_->CopyResource(staging_.Get(), texture.Get());
  }

  D3D11_MAPPED_SUBRESOURCE mapped{};
  // CopyResource only queues the copy. Map without the do-not-wait flag blocks until the GPU has
  // finished it, so the data read below is complete.
  hr = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr)) return base::Fail(win::HResultError(hr).Wrap("Map"));
  struct Mapped {
    ID3D11DeviceContext* context;
    ID3D11Texture2D* staging;
    ~Mapped() { context->Unmap(staging, 0); }
  } unmap{context_.Get(), staging_.Get()};

  // The driver may pad rows, so RowPitch is passed along: at width 1366 a packed row has 5464
  // bytes, and a pitch of 5632 would leave 168 to skip.
  CopyRows(frame_.Pix.data(), static_cast<const uint8_t*>(mapped.pData), frame_.Width, frame_.Height,
           mapped.RowPitch);
  return true;
}

void DxgiCapturer::Close() {
  // Init's failure path, the owner and the destructor may all call Close; the exchange lets just
  // the first one release.
  if (closed_.exchange(true)) return;
  staging_.Reset();
  dupl_.Reset();
  output1_.Reset();
  context_.Reset();
  device_.Reset();
}

}  // namespace dxgi

// Without DXGI (or with no output attached to it) the displays come from GDI.
base::Result<std::vector<Display>> List() {
  auto factory = dxgi::CreateFactory();
  if (factory) {
    std::vector<Display> displays = dxgi::ListFrom(factory->Get());
    if (!displays.empty()) return displays;
  }
  std::vector<Display> displays = gdi::List();
  // An empty list is an error only when the factory failed too. With a working factory and no
  // display anywhere, the empty list itself is the answer.
  if (displays.empty() && !factory) return base::Fail(factory.error());
  return displays;
}

// Desktop duplication, and GDI where duplication cannot be set up at all; a duplication refused
// because a secure desktop is showing is returned as it is (GDI would see no more than it).
base::Result<std::unique_ptr<Capturer>> Open(const std::string& name) {
  // Keeps the reason DXGI was not used, for the joined error if GDI fails as well and for the log
  // line if it works.
  base::Error failed;
  if (auto factory = dxgi::CreateFactory(); factory) {
    auto cap = dxgi::OpenFrom(factory->Get(), name, nullptr);
    if (cap || base::Is(cap.error(), dxgi::ErrDuplicationDenied)) return cap;
    failed = cap.error();
  } else {
    failed = factory.error();
  }
  auto cap = gdi::Open(name);
  if (!cap) return base::Fail(base::Error::Join({failed, cap.error().Wrap("GDI")}));
  static std::once_flag once;
  // Logged for the first fallback of the process only; later ones stay silent, even if their
  // reason differs.
  std::call_once(once, [&] {
    std::string why = failed.Message();
    // Folds a message of several lines into one log line.
    for (char& c : why)
      if (c == '\n') c = ';';
    base::Logf("capture: desktop duplication is not available (%s); capturing through GDI", why.c_str());
  });
  return cap;
}

}  // namespace capture
