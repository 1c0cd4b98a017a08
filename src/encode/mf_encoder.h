// The Windows encoder: a Media Foundation H.264 encoder transform (MFT) driven synchronously.
// Windows only. The software encoder is made by New; hardware transforms (discovered, activated
// and, when asynchronous, driven by events) reuse configure, the samples, the output assembly and
// Close of this class.
#pragma once

#include <windows.h>
// clang-format off
#include <mfobjects.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>  // ICodecAPI
// clang-format on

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

// What a transform is configured with.
struct Settings {
  int width = 0, height = 0;
  int fps = 0;
  int bitrate = 0;
  bool high = false;
  int quality = 0;  // 0 … 100; 0 leaves the transform's default
};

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

 private:
  struct pooledSample {
    win::ComPtr<IMFSample> sample;
    win::ComPtr<IMFMediaBuffer> buffer;
  };

  Output encode(std::span<const uint8_t> nv12, int64_t ts, bool key);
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

}  // namespace encode
