#include "session/control.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/text.h"
#include "base/version.h"

namespace session {

namespace {

// Wheel units and pointer coordinates beyond what a person can produce in one message are
// cut to it (a wheel's fastest flick is far below 100 notches).
constexpr int64_t kMaxWheelUnits = 12000;
constexpr double kMaxCoordinate = 1e6;

// The decoded message; members of the wrong JSON type make the whole message invalid.
struct inputMsg {
  std::string T;
  double X = 0, Y = 0;
  int64_t B = 0;
  bool D = false;
  int64_t DX = 0, DY = 0;
  std::string C, S, Name, Q;
  bool On = false;
  bool Cursor = false;
};

std::optional<inputMsg> decode(std::string_view bytes) {
  auto j = base::ParseJson(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  inputMsg m;
  // A member that is present must have the right JSON type; null counts as absent.
  const bool ok = base::ReadMember(*j, "t", m.T) && base::ReadMember(*j, "x", m.X) && base::ReadMember(*j, "y", m.Y) &&
                  base::ReadMember(*j, "b", m.B) && base::ReadMember(*j, "d", m.D) &&
                  base::ReadMember(*j, "dx", m.DX) && base::ReadMember(*j, "dy", m.DY) &&
                  base::ReadMember(*j, "c", m.C) && base::ReadMember(*j, "s", m.S) &&
                  base::ReadMember(*j, "on", m.On) && base::ReadMember(*j, "name", m.Name) &&
                  base::ReadMember(*j, "q", m.Q) && base::ReadMember(*j, "cursor", m.Cursor);
  if (!ok) return std::nullopt;
  return m;
}

double clampCoordinate(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, -kMaxCoordinate, kMaxCoordinate);
}

int clampWheel(int64_t v) { return static_cast<int>(std::clamp(v, -kMaxWheelUnits, kMaxWheelUnits)); }

base::Json notice(const std::string& text) { return base::Json{{"t", "notice"}, {"s", text}}; }

}  // namespace

size_t codePoints(std::string_view s) {
  size_t n = 0, pos = 0;
  while (pos < s.size()) {
    base::NextCodePoint(s, &pos);
    ++n;
  }
  return n;
}

std::string cutCodePoints(std::string_view s, size_t max) {
  size_t n = 0, pos = 0;
  while (pos < s.size() && n < max) {
    base::NextCodePoint(s, &pos);
    ++n;
  }
  return std::string(s.substr(0, pos));
}

controlChannel::controlChannel(rights::Perms perms, bool servesFiles, input::Injector& in,
                               std::function<bool(std::function<void()>)> post, controlDeps deps)
    : perms_(std::move(perms)), servesFiles_(servesFiles), input_(in), post_(std::move(post)), deps_(std::move(deps)) {}

controlChannel::~controlChannel() { close(); }

void controlChannel::attach(std::shared_ptr<rtc::DataChannel> dc, std::weak_ptr<void> life) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ch_ = dc;
  }
  // The handlers reach this object only while its session lives.
  dc->OnText([this, life](std::string_view msg) {
    if (auto alive = life.lock()) handle(msg);
  });
  dc->OnClose([this, life] {
    if (auto alive = life.lock()) input_.ReleaseAll();
  });
  dc->OnOpen([this, life] {
    if (auto alive = life.lock()) opened();
  });
}

void controlChannel::opened() {
  // The watcher's starting point is taken now, before its thread starts, so that a change
  // right after opening is neither missed nor taken for an old one.
  const uint32_t last = perms_.Clipboard ? deps_.clipboard().Sequence() : 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (perms_.Clipboard && !watcher_.joinable())
      watcher_ = std::jthread([this, last](std::stop_token stop) { watchClipboard(stop, last); });
  }
  // Listing displays may open a connection to the display server: not on this thread.
  post_([this] { sendInfo(); });
}

void controlChannel::close() {
  std::jthread watcher;
  std::unique_ptr<cursorFeed> cursor;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ch_.reset();
    watcher = std::move(watcher_);
    cursor = std::move(cursor_);
  }
  cursor.reset();  // joins its thread
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
}

std::shared_ptr<rtc::DataChannel> controlChannel::channel() {
  std::lock_guard lock(mu_);
  return ch_;
}

void controlChannel::setMask(std::shared_ptr<appmask::appMask> mask) {
  std::lock_guard lock(mu_);
  mask_ = std::move(mask);
}

void controlChannel::reply(const base::Json& value) {
  auto ch = channel();
  if (!ch || !ch->IsOpen()) return;
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  (void)ch->SendText(text);
}

