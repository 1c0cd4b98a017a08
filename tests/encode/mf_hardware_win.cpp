// The hardware path of the Windows encoder, driven through fakes: activation objects as the
// enumeration returns them, asynchronous transforms with scripted event queues, and the real
// enumeration of this system (Wine offers no hardware encoder).
#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../win/fake_com.h"
#include "base/log.h"
#include "base/text.h"
#include "encode/mf_encoder.h"
#include "fake_transform_win.h"

namespace encode {
namespace {

using namespace encode::fakes;
using namespace std::chrono_literals;
using win::ComPtr;
using Units = std::vector<Bytes>;

// Tests how hardware encoders are found, opened, probed, driven and given up, with fake devices in
// place of a GPU. Each Device pairs an activation object with a FakeTransform and logs what the
// encoder does to them. The fixture owns the devices, offers them through a replaceable
// enumerator, and checks at the end that no reference to them is left. Opening a device already
// sends it one test picture, so in the scripts index 0 is that probe and index 1 is the first
// picture a test encodes. Asynchronous fakes answer through a queue of events, synchronous ones
// through the same script as the software encoder.
constexpr int kW = 64, kH = 48;
const Settings kSettings{kW, kH, 30, 2000000, false, 60};

class LogCapture : public base::LogOutput {
 public:
  void Write(std::string_view bytes) override { text += bytes; }
  // Wants a space before the text and a line end right after it. A message that goes on longer
  // than expected therefore does not match, while the time or level in front is ignored.
  bool Has(const std::string& line) const { return text.find(" " + line + "\n") != std::string::npos; }
  std::string text;
};

// One hardware encoder as the enumeration offers it: an activation object that makes a fake
// transform, and the attribute store that transform shows.
class Device {
 public:
  // What the test sets.
  std::optional<std::wstring> friendly, vendor;
  HRESULT activateResult = S_OK;
  bool asyncAttribute = false;  // MF_TRANSFORM_ASYNC present and 1
  HRESULT unlockResult = S_OK;
  // Released by the destructor. TransformRefs subtracts this reference, so tests see only those
  // the encoder holds.
  FakeTransform* mft;  // the test holds one reference

  // What happened.
  std::vector<std::string> log;
  int activations = 0, shutdowns = 0;
  // Only attributes the transform accepted appear here, so comparing the whole map also shows what
  // was not set.
  std::map<std::string, UINT32> set;  // attributes set on the transform

