/*
 * Drives a Media Foundation H.264 transform from creation to shutdown. New picks the encoder, and
 * configure sets the transform's properties and media types before any picture goes in. Each
 * picture is then copied into a pooled sample and submitted; outputs are read into the shared
 * buffer out_ and passed to the assembler, which appends finished access units to the caller's
 * list. Asynchronous transforms share all of this except the submit-and-drain loop. Encode,
 * configure, SetBitrate and Close take mu_, a non-recursive mutex, so the helpers they call must
 * not lock it again.
 */
#include "encode/mf_encoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "encode/openh264.h"
#include "win/dll.h"

namespace encode {

namespace mf {
// These are filled in by code that runs at program start, so static initialisers in other source
// files must not read them: the order between files is not fixed.
const GUID kCLSID_CMSH264EncoderMFT = win::ParseGUID("6ca50344-051a-4ded-9779-a43305165e35");
const GUID kIID_ICodecAPI = win::ParseGUID("901db4c7-31ce-41a2-85dc-8fa0bf41b8da");
const GUID kMF_MT_MAJOR_TYPE = win::ParseGUID("48eba18e-f8c9-4687-bf11-0a74c9f96a8f");
const GUID kMF_MT_SUBTYPE = win::ParseGUID("f7e34c9a-42e8-4714-b74b-cb29d72c35e5");
const GUID kMF_MT_AVG_BITRATE = win::ParseGUID("20332624-fb0d-4d9e-bd0d-cbf6786c102e");
const GUID kMF_MT_INTERLACE_MODE = win::ParseGUID("e2724bb8-e676-4806-b4b2-a8d6efb44ccd");
const GUID kMF_MT_FRAME_SIZE = win::ParseGUID("1652c33d-d6b2-4012-b834-72030849a37d");
const GUID kMF_MT_FRAME_RATE = win::ParseGUID("c459a2e8-3d2c-4e44-b132-fee5156c7bb0");
const GUID kMF_MT_PIXEL_ASPECT_RATIO = win::ParseGUID("c6376a1e-8d0a-4027-be45-6d9a0ad39bb6");
const GUID kMF_MT_MPEG2_PROFILE = win::ParseGUID("ad76a80b-2d5c-4e0b-b375-64e520137036");
const GUID kMF_MT_MPEG_SEQUENCE_HEADER = win::ParseGUID("3c036de7-3ad0-4c9e-9216-ee6d6ac21cb3");
const GUID kMFMediaType_Video = win::ParseGUID("73646976-0000-0010-8000-00aa00389b71");
const GUID kMFVideoFormat_H264 = win::ParseGUID("34363248-0000-0010-8000-00aa00389b71");
const GUID kMFVideoFormat_NV12 = win::ParseGUID("3231564e-0000-0010-8000-00aa00389b71");
const GUID kCODECAPI_AVLowLatencyMode = win::ParseGUID("9c27891a-ed7a-40e1-88e8-b22727a024ee");
const GUID kCODECAPI_AVEncCommonRateControlMode = win::ParseGUID("1c0608e9-370c-4710-8a58-cb6181c42423");
const GUID kCODECAPI_AVEncCommonMeanBitRate = win::ParseGUID("f7222374-2144-4815-b550-a37f8e12ee52");
const GUID kCODECAPI_AVEncMPVGOPSize = win::ParseGUID("95f31b26-95a4-41aa-9303-246a7fc6eef1");
const GUID kCODECAPI_AVEncMPVDefaultBPictureCount = win::ParseGUID("8d390aac-dc5c-4200-b57f-814d04babab2");
const GUID kCODECAPI_AVEncH264CABACEnable = win::ParseGUID("ee6cad62-d305-4248-a50e-e1b255f7caf8");
const GUID kCODECAPI_AVEncCommonQualityVsSpeed = win::ParseGUID("98332df8-03cd-476b-89fa-3f9e442dec9f");
const GUID kCODECAPI_AVEncVideoForceKeyFrame = win::ParseGUID("398c1b98-8353-475a-9ef2-8f265d260345");
}  // namespace mf

namespace {

using win::ComPtr;
using win::Failed;
using win::HResultError;

// mfplat.dll, bound at first use.
using MFStartupFn = HRESULT(WINAPI*)(ULONG, DWORD);
using MFCreateMediaTypeFn = HRESULT(WINAPI*)(IMFMediaType**);
using MFCreateSampleFn = HRESULT(WINAPI*)(IMFSample**);
using MFCreateAlignedMemoryBufferFn = HRESULT(WINAPI*)(DWORD, DWORD, IMFMediaBuffer**);

// Get answers either the function or an error, so a system without mfplat.dll reaches New as an
// ordinary error and can fall back to OpenH264, where a link-time import would stop the program
// from loading.
win::LateFunction<MFStartupFn> mfStartup(L"mfplat.dll", "MFStartup");
win::LateFunction<MFCreateMediaTypeFn> mfCreateMediaType(L"mfplat.dll", "MFCreateMediaType");
win::LateFunction<MFCreateSampleFn> mfCreateSample(L"mfplat.dll", "MFCreateSample");
win::LateFunction<MFCreateAlignedMemoryBufferFn> mfCreateAlignedMemoryBuffer(L"mfplat.dll",
                                                                             "MFCreateAlignedMemoryBuffer");

constexpr ULONG kMFVersion = 0x20070;  // MF_VERSION
constexpr DWORD kMFStartupFull = 0;
// Alignment is passed as a mask, one less than the byte count: 64 - 1 = 63.
constexpr DWORD kAlign64 = 63;  // MF_64_BYTE_ALIGNMENT
constexpr UINT32 kProgressive = 2;
constexpr UINT32 kProfileHigh = 100;
constexpr UINT32 kProfileBase = 66;
// A synchronous transform that answers "stream change" again and again would keep the drain
// going for ever; after this many in a row the output counts as failed.
constexpr int kMaxStreamChanges = 4;

// A failed HRESULT wrapped with the step; S_OK and other successes give no error.
base::Error check(HRESULT hr, const char* step) { return Failed(hr) ? HResultError(hr).Wrap(step) : base::Error(); }

// The reference count of a COM object, read as AddRef followed by Release.
ULONG refCount(IUnknown* p) {
  p->AddRef();
  // Release returns the count after its own decrement, which is the count before AddRef. The
  // transform may drop a reference right after the reading, so a number that is too high merely
  // makes a pair look busy for one more call.
  return p->Release();
}

// Media types store size, rate and aspect ratio as two 32-bit halves of one 64-bit value: 1920 ×
// 1080 gives 0x0000078000000438. The cast comes before the shift because shifting a 32-bit value
// by 32 is undefined.
uint64_t pack(uint32_t hi, uint32_t lo) { return (uint64_t(hi) << 32) | lo; }

// An empty type with one reference, owned by the returned pointer; the caller fills in the
// attributes.
base::Result<ComPtr<IMFMediaType>> newMediaType() {
  auto fn = mfCreateMediaType.Get();
  if (!fn) return base::Fail(fn.error().Wrap("MFCreateMediaType"));
  ComPtr<IMFMediaType> t;
  if (HRESULT hr = (*fn)(t.Put()); Failed(hr)) return base::Fail(HResultError(hr).Wrap("MFCreateMediaType"));
  return t;
}

}  // namespace

// call_once makes concurrent first callers wait for the one attempt, and its completion is visible
// to them all, so err can be read afterwards without a lock. A failed attempt is not repeated.
base::Status startMF() {
  static std::once_flag once;
  static base::Error err;
  std::call_once(once, [] {
    auto fn = mfStartup.Get();
    if (!fn) {
      err = fn.error().Wrap("MFStartup");
      return;
    }
    err = check((*fn)(kMFVersion, kMFStartupFull), "MFStartup");
  });
  if (err) return base::Fail(err);
  return {};
}

// The assembler's callback holds this, so the object must stay at one address for its whole life;
// that is why copying is deleted and newMFEncoder builds it on the heap. The callback runs inside
// collect, while Encode holds mu_.
MFEncoder::MFEncoder(ComPtr<IMFTransform> mft, std::string name, bool hardware)
    : mft_(std::move(mft)),
      hardware_(hardware),
      name_(std::move(name)),
      assembler_([this] { return sequenceHeader(); }) {}

// Harmless after an explicit Close, since closeLocked finds everything released already.
MFEncoder::~MFEncoder() { Close(); }

base::Status MFEncoder::configure(const Settings& s) {
  std::lock_guard lock(mu_);
  width_ = s.width;
  height_ = s.height;
  // fps must not be zero here; newEncoder runs checkSettings first. At 30 fps this is 33,333,333
  // ns, which encode hands on as a duration of 333,333 units of 100 ns.
  frameDur_ = 1000000000LL / s.fps;

  DWORD in = 0, out = 0;
  // A transform with fixed stream numbering may leave this call unimplemented; both ids then keep
  // their initial 0.
  if (mft_->GetStreamIDs(1, &in, 1, &out) == S_OK) {
    inID_ = in;
    outID_ = out;
  }

  // Without ICodecAPI the encoder still runs on the bitrate and profile of the media type, but key
  // frames can't be forced and SetBitrate fails.
  if (HRESULT hr = mft_->QueryInterface(mf::kIID_ICodecAPI, codecAPI_.PutVoid()); Failed(hr) || !codecAPI_) {
    codecAPI_.Reset();
    base::Logf("encoder (%s): ICodecAPI unavailable (%s); using defaults", name_.c_str(),
               HResultError(Failed(hr) ? hr : E_NOINTERFACE).Message().c_str());
  } else {
    setValue(mf::kCODECAPI_AVLowLatencyMode, "low latency", VT_BOOL, 1);
    setValue(mf::kCODECAPI_AVEncCommonRateControlMode, "rate control", VT_UI4, 0);  // CBR
    setValue(mf::kCODECAPI_AVEncCommonMeanBitRate, "bitrate", VT_UI4, static_cast<uint32_t>(s.bitrate));
    // The distance between regular key frames is four seconds of pictures, for example 120 at 30
    // fps.
    setValue(mf::kCODECAPI_AVEncMPVGOPSize, "GOP size", VT_UI4, static_cast<uint32_t>(4 * s.fps));
    // B-frames refer to later pictures, so the encoder would have to hold pictures back; zero
    // keeps the delay low.
    setValue(mf::kCODECAPI_AVEncMPVDefaultBPictureCount, "B-frames", VT_UI4, 0);
    if (s.high) setValue(mf::kCODECAPI_AVEncH264CABACEnable, "CABAC", VT_BOOL, 1);
    if (s.quality > 0) {
      setValue(mf::kCODECAPI_AVEncCommonQualityVsSpeed, "quality", VT_UI4, static_cast<uint32_t>(s.quality));
    }
  }

  const uint64_t size = pack(uint32_t(s.width), uint32_t(s.height));
  const uint64_t rate = pack(uint32_t(s.fps), 1);
  const uint64_t aspect = pack(1, 1);
  {
    // The output type goes first: the Microsoft encoder refuses an input type until it knows what
    // it is to produce.
    auto t = newMediaType();
    if (!t) return base::Fail(t.error());
    IMFMediaType* mt = t->Get();
    mt->SetGUID(mf::kMF_MT_MAJOR_TYPE, mf::kMFMediaType_Video);
    mt->SetGUID(mf::kMF_MT_SUBTYPE, mf::kMFVideoFormat_H264);
    mt->SetUINT32(mf::kMF_MT_AVG_BITRATE, static_cast<UINT32>(s.bitrate));
    mt->SetUINT32(mf::kMF_MT_INTERLACE_MODE, kProgressive);
    mt->SetUINT32(mf::kMF_MT_MPEG2_PROFILE, s.high ? kProfileHigh : kProfileBase);
    mt->SetUINT64(mf::kMF_MT_FRAME_SIZE, size);
    mt->SetUINT64(mf::kMF_MT_FRAME_RATE, rate);
    mt->SetUINT64(mf::kMF_MT_PIXEL_ASPECT_RATIO, aspect);
    // This is where an unsupported size, rate or profile tends to show up, hence the frame size in
    // the error.
    if (HRESULT hr = mft_->SetOutputType(outID_, mt, 0); Failed(hr)) {
      return base::Fail(HResultError(hr).Wrap(base::Format("SetOutputType %dx%d", s.width, s.height)));
    }
  }
  {
    // Size, rate and interlace mode repeat the values of the output type, because the encoder
    // neither scales nor converts the frame rate.
    auto t = newMediaType();
    if (!t) return base::Fail(t.error());
    IMFMediaType* mt = t->Get();
    mt->SetGUID(mf::kMF_MT_MAJOR_TYPE, mf::kMFMediaType_Video);
    mt->SetGUID(mf::kMF_MT_SUBTYPE, mf::kMFVideoFormat_NV12);
    mt->SetUINT32(mf::kMF_MT_INTERLACE_MODE, kProgressive);
    mt->SetUINT64(mf::kMF_MT_FRAME_SIZE, size);
    mt->SetUINT64(mf::kMF_MT_FRAME_RATE, rate);
    mt->SetUINT64(mf::kMF_MT_PIXEL_ASPECT_RATIO, aspect);
    if (HRESULT hr = mft_->SetInputType(inID_, mt, 0); Failed(hr)) {
      return base::Fail(HResultError(hr).Wrap("SetInputType"));
    }
  }
  // Buffer size and allocation flags depend on the media types, so they are read after both are
  // set.
  if (auto ok = refreshOutputInfo(); !ok) return ok;

  HRESULT hr = mft_->ProcessMessage(static_cast<MFT_MESSAGE_TYPE>(mf::kBeginStreaming), 0);
  // An asynchronous transform sends its first input request after the start of the stream, so a
  // failure here would leave encodeAsync waiting until its time-out. A synchronous one can work
  // without these messages, and its answer is ignored.
  if (async_ && Failed(hr)) return base::Fail(HResultError(hr).Wrap("begin streaming"));
  hr = mft_->ProcessMessage(static_cast<MFT_MESSAGE_TYPE>(mf::kStartOfStream), 0);
  if (async_ && Failed(hr)) return base::Fail(HResultError(hr).Wrap("start of stream"));
  return {};
}

// Properties are best effort: a refused one is logged and the encoder goes on with its default.
// The caller gets no result, so nothing may depend on the value having been taken.
void MFEncoder::setValue(const GUID& prop, const char* label, VARTYPE vt, uint32_t value) {
  if (!codecAPI_) return;
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = vt;
  if (vt == VT_BOOL) {
    // VARIANT_TRUE is -1, not 1, so the value can't be copied across as it is.
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  } else {
    v.ulVal = value;
  }
  HRESULT hr = codecAPI_->SetValue(&prop, &v);
  if (!Failed(hr)) return;
  // Support is asked about after a failure, and a property the encoder doesn't know is passed over
  // without a log line.
  if (codecAPI_->IsSupported(&prop) != S_OK) return;
  // Key frames are requested again and again during a stream, so their failure is logged once per
  // encoder; the other properties are set once, in configure.
  bool key = IsEqualGUID(prop, mf::kCODECAPI_AVEncVideoForceKeyFrame);
  if (key) {
    if (warnedKey_) return;
    warnedKey_ = true;
  }
  base::Logf("encoder (%s): setting %s failed: %s", name_.c_str(), label, HResultError(hr).Message().c_str());
}

base::Status MFEncoder::SetBitrate(int bitrate) {
  std::lock_guard lock(mu_);
  if (bitrate <= 0) return base::Fail(base::Errorf("bad bitrate %d", bitrate));
  // This is also the answer after Close, which releases codecAPI_.
  if (!codecAPI_) return base::Fail("encoder has no ICodecAPI");
  // Only a clear S_FALSE counts as a refusal. If the query itself fails, the change is still tried
  // and SetValue decides.
  if (codecAPI_->IsModifiable(&mf::kCODECAPI_AVEncCommonMeanBitRate) == S_FALSE) {
    return base::Fail(base::Errorf("%s can't change its bitrate mid-stream", name_.c_str()));
  }
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_UI4;
  v.ulVal = static_cast<ULONG>(bitrate);
  if (HRESULT hr = codecAPI_->SetValue(&mf::kCODECAPI_AVEncCommonMeanBitRate, &v); Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("set bitrate"));
  }
  return {};
}

