// The question window on the window base of the platform (ui/window.h). The asking thread waits
// for the window to close; cancelling the caller's context closes it from outside.
#include "question/question.h"

#include <atomic>
#include <mutex>
#include <stop_token>
#include <tuple>

#include "base/log.h"
#include "ui/dialog.h"
#include "ui/window.h"

namespace question {

namespace {

// Holds the question's state and handles the window's events. Input, closing and the deadline all
// end in answerWith, while hover and focus changes only ask for a repaint. The answer has no lock:
// Ask keeps its own reference to this object and reads the field only after the window's thread
// has been joined.
class Content final : public ui::Content {
 public:
  Content(const Question& q, Clock::time_point deadline)
      : text_(q.text),
        rights_(q.rights ? RightsLines(*q.rights) : std::vector<std::string>{}),
        deadline_(deadline),
        nextTick_(after(Clock::now())) {}

  // The answer once given (read after the window's thread ended).
  std::optional<Answer> answer;

  // Measures with the same body font that Paint draws with, so wrapped lines fit. The stored
  // layout also serves the hit tests in at(), which keeps clicks and painted buttons in agreement.
  ui::Box Place(ui::Canvas& c, double scale, const ui::Monitor&) override {
    scale_ = scale;
    const Fonts f = FontsAt(scale);
    layout_ = ComputeLayout(scale, text_, rights_, c.Measurer(f.body), ui::LineHeight(c.Metrics(f.body)));
    return {0, 0, layout_.width, layout_.height};
  }

  void Paint(ui::Canvas& c) override {
    const Layout& l = layout_;
    const Fonts& f = l.fonts;
    c.Fill({0, 0, l.width, l.height}, kBackground);
    ui::dialog::PaintHeading(c, f.label, kHeading, l.heading);
    c.Lines(f.body, kText, l.textLines, l.text, l.lineHeight);
    if (!l.rightsLines.empty()) {
      c.FillRound(l.rightsBox, l.boxCorner, ui::dialog::kPanel);
      c.Lines(f.body, kHeadingColour, {std::string(kRightsHeading)}, l.rightsHeading, l.lineHeight);
      // The radius never drops below 2 pixels, so bullets stay visible at small scales. The + 1
      // below gives the dot an odd size with a true centre: radius 2 fills a 5-pixel box.
      const int r = std::max(2, ui::Scaled(2.5, scale_));
      for (size_t i = 0; i < l.rightsLines.size(); i++) {
        if (!l.bullet[i]) continue;
        const int cy = l.rights.top + static_cast<int>(i) * l.lineHeight + l.lineHeight / 2;
        const int cx = l.rightsHeading.left + ui::Scaled(5, scale_);
        c.FillEllipse({cx - r, cy - r, cx + r + 1, cy + r + 1}, kText);
      }
      c.Lines(f.body, kText, l.rightsLines, l.rights, l.lineHeight);
    }
    c.FillEllipse(l.dot, kCountdownDot);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    const std::string countdown = CountdownText(left);
    c.TextLeft(f.body, kText, countdown, l.countdown);
    host->Publish("_KESTRELVANE_QUESTION_COUNTDOWN", countdown);

    const int ring = std::max(2, ui::Scaled(2, scale_));
    for (const auto& [which, box, text] : {std::tuple{Button::Yes, l.yes, kYesText}, std::tuple{Button::No, l.no, kNoText}}) {
      // The ring is a larger filled shape painted before the button, which then covers all but its
      // rim; the order matters.
      if (focus_ == which)
        c.FillRound({box.left - ring, box.top - ring, box.right + ring, box.bottom + ring}, l.buttonCorner + 2 * ring,
                    kFocusRing);
      const bool hover = hover_ == which;
      const Colour fill = which == Button::Yes ? (hover ? kYesHover : kYes) : (hover ? kButtonHover : kButton);
      ui::dialog::PaintButton(c, f.button, box, l.buttonCorner, fill, text);
    }
  }

