#include "base/json.h"

namespace base {

namespace {

// Brackets opened and not yet closed, outside strings, exceed the limit somewhere in the text.
bool nestedTooDeeply(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // The parser itself copes with any depth, but copying, comparing or writing a value recurses
  // once per level: a message of a few hundred kilobytes of brackets would overflow the stack
  // of whichever thread touches it next.
  if (nestedTooDeeply(text)) return Fail("JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace base
