// The question at the computer on X11: the question window (question/question.h) on the X
// display, centred and kept above other windows; it takes the keyboard once mapped.
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "question/question.h"
#include "session/ask.h"
#include "session/ask_question.h"

namespace session {

namespace {

std::mutex g_mu;
std::string g_display;
std::chrono::milliseconds g_testTimeout{0};

}  // namespace

void setAskDisplay(std::string display) {
  std::lock_guard l(g_mu);
  g_display = std::move(display);
}

void setAskTimeoutForTests(std::chrono::milliseconds timeout) {
  std::lock_guard l(g_mu);
  g_testTimeout = timeout;
}

Answer askAtComputer(const std::string& title, const std::string& text, std::chrono::seconds timeout,
                     const base::Context& ctx, const std::optional<Perms>& asked) {
  question::Question q;
  q.title = title;
  q.text = text;
  q.timeout = timeout;
  if (asked) q.rights = rightsOf(*asked);
  {
    std::lock_guard l(g_mu);
    q.display = g_display;
    if (g_testTimeout.count() > 0) q.timeout = g_testTimeout;
  }
  // End-to-end tests shorten the minute for a whole agent process.
  if (const char* ms = std::getenv("KESTRELVANE_ASK_TIMEOUT_MS"); ms && std::atoi(ms) > 0)
    q.timeout = std::chrono::milliseconds(std::atoi(ms));
  const std::optional<Answer> answer = question::Ask(q, ctx);
  if (!answer) {
    base::Log("question at the computer: cannot open the X display; counts as No");
    return Answer::No;
  }
  return *answer;
}

// Windows-only hooks: nothing to replace here.
void setWTSHooks(wtsHooks) {}

}  // namespace session
