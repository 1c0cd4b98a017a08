/*
 * Options are registered with a pointer to the caller's variable, a default and a help text; Parse
 * then walks the arguments and stores converted values straight through those pointers. The
 * pointer is kept untyped, and the kind beside it decides which cast is used, so the two must
 * agree. Options have to be registered before Parse, which looks names up in the map that Usage
 * also prints. Failures come back as error values, with a sentinel for a help request.
 */
#include "base/flags.h"

#include <charconv>
#include <limits>

#include "base/text.h"

namespace base {

const Error ErrHelp = Error::Sentinel("flag: help requested");

// Reads the digits as an unsigned magnitude and applies the sign last, so that the lowest int64_t,
// whose magnitude is one above the highest, can be read. "-0x10" loses its sign, then its prefix,
// reads 10 in base 16 and gives -16.
Result<int64_t> ParseInt(std::string_view s) {
  const auto bad = Fail("invalid syntax");
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal; "017" is read in base 8 as 15, and "08" fails because 8 is no octal
  // digit.
  if (t.size() > 1 && t[0] == '0') {
    const char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') {
      base = 16, t.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, t.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, t.remove_prefix(2);
    } else {
      base = 8, t.remove_prefix(1);
    }
  }
  if (t.empty() || t[0] == '+' || t[0] == '-') return bad;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), u, base);
  // On overflow from_chars still moves end past the digits, so trailing characters count as bad
  // syntax before the range is looked at.
  if (end != t.data() + t.size()) return bad;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || u > limit) return Fail("value out of range");
  if (ec != std::errc()) return bad;
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

Result<bool> ParseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Fail("invalid syntax");
}

void FlagSet::String(std::string* var, const std::string& name, const std::string& def, const std::string& help) {
  *var = def;
  flags_[name] = Flag{Kind::string, var, def, help};
}

void FlagSet::Int(int64_t* var, const std::string& name, int64_t def, const std::string& help) {
  *var = def;
  flags_[name] = Flag{Kind::integer, var, std::to_string(def), help};
}

void FlagSet::Bool(bool* var, const std::string& name, bool def, const std::string& help) {
  *var = def;
  flags_[name] = Flag{Kind::boolean, var, def ? "true" : "false", help};
}

Status FlagSet::set(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::string:
      *static_cast<std::string*>(f.var) = value;
      return {};
    case Kind::integer: {
      auto v = ParseInt(value);
      if (!v) return Fail(Format("invalid value %s for flag -%s: %s", Quote(value).c_str(), name.c_str(),
                                 v.error().Message() == "invalid syntax" ? "parse error" : v.error().Message().c_str()));
      *static_cast<int64_t*>(f.var) = *v;
      return {};
    }
    case Kind::boolean: {
      auto v = ParseBool(value);
      if (!v) return Fail(Format("invalid boolean value %s for -%s: parse error", Quote(value).c_str(), name.c_str()));
      *static_cast<bool*>(f.var) = *v;
      return {};
    }
  }
  return {};
}

// On an error the options already handled keep their new values and Rest is empty.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Format("bad flag syntax: %s", s.c_str()));
    std::string value;
    bool hasValue = false;
    // The first = splits: "-o=a=b" gives o the value a=b, and "-o=" gives an empty value instead
    // of taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the map, so a program may define its own h or help.
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Fail(Format("flag provided but not defined: -%s", name.c_str()));
    }
    Flag& f = it->second;
    // A boolean does not take the next argument: "-v false" sets v to true, and false ends the
    // options.
    if (f.kind == Kind::boolean && !hasValue) {
      *static_cast<bool*>(f.var) = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Fail(Format("flag needs an argument: -%s", name.c_str()));
      // Taken even when it starts with a dash, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    if (auto st = set(name, f, value); !st) return st;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::string) line += " string";
    if (f.kind == Kind::integer) line += " int";
    // A one-letter boolean fits on the line; everything else gets its help below.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    // A default that is empty, 0 or false goes unmentioned.
    const bool zero = (f.kind == Kind::string && f.def.empty()) || (f.kind == Kind::integer && f.def == "0") ||
                      (f.kind == Kind::boolean && f.def == "false");
    if (!zero) line += " (default " + (f.kind == Kind::string ? Quote(f.def) : f.def) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace base
