// The Windows encoder: a Media Foundation H.264 encoder transform (MFT). Windows only.
// The software encoder is made by New; hardware transforms (discovered and activated in
// mf_hardware_win.cpp, driven by events when asynchronous in mf_async_win.cpp) reuse configure,
// the samples, the output assembly and Close of this class.
#pragma once

#include <windows.h>
// clang-format off
#include <mfobjects.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>  // ICodecAPI
// clang-format on

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encode/core.h"
#include "encode/encoder.h"
#include "win/com.h"

namespace encode {

// Media Foundation identifiers, parsed once at start-up (no link-time GUID library needed).
namespace mf {
extern const GUID kCLSID_CMSH264EncoderMFT;
extern const GUID kIID_ICodecAPI;
extern const GUID kMF_MT_MAJOR_TYPE;
extern const GUID kMF_MT_SUBTYPE;
extern const GUID kMF_MT_AVG_BITRATE;
extern const GUID kMF_MT_INTERLACE_MODE;
extern const GUID kMF_MT_FRAME_SIZE;
extern const GUID kMF_MT_FRAME_RATE;
extern const GUID kMF_MT_PIXEL_ASPECT_RATIO;
extern const GUID kMF_MT_MPEG2_PROFILE;
extern const GUID kMF_MT_MPEG_SEQUENCE_HEADER;
extern const GUID kMFMediaType_Video;
extern const GUID kMFVideoFormat_H264;
extern const GUID kMFVideoFormat_NV12;
extern const GUID kCODECAPI_AVLowLatencyMode;
extern const GUID kCODECAPI_AVEncCommonRateControlMode;
extern const GUID kCODECAPI_AVEncCommonMeanBitRate;
extern const GUID kCODECAPI_AVEncMPVGOPSize;
extern const GUID kCODECAPI_AVEncMPVDefaultBPictureCount;
extern const GUID kCODECAPI_AVEncH264CABACEnable;
extern const GUID kCODECAPI_AVEncCommonQualityVsSpeed;
extern const GUID kCODECAPI_AVEncVideoForceKeyFrame;

constexpr HRESULT kE_NOTACCEPTING = static_cast<HRESULT>(0xC00D36B5);
constexpr HRESULT kE_NEED_MORE_INPUT = static_cast<HRESULT>(0xC00D6D72);
constexpr HRESULT kE_STREAM_CHANGE = static_cast<HRESULT>(0xC00D6D61);
constexpr DWORD kBeginStreaming = 0x10000000;  // MFT_MESSAGE_NOTIFY_BEGIN_STREAMING
constexpr DWORD kEndStreaming = 0x10000001;    // MFT_MESSAGE_NOTIFY_END_STREAMING
constexpr DWORD kStartOfStream = 0x10000003;   // MFT_MESSAGE_NOTIFY_START_OF_STREAM
constexpr DWORD kCommandFlush = 0;             // MFT_MESSAGE_COMMAND_FLUSH
constexpr DWORD kProvidesSamples = 0x100;      // MFT_OUTPUT_STREAM_PROVIDES_SAMPLES
constexpr DWORD kCanProvideSamples = 0x200;    // MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES
}  // namespace mf

// MFStartup (mfplat.dll, bound late), once per process. A failure is kept as "MFStartup: %w" and
// returned by this and every later call.
base::Status startMF();

// A transform is configured with the encoder's Settings (encoder.h); hardware is not its concern.

class MFEncoder final : public Encoder {
 public:
  // Takes over the transform. name is used in logs and reported by Name().
  MFEncoder(win::ComPtr<IMFTransform> mft, std::string name, bool hardware);
  ~MFEncoder() override;
  MFEncoder(const MFEncoder&) = delete;
  MFEncoder& operator=(const MFEncoder&) = delete;

  // Stream ids, encoder properties, output then input type, stream information, streaming
  // messages. The caller closes the encoder when this fails.
  base::Status configure(const Settings& s);