// The lock is held for the whole picture, so a Close from another thread waits until this call
// returns, up to about the time-out with an asynchronous transform.
Output MFEncoder::Encode(std::span<const uint8_t> nv12, std::chrono::nanoseconds ts, bool key) {
  std::lock_guard lock(mu_);
  return encode(nv12, ts.count(), key, kEncodeTimeout);
}

// Expects mu_ to be held. The closed and size checks come before anything changes, so a rejected
// picture uses up neither a pending forceKey_ nor a time stamp. The time-out applies to
// asynchronous transforms alone.
Output MFEncoder::encode(std::span<const uint8_t> nv12, int64_t ts, bool key, std::chrono::nanoseconds timeout) {
  Output out;
  if (!mft_) {
    out.err = base::Error::New("encoder is closed");
    return out;
  }
  if (auto ok = checkPicture(nv12.size(), width_, height_); !ok) {
    out.err = ok.error();
    return out;
  }
  // Extra bytes are cut off so that each picture has the same size, which lets any free pool
  // buffer hold it: 3,110,400 bytes at 1920 × 1080.
  nv12 = nv12.first(pictureSize(width_, height_));
  // The request must be set before ProcessInput, as it applies to the next picture submitted.
  if (key || forceKey_) {
    setValue(mf::kCODECAPI_AVEncVideoForceKeyFrame, "force keyframe", VT_UI4, 1);
    forceKey_ = false;
  }
  ts = timeline_.Next(ts);

  auto sample = inputSample(nv12);
  if (!sample) {
    out.err = sample.error();
    return out;
  }
  (*sample)->SetSampleTime(ts / 100);
  (*sample)->SetSampleDuration(frameDur_ / 100);
  if (async_) return encodeAsync(sample->Get(), timeout);

  HRESULT hr = mft_->ProcessInput(inID_, sample->Get(), 0);
  // The transform is full until its output is read. Units drained here belong to earlier pictures
  // and are still returned, then the same sample is offered once more; a second refusal is an
  // error.
  if (hr == mf::kE_NOTACCEPTING) {
    if (auto ok = drain(out.units); !ok) {
      out.err = ok.error();
      return out;
    }
    hr = mft_->ProcessInput(inID_, sample->Get(), 0);
  }
  if (Failed(hr)) {
    out.err = HResultError(hr).Wrap("ProcessInput");
    return out;
  }
  // On failure, the units completed before it stay in out beside the error.
  if (auto ok = drain(out.units); !ok) out.err = ok.error();
  return out;
}

