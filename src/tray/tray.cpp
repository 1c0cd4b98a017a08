// The icon's shared state, the text limits and the choice of an image of an icon file.
#include "tray/tray.h"

#include <algorithm>

#include "base/text.h"

namespace tray {

Tray::Tray(Options opts, std::function<bool(post)> poster)
    : opts_(std::move(opts)), icon_(opts_.Icon), tooltip_(opts_.Tooltip), poster_(std::move(poster)) {}

void Tray::SetState(std::string icon, std::string tooltip) {
  std::function<bool(post)> poster;
  {
    std::lock_guard lock(mu_);
    // An unchanged pair returns before posting, so an owner that repeats its state wakes the
    // window only for a real change.
    if (icon == icon_ && tooltip == tooltip_) return;
    icon_ = std::move(icon);
    tooltip_ = std::move(tooltip);
    // Copied under the lock because detach clears poster_ under it, and called after release so
    // that the poster never runs with mu_ held.
    poster = poster_;
  }
  if (poster) poster(post::refresh);
}

void Tray::Notify(std::string title, std::string text) {
  std::function<bool(post)> poster;
  {
    std::lock_guard lock(mu_);
    note_ = note{std::move(title), std::move(text)};
    poster = poster_;
  }
  if (poster) poster(post::refresh);
}

void Tray::Quit() {
  std::function<bool(post)> poster;
  {
    std::lock_guard lock(mu_);
    poster = poster_;
  }
  if (poster) poster(post::quit);
}

std::pair<std::string, std::string> Tray::State() const {
  std::lock_guard lock(mu_);
  return {icon_, tooltip_};
}

Tray::snapshot Tray::take() {
  std::lock_guard lock(mu_);
  snapshot s{icon_, tooltip_, std::move(note_)};
  // Moving out of an optional leaves it engaged; without the reset the next take would report a
  // pending notification again.
  note_.reset();
  return s;
}

void Tray::putBack(note n) {
  std::lock_guard lock(mu_);
  if (!note_) note_ = std::move(n);
}

void Tray::detach() {
  std::lock_guard lock(mu_);
  poster_ = nullptr;
}

size_t copyUTF16(char16_t* field, size_t n, std::string_view text) {
  if (n == 0) return 0;
  const std::u16string u = base::ToUTF16(text);
  // One unit is kept for the terminator: 200 units into a field of 128 leave 127, then the zero.
  size_t len = std::min(u.size(), n - 1);
  // A high surrogate whose partner was cut off is dropped with it.
  if (len > 0 && len < u.size() && u[len - 1] >= 0xD800 && u[len - 1] <= 0xDBFF) len--;
  std::copy_n(u.data(), len, field);
  field[len] = 0;
  return len;
}

namespace {

uint32_t le16(std::string_view d, size_t at) {
  return static_cast<uint8_t>(d[at]) | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8;
}
uint32_t le32(std::string_view d, size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }

}  // namespace

std::optional<icoImage> pickICOImage(std::string_view data, int size) {
  // ICONDIR: reserved, type (1 = icon), count; then 16-byte entries from offset 6.
  if (data.size() <= 5 || le16(data, 2) != 1) return std::nullopt;
  const uint32_t count = le16(data, 4);
  std::optional<size_t> chosen;
  int chosenWidth = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 6 + static_cast<size_t>(i) * 16;
    // The third entry starts at 6 + 32 = 38 and needs 54 bytes of data; a count larger than the
    // file holds ends here and keeps the choice made so far.
    if (at + 16 > data.size()) break;
    int width = static_cast<uint8_t>(data[at]);
    // The width is one byte, so the ICO format writes 256 as 0.
    if (width == 0) width = 256;
    bool take = false;
    if (!chosen) {
      take = true;
    } else if (width >= size) {
      // For size 20 and widths 16, 48, 24: 16 is taken as the first, 48 because 16 is too narrow,
      // 24 because it is narrower than 48 and still wide enough.
      take = chosenWidth < size || chosenWidth > width;
    } else {
      take = chosenWidth < size && chosenWidth < width;
    }
    if (take) {
      chosen = at;
      chosenWidth = width;
    }
  }
  if (!chosen) return std::nullopt;
  const uint64_t length = le32(data, *chosen + 8);
  const uint64_t offset = le32(data, *chosen + 12);
  // Both are 32-bit fields widened to 64 bits, so their sum cannot wrap round and pass the check.
  if (length == 0 || offset + length > data.size()) return std::nullopt;
  return icoImage{static_cast<size_t>(offset), static_cast<size_t>(length), chosenWidth};
}

}  // namespace tray
