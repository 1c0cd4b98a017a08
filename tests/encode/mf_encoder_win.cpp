// The Media Foundation encoder driven through a scripted fake transform (the H.264 encoder MFT
// does not exist under Wine), and the real creation path on this system.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "encode/mf_encoder.h"
#include "fake_transform_win.h"

namespace encode {
namespace {

using win::ComPtr;
using namespace encode::fakes;

// Drives the Media Foundation encoder against a fake transform that records every call and answers
// from a script, so call order, error texts and assembled output can be compared exactly. The
// fixture starts COM and Media Foundation, owns one reference to the fake, and hands the encoder a
// second one when it is opened. Tests set the fake's script, flags or results, push grey pictures
// through the encoder, then inspect the fake's call list, recorded inputs and the captured log.
// Reference counts are part of the checks, so an encoder has to be destroyed before its fake is
// released. The last test uses the system's real encoder instead.
constexpr int kW = 64, kH = 48, kFPS = 30;

// Collects the process log.
class LogCapture : public base::LogOutput {
 public:
  // Chunks are joined with nothing between them, so a search sees the log as one continuous text
  // however it was written.
  void Write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// Shares one fake, one encoder and one captured log among the steps of a test. A test that needs
// several fakes releases the current one, sets fake_ to null and makes the next.
class MF : public ::testing::Test {
 protected:
  void SetUp() override {
    // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on this thread.
    // Either success has to be balanced by the CoUninitialize in TearDown.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    auto ok = startMF();
    ASSERT_TRUE(ok) << ok.error().Message();
    log_ = std::make_shared<LogCapture>();
    base::SetLogOutputs({log_, base::StderrOutput()});
    // The new object starts with one reference, which belongs to the test. The final Release can
    // therefore return 0 only when the encoder has given back all of its own.
    fake_ = new FakeTransform;
  }
  void TearDown() override {
    // The encoder has to go first: while it lives it holds references, and the Release below would
    // not reach 0.
    enc_.reset();
    // Null when the test body has already released the fake itself; releasing again would touch a
    // deleted object.
    if (fake_) {
      EXPECT_EQ(fake_->Release(), 0u) << "the encoder kept references to the transform";
    }
    // Takes the capture out of the process-wide log, so later tests do not keep writing into this
    // one's text.
    base::SetLogOutputs({base::StderrOutput()});
    CoUninitialize();
  }

  // Makes the encoder around the fake (the encoder gets a reference of its own).
  base::Status open(Settings s = {kW, kH, kFPS, 1000000, false, 0}) {
    // Adopt takes over a reference without adding one. Without this AddRef the encoder would
    // consume the test's own reference, and the Release in TearDown would hit a deleted object.
    fake_->AddRef();
    auto enc = newMFEncoder(ComPtr<IMFTransform>::Adopt(fake_), "Fake", false, s);
    // On failure enc_ stays as it was and only the error travels on, which lets tests compare the
    // message of a failed configuration.
    if (!enc) return base::Fail(enc.error());
    enc_ = std::move(*enc);
    return {};
  }

  Output encode(int64_t tsNs, bool key = false) {
    // A picture of exactly the expected size: 64 x 48 luma bytes plus half as many for chroma,
    // 3072 + 1536 = 4608.
    Bytes pic(pictureSize(kW, kH), 0x80);
    return enc_->Encode(pic, std::chrono::nanoseconds(tsNs), key);
  }

