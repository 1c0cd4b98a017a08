/*
 * Turns the question window's data into text lines, a countdown, key outcomes and boxes, without
 * drawing or keeping state between calls. RightsLines makes the lines that ComputeLayout wraps and
 * stacks under the question, a running y carrying each block's bottom to the next. The window's
 * height follows from that stack, and PlaceButtons then works from the finished size. Results are
 * already scaled, so a change of scale needs a fresh ComputeLayout.
 */
#include "question/layout.h"

#include <algorithm>

namespace question {

namespace {

std::string appNames(const std::vector<std::string>& apps) {
  std::string names;
  for (const auto& a : apps) {
    std::string n = a;
    // The size check keeps size() - 4 from wrapping on short names. Only the copied tail is
    // lowered, so the rest keeps its case: "Paint.EXE" and "calc" give "Paint, calc".
    if (n.size() >= 4) {
      std::string tail = n.substr(n.size() - 4);
      std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
      if (tail == ".exe") n.resize(n.size() - 4);
    }
    if (!names.empty()) names += ", ";
    names += n;
  }
  return names;
}

}  // namespace

std::vector<std::string> RightsLines(const Rights& r) {
  std::vector<std::string> out;
  out.push_back(r.apps.empty() ? "See your whole screen" : "See only these applications: " + appNames(r.apps));
  if (r.audio) out.push_back("Hear this computer's sound");
  out.push_back(r.control ? "Use your mouse and keyboard" : "Only watch: no mouse or keyboard");
  if (r.clipboard) out.push_back("Copy and paste between the two computers");
  if (r.upload) out.push_back("Send files to this computer");
  if (r.download) out.push_back("Take files from this computer");
  if (r.system) out.push_back("Act on sign-in and administrator prompts");
  return out;
}

std::string CountdownText(std::chrono::milliseconds left) {
  // Adding 999 before dividing rounds up: 41,001 ms gives 42, so 0:00 appears only when no time is
  // left. Past the deadline the quotient is zero or negative and max holds it at 0.
  const long long s = std::max<long long>(0, (left.count() + 999) / 1000);
  const long long sec = s % 60;
  return "Time left to answer: " + std::to_string(s / 60) + ":" + (sec < 10 ? "0" : "") + std::to_string(sec);
}

KeyResult OnKey(Button focus, ui::Key key) {
  // None counts as No, so Enter without a focus refuses and Tab moves to Yes.
  if (focus == Button::None) focus = Button::No;
  switch (key) {
    case ui::Key::Enter:
    case ui::Key::Space:
      return {focus, focus == Button::Yes};
    case ui::Key::Escape:
    case ui::Key::No:
      return {focus, false};
    case ui::Key::Yes:
      return {focus, true};
    case ui::Key::Tab:
    case ui::Key::BackTab:
    case ui::Key::Left:
    case ui::Key::Right:
      return {focus == Button::Yes ? Button::No : Button::Yes, std::nullopt};
    default:
      return {focus, std::nullopt};
  }
}

void PlaceButtons(double scale, int width, int height, Box& yes, Box& no) {
  const auto row = ui::dialog::Buttons(scale, width, height, 2);
  yes = row[0];
  no = row[1];
}

Layout ComputeLayout(double scale, std::string_view text, const std::vector<std::string>& rights,
                     const ui::Measure& measure, int lineHeight) {
  const auto s = [scale](double v) { return ui::Scaled(v, scale); };
  Layout l;
  l.fonts = FontsAt(scale);
  l.lineHeight = lineHeight;
  l.width = s(440);
  const ui::dialog::Frame frame = ui::dialog::FrameAt(scale, l.width);
  const int L = frame.left, R = frame.right;
  l.heading = frame.heading;

  // The question: paragraphs apart by an empty line, as the text has them.
  int y = s(50);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view para = text.substr(pos, end - pos);
    if (para.empty()) {
      // A blank line is kept only after a non-blank one, so leading blanks vanish and runs shrink
      // to one: "A\n\n\nB" becomes A, "", B. A trailing blank is dropped after the loop.
      if (!l.textLines.empty() && !l.textLines.back().empty()) l.textLines.emplace_back();
    } else {
      for (auto& line : ui::Wrap(para, R - L, measure)) l.textLines.push_back(std::move(line));
    }
    pos = end + 1;
  }
  while (!l.textLines.empty() && l.textLines.back().empty()) l.textLines.pop_back();
  l.text = {L, y, R, y + static_cast<int>(l.textLines.size()) * lineHeight};
  y = l.text.bottom;

  if (!rights.empty()) {
    const int pad = s(14), bulletRoom = s(16);
    y += s(14);
    l.rightsHeading = {L + pad, y + pad, R - pad, y + pad + lineHeight};
    int ry = l.rightsHeading.bottom + s(4);
    for (const auto& r : rights) {
      bool first = true;
      // The wrap width must equal the width of l.rights below, or lines would not fit their box.
      // bullet grows in step with rightsLines because the painter indexes both with the same i.
      for (auto& line : ui::Wrap(r, R - pad - (L + pad + bulletRoom), measure)) {
        l.rightsLines.push_back(std::move(line));
        l.bullet.push_back(first);
        first = false;
      }
    }
    l.rights = {L + pad + bulletRoom, ry, R - pad, ry + static_cast<int>(l.rightsLines.size()) * lineHeight};
    l.rightsBox = {L, y, R, l.rights.bottom + pad};
    y = l.rightsBox.bottom;
  }

  const ui::dialog::StatusLine status = ui::dialog::StatusAt(scale, L, R, y + s(24));
  l.dot = status.dot;
  l.countdown = status.text;
  // The height must be set first, as PlaceButtons takes it as input.
  l.height = ui::dialog::HeightWithButtons(scale, l.countdown.bottom);
  PlaceButtons(scale, l.width, l.height, l.yes, l.no);
  l.boxCorner = frame.panelCorner;
  l.buttonCorner = frame.buttonCorner;
  return l;
}

}  // namespace question
