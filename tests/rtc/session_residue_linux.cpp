// Measures what each finished peer connection leaves behind in the process: runs sessions one
// after another against one browser (connect, stream a second of video, exchange a message,
// close) and prints heap and resident size after each. Run inside the test network:
//   tests/e2e/netns-run.sh <build>/tests/rtc/rtc_session_residue [sessions]
#include <gst/gst.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "h264_source.h"
#include "rtc/rtc.h"
#include "viewer.h"

using namespace std::chrono_literals;

namespace {

// For a line such as "VmRSS:   5120 kB", substr(6) drops the label, and stol skips the blanks and
// stops at the unit, giving 5120. Without such a line the result is 0.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Bytes in malloc blocks not yet freed; freed memory that the allocator keeps is left out, though
// it can still count in the resident size.
size_t HeapInUse() { return mallinfo2().uordblks; }

bool OneSession(rtctest::Viewer& viewer, rtctest::H264Source& source) {
  auto created = rtc::PeerConnection::Create({});
  if (!created) return false;
  auto pc = *created;
  auto track = pc->AddVideoTrack({});
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  pc->OnStateChange([&](rtc::State s) {
    std::lock_guard lock(mu);
    // Once true it stays true, so a later state cannot hide the connection from the waiter below.
    connected = connected || s == rtc::State::Connected;
    cv.notify_all();
  });
  pc->OnDataChannel([](std::shared_ptr<rtc::DataChannel> ch) {
    // A shared_ptr captured in the channel's own handler would keep the channel alive through
    // itself and show up here as residue.
    auto raw = ch.get();
    ch->OnText([raw](std::string_view t) { (void)raw->SendText(std::string(t)); });
  });
  viewer.Send({{"op", "offer"}, {"trickle", false}});
  auto offer = viewer.WaitEvent("offer", 30s);
  if (!offer || !pc->SetRemoteOffer((*offer)["sdp"].get<std::string>())) return false;
  auto answer = pc->CreateAnswer();
  // With trickle off no candidates follow the answer, so gathering has to end before
  // LocalDescription is sent.
  if (!answer || !pc->SetLocalAnswer(*answer) || !pc->WaitGatheringComplete(base::Context(), 5s)) return false;
  viewer.Send({{"op", "answer"}, {"sdp", pc->LocalDescription()}});
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return connected; })) return false;
  }
  // 30 rounds of 33 ms make about 0.99 s of video; a round with an empty access unit only waits.
  for (int i = 0; i < 30; i++) {
    auto au = source.Next(i == 0);
    if (!au.empty()) (void)(*track)->WriteSample(au, 33ms);
    std::this_thread::sleep_for(33ms);
  }
  viewer.WaitFor([](const base::Json& e) { return e.value("ev", "") == "open" && e.value("channel", "") == "input"; }, 10s);
  viewer.Send({{"op", "send"}, {"channel", "input"}, {"text", "x"}});
  viewer.WaitFor([](const base::Json& e) { return e.value("ev", "") == "message"; }, 10s);
  pc->Close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 20;
  rtctest::H264Source source(320, 240, 30);
  auto viewer = rtctest::Viewer::Start();
  if (!viewer) {
    std::fprintf(stderr, "%s\n", viewer.error().Message().c_str());
    return 1;
  }
  // Two sessions first: one-time set-up (plugins, type registrations, certificates) is not residue.
  for (int i = 0; i < 2; i++) {
    if (!OneSession(**viewer, source)) return 1;
  }
  // Hands free heap pages back to the system, so that memory already freed weighs less on the
  // resident size.
  malloc_trim(0);
  size_t heap0 = HeapInUse();
  long rss0 = RssKiB();
  std::printf("after warm-up: heap %zu KiB, rss %ld KiB\n", heap0 / 1024, rss0);
  for (int i = 1; i <= sessions; i++) {
    if (!OneSession(**viewer, source)) {
      std::fprintf(stderr, "session %d failed\n", i);
      return 1;
    }
    malloc_trim(0);
    // Both figures are totals since the warm-up, not steps: at 10 KiB a session, session 3 shows
    // +30.0. The casts come before the subtraction because a size_t difference would wrap if the
    // heap had shrunk.
    std::printf("session %2d: heap %+8.1f KiB, rss %+6ld KiB\n", i, (double(HeapInUse()) - double(heap0)) / 1024.0,
                RssKiB() - rss0);
  }
  double per = (double(HeapInUse()) - double(heap0)) / sessions / 1024.0;
  std::printf("heap residue per session: %.1f KiB; rss growth per session: %.1f KiB\n", per,
              double(RssKiB() - rss0) / sessions);
  viewer->reset();
  if (getenv("KV_GST_DEINIT")) gst_deinit();
  return 0;
}