  // The activation object gets the name and a pointer to the log, both declared before it. They
  // are thus ready when it is built and still alive when it is destroyed.
  explicit Device(std::string name) : name_(std::move(name)), activate_(name_, &log), attrs_(name_ + " attributes") {
    mft = new FakeTransform;
    // The callbacks are plain function pointers and can't capture anything. They find their Device
    // through this state pointer, which is why a Device can't be copied.
    activate_.SetState(this);
    attrs_.SetState(this);
    // The unary plus turns the lambda into a function pointer, the form in which the callbacks are
    // stored.
    activate_.On(&IMFActivate::ActivateObject, +[](IMFActivate* self, REFIID iid, void** out) -> HRESULT {
      Device& d = fakecom::Object<IMFActivate>::State<Device>(self);
      ++d.activations;
      d.log.push_back("ActivateObject");
      *out = nullptr;
      // The out pointer is already null here, as COM asks of a call that fails.
      if (FAILED(d.activateResult)) return d.activateResult;
      // QueryInterface adds a reference for the caller, which then counts in TransformRefs until
      // the encoder gives it back.
      return d.mft->QueryInterface(iid, out);
    });
    activate_.On(&IMFActivate::ShutdownObject, +[](IMFActivate* self) -> HRESULT {
      Device& d = fakecom::Object<IMFActivate>::State<Device>(self);
      ++d.shutdowns;
      d.log.push_back("ShutdownObject");
      return S_OK;
    });
    activate_.On(&IMFActivate::GetAllocatedString,
                 +[](IMFActivate* self, REFGUID key, LPWSTR* text, UINT32* len) -> HRESULT {
                   Device& d = fakecom::Object<IMFActivate>::State<Device>(self);
                   const std::optional<std::wstring>* v = nullptr;
                   if (IsEqualGUID(key, mf::kMFT_FRIENDLY_NAME_Attribute)) v = &d.friendly;
                   if (IsEqualGUID(key, mf::kMFT_ENUM_HARDWARE_VENDOR_ID_Attribute)) v = &d.vendor;
                   // Covers both an unknown key and a string the test left unset, as with a driver
                   // that has no vendor id.
                   if (!v || !*v) return MF_E_ATTRIBUTENOTFOUND;
                   // Room for the text and its terminator: "VEN_8086" has 8 characters, so 9 are
                   // allocated, while the length reported below stays 8. The memory comes from
                   // CoTaskMemAlloc because the caller frees it with CoTaskMemFree.
                   const size_t bytes = ((*v)->size() + 1) * sizeof(wchar_t);
                   *text = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
                   std::memcpy(*text, (*v)->c_str(), bytes);
                   *len = static_cast<UINT32>((*v)->size());
                   return S_OK;
                 });
    attrs_.On(&IMFAttributes::GetUINT32, +[](IMFAttributes* self, REFGUID key, UINT32* v) -> HRESULT {
      Device& d = fakecom::Object<IMFAttributes>::State<Device>(self);
      if (IsEqualGUID(key, mf::kMF_TRANSFORM_ASYNC) && d.asyncAttribute) {
        *v = 1;
        return S_OK;
      }
      return MF_E_ATTRIBUTENOTFOUND;
    });
    attrs_.On(&IMFAttributes::SetUINT32, +[](IMFAttributes* self, REFGUID key, UINT32 v) -> HRESULT {
      Device& d = fakecom::Object<IMFAttributes>::State<Device>(self);
      if (IsEqualGUID(key, mf::kMF_TRANSFORM_ASYNC_UNLOCK)) {
        // Leaves before anything is recorded, so a refused unlock does not show up in the set of
        // attributes.
        if (FAILED(d.unlockResult)) return d.unlockResult;
        d.set["unlock"] = v;
      } else if (IsEqualGUID(key, mf::kMF_LOW_LATENCY)) {
        d.set["low latency"] = v;
      } else {
        // An attribute the fake does not know is kept under a name no test expects, so an exact
        // comparison of the map fails.
        d.set["?"] = v;
      }
      return S_OK;
    });
    // The transform holds the attribute store through a reference of its own, added here because
    // Adopt does not add one.
    attrs_.Get()->AddRef();
    mft->attributes = ComPtr<IMFAttributes>::Adopt(attrs_.Get());
  }
  ~Device() {
    // Runs before the members are destroyed, so the attribute store still exists when the
    // transform releases it.
    if (mft) mft->Release();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // An asynchronous hardware transform.
  Device& Async() {
    // The attribute is what the transform claims to be, the flag on the fake is how it behaves. An
    // asynchronous device needs both.
    asyncAttribute = true;
    mft->async = true;
    return *this;
  }
  // The entry of the enumeration, holding a reference of its own.
  hardwareMFT Entry() {
    // Each entry adds a reference that its ComPtr gives back, so one device can be listed many
    // times. Strings that are not set become empty.
    activate_.Get()->AddRef();
    return {ComPtr<IMFActivate>::Adopt(activate_.Get()), friendly ? base::Narrow(*friendly) : "",
            vendor ? base::Narrow(*vendor) : ""};
  }
  IMFActivate* Raw() {
    // For arrays of plain pointers: whoever receives the pointer has to release it.
    activate_.Get()->AddRef();
    return activate_.Get();
  }
  // Counts from zero, as the object is a member of the Device and not kept alive by references.
  // Any other number means somebody still holds it.
  ULONG ActivateRefs() const { return activate_.Refs(); }
  // References to the transform beyond the test's own.
  ULONG TransformRefs() const { return mft->refs() - 1; }

 private:
  std::string name_;
  fakecom::Object<IMFActivate> activate_;
  fakecom::Object<IMFAttributes> attrs_;
};

// Keeps every device of a test alive until the end, then checks each of them for references left
// behind. Tests that open several encoders in a loop destroy each one before the next.
class Hardware : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    auto ok = startMF();
    ASSERT_TRUE(ok) << ok.error().Message();
    log_ = std::make_shared<LogCapture>();
    base::SetLogOutputs({log_, base::StderrOutput()});
  }
  void TearDown() override {
    // Done first, since an enumerator installed by a test holds plain pointers to devices that are
    // about to be destroyed.
    setHardwareEnumerator({});
    // The encoder holds references to its device, so it has to be gone before they are counted.
    enc_.reset();
    for (auto& d : devices_) {
      EXPECT_EQ(d->TransformRefs(), 0u) << "a transform was kept";
      EXPECT_EQ(d->ActivateRefs(), 0u) << "an activation object was kept";
    }
    devices_.clear();
    base::SetLogOutputs({base::StderrOutput()});
    CoUninitialize();
  }