  bool Pointer(int x, int y) override {
    const Button b = at(x, y);
    if (b != hover_) {
      hover_ = b;
      host->Refresh();
    }
    return b != Button::None;
  }
  void Leave() override {
    if (hover_ == Button::None) return;
    hover_ = Button::None;
    host->Refresh();
  }
  void Press(int x, int y) override { pressed_ = at(x, y); }
  void Release(int x, int y) override {
    const Button b = at(x, y);
    // A click counts only when press and release hit the same button, so dragging off a button
    // before letting go cancels it.
    if (b != Button::None && b == pressed_) answerWith(b == Button::Yes ? Answer::Yes : Answer::No);
    pressed_ = Button::None;
  }
  void KeyPressed(ui::Key k) override {
    const KeyResult r = OnKey(focus_, k);
    if (r.answer) {
      answerWith(*r.answer ? Answer::Yes : Answer::No);
      return;
    }
    if (r.focus != focus_) {
      focus_ = r.focus;
      host->Refresh();
    }
  }
  void CloseAsked(ui::Host&) override { answerWith(Answer::No); }

  Clock::time_point NextTick() override { return nextTick_; }
  void Tick(Clock::time_point now) override {
    if (now >= deadline_) {
      answerWith(Answer::Timeout);
      return;
    }
    nextTick_ = after(now);
    host->Refresh();
  }

 private:
  // The countdown changes each whole second before the deadline.
  Clock::time_point after(Clock::time_point now) const {
    // Ticks land where the rounded-up countdown changes. With 59.3 s left the remainder is 0.3 s,
    // so the next tick comes at 59.0 s, when the text goes from 1:00 to 0:59. At exactly 59.0 s
    // the remainder is zero and a full second is used; otherwise the next tick would be due at
    // once, again and again. The last step lands on the deadline itself, where Tick gives the
    // timeout.
    if (now >= deadline_) return deadline_;
    auto step = (deadline_ - now) % std::chrono::seconds(1);
    if (step == Clock::duration::zero()) step = std::chrono::seconds(1);
    return now + step;
  }

  Button at(int x, int y) const {
    if (layout_.yes.Contains(x, y)) return Button::Yes;
    if (layout_.no.Contains(x, y)) return Button::No;
    return Button::None;
  }
  void answerWith(Answer a) {
    // The first answer wins: a timeout or second click arriving before the window is gone cannot
    // overwrite it.
    if (!answer) answer = a;
    host->Close();
  }

  const std::string text_;
  const std::vector<std::string> rights_;
  const Clock::time_point deadline_;
  Clock::time_point nextTick_;  // when NextTick is due (after deadline_: the constructor uses after())
  Layout layout_;
  double scale_ = 1;
  Button focus_ = Button::No;
  Button hover_ = Button::None;
  Button pressed_ = Button::None;
};

}  // namespace

std::optional<Answer> Ask(const Question& q, const base::Context& ctx) {
  // A context cancelled beforehand gives No without opening a window.
  if (ctx.Done()) return Answer::No;
  auto content = std::make_shared<Content>(q, ui::Content::Clock::now() + q.timeout);
  ui::Setup setup;
  setup.kind = ui::Kind::Dialog;
  setup.title = q.title;
  setup.className = std::string(kClassName);
  setup.instance = "kestrelvane-question";
  setup.logName = "question at the computer";
  setup.display = q.display;
  setup.above = true;
  setup.focus = true;
  auto window = ui::Window::Open(std::move(setup), content);
  const base::Context closed = window->Closed();
  // Closed alone does not mean failure, since a quick answer may already have ended the window.
  // Only one that closed without becoming ready is reported as not shown.
  if (closed.Done() && !window->Ready()) return std::nullopt;
  {
    // The hub withdraws the question (the viewer left, the agent stops): the window goes at once.
    std::stop_callback withdraw(ctx.Token(), [&window] { window->Close(); });
    while (!closed.Done()) base::Sleep(closed, std::chrono::seconds(1));
  }
  // The block above must end first: leaving it unregisters withdraw, waiting for a callback
  // running on another thread, so none can use window while it is being reset.
  window.reset();  // joins the window's thread: content is no longer touched
  // Withdrawal closes the window without setting an answer, which is why an empty one becomes No.
  return content->answer.value_or(Answer::No);
}

}  // namespace question
