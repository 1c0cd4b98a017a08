#include "supportui/layout.h"

#include <cmath>

namespace supportui {

Colour DotColour(int state) {
  switch (state) {
    case StateWaiting:
      return {251, 191, 36};
    case StateConnected:
      return {52, 211, 153};
    case StateProblem:
      return {239, 68, 68};
    default:
      return {154, 161, 178};
  }
}

std::string_view ButtonText(int state) { return state == StateConnected ? kEndSessionText : kCloseText; }

Colour ButtonColour(int state, bool hover) {
  if (state == StateConnected) return hover ? kEndButtonHover : kEndButton;
  return hover ? kButtonHover : kButton;
}

int Scaled(double size, double scale) { return static_cast<int>(std::floor(size * scale + 0.5)); }

Layout ComputeLayout(double scale, int clientWidth) {
  Layout l;
  const auto s = [scale](double v) { return Scaled(v, scale); };
  l.width = s(440);
  l.height = s(360);
  const int L = s(24);
  const int R = (clientWidth > 0 ? clientWidth : l.width) - L;
  l.heading = {L, s(22), R, s(42)};
  l.codeBox = {L, s(48), R, s(124)};
  l.codeCorner = s(14);
  l.instructions = {L, s(136), R, s(178)};
  l.warning = {L, s(184), R, s(226)};
  const int y0 = s(250);
  l.dot = {L, y0 - s(4), L + s(9), y0 + s(5)};
  l.status = {L + s(18), y0 - s(11), R, y0 + s(12)};
  l.button = {s(24), l.height - s(64), l.width - s(24), l.height - s(22)};
  l.buttonCorner = s(10);
  l.label = {s(13), 600};
  l.code = {s(40), 700};
  l.body = {s(13.5), 400};
  l.buttonFont = {s(14), 600};
  return l;
}

std::vector<std::string> Wrap(std::string_view text, int width, const std::function<int(std::string_view)>& measure) {
  std::vector<std::string> lines;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') pos++;
    if (pos >= text.size()) break;
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    std::string next = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (!line.empty() && measure(next) > width) {
      lines.push_back(std::move(line));
      line = std::string(word);
    } else {
      line = std::move(next);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace supportui