  Output Encode(std::span<const uint8_t> nv12, std::chrono::nanoseconds ts, bool key) override;
  base::Status SetBitrate(int bitrate) override;
  void Close() override;

  std::string Name() const override { return name_; }
  bool Hardware() const override { return hardware_; }
  int Width() const override { return width_; }
  int Height() const override { return height_; }

  // For tests: pooled input samples, and pictures submitted so far.
  size_t poolSize() const { return pool_.size(); }
  int64_t frames() const { return timeline_.Frames(); }

  // Hardware transforms (mf_hardware_win.cpp). The encoder starts with the activation object of
  // an enumerated encoder and owns it: Close shuts it down and releases it.
  MFEncoder(win::ComPtr<IMFActivate> activate, std::string name);
  // Activates the transform; an asynchronous one is unlocked and its event generator taken.
  base::Status activateHardware();
  // Encodes one black test picture (a key frame, time stamp 0, 3 s for an asynchronous
  // transform); "no output" when nothing came out. On success the next picture is a key frame.
  base::Status probe();

  // For tests: the state of an asynchronous transform.
  bool async() const { return async_; }
  int needInput() const { return needInput_; }
  int inFlight() const { return inFlight_; }

 private:
  struct pooledSample {
    win::ComPtr<IMFSample> sample;
    win::ComPtr<IMFMediaBuffer> buffer;
  };

  Output encode(std::span<const uint8_t> nv12, int64_t ts, bool key, std::chrono::nanoseconds timeout);
  // Asynchronous transforms (mf_async_win.cpp): submits the filled sample when the transform
  // asks for input and takes events until its access unit is out or the time-out has passed.
  Output encodeAsync(IMFSample* sample, std::chrono::nanoseconds timeout);
  // Takes events until one has been handled; "%s stopped responding" once the deadline passed.
  base::Status waitEvent(std::chrono::steady_clock::time_point deadline, std::vector<Bytes>& units);
  // Takes one queued event without waiting; false when there was none.
  base::Result<bool> takeEvent(std::vector<Bytes>& units);
  // The pause between two looks at the event queue.
  void pollPause();
  void setValue(const GUID& prop, const char* label, VARTYPE vt, uint32_t value);
  base::Result<win::ComPtr<IMFSample>> inputSample(std::span<const uint8_t> picture);
  base::Result<pooledSample> newPair(DWORD size);
  base::Status outputSample();
  // One output of the transform into out_; false when there is none now.
  base::Result<bool> processOutput();
  base::Status sampleBytes(IMFSample* sample);
  base::Status drain(std::vector<Bytes>& units);
  base::Status refreshOutputInfo();
  base::Status renegotiateOutput();
  std::optional<Bytes> sequenceHeader();
  void closeLocked();

