// The hardware path of the Windows encoder: the graphics drivers' H.264 encoder transforms,
// found through MFTEnumEx, tried in the system's order and kept only when one configures and
// encodes a test picture. Anything that fails falls back to the software encoder.
#include <cctype>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "encode/mf_encoder.h"
#include "win/dll.h"

namespace encode {

namespace mf {
const GUID kMFT_CATEGORY_VIDEO_ENCODER = win::ParseGUID("f79eac7d-e545-4387-bdee-d647d7bde42a");
const GUID kMFT_FRIENDLY_NAME_Attribute = win::ParseGUID("314ffbae-5b41-4c95-9c19-4e7d586face3");
const GUID kMFT_ENUM_HARDWARE_VENDOR_ID_Attribute = win::ParseGUID("3aecb0cc-035b-4bcc-8185-2b8d551ef3af");
const GUID kMF_TRANSFORM_ASYNC = win::ParseGUID("f81a699a-649a-497d-8c73-29f8fed6ad7a");
const GUID kMF_TRANSFORM_ASYNC_UNLOCK = win::ParseGUID("e5666d6b-3422-4eb6-a421-da7db1f8e207");
const GUID kMF_LOW_LATENCY = win::ParseGUID("9c27891a-ed7a-40e1-88e8-b22727a024ee");
const GUID kIID_IMFTransform = win::ParseGUID("bf94c121-5b05-4e6f-8000-ba598961414d");
const GUID kIID_IMFMediaEventGenerator = win::ParseGUID("2cd0bd52-bcd5-4b89-b62c-eadc0c031e7d");
}  // namespace mf

namespace {

using win::ComPtr;
using win::Failed;
using win::HResultError;

// mfplat.dll and ole32.dll, bound at first use.
using MFTEnumExFn = HRESULT(WINAPI*)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*,
                                     IMFActivate***, UINT32*);
using CoTaskMemFreeFn = void(WINAPI*)(LPVOID);
win::LateFunction<MFTEnumExFn> mfTEnumEx(L"mfplat.dll", "MFTEnumEx");
win::LateFunction<CoTaskMemFreeFn> coTaskMemFree(L"ole32.dll", "CoTaskMemFree");

// Null is accepted. If ole32's function cannot be bound, the block is leaked and the caller
// carries on.
void freeTaskMem(void* p) {
  if (!p) return;
  if (auto fn = coTaskMemFree.Get()) (*fn)(p);
}

// An attribute's text; empty when it is absent or cannot be read.
std::string attributeText(IMFActivate* a, const GUID& key) {
  LPWSTR text = nullptr;
  UINT32 len = 0;
  // On success the text is a task-memory block that the caller must free, and len counts its
  // characters without the terminating null.
  if (Failed(a->GetAllocatedString(key, &text, &len)) || !text) return "";
  std::string out = base::Narrow(std::wstring_view(text, len));
  freeTaskMem(text);
  return out;
}

// Guards the function object inside enumerator(), which stays empty until setHardwareEnumerator
// stores one.
std::mutex enumeratorMu;
HardwareEnumerator& enumerator() {
  static HardwareEnumerator e;
  return e;
}

}  // namespace

// The vendor attribute is matched as "VEN_" and four hex digits, in upper case on a copy, so
// "ven_10de" also gives "NVIDIA NVENC". Other vendors fall back to the transform's own friendly
// name, and without one to the raw vendor text, which may be empty.
std::string shortName(const hardwareMFT& m) {
  if (m.vendor.size() == 8) {
    std::string v = m.vendor;
    // toupper is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char first.
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (v == "VEN_10DE") return "NVIDIA NVENC";
    if (v == "VEN_8086") return "Intel Quick Sync";
    if (v == "VEN_1002" || v == "VEN_1022") return "AMD AMF";
  }
  if (!m.friendly.empty()) return m.friendly;
  return "hardware encoder " + m.vendor;
}