// Reads until the transform wants more input. Each output must be collected before the next
// processOutput, which overwrites out_.
base::Status MFEncoder::drain(std::vector<Bytes>& units) {
  for (;;) {
    auto got = processOutput();
    if (!got) return base::Fail(got.error());
    if (!*got) return {};
    if (auto ok = assembler_.collect(out_, units); !ok) return ok;
  }
}

// After AddBuffer the buffer has two references, the pair's and the sample's; inputSample relies
// on that count. On an early return the smart pointers release whatever was made.
base::Result<MFEncoder::pooledSample> MFEncoder::newPair(DWORD size) {
  auto createSample = mfCreateSample.Get();
  if (!createSample) return base::Fail(createSample.error().Wrap("MFCreateSample"));
  auto createBuffer = mfCreateAlignedMemoryBuffer.Get();
  if (!createBuffer) return base::Fail(createBuffer.error().Wrap("MFCreateAlignedMemoryBuffer"));
  pooledSample p;
  if (HRESULT hr = (*createSample)(p.sample.Put()); Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("MFCreateSample"));
  }
  if (HRESULT hr = (*createBuffer)(size, kAlign64, p.buffer.Put()); Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("MFCreateAlignedMemoryBuffer"));
  }
  if (HRESULT hr = p.sample->AddBuffer(p.buffer.Get()); Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("AddBuffer"));
  }
  return p;
}