  mutable std::mutex mu_;
  win::ComPtr<IMFTransform> mft_;
  win::ComPtr<ICodecAPI> codecAPI_;
  win::ComPtr<IMFActivate> activate_;            // hardware transforms only
  win::ComPtr<IMFMediaEventGenerator> events_;  // asynchronous transforms only
  bool async_ = false;
  bool hardware_ = false;
  std::string name_;
  DWORD inID_ = 0, outID_ = 0;
  int width_ = 0, height_ = 0;
  int64_t frameDur_ = 0;  // nanoseconds
  MFT_OUTPUT_STREAM_INFO outInfo_{};
  bool providesSamples_ = false;
  Assembler assembler_;
  bool warnedKey_ = false;
  bool forceKey_ = false;
  Timeline timeline_;
  std::vector<pooledSample> pool_;
  win::ComPtr<IMFSample> outSample_;
  win::ComPtr<IMFMediaBuffer> outBuffer_;
  Bytes out_;  // the output being read
  int needInput_ = 0;  // input requests of an asynchronous transform not yet served
  int inFlight_ = 0;   // pictures submitted whose access unit has not come out yet
  HANDLE pollTimer_ = nullptr;  // high-resolution waitable timer for the event polling
};

// Makes the encoder around a created transform and configures it; on failure the transform is
// closed and the error returned.
base::Result<std::unique_ptr<MFEncoder>> newMFEncoder(win::ComPtr<IMFTransform> mft, std::string name, bool hardware,
                                                      const Settings& s);

// New with the software transform made by createSoftware (CoCreateInstance of
// CLSID_CMSH264EncoderMFT in New; a fake in tests).
using TransformMaker = std::function<base::Result<win::ComPtr<IMFTransform>>()>;
base::Result<std::unique_ptr<Encoder>> newEncoder(int width, int height, int fps, int bitrate, bool high,
                                                  bool hardware, int quality, const TransformMaker& createSoftware);

// ---- Hardware encoders (mf_hardware_win.cpp) ----

namespace mf {
extern const GUID kMFT_CATEGORY_VIDEO_ENCODER;
extern const GUID kMFT_FRIENDLY_NAME_Attribute;
extern const GUID kMFT_ENUM_HARDWARE_VENDOR_ID_Attribute;
extern const GUID kMF_TRANSFORM_ASYNC;
extern const GUID kMF_TRANSFORM_ASYNC_UNLOCK;
extern const GUID kMF_LOW_LATENCY;
extern const GUID kIID_IMFTransform;
extern const GUID kIID_IMFMediaEventGenerator;

constexpr DWORD kEnumHardwareSorted = 0x44;  // MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER
constexpr MediaEventType kMEError = 1;
constexpr MediaEventType kMETransformNeedInput = 601;
constexpr MediaEventType kMETransformHaveOutput = 602;
constexpr DWORD kEventNoWait = 1;  // MF_EVENT_FLAG_NO_WAIT
constexpr HRESULT kE_NO_EVENTS_AVAILABLE = static_cast<HRESULT>(0xC00D3E80);
}  // namespace mf

// How long an encoder may take for one picture: Encode, and the start-up probe.
inline constexpr std::chrono::seconds kEncodeTimeout{1};
inline constexpr std::chrono::seconds kProbeTimeout{3};
// How often the event queue of an asynchronous transform is looked at.
inline constexpr std::chrono::microseconds kPollInterval{200};

// One hardware encoder offered by the enumeration.
struct hardwareMFT {
  win::ComPtr<IMFActivate> activate;
  std::string friendly;  // MFT_FRIENDLY_NAME_Attribute, empty when absent
  std::string vendor;    // MFT_ENUM_HARDWARE_VENDOR_ID_Attribute ("VEN_8086"), empty when absent
};

// The name for logs and viewers: the vendor's encoder family for the three known vendors,
// otherwise the friendly name, else "hardware encoder " and the vendor text.
std::string shortName(const hardwareMFT& m);

// The H.264 hardware encoders that take NV12, in the system's order (MFTEnumEx, bound late).
base::Result<std::vector<hardwareMFT>> enumHardware();
// The entries of an array returned by MFTEnumEx: takes over each object's reference, reads the
// names, and frees the strings and the array (CoTaskMemFree).
std::vector<hardwareMFT> takeActivates(IMFActivate** array, UINT32 count);

// Activates, configures and probes one encoder; closed again on any failure.
base::Result<std::unique_ptr<MFEncoder>> openHardware(hardwareMFT m, const Settings& s);

// Where the hardware path finds its encoders: enumHardware, or a replacement given for tests.
using HardwareEnumerator = std::function<base::Result<std::vector<hardwareMFT>>()>;
// The first enumerated encoder that opens; each failing one is logged and the next tried.
base::Result<std::unique_ptr<MFEncoder>> newHardware(const Settings& s, const HardwareEnumerator& enumerate);
// The hardware path of newEncoder: a working hardware encoder, or nothing after logging why
// ("encoder: %v; using the software encoder").
std::unique_ptr<Encoder> hardwareOrNothing(const Settings& s);
// Replaces the enumeration used by newEncoder (tests); an empty function restores enumHardware.
void setHardwareEnumerator(HardwareEnumerator enumerate);

}  // namespace encode