  Device& device(const wchar_t* vendor, const wchar_t* friendly = nullptr) {
    // Each device lives on the heap, so references returned earlier stay valid when the vector
    // grows.
    devices_.push_back(std::make_unique<Device>(base::Narrow(vendor)));
    Device& d = *devices_.back();
    d.vendor = vendor;
    if (friendly) d.friendly = friendly;
    return d;
  }
  HardwareEnumerator listOf(std::vector<Device*> list) {
    // Copies the list of pointers but builds the entries anew on each call, so every enumeration
    // hands out fresh references, as the system's does.
    return [list]() -> base::Result<std::vector<hardwareMFT>> {
      std::vector<hardwareMFT> out;
      for (Device* d : list) out.push_back(d->Entry());
      return out;
    };
  }
  // Opens one device (activation, configuration, probe).
  base::Status open(Device& d) {
    // Includes the probe: when this succeeds, the transform has already taken one picture and
    // returned its output.
    auto enc = openHardware(d.Entry(), kSettings);
    if (!enc) return base::Fail(enc.error());
    enc_ = std::move(*enc);
    return {};
  }
  Output encode(int64_t tsNs, bool key = false) {
    Bytes pic(pictureSize(kW, kH), 0x80);
    return enc_->Encode(pic, std::chrono::nanoseconds(tsNs), key);
  }

  std::shared_ptr<LogCapture> log_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<MFEncoder> enc_;
};

// The name comes from the vendor id if that is known, in either letter case, then from the
// friendly name, and last from the bare id. The activation pointer is null throughout, so naming a
// device must not touch it.
TEST(HardwareNames, ShortNames) {
  struct Case {
    std::string vendor, friendly, want;
  };
  const Case cases[] = {
      {"VEN_10DE", "NVIDIA H.264 Encoder MFT", "NVIDIA NVENC"},
      {"ven_10de", "", "NVIDIA NVENC"},
      {"VEN_8086", "Intel® Quick Sync Video H.264 Encoder MFT", "Intel Quick Sync"},
      {"VEN_1002", "", "AMD AMF"},
      {"VEN_1022", "", "AMD AMF"},
      {"VEN_10DE0", "Some Encoder", "Some Encoder"},  // not 8 characters: the friendly name
      {"VEN_ABCD", "", "hardware encoder VEN_ABCD"},
      {"", "", "hardware encoder "},
  };
  for (const Case& c : cases) EXPECT_EQ(shortName({nullptr, c.friendly, c.vendor}), c.want) << c.vendor;
}

TEST_F(Hardware, TakesTheEnumeratedArray) {
  Device& named = device(L"VEN_8086", L"Intel® Quick Sync Video H.264 Encoder MFT");
  Device& bare = device(L"");
  bare.vendor.reset();
  // Allocated the way MFTEnumEx returns its array. The test does not free it, since takeActivates
  // takes it over together with the references inside.
  auto** array = static_cast<IMFActivate**>(CoTaskMemAlloc(2 * sizeof(IMFActivate*)));
  array[0] = named.Raw();
  array[1] = bare.Raw();
  {
    // The list lives in a block of its own, so its end releases the entries and the counts can be
    // checked right after.
    std::vector<hardwareMFT> list = takeActivates(array, 2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].friendly, "Intel® Quick Sync Video H.264 Encoder MFT");
    EXPECT_EQ(list[0].vendor, "VEN_8086");
    EXPECT_EQ(list[1].friendly, "");
    EXPECT_EQ(list[1].vendor, "");
    EXPECT_EQ(shortName(list[1]), "hardware encoder ");
    // The list took over the array's references and activated nothing.
    EXPECT_EQ(named.ActivateRefs(), 1u);
    EXPECT_EQ(bare.ActivateRefs(), 1u);
  }
  EXPECT_EQ(named.ActivateRefs(), 0u);
  EXPECT_EQ(named.activations + bare.activations, 0);
  EXPECT_TRUE(takeActivates(nullptr, 0).empty());
}