base::Result<ComPtr<IMFSample>> MFEncoder::inputSample(std::span<const uint8_t> picture) {
  const DWORD size = static_cast<DWORD>(picture.size());
  pooledSample* use = nullptr;
  pooledSample oneOff;
  // A pair is free when nobody but the pool holds the sample, and nobody but the pool and the
  // sample holds the buffer.
  for (pooledSample& p : pool_) {
    if (refCount(p.sample.Get()) == 1 && refCount(p.buffer.Get()) == 2) {
      use = &p;
      break;
    }
  }
  // The transform may keep samples while it holds pictures back. Up to four pairs are kept for
  // reuse; if all are busy, a further one is made for this picture and freed when its last holder
  // lets go.
  if (!use) {
    auto made = newPair(size);
    if (!made) return base::Fail(made.error());
    if (pool_.size() < 4) {
      pool_.push_back(std::move(*made));
      use = &pool_.back();
    } else {
      oneOff = std::move(*made);
      use = &oneOff;
    }
  }
  BYTE* data = nullptr;
  DWORD max = 0;
  if (HRESULT hr = use->buffer->Lock(&data, &max, nullptr); Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("lock buffer"));
  }
  // The copy is bounded by the capacity the buffer reports.
  std::memcpy(data, picture.data(), std::min<size_t>(picture.size(), max));
  use->buffer->Unlock();
  // A new buffer has a current length of 0, and the transform would take it for an empty picture.
  use->buffer->SetCurrentLength(size);
  return use->sample;  // a reference of the caller's own
}