// Takes over what MFTEnumEx hands its caller: one reference for each element and the memory of the
// array itself. The array must not be used afterwards.
std::vector<hardwareMFT> takeActivates(IMFActivate** array, UINT32 count) {
  std::vector<hardwareMFT> list;
  if (!array) return list;
  list.reserve(count);
  for (UINT32 i = 0; i < count; ++i) {
    if (!array[i]) continue;
    hardwareMFT m;
    m.activate = ComPtr<IMFActivate>::Adopt(array[i]);
    m.friendly = attributeText(array[i], mf::kMFT_FRIENDLY_NAME_Attribute);
    m.vendor = attributeText(array[i], mf::kMFT_ENUM_HARDWARE_VENDOR_ID_Attribute);
    list.push_back(std::move(m));
  }
  // Frees only the block of pointers; the objects live on through the references held in list.
  freeTaskMem(array);
  return list;
}

// Finding no matching transform is not an error here: the list is just empty, and newHardware
// turns that into its own message.
base::Result<std::vector<hardwareMFT>> enumHardware() {
  auto fn = mfTEnumEx.Get();
  if (!fn) return base::Fail(fn.error().Wrap("MFTEnumEx"));
  const MFT_REGISTER_TYPE_INFO in{mf::kMFMediaType_Video, mf::kMFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO out{mf::kMFMediaType_Video, mf::kMFVideoFormat_H264};
  IMFActivate** array = nullptr;
  UINT32 count = 0;
  if (HRESULT hr = (*fn)(mf::kMFT_CATEGORY_VIDEO_ENCODER, mf::kEnumHardwareSorted, &in, &out, &array, &count);
      Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("MFTEnumEx"));
  }
  return takeActivates(array, count);
}

// The assembler's callback keeps this, so the object must stay at one address; openHardware
// creates it on the heap and hands on only the pointer. The transform itself does not exist until
// activateHardware has run.
MFEncoder::MFEncoder(ComPtr<IMFActivate> activate, std::string name)
    : activate_(std::move(activate)),
      hardware_(true),
      name_(std::move(name)),
      assembler_([this] { return sequenceHeader(); }) {}

base::Status MFEncoder::activateHardware() {
  std::lock_guard lock(mu_);
  ComPtr<IMFTransform> mft;
  // A success code with a null pointer counts as failure too, reported as E_POINTER because hr
  // itself would read as success.
  if (HRESULT hr = activate_->ActivateObject(mf::kIID_IMFTransform, mft.PutVoid()); Failed(hr) || !mft) {
    return base::Fail(HResultError(Failed(hr) ? hr : E_POINTER).Wrap("ActivateObject"));
  }
  mft_ = std::move(mft);

  ComPtr<IMFAttributes> attrs;
  // A transform without an attribute store is taken as synchronous, and async_ stays as it was.
  if (mft_->GetAttributes(attrs.Put()) == S_OK && attrs) {
    UINT32 isAsync = 0;
    if (attrs->GetUINT32(mf::kMF_TRANSFORM_ASYNC, &isAsync) == S_OK && isAsync != 0) {
      // An asynchronous transform refuses every call until its user says it knows the rules.
      if (HRESULT hr = attrs->SetUINT32(mf::kMF_TRANSFORM_ASYNC_UNLOCK, 1); Failed(hr)) {
        return base::Fail(HResultError(hr).Wrap("unlock async MFT"));
      }
      async_ = true;
    }
    // The result is ignored, so a transform that does not know this attribute remains usable.
    attrs->SetUINT32(mf::kMF_LOW_LATENCY, 1);
  }
  if (async_) {
    // An asynchronous transform announces through events when it wants input or has output, so
    // without this interface it could not be driven.
    if (HRESULT hr = mft_->QueryInterface(mf::kIID_IMFMediaEventGenerator, events_.PutVoid()); Failed(hr) || !events_) {
      events_.Reset();
      return base::Fail(HResultError(Failed(hr) ? hr : E_NOINTERFACE).Wrap("IMFMediaEventGenerator"));
    }
  }
  return {};
}

