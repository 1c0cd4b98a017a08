// The question at the computer on X11: the question window (question/question.h) on the X
// display, centred and kept above other windows; it takes the keyboard once mapped.
#include <mutex>

#include "base/log.h"
#include "question/question.h"
#include "session/ask.h"
#include "session/ask_question.h"

namespace session {

namespace {

std::mutex g_mu;
std::string g_display;

}  // namespace

void setAskDisplay(std::string display) {
  std::lock_guard l(g_mu);
  g_display = std::move(display);
}

Answer askAtComputer(const std::string& title, const std::string& text, std::chrono::milliseconds timeout,
                     const base::Context& ctx, const std::optional<rights::Perms>& asked) {
  question::Question q;
  q.title = title;
  q.text = text;
  q.timeout = timeout;
  if (asked) q.rights = rightsOf(*asked);
  {
    std::lock_guard l(g_mu);
    q.display = g_display;
  }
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