  std::string log() const { return log_->text; }
  // Counts the recorded calls that begin with the prefix. The fake writes arguments after the
  // name, so "ProcessInput" counts calls for any stream while "ProcessInput 0 0" counts one
  // combination only.
  size_t count(const std::string& prefix) const {
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test.
    return std::count_if(fake_->calls.begin(), fake_->calls.end(),
                         [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }

  // A counted reference kept in a raw pointer; null means the test has already given it back.
  FakeTransform* fake_ = nullptr;
  std::unique_ptr<MFEncoder> enc_;
  std::shared_ptr<LogCapture> log_;
};

// The result of the call is ignored: a missing attribute leaves the zero, which then fails against
// the nonzero value a test expects. The two helpers below work the same way.
UINT64 u64(IMFMediaType* t, const GUID& g) {
  UINT64 v = 0;
  t->GetUINT64(g, &v);
  return v;
}
UINT32 u32(IMFMediaType* t, const GUID& g) {
  UINT32 v = 0;
  t->GetUINT32(g, &v);
  return v;
}
GUID guid(IMFMediaType* t, const GUID& g) {
  GUID v{};
  t->GetGUID(g, &v);
  return v;
}

// Compares the complete call list, not just the presence of calls, so an extra, missing or
// reordered configuration step fails the test. The second case turns on both optional properties.
TEST_F(MF, ConfiguresTheTransform) {
  struct Case {
    bool high;
    int quality;
  };
  for (Case c : {Case{false, 0}, Case{true, 100}}) {
    SCOPED_TRACE(c.high ? "High" : "Baseline");
    // SetUp made the fake for the first case; the end of the loop body clears it, so the second
    // case starts with an empty call list.
    if (!fake_) fake_ = new FakeTransform;
    ASSERT_TRUE(open({kW, kH, kFPS, 2500000, c.high, c.quality}));

    // Properties in order, then output type before input type, stream info, streaming messages.
    std::vector<std::string> want = {"GetStreamIDs",          "SetValue low latency", "SetValue rate control",
                                     "SetValue bitrate",      "SetValue GOP size",    "SetValue B-frames"};
    // CABAC is set only for the High profile, and quality only when it is not 0. Both come after
    // the five properties that are set in either case.
    if (c.high) want.push_back("SetValue CABAC");
    if (c.quality) want.push_back("SetValue quality");
    // The fake reports 7 as its output stream and 3 as its input stream. Two different nonzero ids
    // reveal a call that uses the wrong one.
    for (auto s : {"SetOutputType 7 0", "SetInputType 3 0", "GetOutputStreamInfo 7", "ProcessMessage 10000000 0",
                   "ProcessMessage 10000003 0"}) {
      want.push_back(s);
    }
    EXPECT_EQ(fake_->calls, want);

    const VARIANT* v = fake_->value("low latency");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->vt, VT_BOOL);
    // A VARIANT boolean is true as -1, all 16 bits set. A plain 1 would look true in C++ but fails
    // here.
    EXPECT_EQ(static_cast<uint16_t>(v->boolVal), 0xFFFF);
    EXPECT_EQ(fake_->value("rate control")->ulVal, 0u);
    EXPECT_EQ(fake_->value("bitrate")->vt, VT_UI4);
    EXPECT_EQ(fake_->value("bitrate")->ulVal, 2500000u);
    // At 30 pictures a second, 120 pictures are four seconds between regular key frames.
    EXPECT_EQ(fake_->value("GOP size")->ulVal, 120u);
    EXPECT_EQ(fake_->value("B-frames")->ulVal, 0u);
    if (c.quality) {
      EXPECT_EQ(fake_->value("quality")->ulVal, 100u);
    }

    IMFMediaType* out = fake_->outType.Get();
    IMFMediaType* in = fake_->inType.Get();
    ASSERT_TRUE(out && in);
    EXPECT_TRUE(IsEqualGUID(guid(out, mf::kMF_MT_MAJOR_TYPE), mf::kMFMediaType_Video));
    EXPECT_TRUE(IsEqualGUID(guid(out, mf::kMF_MT_SUBTYPE), mf::kMFVideoFormat_H264));
    EXPECT_EQ(u32(out, mf::kMF_MT_AVG_BITRATE), 2500000u);
    EXPECT_EQ(u32(out, mf::kMF_MT_INTERLACE_MODE), 2u);
    EXPECT_EQ(u32(out, mf::kMF_MT_MPEG2_PROFILE), c.high ? 100u : 66u);
    // Media Foundation packs size and ratio attributes into one 64-bit value with the first number
    // in the upper half: width 64 above height 48, and below, 30 above 1 for the frame rate.
    EXPECT_EQ(u64(out, mf::kMF_MT_FRAME_SIZE), (UINT64(kW) << 32) | kH);
    EXPECT_EQ(u64(out, mf::kMF_MT_FRAME_RATE), (UINT64(kFPS) << 32) | 1);
    EXPECT_EQ(u64(out, mf::kMF_MT_PIXEL_ASPECT_RATIO), (UINT64(1) << 32) | 1);
    EXPECT_TRUE(IsEqualGUID(guid(in, mf::kMF_MT_SUBTYPE), mf::kMFVideoFormat_NV12));
    EXPECT_EQ(u64(in, mf::kMF_MT_FRAME_SIZE), (UINT64(kW) << 32) | kH);
    EXPECT_EQ(u64(in, mf::kMF_MT_FRAME_RATE), (UINT64(kFPS) << 32) | 1);

    enc_->Close();
    EXPECT_EQ(fake_->calls.back(), "ProcessMessage 10000001 0");  // end of streaming
    // The encoder is destroyed before the test's reference is released, so the 0 expected on the
    // next line proves it kept nothing.
    enc_.reset();
    EXPECT_EQ(fake_->Release(), 0u);
    fake_ = nullptr;
  }
}

// Quality above 100 becomes 100. A negative one becomes 0, which means "not set", so the property
// is never sent: -5 and 0 behave alike, while 250 arrives as 100 and 40 unchanged.
TEST_F(MF, NewClampsTheQuality) {
  struct Case {
    int quality;
    bool set;
    uint32_t want;
  };
  for (Case c : {Case{250, true, 100}, Case{-5, false, 0}, Case{0, false, 0}, Case{40, true, 40}}) {
    SCOPED_TRACE(c.quality);
    if (!fake_) fake_ = new FakeTransform;
    // A local copy for the lambda, which then captures the pointer itself and not the fixture.
    FakeTransform* fake = fake_;
    auto enc = newEncoder(kW, kH, kFPS, 1000000, false, false, c.quality, [fake] {
      fake->AddRef();
      return base::Result<ComPtr<IMFTransform>>(ComPtr<IMFTransform>::Adopt(fake));
    });
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ((*enc)->Name(), "Microsoft software");
    // The value belongs to the fake, so it has to be read before the fake is released at the end
    // of the loop.
    const VARIANT* q = fake_->value("quality");
    EXPECT_EQ(q != nullptr, c.set);
    if (q) {
      EXPECT_EQ(q->ulVal, c.want);
    }
    // The arrow reaches the unique_ptr inside the result, so this destroys the encoder and with it
    // the encoder's references.
    enc->reset();
    EXPECT_EQ(fake_->Release(), 0u);
    fake_ = nullptr;
  }
  // A transform that cannot be made.
  auto enc = newEncoder(kW, kH, kFPS, 1000000, false, false, 0,
                        [] { return base::Result<ComPtr<IMFTransform>>(base::Fail(win::HResultError(E_OUTOFMEMORY))); });
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "create H.264 encoder: " + hex(E_OUTOFMEMORY));
}

TEST_F(MF, StreamIDsOnlyWhenReportedExactly) {
  fake_->streamIDsResult = S_FALSE;  // a success, but not S_OK: the ids are not taken
  ASSERT_TRUE(open());
  ASSERT_FALSE(encode(0).err);
  // Both ids fall back to 0 although the fake would have reported 7 and 3.
  EXPECT_EQ(count("SetOutputType 0 0"), 1u);
  EXPECT_EQ(count("ProcessInput 0 0"), 1u);
  EXPECT_EQ(count("ProcessOutput 0 0 1"), 2u);  // the slice, then "need more input"
}

// Eight pictures, each with its own scripted answers, cover how samples become access units.
// Parameter sets that arrive alone wait for the next picture. An IDR without them gets the header
// stored in the output type, which is read when first needed and again after a stream change.
TEST_F(MF, AssemblesAccessUnits) {
  fake_->script = {
      {0, {{S_OK, cat({kSPS, kPPS})}, {S_OK, kIDR}}},                // parameter sets as a sample of their own
      {1, {{S_OK, kSlice}}},                                        //
      {2, {{S_OK, kIDR}}},                                          // IDR without SPS: header from the type
      {3, {{mf::kE_STREAM_CHANGE, {}}, {S_OK, kSlice}}},            // renegotiated in place
      {4, {{S_OK, kIDR}}},                                          // header read again after the change
      {5, {{mf::kE_STREAM_CHANGE, {}}, {S_OK, kIDR}}},              // header without start code: not used
      {6, {}},                                                      // held back: nothing this time
      {7, {{S_OK, kSlice}, {S_OK, kSlice}}},                        // two pictures at once
  };
  ASSERT_TRUE(open());
  // 1000000000 / 30 gives 33333333 ns, cut to a whole number.
  const int64_t frame = 1000000000 / kFPS;
  std::vector<std::vector<Bytes>> got;
  for (int i = 0; i < 8; ++i) {
    // The header is changed just before the picture that should pick it up. A different SPS at
    // picture 4 shows that the header read at picture 2 is not reused after the stream change at
    // picture 3.
    if (i == 2) fake_->header = cat({kSPS, kPPS});
    if (i == 4) fake_->header = cat({kSPS2, kPPS});
    // SPS and PPS bytes with no start code in front. The encoder reads this header but leaves the
    // IDR of picture 5 as it came.
    if (i == 5) fake_->header = Bytes{0x67, 0x42, 0x68, 0xCE};
    Output out = encode(i * frame, i == 2 || i == 4);
    ASSERT_FALSE(out.err) << i << ": " << out.err.Message();
    got.push_back(std::move(out.units));
  }
  using Units = std::vector<Bytes>;
  EXPECT_EQ(got[0], Units{cat({kSPS, kPPS, kIDR})});
  EXPECT_EQ(got[1], Units{kSlice});
  EXPECT_EQ(got[2], Units{cat({kSPS, kPPS, kIDR})});
  EXPECT_EQ(got[3], Units{kSlice});
  EXPECT_EQ(got[4], Units{cat({kSPS2, kPPS, kIDR})});
  EXPECT_EQ(got[5], Units{kIDR});
  EXPECT_EQ(got[6], Units{});
  // The extra parentheses are required: the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ(got[7], (Units{kSlice, kSlice}));
  EXPECT_EQ(fake_->headerReads, 3);  // at pictures 2, 4 and 5
  EXPECT_EQ(count("GetOutputAvailableType 7 0"), 2u);
  // Once during configuration and once for each of the two stream changes, at pictures 3 and 5.
  // The output stream info is read again the same number of times.
  EXPECT_EQ(count("SetOutputType 7 0"), 3u);
  EXPECT_EQ(count("GetOutputStreamInfo 7"), 3u);

  // Key frames are asked for just before the picture they belong to.
  ASSERT_EQ(fake_->inputs.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fake_->inputs[i].key, i == 2 || i == 4) << i;
  EXPECT_EQ(fake_->inputs[0].length, pictureSize(kW, kH));
  // Sample times count in units of 100 ns: 3 x 33333333 / 100 is 999999, and one picture lasts
  // 333333.
  EXPECT_EQ(fake_->inputs[3].time, 3 * frame / 100);
  EXPECT_EQ(fake_->inputs[3].duration, frame / 100);
}

// A time that does not advance is replaced by the previous one plus one unit of 100 ns. The inputs
// 5000, 5000, 4000 and 5050 ns convert to 50, 50, 40 and 50, and are sent as 50, 51, 52 and 53.
TEST_F(MF, TimeStampsStrictlyIncrease) {
  ASSERT_TRUE(open());
  Bytes big(pictureSize(kW, kH) + 1000, 1);  // extra bytes are ignored
  for (int64_t ts : {5000, 5000, 4000, 5050}) ASSERT_FALSE(enc_->Encode(big, std::chrono::nanoseconds(ts), false).err);
  ASSERT_EQ(fake_->inputs.size(), 4u);
  EXPECT_EQ(fake_->inputs[0].time, 50);
  EXPECT_EQ(fake_->inputs[1].time, 51);
  EXPECT_EQ(fake_->inputs[2].time, 52);
  EXPECT_EQ(fake_->inputs[3].time, 53);
  EXPECT_EQ(fake_->inputs[3].length, pictureSize(kW, kH));
  EXPECT_EQ(enc_->frames(), 4);
}

TEST_F(MF, NotAcceptingDrainsThenSubmitsAgain) {
  fake_->script = {{0, {}}, {1, {{S_OK, kSlice}}}};
  ASSERT_TRUE(open());
  ASSERT_FALSE(encode(0).err);
  // The next ProcessInput is refused once, and the refusal makes the output below available. The
  // encoder has to collect that output before it submits the same picture again.
  fake_->refuse = 1;
  fake_->onRefusal = {{S_OK, cat({kSPS, kPPS, kIDR})}};
  Output out = encode(33000000);
  ASSERT_FALSE(out.err) << out.err.Message();
  // Drained output comes before the picture's own, which keeps the units in stream order.
  EXPECT_EQ(out.units, (std::vector<Bytes>{cat({kSPS, kPPS, kIDR}), kSlice}));
  // One call for the first picture and two for the second, the refused one and the repeat.
  EXPECT_EQ(count("ProcessInput"), 3u);

  // Refused again after the drain: an error, with what was drained.
  fake_->refuse = 2;
  fake_->onRefusal = {{S_OK, kSlice}};
  out = encode(66000000);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "ProcessInput: " + hex(mf::kE_NOTACCEPTING));
  // Units collected before the failure are still returned beside the error, so a caller should
  // look at both.
  EXPECT_EQ(out.units, std::vector<Bytes>{kSlice});
}

// An input sample can be used again only when the transform has let go of it. The fake's
// holdInputs keeps references, which forces the encoder to find another sample for each picture.
TEST_F(MF, InputSamplesComeFromAPoolOfFour) {
  ASSERT_TRUE(open());
  // A transform that lets go of its input: one pair serves every picture.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(encode(i * 1000).err);
  EXPECT_EQ(enc_->poolSize(), 1u);
  EXPECT_EQ(fake_->inputs[0].sample, fake_->inputs[2].sample);

  // A transform that holds its input: the pool grows to four, then one-off samples follow.
  fake_->holdInputs = true;
  for (int i = 3; i < 9; ++i) ASSERT_FALSE(encode(i * 1000).err);
  // Picture 3 takes the one pooled pair, pictures 4 to 6 add three more, and pictures 7 and 8 find
  // all four busy and get samples of their own.
  EXPECT_EQ(enc_->poolSize(), 4u);
  std::set<IMFSample*> distinct;
  for (int i = 3; i < 9; ++i) distinct.insert(fake_->inputs[i].sample);
  // The fake holds all six at once, so no address can have been reused and six pointers mean six
  // samples.
  EXPECT_EQ(distinct.size(), 6u);
  // One-off samples are the transform's alone once the call is over.
  for (int i = 7; i < 9; ++i) {
    // AddRef followed by Release reads the reference count without changing it. Holding began at
    // picture 3, so picture i is found at held[i - 3].
    fake_->held[i - 3]->AddRef();
    EXPECT_EQ(fake_->held[i - 3]->Release(), 1u);
  }

  // Released again: pooled pairs are reused.
  fake_->held.clear();
  fake_->holdInputs = false;
  ASSERT_FALSE(encode(10000).err);
  EXPECT_EQ(enc_->poolSize(), 4u);
  EXPECT_EQ(fake_->inputs.back().sample, fake_->inputs[0].sample);
}

TEST_F(MF, TransformsThatProvideSamples) {
  // With this flag the transform supplies its output samples itself instead of filling one from
  // the caller. The assembled result must be the same either way.
  fake_->outFlags = mf::kProvidesSamples;
  fake_->script = {{0, {{S_OK, cat({kSPS, kPPS})}, {S_OK, kIDR}}}};
  ASSERT_TRUE(open());
  Output out = encode(0);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.units, std::vector<Bytes>{cat({kSPS, kPPS, kIDR})});
  ASSERT_FALSE(encode(1000).err);
}

TEST_F(MF, OutputFailures) {
  fake_->script = {{0, {{E_FAIL, {}}}}, {1, {{mf::kE_STREAM_CHANGE, {}}, {mf::kE_STREAM_CHANGE, {}},
                                              {mf::kE_STREAM_CHANGE, {}}, {mf::kE_STREAM_CHANGE, {}}}}};
  ASSERT_TRUE(open());
  // A failed ProcessOutput ends this call only; the encoder stays open, and the next picture
  // reaches the transform again.
  Output out = encode(0);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "ProcessOutput: " + hex(E_FAIL));
  // A transform that only ever answers "stream change" does not keep the call going.
  out = encode(1000);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "ProcessOutput: " + hex(mf::kE_STREAM_CHANGE));
}

