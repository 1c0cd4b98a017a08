// The control channel: the "input" data channel's messages in both directions, with the
// viewer's permissions enforced on what comes in.
#include "app/options.h"
#include "app/session.h"
#include "base/text.h"

namespace app {

namespace {

// Counted in bytes, unlike the clipboard limit, which counts code points. Typed text over its
// limit is dropped whole.
constexpr size_t kMaxTypedBytes = 4096;
constexpr size_t kMaxClipChars = 16384;

// Code points of UTF-8 text.
size_t codePoints(std::string_view s) {
  size_t n = 0, pos = 0;
  while (pos < s.size()) {
    base::NextCodePoint(s, &pos);
    ++n;
  }
  return n;
}

// The first max code points of s.
std::string cutCodePoints(std::string_view s, size_t max) {
  // pos only ever stops between code points, so the cut never splits a UTF-8 sequence. Text with
  // fewer than max code points comes back whole.
  size_t n = 0, pos = 0;
  while (pos < s.size() && n < max) {
    base::NextCodePoint(s, &pos);
    ++n;
  }
  return std::string(s.substr(0, pos));
}

// The decoded message; members of the wrong JSON type make the whole message invalid.
struct inputMsg {
  // The defaults stand for absent members: a "b" or "k" message without "d" counts as a release.
  std::string T;
  double X = 0, Y = 0;
  int64_t B = 0;
  bool D = false;
  int64_t DX = 0, DY = 0;
  std::string C, S, Name, Q;
  bool On = false;
};

std::optional<inputMsg> decode(std::string_view bytes) {
  auto j = base::ParseJson(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  inputMsg m;
  bool ok = true;
  // A member that is present must have the right JSON type; null counts as absent.
  auto take = [&](const char* k, auto& out, bool (base::Json::*is)() const noexcept) {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) return;
    if (!((*it).*is)()) {
      ok = false;
      return;
    }
    out = it->get<std::remove_reference_t<decltype(out)>>();
  };
  auto str = [&](const char* k, std::string& out) { take(k, out, &base::Json::is_string); };
  auto num = [&](const char* k, double& out) { take(k, out, &base::Json::is_number); };
  // Numbers written with a fraction are refused here: "b": 1.5 drops the whole message, while "x"
  // takes 1 as well as 0.5.
  auto integer = [&](const char* k, int64_t& out) { take(k, out, &base::Json::is_number_integer); };
  auto boolean = [&](const char* k, bool& out) { take(k, out, &base::Json::is_boolean); };
  str("t", m.T);
  num("x", m.X);
  num("y", m.Y);
  integer("b", m.B);
  boolean("d", m.D);
  integer("dx", m.DX);
  integer("dy", m.DY);
  str("c", m.C);
  str("s", m.S);
  boolean("on", m.On);
  str("name", m.Name);
  str("q", m.Q);
  if (!ok) return std::nullopt;
  return m;
}

base::Json notice(const std::string& text) { return base::Json{{"t", "notice"}, {"s", text}}; }

}  // namespace

void session::reply(const base::Json& value) {
  auto ch = control();
  if (!ch || !ch->IsOpen()) return;
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8; such a message is dropped rather than letting
    // the exception reach the caller.
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  (void)ch->SendText(text);
}

void session::handleInput(std::string_view bytes) {
  auto decoded = decode(bytes);
  if (!decoded) return;
  const inputMsg& m = *decoded;
  const std::string& t = m.T;

  // "r" is left out on purpose of this list, so ReleaseAll works without the control right and
  // while input is blocked.
  const bool controlKind = t == "m" || t == "b" || t == "w" || t == "k" || t == "x" || t == "cad";
  if (controlKind && (!opts_.perms.Control || blocked_)) {
    // Releases always get through, so nothing stays stuck.
    if (!((t == "b" || t == "k") && !m.D)) return;
  }
  if ((t == "clip" || t == "clipsync") && !opts_.perms.Clipboard) return;
  // The mask judges clicks and wheel turns by the injector's current pointer position, since these
  // messages carry none. Moves and releases pass, so the pointer can leave a forbidden place and a
  // held button can come up.
  if (mask_) {
    if ((t == "w" || (t == "b" && m.D)) && !mask_->allowsPoint(input_->Pos().first, input_->Pos().second)) return;
    if ((t == "x" || (t == "k" && m.D)) && (!mask_->keysAllowed() || isWindowsKey(m.C))) return;
    if (t == "cad") return;
  }

  if (t == "m") {
    input_->Move(m.X, m.Y);
  } else if (t == "b") {
    input_->Button(static_cast<int>(m.B), m.D);
  } else if (t == "w") {
    input_->Wheel(static_cast<int>(m.DX), static_cast<int>(m.DY));
  } else if (t == "k") {
    input_->Key(m.C, m.D);
  } else if (t == "x") {
    if (m.S.size() <= kMaxTypedBytes) input_->Text(m.S);
  } else if (t == "r") {
    input_->ReleaseAll();
  } else if (t == "cad") {
    if (!opts_.perms.System) {
      reply(notice("Ctrl+Alt+Del isn't part of the access you were given."));
    } else if (auto st = deps_.requestSAS(); !st) {
      reply(notice(st.error().Message()));
    }
  } else if (t == "clip") {
    // Text over the limit is refused whole, whereas text going to the viewer is cut to it.
    if (codePoints(m.S) > kMaxClipChars) return;
    clipboard::Clipboard& cb = deps_.clipboard();
    // Remembers the sequence number that this write produced, so that watchClipboard does not send
    // the viewer's own text back.
    if (cb.WriteText(m.S)) clipSeq_ = cb.Sequence();
  } else if (t == "display") {
    setDisplay(m.Name);
    reopen_ = true;
  } else if (t == "quality") {
    setQuality(m.Q);
  } else if (t == "clipsync") {
    clipOn_ = m.On;
  }
}

void session::sendInfo() {
  base::Json info;
  info["t"] = "info";
  info["version"] = kVersion;
  auto displays = deps_.listDisplays();
  std::string chosen = displayName();
  if (displays) {
    base::Json list = base::Json::array();
    for (const auto& d : *displays)
      list.push_back({{"name", d.Name}, {"x", d.X}, {"y", d.Y}, {"w", d.W}, {"h", d.H}, {"primary", d.Primary}});
    info["displays"] = list;
    // With no display chosen, the first one listed is reported; the choice itself stays empty.
    if (chosen.empty() && !displays->empty()) chosen = displays->front().Name;
  } else {
    // null tells a failed listing apart from an empty list.
    info["displays"] = nullptr;
  }
  info["display"] = chosen;
  info["cad"] = opts_.perms.System && deps_.sasAvailable();
  info["files"] = opts_.perms.Upload || opts_.perms.Download;
  info["clipboard"] = opts_.perms.Clipboard;
  info["perms"] = permsJSON(opts_.perms);
  reply(info);
  std::optional<base::Json> enc;
  {
    // Only the copy is made under the lock; the send happens after it is released.
    std::lock_guard lock(mu_);
    enc = lastEnc_;
  }
  if (enc) reply(*enc);
}

// last is the sequence number to start from: only a clipboard change after it is considered. The
// loop ends when Sleep returns false.
void session::watchClipboard(uint32_t last) {
  clipboard::Clipboard& cb = deps_.clipboard();
  while (base::Sleep(stop_, std::chrono::milliseconds(500))) {
    const uint32_t seq = cb.Sequence();
    if (seq == last) continue;
    if (clipOn_ && seq != clipSeq_) {
      auto text = cb.ReadText();
      if (text && !text->empty()) reply(base::Json{{"t", "clip"}, {"s", cutCodePoints(*text, kMaxClipChars)}});
    }
    // Advances even when nothing was sent. If the number goes from 5 to 6 while clipOn_ is false,
    // last becomes 6, and switching it on later sends nothing until the next change.
    last = seq;
  }
}

}  // namespace app