// Follows one device from unlocking through probe and pictures to its shutdown. An asynchronous
// transform must be unlocked before it accepts other calls, and it takes input only after asking
// for it.
TEST_F(Hardware, AsyncTransformIsUnlockedProbedAndDriven) {
  Device& d = device(L"VEN_10DE").Async();
  ASSERT_TRUE(open(d));
  EXPECT_EQ(enc_->Name(), "NVIDIA NVENC");
  EXPECT_TRUE(enc_->Hardware());
  EXPECT_TRUE(enc_->async());
  EXPECT_EQ(d.set, (std::map<std::string, UINT32>{{"unlock", 1}, {"low latency", 1}}));

  // The probe: one black key frame at time 0, its output dropped.
  ASSERT_EQ(d.mft->inputs.size(), 1u);
  EXPECT_TRUE(d.mft->inputs[0].key);
  EXPECT_EQ(d.mft->inputs[0].time, 0);
  // Black in NV12 is 16 for luma, which comes first in the buffer, and 128 for chroma, which comes
  // last.
  EXPECT_EQ(d.mft->inputs[0].first, 16);
  EXPECT_EQ(d.mft->inputs[0].last, 128);

  // The first real picture is a key frame and goes out 100 ns after the probe.
  Output out = encode(0);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.units, Units{kSlice});
  ASSERT_EQ(d.mft->inputs.size(), 2u);
  // The call did not ask for a key frame. It is forced because the probe's output was thrown away,
  // and a later picture that refers to it could not be decoded.
  EXPECT_TRUE(d.mft->inputs[1].key);
  // The probe already used time 0, so the same time given again is moved on by one unit of 100 ns.
  EXPECT_EQ(d.mft->inputs[1].time, 1);
  // The probe counts as a frame too.
  EXPECT_EQ(enc_->frames(), 2);
  out = encode(33000000);
  ASSERT_FALSE(out.err);
  EXPECT_FALSE(d.mft->inputs[2].key);
  // Input only when asked for, events only by polling, one picture inside at a time.
  EXPECT_EQ(d.mft->unrequested, 0);
  EXPECT_EQ(d.mft->badFlags, 0);
  // The transform has asked for one more picture, and that request is kept for the next call.
  // Nothing submitted is still waiting for its output.
  EXPECT_EQ(enc_->needInput(), 1);
  EXPECT_EQ(enc_->inFlight(), 0);

  // Closing: flush, end of streaming, shutdown, then the activation object.
  const size_t before = d.mft->calls.size();
  enc_->Close();
  std::vector<std::string> tail(d.mft->calls.begin() + static_cast<ptrdiff_t>(before), d.mft->calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ProcessMessage 00000000 0", "ProcessMessage 10000001 0", "Shutdown"}));
  // The device is shut down before its activation object is released; after the release there
  // would be nothing left to shut down through.
  EXPECT_EQ(std::vector<std::string>(d.log.end() - 2, d.log.end()),
            (std::vector<std::string>{"ShutdownObject", "release VEN_10DE"}));
  EXPECT_EQ(d.shutdowns, 1);
  EXPECT_EQ(d.TransformRefs(), 0u);
  EXPECT_EQ(d.ActivateRefs(), 0u);
  enc_->Close();
  EXPECT_EQ(d.shutdowns, 1);
  EXPECT_EQ(encode(66000000).err.Message(), "encoder is closed");
  for (const auto& c : d.mft->calls) EXPECT_NE(c, "BeginGetEvent");
}

