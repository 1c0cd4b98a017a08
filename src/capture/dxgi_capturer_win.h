// The DXGI desktop-duplication backend, in pieces that tests can drive with fake COM objects
// (Windows only; the public interface is capture.h).
#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>

#include "capture/capture.h"
#include "win/com.h"

namespace capture::dxgi {

// Interface identifiers, parsed once at start-up from their text.
extern const GUID IID_IDXGIFactory1;
extern const GUID IID_IDXGIOutput1;
extern const GUID IID_ID3D11Texture2D;

// D3D11CreateDevice's signature. Null stands for the export of d3d11.dll, bound at its first call.
using CreateDeviceFn = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*, UINT,
                                        UINT, ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);

// One open duplication of one output. Holds one reference to each of the five interfaces and
// releases them in Close in this order: staging, dupl, output1, context, device.
class DxgiCapturer final : public Capturer {
 public:
  explicit DxgiCapturer(std::string name) : name_(std::move(name)) {}
  ~DxgiCapturer() override { Close(); }

  base::Result<bool> Next(std::chrono::nanoseconds timeout) override;
  const capture::Frame& Frame() const override { return frame_; }
  Rect Bounds() const override { return bounds_; }
  const std::string& Name() const override { return name_; }
  bool Rotated() const override { return rotated_; }
  void Close() override;

  // Opening one output: steps 2 to 8 (device, IDXGIOutput1, duplication, staging texture, frame).
  // On failure the partly built capturer is closed before the error is returned.
  base::Status Init(IDXGIAdapter1* adapter, IDXGIOutput* output, const DXGI_OUTPUT_DESC& desc,
                    CreateDeviceFn createDevice);

 private:
  base::Status build(IDXGIAdapter1* adapter, IDXGIOutput* output, const DXGI_OUTPUT_DESC& desc,
                     CreateDeviceFn createDevice);

  win::ComPtr<ID3D11Device> device_;
  win::ComPtr<ID3D11DeviceContext> context_;
  win::ComPtr<IDXGIOutput1> output1_;
  win::ComPtr<IDXGIOutputDuplication> dupl_;
  win::ComPtr<ID3D11Texture2D> staging_;
  std::string name_;
  Rect bounds_;
  bool rotated_ = false;
  capture::Frame frame_;
  std::atomic<bool> closed_{false};
};

// CreateDXGIFactory1 of dxgi.dll, bound at its first call.
base::Result<win::ComPtr<IDXGIFactory1>> CreateFactory();

// A display built from an output's description.
Display DisplayOf(const DXGI_OUTPUT_DESC& desc);

// List and Open on a given factory (the public List and Open create one with CreateDXGIFactory1).
std::vector<Display> ListFrom(IDXGIFactory1* factory);
base::Result<std::unique_ptr<Capturer>> OpenFrom(IDXGIFactory1* factory, const std::string& name,
                                                 CreateDeviceFn createDevice);

}  // namespace capture::dxgi