base::Status MFEncoder::outputSample() {
  if (outSample_) return {};
  // Some transforms report no size. An uncompressed picture's size is then used, as a coded
  // picture is normally far smaller.
  DWORD size = outInfo_.cbSize ? outInfo_.cbSize : static_cast<DWORD>(pictureSize(width_, height_));
  auto made = newPair(size);
  if (!made) return base::Fail(made.error());
  outSample_ = std::move(made->sample);
  outBuffer_ = std::move(made->buffer);
  return {};
}

// True means out_ holds a new output, false that there is nothing to read now, and an error that
// the encoder should be given up. Stream changes are dealt with inside the loop.
base::Result<bool> MFEncoder::processOutput() {
  for (int changes = 0;; ++changes) {
    MFT_OUTPUT_DATA_BUFFER db{};
    db.dwStreamID = outID_;
    if (!providesSamples_) {
      if (auto ok = outputSample(); !ok) return base::Fail(ok.error());
      // The cached sample is reused, so the length left by the previous output is cleared first.
      outBuffer_->SetCurrentLength(0);
      db.pSample = outSample_.Get();
    }
    DWORD status = 0;
    HRESULT hr = mft_->ProcessOutput(0, 1, &db, &status);
    // The event collection comes with a reference for the caller, and it would leak if an early
    // return below came first.
    if (db.pEvents) db.pEvents->Release();
    // A sample the transform made is ours to release; our own cached one stays.
    ComPtr<IMFSample> provided;
    if (providesSamples_ && db.pSample) provided = ComPtr<IMFSample>::Adopt(db.pSample);

    if (hr == mf::kE_NEED_MORE_INPUT) return false;
    if (hr == mf::kE_STREAM_CHANGE) {
      // Answers 1 to 3 in a row (changes 0, 1, 2) are renegotiated; the fourth, with changes at 3,
      // fails.
      if (changes + 1 >= kMaxStreamChanges) return base::Fail(HResultError(hr).Wrap("ProcessOutput"));
      if (auto ok = renegotiateOutput(); !ok) return base::Fail(ok.error());
      // An asynchronous transform may be asked for output only after it has announced some, so the
      // retry waits for its next event.
      if (async_) return false;
      continue;
    }
    if (Failed(hr)) return base::Fail(HResultError(hr).Wrap("ProcessOutput"));
    // The bytes are copied while provided still holds its reference, which ends with this
    // iteration.
    if (auto ok = sampleBytes(db.pSample); !ok) return base::Fail(ok.error());
    return true;
  }
}