base::Status MFEncoder::probe() {
  std::lock_guard lock(mu_);
  const size_t luma = static_cast<size_t>(width_) * static_cast<size_t>(height_);
  // Video black in NV12 is luma 16 and chroma 128. The buffer is filled with 128 and the luma part
  // overwritten: at 640x360 that is the first 230400 bytes.
  Bytes black(pictureSize(width_, height_), 128);
  std::fill(black.begin(), black.begin() + static_cast<ptrdiff_t>(luma), 16);
  Output out = encode(black, 0, true, kProbeTimeout);
  if (out.err) return base::Fail(out.err);
  // Catches a transform that accepts the picture without an error but delivers nothing.
  if (out.units.empty()) return base::Fail("no output");
  forceKey_ = true;  // the viewer's first picture must be decodable on its own
  return {};
}

// The order matters: activateHardware obtains the transform, configure applies the settings to it,
// and probe needs both. The first step to fail skips the rest, and the encoder is closed before
// its error is returned.
base::Result<std::unique_ptr<MFEncoder>> openHardware(hardwareMFT m, const Settings& s) {
  std::string name = shortName(m);
  auto enc = std::make_unique<MFEncoder>(std::move(m.activate), std::move(name));
  base::Status ok = enc->activateHardware();
  if (ok) ok = enc->configure(s);
  if (ok) {
    ok = enc->probe();
    if (!ok) ok = base::Fail(ok.error().Wrap("test frame"));
  }
  if (!ok) {
    enc->Close();
    return base::Fail(ok.error());
  }
  return enc;
}

// The first encoder that opens wins. If two fail, say, the error ends in "(tried NVIDIA NVENC,
// Intel Quick Sync)"; an empty list gives a different message, and a failed enumeration passes its
// own error on.
base::Result<std::unique_ptr<MFEncoder>> newHardware(const Settings& s, const HardwareEnumerator& enumerate) {
  auto list = enumerate();
  if (!list) return base::Fail(list.error());
  std::unique_ptr<MFEncoder> found;
  std::string tried;
  for (hardwareMFT& m : *list) {
    if (found) {
      m.activate.Reset();  // never activated
      continue;
    }
    // Read before m is moved into openHardware, because the log line and the tried list still need
    // the name after a failure.
    std::string name = shortName(m);
    auto enc = openHardware(std::move(m), s);
    if (enc) {
      found = std::move(*enc);
      continue;
    }
    base::Logf("encoder: %s can't be used: %s", name.c_str(), enc.error().Message().c_str());
    if (!tried.empty()) tried += ", ";
    tried += name;
  }
  if (found) return found;
  if (!tried.empty()) return base::Fail(base::Errorf("no usable hardware H.264 encoder (tried %s)", tried.c_str()));
  return base::Fail("no hardware H.264 encoder found");
}

// Null is the signal to use the software encoder; the reason has been logged by then and is not
// passed to the caller.
std::unique_ptr<Encoder> hardwareOrNothing(const Settings& s) {
  HardwareEnumerator enumerate;
  {
    // The function is copied under the lock and called outside it, so a slow enumeration does not
    // hold up setHardwareEnumerator.
    std::lock_guard lock(enumeratorMu);
    enumerate = enumerator();
  }
  auto hw = newHardware(s, enumerate ? enumerate : HardwareEnumerator(enumHardware));
  if (hw) return std::move(*hw);
  base::Logf("encoder: %s; using the software encoder", hw.error().Message().c_str());
  return nullptr;
}

// Affects later calls of hardwareOrNothing only, as one already enumerating works on its own copy.
// Passing an empty function brings enumHardware back.
void setHardwareEnumerator(HardwareEnumerator enumerate) {
  std::lock_guard lock(enumeratorMu);
  enumerator() = std::move(enumerate);
}

}  // namespace encode