// Orders in which an asynchronous transform may answer the picture after the probe.
TEST_F(Hardware, AsyncEventOrders) {
  // An event with a hold stays hidden for that many looks at the queue, which stands for an
  // encoder that needs time.
  Ev late = haveOutput(kSlice);
  late.hold = 25;  // shows only after some polling
  Ev lateIDR = haveOutput(kIDR);
  lateIDR.hold = 10;
  struct Case {
    const char* name;
    std::vector<Ev> start;  // queued at the start of the stream
    std::vector<Ev> events;  // queued by the picture
    Units want;
    // Each picture uses up one request and normally brings one new one. With two at the start the
    // probe goes 2, 1, 2 and the picture does the same, so 2 are left.
    int needInput;  // requests left afterwards
    int outputTypes;  // renegotiations
  };
  const Case cases[] = {
      {"output, then request", {needInput()}, {haveOutput(kSlice), needInput()}, {kSlice}, 1, 0},
      {"request before output", {needInput()}, {needInput(), haveOutput(kSlice)}, {kSlice}, 1, 0},
      {"two requests at the start", {needInput(), needInput()}, {haveOutput(kSlice), needInput()}, {kSlice}, 2, 0},
      {"parameter sets and slice apart",
       {needInput()},
       {haveOutput(cat({kSPS, kPPS})), lateIDR, needInput()},
       {cat({kSPS, kPPS, kIDR})},
       1,
       0},
      {"drain complete and unknown events ignored",
       {needInput()},
       {Ev{603}, Ev{9999}, haveOutput(kSlice), needInput()},
       {kSlice},
       1,
       0},
      {"stream change, then output",
       {needInput()},
       {haveOutputFailing(mf::kE_STREAM_CHANGE), haveOutput(kSlice), needInput()},
       {kSlice},
       1,
       1},
      {"output after polling", {needInput()}, {late, needInput()}, {kSlice}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& d = device(L"VEN_10DE").Async();
    d.mft->startEvents = c.start;
    // Index 1 is the picture after the probe; the probe itself keeps the default answers.
    d.mft->events[1] = c.events;
    ASSERT_TRUE(open(d));
    // Taken after the probe, so only the looks at the queue made for this picture are counted.
    const int polls = d.mft->getEvents;
    Output out = encode(0);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.units, c.want);
    EXPECT_EQ(enc_->needInput(), c.needInput);
    EXPECT_EQ(enc_->inFlight(), 0);
    EXPECT_EQ(d.mft->unrequested, 0);
    // The available type is read only when the format is renegotiated, not during configuration,
    // so the count is 0 without a stream change.
    EXPECT_EQ(std::count(d.mft->calls.begin(), d.mft->calls.end(), "GetOutputAvailableType 7 0"), c.outputTypes);
    const bool held = std::any_of(c.events.begin(), c.events.end(), [](const Ev& e) { return e.hold > 0; });
    if (held) {
      // The shorter of the two holds is 10 looks, so any case with a held event needs more than
      // that.
      EXPECT_GT(d.mft->getEvents - polls, 10);
    }
    // The next picture follows the default order.
    out = encode(33000000);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.units, Units{kSlice});
    enc_.reset();
  }
}