TEST_F(MF, PropertyFailuresAreLoggedWhenSupported) {
  fake_->failingProps = {"GOP size", "force keyframe"};
  ASSERT_TRUE(open());
  EXPECT_NE(log().find("encoder (Fake): setting GOP size failed: " + hex(E_FAIL)), std::string::npos) << log();
  // The property is tried again for every key frame, but its failure is logged only the first
  // time. Otherwise a transform without it would fill the log.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(encode(i * 1000, true).err);
  std::string line = "encoder (Fake): setting force keyframe failed: " + hex(E_FAIL);
  size_t first = log().find(line);
  ASSERT_NE(first, std::string::npos) << log();
  EXPECT_EQ(log().find(line, first + 1), std::string::npos) << "logged more than once";
  EXPECT_EQ(count("SetValue force keyframe"), 3u);

  // Unsupported properties fail silently.
  enc_.reset();
  EXPECT_EQ(fake_->Release(), 0u);
  fake_ = new FakeTransform;
  fake_->failingProps = {"B-frames"};
  fake_->isSupportedAnswer = S_FALSE;
  log_->text.clear();
  ASSERT_TRUE(open());
  EXPECT_EQ(log().find("setting"), std::string::npos) << log();
}

TEST_F(MF, SetBitrate) {
  ASSERT_TRUE(open());
  auto r = enc_->SetBitrate(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad bitrate 0");

  fake_->isModifiableAnswer = E_NOTIMPL;  // anything but S_FALSE goes on
  ASSERT_TRUE(enc_->SetBitrate(3000000));
  EXPECT_EQ(fake_->value("bitrate")->ulVal, 3000000u);

  // S_FALSE means the property exists but can't be changed now; the encoder then refuses without
  // trying to set it.
  fake_->isModifiableAnswer = S_FALSE;
  r = enc_->SetBitrate(4000000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Fake can't change its bitrate mid-stream");

  fake_->isModifiableAnswer = S_OK;
  fake_->failingProps = {"bitrate"};
  r = enc_->SetBitrate(4000000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "set bitrate: " + hex(E_FAIL));
  // The failed attempt left the last accepted value in place, not the 4000000 asked for.
  EXPECT_EQ(fake_->value("bitrate")->ulVal, 3000000u);
}

TEST_F(MF, WithoutCodecAPI) {
  fake_->hasCodecAPI = false;
  ASSERT_TRUE(open());
  EXPECT_NE(log().find("encoder (Fake): ICodecAPI unavailable (" + hex(E_NOINTERFACE) + "); using defaults"),
            std::string::npos)
      << log();
  EXPECT_EQ(count("SetValue"), 0u);
  // The request for a key frame can't be passed on without ICodecAPI, yet that is not an error and
  // the picture is encoded normally.
  Output out = encode(0, true);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.units.size(), 1u);
  auto r = enc_->SetBitrate(1000000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "encoder has no ICodecAPI");
}

// Configuration can fail at the output type or, one step later, at the input type. In both cases
// no encoder is returned and the transform gets the same closing message as after a normal run.
TEST_F(MF, ConfigurationFailuresCloseTheTransform) {
  struct Case {
    HRESULT out, in;
    std::string want;
  };
  const Case cases[] = {
      {MF_E_INVALIDMEDIATYPE, S_OK, base::Format("SetOutputType %dx%d: ", kW, kH) + hex(MF_E_INVALIDMEDIATYPE)},
      {S_OK, MF_E_INVALIDMEDIATYPE, "SetInputType: " + hex(MF_E_INVALIDMEDIATYPE)},
  };
  for (const Case& c : cases) {
    if (!fake_) fake_ = new FakeTransform;
    fake_->setOutputTypeResult = c.out;
    fake_->setInputTypeResult = c.in;
    auto r = open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // The closing message is sent even though streaming was never started: the start messages
    // follow only after both types are accepted.
    EXPECT_EQ(fake_->calls.back(), "ProcessMessage 10000001 0");
    EXPECT_EQ(fake_->Release(), 0u) << "transform not released";
    fake_ = nullptr;
  }
}

TEST_F(MF, CloseTwiceThenEncode) {
  fake_->holdInputs = true;
  ASSERT_TRUE(open());
  ASSERT_FALSE(encode(0).err);
  // A picture that is too short is refused with both sizes in the message, 100 against 4608 bytes.
  // One that is too long is accepted and cut.
  Output shortPic = enc_->Encode(Bytes(100), std::chrono::nanoseconds(1000), false);
  ASSERT_TRUE(shortPic.err);
  EXPECT_EQ(shortPic.err.Message(), base::Format("frame is 100 bytes, want %d", kW * kH * 3 / 2));

  enc_->Close();
  enc_->Close();
  EXPECT_EQ(count("ProcessMessage 10000001"), 1u);
  // Closing lets go of the transform at once; it does not wait for the encoder object to be
  // destroyed.
  EXPECT_EQ(fake_->refs(), 1u);  // only the test's own reference is left
  // The pooled sample is released too: only the transform's copy holds it now.
  fake_->held[0]->AddRef();
  EXPECT_EQ(fake_->held[0]->Release(), 1u);
  fake_->held.clear();

  Output out = encode(2000, true);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "encoder is closed");
  // Closing also gives up the codec interface, so the answer is the same as for a transform that
  // never had one.
  auto r = enc_->SetBitrate(1000000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "encoder has no ICodecAPI");
}

