// Driving an asynchronous Media Foundation transform: a picture goes in when the transform asks
// for input, its output is read when the transform says it has some. The event queue is polled
// (never waited on) on the encoder's own thread, so no callback runs anywhere else.
#include <thread>

#include "encode/mf_encoder.h"

namespace encode {

namespace {

using clock = std::chrono::steady_clock;
using win::ComPtr;
using win::Failed;
using win::HResultError;

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION (Windows 10, version 1803 and later).
constexpr DWORD kHighResolutionTimer = 0x00000002;

}  // namespace

Output MFEncoder::encodeAsync(IMFSample* sample, std::chrono::nanoseconds timeout) {
  Output out;
  const clock::time_point deadline = clock::now() + timeout;
  while (needInput_ == 0) {
    if (auto ok = waitEvent(deadline, out.units); !ok) {
      out.err = ok.error();
      return out;
    }
  }
  if (HRESULT hr = mft_->ProcessInput(inID_, sample, 0); Failed(hr)) {
    out.err = HResultError(hr).Wrap("ProcessInput");
    return out;
  }
  --needInput_;
  ++inFlight_;
  while (inFlight_ > 0) {
    if (auto ok = waitEvent(deadline, out.units); !ok) {
      out.err = ok.error();
      return out;
    }
  }
  // Whatever is queued already (usually the next input request) is taken now.
  for (;;) {
    auto got = takeEvent(out.units);
    if (!got) {
      out.err = got.error();
      break;
    }
    if (!*got) break;
  }
  return out;
}

base::Status MFEncoder::waitEvent(clock::time_point deadline, std::vector<Bytes>& units) {
  for (;;) {
    auto got = takeEvent(units);
    if (!got) return base::Fail(got.error());
    if (*got) return {};
    if (clock::now() > deadline) return base::Fail(base::Errorf("%s stopped responding", name_.c_str()));
    pollPause();
  }
}

base::Result<bool> MFEncoder::takeEvent(std::vector<Bytes>& units) {
  ComPtr<IMFMediaEvent> ev;
  HRESULT hr = events_->GetEvent(mf::kEventNoWait, ev.Put());
  if (hr == mf::kE_NO_EVENTS_AVAILABLE) return false;
  if (Failed(hr)) return base::Fail(HResultError(hr).Wrap("GetEvent"));
  if (!ev) return false;
  MediaEventType type = 0;
  HRESULT status = S_OK;
  ev->GetType(&type);
  if (HRESULT got = ev->GetStatus(&status); Failed(got)) status = got;
  ev.Reset();

  if (Failed(status)) return base::Fail(HResultError(status).Wrap(base::Format("encoder event %d", static_cast<int>(type))));
  switch (type) {
    case mf::kMEError:
      return base::Fail("encoder reported an error");
    case mf::kMETransformNeedInput:
      ++needInput_;
      break;
    case mf::kMETransformHaveOutput: {
      auto got = processOutput();
      if (!got) return base::Fail(got.error());
      if (*got) {
        const size_t before = units.size();
        if (auto ok = assembler_.collect(out_, units); !ok) return base::Fail(ok.error());
        // Parameter sets alone are held for the picture; only a coded slice completes it.
        if (units.size() > before && inFlight_ > 0) --inFlight_;
      }
      break;
    }
    default:  // drain complete, marker and anything else
      break;
  }
  return true;
}

void MFEncoder::pollPause() {
  // Sleep rounds up to the system timer's period (often 15.6 ms), far longer than the polling
  // interval; a high-resolution waitable timer keeps the pause near it.
  // Systems without such timers get INVALID_HANDLE_VALUE once and plain sleeps from then on.
  if (!pollTimer_) {
    pollTimer_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
    if (!pollTimer_) pollTimer_ = INVALID_HANDLE_VALUE;
  }
  if (pollTimer_ != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(std::chrono::nanoseconds(kPollInterval).count() / 100);  // relative
    if (SetWaitableTimer(pollTimer_, &due, 0, nullptr, nullptr, FALSE) &&
        WaitForSingleObject(pollTimer_, INFINITE) == WAIT_OBJECT_0) {
      return;
    }
  }
  std::this_thread::sleep_for(kPollInterval);
}

}  // namespace encode