// Each case breaks the picture after the probe in a different way. Output collected before the
// error is returned with it, and a single refused input is already an error here: unlike the
// synchronous path, there is no drain and second attempt.
TEST_F(Hardware, AsyncFailures) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    HRESULT getEvent = S_OK;
    int refuse = 0;
    std::string want;
    Units units;  // collected before the error
  };
  const Case cases[] = {
      {"error event", {Ev{mf::kMEError}}, S_OK, 0, "encoder reported an error", {}},
      {"failed status", {Ev{mf::kMETransformHaveOutput, E_FAIL}}, S_OK, 0, "encoder event 602: " + hex(E_FAIL), {}},
      {"output fails", {haveOutputFailing(E_FAIL)}, S_OK, 0, "ProcessOutput: " + hex(E_FAIL), {}},
      {"error after the picture", {haveOutput(kSlice), Ev{mf::kMEError}}, S_OK, 0, "encoder reported an error", {kSlice}},
      {"queue unreadable", {}, E_UNEXPECTED, 0, "GetEvent: " + hex(E_UNEXPECTED), {}},
      {"picture refused", {}, S_OK, 1, "ProcessInput: " + hex(mf::kE_NOTACCEPTING), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& d = device(L"VEN_8086").Async();
    d.mft->events[1] = c.events;
    ASSERT_TRUE(open(d));
    // Set only now, because opening runs the probe, which has to succeed for the case to reach its
    // picture.
    d.mft->getEventResult = c.getEvent;
    d.mft->refuse = c.refuse;
    Output out = encode(0);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(), c.want);
    EXPECT_EQ(out.units, c.units);
    enc_.reset();
  }
}

