// The banner on the window base of the platform (ui/window.h): a Bar window at the top centre of
// the primary monitor, sized to its label. Other threads only swap the atomic label and action
// and ask the window to show, hide or refresh.
#include <atomic>
#include <memory>
#include <utility>

#include "banner/banner.h"
#include "banner/layout.h"
#include "base/log.h"
#include "base/worker.h"
#include "ui/dialog.h"
#include "ui/window.h"

namespace banner {

namespace {

// The property that holds the whole label and the one that holds the label as drawn (UTF-8),
// for tools and tests that look at the window from outside (X11).
constexpr std::string_view kLabelProperty = "_KESTRELVANE_BANNER_LABEL";
constexpr std::string_view kShownProperty = "_KESTRELVANE_BANNER_SHOWN";

class Content final : public ui::Content {
 public:
  std::atomic<std::shared_ptr<const std::string>> label;
  std::atomic<std::shared_ptr<const std::function<void()>>> action;

  ~Content() override { actions_.Stop(); }

  ui::Box Place(ui::Canvas& c, double scale, const ui::Monitor& primary) override {
    label_ = labelText();
    layout_ = ComputeLayout(scale, primary, label_, c.Measurer(font(scale)));
    scale_ = scale;
    publish();  // kept current while hidden too
    return layout_.window;
  }

  void Paint(ui::Canvas& c) override {
    publish();
    const Layout& l = layout_;
    const ui::Font f = font(scale_);
    c.Fill({0, 0, l.window.Width(), l.window.Height()}, kBackground);
    c.FillEllipse(l.dot, kDot);
    c.TextLeft(f, kText, l.shown, l.text);
    ui::dialog::PaintButton(c, f, l.button, l.corner, hover_ ? kButtonHover : kButton, kDisconnectText);
  }

  bool Pointer(int x, int y) override {
    setHover(layout_.button.Contains(x, y));
    return hover_;
  }
  void Leave() override { setHover(false); }
  void Release(int x, int y) override {
    if (!layout_.button.Contains(x, y)) return;
    // Off the window's thread: closing sessions takes time; a click while one runs is dropped.
    auto a = action.load();
    if (a && *a) actions_.Post([a] { (*a)(); });
  }

 private:
  static ui::Font font(double scale) { return {Scaled(15, scale), 600}; }
  std::string labelText() const {
    auto l = label.load();
    return (l && !l->empty()) ? *l : std::string(kDefaultText);
  }
  void publish() {
    host->Publish(kLabelProperty, label_);
    host->Publish(kShownProperty, layout_.shown);
  }
  void setHover(bool hover) {
    if (hover == hover_) return;
    hover_ = hover;
    host->Refresh();
  }

  base::Worker actions_{1};
  Layout layout_;
  std::string label_;
  double scale_ = 1;
  bool hover_ = false;
};

}  // namespace

class Banner {
 public:
  std::shared_ptr<Content> content;
  std::unique_ptr<ui::Window> window;  // destroyed first: its thread uses the content
  ~Banner() { window.reset(); }
};

std::shared_ptr<Banner> Start(const std::string& display) {
  auto b = std::make_shared<Banner>();
  b->content = std::make_shared<Content>();
  ui::Setup setup;
  setup.kind = ui::Kind::Bar;
  setup.title = std::string(kWindowTitle);
  setup.className = "KestrelvaneSessionBanner";
  setup.instance = "kestrelvane";
  setup.logName = "banner";
  setup.display = display;
  setup.captureWarning = std::string(kCaptureWarning);
  setup.x11CaptureWarning = "banner: X11 can't hide the banner from capture; viewers will see it too";
  b->window = ui::Window::Open(std::move(setup), b->content);
  if (!b->window->Ready()) {
    base::Log(kStartFailed);
    return nullptr;
  }
  return b;
}

void Show(Banner* b) {
  if (b) b->window->Show();
}

void Hide(Banner* b) {
  if (b) b->window->Hide();
}

void SetText(Banner* b, std::string text) {
  if (!b) return;
  b->content->label.store(std::make_shared<const std::string>(std::move(text)));
  b->window->Refresh();
}

void OnDisconnect(Banner* b, std::function<void()> action) {
  if (!b) return;
  b->content->action.store(action ? std::make_shared<const std::function<void()>>(std::move(action)) : nullptr);
}

}  // namespace banner