void controlChannel::handle(std::string_view bytes) {
  auto decoded = decode(bytes);
  if (!decoded) return;
  const inputMsg& m = *decoded;
  const std::string& t = m.T;

  const bool controlKind = t == "m" || t == "b" || t == "w" || t == "k" || t == "x" || t == "cad" || t == "r";
  // Releases (and "r") get past a secure desktop and the application mask, so that nothing
  // this viewer pressed stays stuck; the injector lets go only of what it pressed itself. A
  // viewer without control never reaches the injector at all.
  const bool release = ((t == "b" || t == "k") && !m.D) || t == "r";
  if (controlKind && !perms_.Control) return;
  if (controlKind && !release) {
    if (blocked_) return;
    std::shared_ptr<appmask::appMask> mask;
    {
      std::lock_guard lock(mu_);
      mask = mask_;
    }
    if (!perms_.Apps.empty() && !mask) return;  // limited to applications, with no mask to tell which
    if (mask) {
      if (t == "cad") return;
      if (t == "w" || t == "b") {
        const auto [px, py] = input_.Pos();
        if (!mask->allowsPoint(px, py)) return;
      }
      if ((t == "x" || t == "k") && (!mask->keysAllowed() || rights::isWindowsKey(m.C))) return;
    }
  }
  if ((t == "clip" || t == "clipsync") && !perms_.Clipboard) return;

  if (t == "m") {
    input_.Move(clampCoordinate(m.X), clampCoordinate(m.Y));
  } else if (t == "b") {
    input_.Button(static_cast<int>(std::clamp<int64_t>(m.B, -1, 5)), m.D);
  } else if (t == "w") {
    input_.Wheel(clampWheel(m.DX), clampWheel(m.DY));
  } else if (t == "k") {
    input_.Key(m.C, m.D);
  } else if (t == "x") {
    if (m.S.size() <= kMaxTypedBytes) input_.Text(m.S);
  } else if (t == "r") {
    input_.ReleaseAll();
  } else if (t == "cad") {
    if (!perms_.System) {
      reply(notice("Ctrl+Alt+Del isn't part of the access you were given."));
    } else {
      post_([this] {
        if (auto st = deps_.requestSAS(); !st) reply(notice(st.error().Message()));
      });
    }
  } else if (t == "clip") {
    if (codePoints(m.S) > kMaxClipChars) return;
    // A clipboard write may wait for the clipboard's owner: on the worker.
    post_([this, text = m.S] {
      clipboard::Clipboard& cb = deps_.clipboard();
      // The watcher compares under the same lock, so it never sees this write's sequence number
      // before clipSeq_ names it (it would send the viewer's own text back).
      std::lock_guard lock(clipMu_);
      if (cb.WriteText(text)) clipSeq_ = cb.Sequence();
    });
  } else if (t == "display") {
    deps_.setDisplay(m.Name);
  } else if (t == "quality") {
    deps_.setQuality(m.Q);
  } else if (t == "clipsync") {
    clipOn_ = m.On;
  } else if (t == "caps") {
    if (m.Cursor) startCursor();
  } else if (t == "listen") {
    if (deps_.setListening) deps_.setListening(m.On);
  }
}

void controlChannel::startCursor() {
  cursorFeedDeps d;
  if (deps_.openCursor) d.open = deps_.openCursor;
  d.display = [this]() -> std::optional<capture::Rect> {
    auto list = deps_.listDisplays();
    if (!list || list->empty()) return std::nullopt;
    const std::string name = deps_.display();
    for (const auto& x : *list)
      if (name.empty() || x.Name == name) return capture::Rect{x.X, x.Y, x.W, x.H};
    return std::nullopt;
  };
  d.allows = [this](double x, double y) {
    if (blocked_) return false;
    if (perms_.Apps.empty()) return true;
    std::shared_ptr<appmask::appMask> mask;
    {
      std::lock_guard lock(mu_);
      mask = mask_;
    }
    return mask && mask->allowsPoint(x, y);
  };
  d.send = [this](const base::Json& v) { reply(v); };
  std::lock_guard lock(mu_);
  if (closed_ || cursor_) return;
  cursor_ = std::make_unique<cursorFeed>(std::move(d));
  cursor_->start();
}

void controlChannel::sendInfo() {
  base::Json info;
  info["t"] = "info";
  info["version"] = base::kVersion;
  auto displays = deps_.listDisplays();
  std::string chosen = deps_.display();
  if (displays) {
    base::Json list = base::Json::array();
    for (const auto& d : *displays)
      list.push_back({{"name", d.Name}, {"x", d.X}, {"y", d.Y}, {"w", d.W}, {"h", d.H}, {"primary", d.Primary}});
    info["displays"] = list;
    if (chosen.empty() && !displays->empty()) chosen = displays->front().Name;
  } else {
    info["displays"] = nullptr;
    // Why there is no picture, e.g. the person at a Wayland desktop refused the screen cast.
    info["displaysError"] = displays.error().Message();
  }
  info["display"] = chosen;
  info["cad"] = perms_.System && deps_.sasAvailable();
  info["files"] = servesFiles_ && (perms_.Upload || perms_.Download);
  // What the file channel lets this viewer do: browse and take files, send files.
  base::Json fileOps = base::Json::array();
  if (servesFiles_ && perms_.Download) fileOps.push_back("list"), fileOps.push_back("get");
  if (servesFiles_ && perms_.Upload) fileOps.push_back("put");
  info["fileOps"] = fileOps;
  info["clipboard"] = perms_.Clipboard;
  info["perms"] = rights::permsJSON(perms_);
  if (deps_.audioInfo) info["audio"] = deps_.audioInfo();
  reply(info);
  std::optional<base::Json> enc;
  {
    std::lock_guard lock(mu_);
    enc = lastEnc_;
  }
  if (enc) reply(*enc);
}

void controlChannel::sendEnc(base::Json enc) {
  {
    std::lock_guard lock(mu_);
    lastEnc_ = enc;
  }
  reply(enc);
}

void controlChannel::watchClipboard(std::stop_token stop, uint32_t last) {
  clipboard::Clipboard& cb = deps_.clipboard();
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(m);
      if (cv.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    std::unique_lock clip(clipMu_);
    const uint32_t seq = cb.Sequence();
    if (seq == last) continue;
    const bool theirs = clipOn_ && seq != clipSeq_;
    clip.unlock();
    if (theirs) {
      auto text = cb.ReadText();
      if (text && !text->empty()) reply(base::Json{{"t", "clip"}, {"s", cutCodePoints(*text, kMaxClipChars)}});
    }
    last = seq;
  }
}

}  // namespace session