// Covers the two waits of an asynchronous call, for the output and for permission to send. Without
// a deadline either would block the caller forever.
TEST_F(Hardware, AsyncStallsEndAtTheDeadline) {
  using clock = std::chrono::steady_clock;
  // No output for the picture, and no request for the next one.
  struct Case {
    const char* name;
    std::map<int, std::vector<Ev>> events;
    // With "no output" the probe and the picture both arrive, so 2. With "no input request" the
    // probe's answer brings no new request, the picture is never submitted, and 1 remains.
    size_t inputs;  // pictures the transform received
  };
  const Case cases[] = {
      {"no output", {{1, {}}}, 2},
      {"no input request", {{0, {haveOutput(kSlice)}}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& d = device(L"VEN_1002").Async();
    // Replaces the script for the listed pictures only; any other index still gets the default
    // answers, so the probe of the first case works.
    d.mft->events = c.events;
    ASSERT_TRUE(open(d));
    const int polls = d.mft->getEvents;
    const auto t0 = clock::now();
    Output out = encode(0);
    const auto took = clock::now() - t0;
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(), "AMD AMF stopped responding");
    // Only the lower bound is checked, so a slow machine can't fail the test.
    EXPECT_GE(took, kEncodeTimeout);
    // How often the queue was looked at while waiting (the pause aims at 200 µs).
    RecordProperty(std::string("polls during the stall, ") + c.name, d.mft->getEvents - polls);
    std::fprintf(stderr, "%s: %d polls in %.3f s\n", c.name, d.mft->getEvents - polls,
                 std::chrono::duration<double>(took).count());
    EXPECT_EQ(d.mft->inputs.size(), c.inputs);
    enc_.reset();
  }
}

// The five devices fail one step later each time: activation, unlocking, event interface, start of
// streaming, test picture. Every failure is logged with its own cause, while the returned error
// only lists the names tried.
TEST_F(Hardware, EveryCandidateFails) {
  Device& activation = device(L"VEN_8086");
  activation.activateResult = E_FAIL;
  Device& unlock = device(L"VEN_10DE").Async();
  unlock.unlockResult = E_ACCESSDENIED;
  Device& events = device(L"VEN_1002").Async();
  events.mft->hasEventGenerator = false;
  Device& streaming = device(L"VEN_1022").Async();
  streaming.mft->beginStreamingResult = E_FAIL;
  Device& quiet = device(L"VEN_ABCD");  // synchronous, and its probe yields nothing
  // Synchronous fakes answer from the script, asynchronous ones from the events. An empty entry at
  // index 0 lets the probe be accepted but yield no picture.
  quiet.mft->script[0] = {};

  auto got = newHardware(kSettings, listOf({&activation, &unlock, &events, &streaming, &quiet}));
  ASSERT_FALSE(got);
  // Names appear in the order of the enumeration and are not merged: two vendor ids map to AMD
  // AMF, so it is listed twice.
  EXPECT_EQ(got.error().Message(),
            "no usable hardware H.264 encoder (tried Intel Quick Sync, NVIDIA NVENC, AMD AMF, AMD AMF, "
            "hardware encoder VEN_ABCD)");
  for (const std::string& line : std::vector<std::string>{
           "encoder: Intel Quick Sync can't be used: ActivateObject: " + hex(E_FAIL),
           "encoder: NVIDIA NVENC can't be used: unlock async MFT: " + hex(E_ACCESSDENIED),
           "encoder: AMD AMF can't be used: IMFMediaEventGenerator: " + hex(E_NOINTERFACE),
           "encoder: AMD AMF can't be used: begin streaming: " + hex(E_FAIL),
           "encoder: hardware encoder VEN_ABCD can't be used: test frame: no output",
       }) {
    EXPECT_TRUE(log_->Has(line)) << line << "\n" << log_->text;
  }
  // Every one was shut down and released.
  for (Device* d : {&activation, &unlock, &events, &streaming, &quiet}) {
    // Shutdown is expected even for the device whose activation failed, and exactly once for each
    // of the others.
    EXPECT_EQ(d->shutdowns, 1);
    EXPECT_EQ(d->ActivateRefs(), 0u);
    EXPECT_EQ(d->TransformRefs(), 0u);
  }

  // A default result is a success with an empty list. It gets a message of its own, different from
  // the one for devices that were tried and failed.
  auto none = newHardware(kSettings, [] { return base::Result<std::vector<hardwareMFT>>(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no hardware H.264 encoder found");
}

TEST_F(Hardware, FirstWorkingCandidateIsKept) {
  using clock = std::chrono::steady_clock;
  Device& stalled = device(L"VEN_10DE").Async();  // the probe never comes out
  // Accepts the probe and then never answers, so this candidate fails only when the probe's
  // deadline has passed.
  stalled.mft->events[0] = {};
  Device& sync = device(L"VEN_8086");  // synchronous, works
  Device& later = device(L"VEN_1002").Async();

  const auto t0 = clock::now();
  auto got = newHardware(kSettings, listOf({&stalled, &sync, &later}));
  const auto took = clock::now() - t0;
  ASSERT_TRUE(got) << got.error().Message();
  enc_ = std::move(*got);
  // The stalled device costs the whole probe timeout before the next one is tried.
  EXPECT_GE(took, kProbeTimeout);
  // The name appears twice: once from the line about the candidate and once from the error of the
  // stalled call.
  EXPECT_TRUE(log_->Has("encoder: NVIDIA NVENC can't be used: test frame: NVIDIA NVENC stopped responding"))
      << log_->text;
  EXPECT_EQ(enc_->Name(), "Intel Quick Sync");
  EXPECT_FALSE(enc_->async());
  // Candidates after the first working one are never activated, only released.
  EXPECT_EQ(later.activations, 0);  // released untouched
  EXPECT_EQ(later.ActivateRefs(), 0u);
  EXPECT_EQ(sync.ActivateRefs(), 1u);  // the one kept
  // No unlock, since this transform does not report itself as asynchronous.
  EXPECT_EQ(sync.set, (std::map<std::string, UINT32>{{"low latency", 1}}));

  // A synchronous hardware transform is probed, then driven like the software encoder.
  ASSERT_EQ(sync.mft->inputs.size(), 1u);
  EXPECT_TRUE(sync.mft->inputs[0].key);
  Output out = encode(0);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.units, Units{kSlice});
  // The key frame after a probe is forced for synchronous transforms too, though the call did not
  // ask for one.
  EXPECT_TRUE(sync.mft->inputs[1].key);
  EXPECT_EQ(sync.mft->getEvents, 0);
  enc_->Close();
  EXPECT_EQ(sync.ActivateRefs(), 0u);
  EXPECT_EQ(sync.shutdowns, 1);
}

TEST_F(Hardware, NewFallsBackToTheSoftwareEncoder) {
  // Only its transform is used, as the software encoder. Making it a Device puts it under the
  // reference checks in TearDown.
  Device& software = device(L"software");
  FakeTransform* soft = software.mft;
  TransformMaker makeSoftware = [soft] {
    // Called once for each encoder made, and each of them needs a reference of its own.
    soft->AddRef();
    return base::Result<ComPtr<IMFTransform>>(ComPtr<IMFTransform>::Adopt(soft));
  };
  Device& broken = device(L"VEN_10DE").Async();
  broken.activateResult = E_FAIL;
  Device& working = device(L"VEN_1002").Async();

  // The fallback is taken when the enumeration is empty, when it fails, and when every candidate
  // fails, each with its reason in the log. When hardware was not asked for, software is the plain
  // choice and no such line is written.
  struct Case {
    const char* name;
    bool hardware;
    HardwareEnumerator list;
    std::string wantName;
    std::string wantLog;  // empty: no fallback line
  };
  const Case cases[] = {
      {"nothing offered", true, listOf({}), "Microsoft software",
       "encoder: no hardware H.264 encoder found; using the software encoder"},
      {"enumeration fails", true,
       [] { return base::Result<std::vector<hardwareMFT>>(base::Fail(win::HResultError(E_FAIL).Wrap("MFTEnumEx"))); },
       "Microsoft software", "encoder: MFTEnumEx: " + hex(E_FAIL) + "; using the software encoder"},
      {"every candidate fails", true, listOf({&broken}), "Microsoft software",
       "encoder: no usable hardware H.264 encoder (tried NVIDIA NVENC); using the software encoder"},
      {"hardware works", true, listOf({&broken, &working}), "AMD AMF", ""},
      {"hardware not allowed", false, listOf({&working}), "Microsoft software", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->text.clear();
    // The working device is shared by the cases and its count goes on growing, so the comparison
    // uses the value from before this case.
    const int activations = working.activations;
    setHardwareEnumerator(c.list);
    auto enc = newEncoder(kW, kH, 30, 2000000, false, c.hardware, 60, makeSoftware);
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ((*enc)->Name(), c.wantName);
    EXPECT_EQ((*enc)->Hardware(), c.wantName != "Microsoft software");
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(log_->Has(c.wantLog)) << log_->text;
    } else {
      // Looks for the common ending of the fallback lines, so a line with any reason would be
      // noticed.
      EXPECT_EQ(log_->text.find("using the software encoder"), std::string::npos) << log_->text;
    }
    if (!c.hardware) {
      EXPECT_EQ(working.activations, activations);  // not even enumerated
    }
    (*enc)->Close();
  }
}

// The real enumeration of this system: Wine offers no hardware H.264 encoder; a Windows machine
// with a GPU encoder lists it and New keeps it when it works.
TEST_F(Hardware, OnThisSystem) {
  auto list = enumHardware();
  ASSERT_TRUE(list) << list.error().Message();
  // Prints what this machine offers, so that a test log shows which of the branches below were
  // run.
  for (const hardwareMFT& m : *list) {
    EXPECT_TRUE(m.activate);
    std::fprintf(stderr, "hardware encoder: %s (vendor %s, %s)\n", shortName(m).c_str(), m.vendor.c_str(),
                 m.friendly.c_str());
  }
  // No enumerator is installed in this test, so the real one is used. The result is not asserted,
  // because a system may have neither a hardware nor a software encoder.
  auto enc = New({.width = 640, .height = 360, .fps = 30, .bitrate = 2000000, .high = false, .quality = 60, .hardware = true});
  if (list->empty()) {
    EXPECT_TRUE(log_->Has("encoder: no hardware H.264 encoder found; using the software encoder")) << log_->text;
  }
  if (enc && (*enc)->Hardware()) {
    Bytes pic(pictureSize(640, 360), 0x80);
    // No key frame is asked for; the IDR checked below has to come from the rule that the first
    // picture after the probe is one.
    Output out = (*enc)->Encode(pic, 0ns, false);
    ASSERT_FALSE(out.err) << out.err.Message();
    ASSERT_FALSE(out.units.empty());
    EXPECT_TRUE(hasType(NALTypes(out.units[0]), kNALIDR)) << "the first picture after the probe is a key frame";
    // Parameter sets are needed in this very unit, since those sent with the probe were dropped
    // with its output.
    EXPECT_TRUE(hasType(NALTypes(out.units[0]), kNALSPS));
  }
  if (enc) (*enc)->Close();
}

}  // namespace
}  // namespace encode