base::Status MFEncoder::sampleBytes(IMFSample* sample) {
  // A transform that supplies its own samples can report success and leave the pointer null.
  if (!sample) return base::Fail("encoder returned no sample");
  ComPtr<IMFMediaBuffer> buf;
  // An output may be spread over several buffers; this joins them so that one Lock sees all the
  // bytes.
  if (HRESULT hr = sample->ConvertToContiguousBuffer(buf.Put()); Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("ConvertToContiguousBuffer"));
  }
  BYTE* data = nullptr;
  DWORD max = 0, cur = 0;
  if (HRESULT hr = buf->Lock(&data, &max, &cur); Failed(hr)) return base::Fail(HResultError(hr).Wrap("lock output"));
  // cur is the length of the valid data, max the capacity. assign replaces the previous output and
  // reuses its memory.
  out_.assign(data, data + cur);
  buf->Unlock();
  return {};
}

base::Status MFEncoder::refreshOutputInfo() {
  MFT_OUTPUT_STREAM_INFO info{};
  if (HRESULT hr = mft_->GetOutputStreamInfo(outID_, &info); Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("GetOutputStreamInfo"));
  }
  outInfo_ = info;
  // With either flag set the transform is left to allocate, and processOutput passes a null
  // sample.
  providesSamples_ = (info.dwFlags & (mf::kProvidesSamples | mf::kCanProvideSamples)) != 0;
  // The cached pair was sized for the old stream information; outputSample makes a new one when it
  // is next needed.
  outBuffer_.Reset();
  outSample_.Reset();
  return {};
}

