// The question at the computer: may a viewer connect? A window of our own in the quick-support
// window's style (question/layout.h) with the question, the rights asked for, the time left and
// Yes and No (No has the focus). It opens on the display, always on top, and takes the keyboard.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "question/layout.h"

namespace question {

// What became of a question: Yes, No (also a closed window) or no answer before the time-out.
enum class Answer { Yes, No, Timeout };

struct Question {
  std::string title;  // the window's title
  std::string text;   // the question; "\n" breaks lines, an empty line parts paragraphs
  std::optional<Rights> rights;  // listed when known
  std::chrono::milliseconds timeout{60'000};
  std::string display;  // the X display ("" is DISPLAY); Windows ignores it
};

// Shows the question and blocks until it is answered, closed, timed out, or ctx is cancelled
// (which withdraws the window at once). Closing and cancellation count as No. std::nullopt when
// the window could not be shown (logged).
std::optional<Answer> Ask(const Question& q, const base::Context& ctx);

}  // namespace question
