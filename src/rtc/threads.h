// The threads the WebRTC layer starts itself: each is named, owned and joined.
#pragma once

#include <cstddef>
#include <thread>

namespace rtc {

// Names the calling thread (as the system shows it; at most 15 characters).
void NameThisThread(const char* name);

// Joins threads whose owner was released on that very thread, which cannot join itself: the
// owner hands the thread over instead of detaching it. One joining thread for the process,
// started on first use; it lives as long as the process.
class Reaper {
 public:
  static void Adopt(std::thread t);
  // Threads handed over and not joined yet.
  static size_t Pending();
};

}  // namespace rtc