// Accepts the transform's first proposed type. The header cached by the assembler described the
// old stream and must go, or the next IDR without its own SPS would get parameter sets that don't
// match it.
base::Status MFEncoder::renegotiateOutput() {
  ComPtr<IMFMediaType> t;
  if (HRESULT hr = mft_->GetOutputAvailableType(outID_, 0, t.Put()); Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("GetOutputAvailableType"));
  }
  if (HRESULT hr = mft_->SetOutputType(outID_, t.Get(), 0); Failed(hr)) {
    return base::Fail(HResultError(hr).Wrap("SetOutputType (stream change)"));
  }
  t.Reset();
  assembler_.forgetHeader();
  return refreshOutputInfo();
}

// Nothing is returned on any failure, and the assembler then asks again at a later IDR.
std::optional<Bytes> MFEncoder::sequenceHeader() {
  ComPtr<IMFMediaType> t;
  if (Failed(mft_->GetOutputCurrentType(outID_, t.Put())) || !t) return std::nullopt;
  UINT32 size = 0;
  if (Failed(t->GetBlobSize(mf::kMF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) return std::nullopt;
  Bytes blob(size);
  UINT32 got = 0;
  if (Failed(t->GetBlob(mf::kMF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, &got))) return std::nullopt;
  blob.resize(std::min(got, size));
  // The header is put in front of Annex-B data as it is, so a blob in another layout would make
  // the access unit unreadable.
  if (!hasStartCode(blob)) return std::nullopt;
  return blob;
}

void MFEncoder::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

// Needs mu_ held. The messages and Shutdown go out while the transform still exists, then samples
// and interfaces are released, and the activation object is shut down last. Results are ignored,
// as nothing could be done about a failure, and a second call finds only empty members.
void MFEncoder::closeLocked() {
  if (mft_) {
    if (async_) mft_->ProcessMessage(static_cast<MFT_MESSAGE_TYPE>(mf::kCommandFlush), 0);
    mft_->ProcessMessage(static_cast<MFT_MESSAGE_TYPE>(mf::kEndStreaming), 0);
    if (async_) {
      if (auto shut = mft_.As<IMFShutdown>()) (*shut)->Shutdown();
    }
  }
  for (pooledSample& p : pool_) {
    p.buffer.Reset();
    p.sample.Reset();
  }
  pool_.clear();
  outBuffer_.Reset();
  outSample_.Reset();
  codecAPI_.Reset();
  events_.Reset();
  mft_.Reset();
  if (activate_) {
    activate_->ShutdownObject();
    activate_.Reset();
  }
  // INVALID_HANDLE_VALUE marks a system without high-resolution timers, so there is no handle to
  // close.
  if (pollTimer_ && pollTimer_ != INVALID_HANDLE_VALUE) {
    CloseHandle(pollTimer_);
    pollTimer_ = nullptr;
  }
  needInput_ = inFlight_ = 0;
}

// Ownership of the transform passes to the encoder at once, so it is released on failure too.
base::Result<std::unique_ptr<MFEncoder>> newMFEncoder(ComPtr<IMFTransform> mft, std::string name, bool hardware,
                                                      const Settings& s) {
  auto enc = std::make_unique<MFEncoder>(std::move(mft), std::move(name), hardware);
  if (auto ok = enc->configure(s); !ok) {
    enc->Close();
    return base::Fail(ok.error());
  }
  return enc;
}

base::Result<std::unique_ptr<Encoder>> newEncoder(int width, int height, int fps, int bitrate, bool high,
                                                  bool hardware, int quality, const TransformMaker& createSoftware) {
  if (auto ok = checkSettings(width, height, fps, bitrate); !ok) return base::Fail(ok.error());
  if (auto ok = startMF(); !ok) return base::Fail(ok.error());
  // Settings::hardware is left out and stays false; the choice is made just below from the
  // parameter.
  Settings s{width, height, fps, bitrate, high, clampQuality(quality)};
  if (hardware) {
    // A hardware failure has been logged by then and is no error here; the software transform is
    // tried next.
    if (auto hw = hardwareOrNothing(s)) return hw;
  }

  auto mft = createSoftware();
  if (!mft) return base::Fail(mft.error().Wrap("create H.264 encoder"));
  auto enc = newMFEncoder(std::move(*mft), "Microsoft software", false, s);
  if (!enc) return base::Fail(enc.error());
  return std::unique_ptr<Encoder>(std::move(*enc));
}

// Media Foundation's start is made by the first session itself: which encoder it gets (hardware,
// software, the OpenH264 fallback) depends on that session's settings and thread.
std::jthread Prepare() { return {}; }

base::Result<std::unique_ptr<Encoder>> New(const Settings& settings) {
  // Names are bound by position, so they must follow the field order of Settings; a swap of two
  // int fields would still compile. newEncoder takes hardware before quality, the other way round.
  const auto [width, height, fps, bitrate, high, quality, hardware] = settings;
  // Without Media Foundation or its software transform, OpenH264 encodes (softwareFallback).
  base::Error missing;
  if (auto ok = startMF(); !ok) {
    missing = ok.error();
  } else {
    auto enc = newEncoder(width, height, fps, bitrate, high, hardware, quality, [&] {
      auto mft = win::CoCreate<IMFTransform>(mf::kCLSID_CMSH264EncoderMFT);
      // This runs only if the hardware path gave nothing, and it records that the software
      // transform itself is absent.
      if (!mft) missing = mft.error();
      return mft;
    });
    // Other errors go back to the caller: a bad bitrate fails in newEncoder with missing still
    // empty, so it is returned and OpenH264 isn't tried.
    if (enc || !missing) return enc;
  }
  return softwareFallback(width, height, fps, bitrate, high, quality, missing);
}

}  // namespace encode