// The real software encoder. Wine has none, so New falls back to OpenH264 (a build without
// OpenH264 fails with both causes); on Windows it is Microsoft's. Either must produce an IDR that
// starts with its parameter sets.
TEST_F(MF, NewOnThisSystem) {
  auto bad = New({.width = 1366, .height = 767, .fps = 30, .bitrate = 1000000, .high = false, .quality = 0, .hardware = false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "encoder: bad frame size 1366x767");

  auto enc = New({.width = 640, .height = 360, .fps = 30, .bitrate = 1000000, .high = false, .quality = 250, .hardware = true});
  if (!enc) {
    EXPECT_FALSE(KV_HAVE_OPENH264) << enc.error().Message();
    EXPECT_EQ(enc.error().Message(),
              "create H.264 encoder: HRESULT 0x80040154\nOpenH264 is not part of this build");
    return;
  }
  const std::string name = (*enc)->Name();
  EXPECT_TRUE(name == "Microsoft software" || name == "OpenH264 software") << name;
  EXPECT_FALSE((*enc)->Hardware());
  Bytes pic(pictureSize(640, 360), 0x80);
  std::vector<Bytes> units;
  // An encoder may hold back its first pictures, so up to ten are sent until one yields output.
  // Only the first asks for a key frame, and that is the unit checked below.
  for (int i = 0; i < 10 && units.empty(); ++i) {
    Output out = (*enc)->Encode(pic, std::chrono::milliseconds(33 * i), i == 0);
    ASSERT_FALSE(out.err) << out.err.Message();
    units = std::move(out.units);
  }
  ASSERT_FALSE(units.empty());
  uint32_t types = NALTypes(units[0]);
  EXPECT_TRUE(hasType(types, kNALIDR));
  EXPECT_TRUE(hasType(types, kNALSPS));
  (*enc)->Close();
}

}  // namespace
}  // namespace encode
