// A scripted H.264 encoder transform for the Media Foundation encoder's tests (the H.264
// encoder MFTs do not exist under Wine). Synchronous by default; with async set it behaves as an
// asynchronous hardware transform: it asks for input and announces output through its event
// queue, which the test scripts per picture.
#pragma once

#include <mfapi.h>
#include <mferror.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encode/mf_encoder.h"

namespace encode::fakes {

using win::ComPtr;

inline Bytes nal(std::initializer_list<uint8_t> body) {
  Bytes b(4 + body.size());
  b[3] = 1;
  std::copy(body.begin(), body.end(), b.begin() + 4);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kSPS = nal({0x67, 0x42, 0xC0, 0x1F});
const Bytes kSPS2 = nal({0x67, 0x64, 0x00, 0x28});
const Bytes kPPS = nal({0x68, 0xCE, 0x3C, 0x80});
const Bytes kIDR = nal({0x65, 0x88, 0x84, 0x21});
const Bytes kSlice = nal({0x41, 0x9A, 0x02, 0x10});

inline std::string hex(HRESULT hr) { return base::Format("HRESULT 0x%08X", static_cast<unsigned>(hr)); }

// One scripted answer of ProcessOutput: a failure code, or bytes.
struct Step {
  HRESULT hr = S_OK;
  Bytes data;
};

struct InputRecord {
  DWORD stream;
  LONGLONG time, duration;
  IMFSample* sample;
  bool key;  // a key frame was asked for before this picture
  size_t length;
  uint8_t first = 0, last = 0;  // first and last byte of the picture
};

// One event of an asynchronous transform's queue. Taking a "have output" event makes its
// output the answer of the next ProcessOutput.
struct Ev {
  MediaEventType type = 0;
  HRESULT status = S_OK;
  Step out;
  int hold = 0;  // at the head of the queue, this many looks find nothing before it shows
};
inline Ev needInput() { return {mf::kMETransformNeedInput, S_OK, {}}; }
inline Ev haveOutput(Bytes data) { return {mf::kMETransformHaveOutput, S_OK, {S_OK, std::move(data)}}; }
inline Ev haveOutputFailing(HRESULT hr) { return {mf::kMETransformHaveOutput, S_OK, {hr, {}}}; }

// An H.264 transform with ICodecAPI whose outputs the test scripts: synchronous, or with async
// set, driven by events (as the hardware encoders of the graphics drivers are).
class FakeTransform final : public IMFTransform,
                            public ICodecAPI,
                            public IMFMediaEventGenerator,
                            public IMFShutdown {
 public:
  // Settings of the fake.
  bool hasCodecAPI = true;
  HRESULT streamIDsResult = S_OK;  // ids 3 and 7 when S_OK
  HRESULT setOutputTypeResult = S_OK, setInputTypeResult = S_OK;
  DWORD outFlags = 0;  // MFT_OUTPUT_STREAM_INFO flags
  DWORD outSize = 0;
  std::set<std::string> failingProps;  // SetValue fails for these labels
  HRESULT isSupportedAnswer = S_OK;
  HRESULT isModifiableAnswer = S_OK;
  bool holdInputs = false;                  // keep every input sample (as a queueing encoder does)
  std::map<int, std::vector<Step>> script;  // outputs made by the n-th accepted input
  std::vector<Step> onRefusal;              // outputs that become ready when an input is refused
  int refuse = 0;                           // refuse that many ProcessInput calls
  std::optional<Bytes> header;              // MF_MT_MPEG_SEQUENCE_HEADER of the current type
  HRESULT beginStreamingResult = S_OK;
  ComPtr<IMFAttributes> attributes;  // handed out by GetAttributes when set

  // Asynchronous mode: input only when asked for, outputs announced by events.
  bool async = false;
  bool hasEventGenerator = true;
  HRESULT getEventResult = S_OK;           // a failure answers every GetEvent
  std::vector<Ev> startEvents = {needInput()};  // queued at the start of the stream
  std::map<int, std::vector<Ev>> events;        // queued by the n-th accepted input
  // Queued by an input without an entry in events: its picture, then the next request.
  std::vector<Ev> defaultEvents() const { return {haveOutput(kSlice), needInput()}; }

  // What happened.
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, VARIANT>> values;  // properties set, in order
  std::vector<InputRecord> inputs;
  std::deque<Step> ready;
  std::vector<ComPtr<IMFSample>> held;
  ComPtr<IMFMediaType> outType, inType;
  int headerReads = 0;
  std::deque<Ev> queue;   // events not taken yet
  int getEvents = 0;      // GetEvent calls
  int badFlags = 0;       // GetEvent calls without MF_EVENT_FLAG_NO_WAIT
  int unrequested = 0;    // inputs offered while the transform had not asked for one

  ULONG refs() const { return refs_; }
  static std::string label(const GUID& g) {
    static const std::pair<const GUID*, const char*> names[] = {
        {&mf::kCODECAPI_AVLowLatencyMode, "low latency"},
        {&mf::kCODECAPI_AVEncCommonRateControlMode, "rate control"},
        {&mf::kCODECAPI_AVEncCommonMeanBitRate, "bitrate"},
        {&mf::kCODECAPI_AVEncMPVGOPSize, "GOP size"},
        {&mf::kCODECAPI_AVEncMPVDefaultBPictureCount, "B-frames"},
        {&mf::kCODECAPI_AVEncH264CABACEnable, "CABAC"},
        {&mf::kCODECAPI_AVEncCommonQualityVsSpeed, "quality"},
        {&mf::kCODECAPI_AVEncVideoForceKeyFrame, "force keyframe"},
    };
    for (auto& [guid, name] : names) {
      if (IsEqualGUID(*guid, g)) return name;
    }
    return "?";
  }
  const VARIANT* value(const std::string& name) const {
    const VARIANT* v = nullptr;
    for (auto& [n, val] : values) {
      if (n == name) v = &val;
    }
    return v;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IMFTransform))) {
      *out = static_cast<IMFTransform*>(this);
    } else if (hasCodecAPI && IsEqualIID(iid, mf::kIID_ICodecAPI)) {
      *out = static_cast<ICodecAPI*>(this);
    } else if (async && hasEventGenerator && IsEqualIID(iid, __uuidof(IMFMediaEventGenerator))) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
    } else if (async && IsEqualIID(iid, __uuidof(IMFShutdown))) {
      *out = static_cast<IMFShutdown*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // IMFTransform
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD* in, DWORD, DWORD* out) override {
    calls.push_back("GetStreamIDs");
    if (streamIDsResult == S_OK) {
      *in = 3;
      *out = 7;
    }
    return streamIDsResult;
  }
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) override {
    calls.push_back("GetOutputStreamInfo " + std::to_string(id));
    info->dwFlags = outFlags;
    info->cbSize = outSize;
    info->cbAlignment = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** a) override {
    if (!attributes) return E_NOTIMPL;
    attributes->AddRef();
    *a = attributes.Get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** t) override {
    calls.push_back("GetOutputAvailableType " + std::to_string(id) + " " + std::to_string(index));
    outType->AddRef();
    *t = outType.Get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD id, IMFMediaType* t, DWORD flags) override {
    calls.push_back("SetInputType " + std::to_string(id) + " " + std::to_string(flags));
    if (FAILED(setInputTypeResult)) return setInputTypeResult;
    t->AddRef();
    inType = ComPtr<IMFMediaType>::Adopt(t);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD id, IMFMediaType* t, DWORD flags) override {
    calls.push_back("SetOutputType " + std::to_string(id) + " " + std::to_string(flags));
    if (FAILED(setOutputTypeResult)) return setOutputTypeResult;
    t->AddRef();
    outType = ComPtr<IMFMediaType>::Adopt(t);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD id, IMFMediaType** t) override {
    ++headerReads;
    calls.push_back("GetOutputCurrentType " + std::to_string(id));
    ComPtr<IMFMediaType> mt;
    if (FAILED(MFCreateMediaType(mt.Put()))) return E_FAIL;
    if (header) mt->SetBlob(mf::kMF_MT_MPEG_SEQUENCE_HEADER, header->data(), static_cast<UINT32>(header->size()));
    *t = mt.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR p) override {
    calls.push_back(base::Format("ProcessMessage %08X %d", static_cast<unsigned>(m), static_cast<int>(p)));
    if (static_cast<DWORD>(m) == mf::kBeginStreaming) return beginStreamingResult;
    if (async && static_cast<DWORD>(m) == mf::kStartOfStream) queue.insert(queue.end(), startEvents.begin(), startEvents.end());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD id, IMFSample* s, DWORD flags) override {
    calls.push_back("ProcessInput " + std::to_string(id) + " " + std::to_string(flags));
    if (refuse > 0) {
      --refuse;
      for (Step& st : onRefusal) ready.push_back(std::move(st));
      onRefusal.clear();
      return mf::kE_NOTACCEPTING;
    }
    if (async) {
      if (requests_ == 0) {
        ++unrequested;
        return mf::kE_NOTACCEPTING;
      }
      --requests_;
    }
    InputRecord r{id, 0, 0, s, keyPending_, 0};
    keyPending_ = false;
    s->GetSampleTime(&r.time);
    s->GetSampleDuration(&r.duration);
    DWORD len = 0;
    s->GetTotalLength(&len);
    r.length = len;
    ComPtr<IMFMediaBuffer> buf;
    if (SUCCEEDED(s->GetBufferByIndex(0, buf.Put()))) {
      BYTE* p = nullptr;
      DWORD cur = 0;
      if (SUCCEEDED(buf->Lock(&p, nullptr, &cur))) {
        if (cur) {
          r.first = p[0];
          r.last = p[cur - 1];
        }
        buf->Unlock();
      }
    }
    if (holdInputs) {
      s->AddRef();
      held.push_back(ComPtr<IMFSample>::Adopt(s));
    }
    int n = static_cast<int>(inputs.size());
    inputs.push_back(r);
    if (async) {
      auto it = events.find(n);
      std::vector<Ev> evs = it != events.end() ? it->second : defaultEvents();
      queue.insert(queue.end(), evs.begin(), evs.end());
      return S_OK;
    }
    if (auto it = script.find(n); it != script.end()) {
      for (const Step& st : it->second) ready.push_back(st);
    } else {
      ready.push_back({S_OK, kSlice});
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* b,
                                          DWORD* status) override {
    calls.push_back("ProcessOutput " + std::to_string(b->dwStreamID) + " " + std::to_string(flags) + " " +
                    std::to_string(count));
    *status = 0;
    if (ready.empty()) return mf::kE_NEED_MORE_INPUT;
    Step st = std::move(ready.front());
    ready.pop_front();
    if (FAILED(st.hr)) return st.hr;
    if (outFlags & mf::kProvidesSamples) {
      if (b->pSample) return E_INVALIDARG;  // the encoder must not give one
      ComPtr<IMFSample> s;
      ComPtr<IMFMediaBuffer> buf;
      MFCreateSample(s.Put());
      MFCreateMemoryBuffer(static_cast<DWORD>(st.data.size()), buf.Put());
      s->AddBuffer(buf.Get());
      write(buf.Get(), st.data);
      b->pSample = s.Detach();
      return S_OK;
    }
    if (!b->pSample) return E_POINTER;
    ComPtr<IMFMediaBuffer> buf;
    if (FAILED(b->pSample->GetBufferByIndex(0, buf.Put()))) return E_FAIL;
    DWORD cur = 1;
    buf->GetCurrentLength(&cur);
    if (cur != 0) return E_UNEXPECTED;  // the encoder empties its cached sample every time
    return write(buf.Get(), st.data);
  }

  // ICodecAPI
  HRESULT STDMETHODCALLTYPE IsSupported(const GUID*) override { return isSupportedAnswer; }
  HRESULT STDMETHODCALLTYPE IsModifiable(const GUID*) override { return isModifiableAnswer; }
  HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* v) override {
    std::string name = label(*api);
    calls.push_back("SetValue " + name);
    if (failingProps.count(name)) return E_FAIL;
    values.emplace_back(name, *v);
    if (name == "force keyframe") keyPending_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

  // IMFMediaEventGenerator: only polling is expected, never a callback.
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** ev) override {
    ++getEvents;
    if (!(flags & mf::kEventNoWait)) ++badFlags;
    *ev = nullptr;
    if (FAILED(getEventResult)) return getEventResult;
    if (queue.empty()) return mf::kE_NO_EVENTS_AVAILABLE;
    if (queue.front().hold > 0) {
      --queue.front().hold;
      return mf::kE_NO_EVENTS_AVAILABLE;
    }
    Ev e = std::move(queue.front());
    queue.pop_front();
    if (e.type == mf::kMETransformNeedInput) ++requests_;
    if (e.type == mf::kMETransformHaveOutput) ready.push_back(std::move(e.out));
    HRESULT hr = MFCreateMediaEvent(e.type, GUID_NULL, e.status, nullptr, ev);
    return FAILED(hr) ? E_UNEXPECTED : S_OK;
  }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override {
    calls.push_back("BeginGetEvent");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override {
    return E_NOTIMPL;
  }

  // IMFShutdown
  HRESULT STDMETHODCALLTYPE Shutdown() override {
    calls.push_back("Shutdown");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS*) override { return E_NOTIMPL; }

 private:
  static HRESULT write(IMFMediaBuffer* buf, const Bytes& data) {
    BYTE* p = nullptr;
    DWORD max = 0;
    if (FAILED(buf->Lock(&p, &max, nullptr))) return E_FAIL;
    if (max < data.size()) {
      buf->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    std::copy(data.begin(), data.end(), p);
    buf->Unlock();
    return buf->SetCurrentLength(static_cast<DWORD>(data.size()));
  }

  std::atomic<ULONG> refs_{1};
  bool keyPending_ = false;
  int requests_ = 0;  // input requests taken and not yet answered
};


}  // namespace encode::fakes
