// JSON on nlohmann/json. ordered_json keeps keys in the order they were set, which is the
// order written files and messages use.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace base {

using Json = nlohmann::ordered_json;

// Far deeper than anything this system writes or reads.
inline constexpr int kMaxJsonDepth = 64;

// Parses text; the library's exception becomes an error, and so does nesting deeper than
// kMaxJsonDepth (every message from outside comes through here).
Result<Json> ParseJson(std::string_view text);

// Two-space indentation, no line end after the closing brace.
inline std::string DumpIndented(const Json& j) { return j.dump(2); }

// The member key of an object when it is there and of type T, else nothing.
template <class T>
std::optional<T> Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return std::nullopt;
    } else if constexpr (std::is_integral_v<T>) {
      if (!it->is_number_integer()) return std::nullopt;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!it->is_number()) return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return std::nullopt;
    }
    return it->template get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Reads the member key of obj into out, as a decoder of a record does: an absent or null
// member leaves out as it is; a member of another type is an error naming the key and the type
// wanted ("version is not a string", "... is not an integer", "... is not a number",
// "... is not a boolean").
template <class T>
Status ReadMember(const Json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto v = Member<T>(obj, key);
  if (!v) {
    const char* wanted = std::is_same_v<T, bool>          ? "a boolean"
                         : std::is_integral_v<T>          ? "an integer"
                         : std::is_floating_point_v<T>    ? "a number"
                         : std::is_same_v<T, std::string> ? "a string"
                                                          : "of the right type";
    return Fail(std::string(key) + " is not " + wanted);
  }
  out = std::move(*v);
  return {};
}

}  // namespace base
