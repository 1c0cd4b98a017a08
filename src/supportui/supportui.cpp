// The quick-support window on the window base of the platform (ui/window.h): a Dialog with the
// layout, colours and texts of layout.h. Other threads store the state under the content's lock
// and ask the window to refresh or close.
#include <atomic>
#include <mutex>
#include <utility>

#include "base/worker.h"
#include "supportui/layout.h"
#include "supportui/supportui.h"
#include "ui/dialog.h"
#include "ui/window.h"

namespace supportui {

namespace {

// Properties that hold the code, the status line and the state shown (UTF-8), for tools and
// tests that look at the window from outside (X11).
constexpr std::string_view kCodeProperty = "_KESTRELVANE_SUPPORT_CODE";
constexpr std::string_view kStatusProperty = "_KESTRELVANE_SUPPORT_STATUS";
constexpr std::string_view kStateProperty = "_KESTRELVANE_SUPPORT_STATE";

class Content final : public ui::Content {
 public:
  std::atomic<std::shared_ptr<const std::function<void()>>> onEnd;

  std::mutex mu;  // guards the three fields below
  std::string code;
  int state = StateStarting;
  std::string status{kStartingText};

  ~Content() override { actions_.Stop(); }

  ui::Box Place(ui::Canvas&, double scale, const ui::Monitor&) override {
    scale_ = scale;
    layout_ = ComputeLayout(scale);
    return {0, 0, layout_.width, layout_.height};
  }

  void Paint(ui::Canvas& c) override {
    std::string shownCode, shownStatus;
    int shownState;
    {
      std::lock_guard lock(mu);
      shownCode = code;
      shownState = state;
      shownStatus = status;
    }
    host->Publish(kCodeProperty, shownCode);
    host->Publish(kStatusProperty, shownStatus);
    host->Publish(kStateProperty, std::to_string(shownState));

    const Layout& l = layout_;
    c.Fill({0, 0, l.width, l.height}, kBackground);
    ui::dialog::PaintHeading(c, l.label, kHeading, l.heading);
    c.FillRound(l.codeBox, l.codeCorner, kCodeBox);
    c.TextCentred(l.code, kText, shownCode.empty() ? kPlaceholder : std::string_view(shownCode), l.codeBox);
    const int lineH = c.Metrics(l.body).Height();
    const ui::Measure body = c.Measurer(l.body);
    c.Lines(l.body, kText, Wrap(kInstructions, l.instructions.Width(), body), l.instructions, lineH);
    c.Lines(l.body, kWarningColour, Wrap(kWarning, l.warning.Width(), body), l.warning, lineH);
    c.FillEllipse(l.dot, DotColour(shownState));
    // The status wraps below its first line instead of being cut.
    const int statusLineH = ui::LineHeight(c.Metrics(l.body));
    Box line = l.status;
    for (const auto& s : StatusLines(l, shownStatus, statusLineH, body)) {
      c.Text(l.body, kText, s, line.left, c.CentredBaseline(l.body, line), l.statusArea);
      line.top = line.top == l.status.top ? l.status.bottom : line.top + statusLineH;
      line.bottom = line.top + statusLineH;
    }
    ui::dialog::PaintButton(c, l.buttonFont, l.button, l.buttonCorner, ButtonColour(shownState, hover_),
                            ButtonText(shownState));
  }

  bool Pointer(int x, int y) override {
    const bool hover = layout_.button.Contains(x, y);
    if (hover != hover_) {
      hover_ = hover;
      host->Refresh();
    }
    return hover_;
  }

  void Release(int x, int y) override {
    if (!layout_.button.Contains(x, y)) return;
    int now;
    {
      std::lock_guard lock(mu);
      now = state;
    }
    if (now != StateConnected) {
      host->Close();
      return;
    }
    // End session: on a task of the window's own, never on its thread.
    auto action = onEnd.load();
    if (action && *action) actions_.Post([action] { (*action)(); });
  }

 private:
  base::Worker actions_{1};
  Layout layout_;
  double scale_ = 1;
  // Not reset when the pointer leaves: it changes at the next move over the window.
  bool hover_ = false;
};

class SupportWindow final : public Window {
 public:
  SupportWindow() : content_(std::make_shared<Content>()) {}
  ~SupportWindow() override { window_.reset(); }

  void Set(const std::string& code, State state, const std::string& status) override {
    {
      std::lock_guard lock(content_->mu);
      if (!code.empty()) content_->code = code;
      content_->state = state;
      content_->status = status;
    }
    window_->Refresh();
  }
  base::Context Closed() const override { return window_->Closed(); }
  void Close() override { window_->Close(); }
  void SetOnEnd(std::function<void()> action) override {
    content_->onEnd.store(action ? std::make_shared<const std::function<void()>>(std::move(action)) : nullptr);
  }

  void start(const std::string& display) {
    ui::Setup setup;
    setup.kind = ui::Kind::Dialog;
    setup.title = std::string(kTitle);
    setup.className = std::string(kClassName);
    setup.instance = "kestrelvane-quick-support";
    setup.logName = "quick support window";
    setup.display = display;
    window_ = ui::Window::Open(std::move(setup), content_);
  }

 private:
  std::shared_ptr<Content> content_;
  std::unique_ptr<ui::Window> window_;
};

}  // namespace

std::shared_ptr<Window> Open(const std::string& display) {
  auto w = std::make_shared<SupportWindow>();
  w->start(display);
  return w;
}

}  // namespace supportui
