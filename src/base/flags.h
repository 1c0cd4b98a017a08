// A command-line option parser with single-dash options:
//   -name value, -name=value, --name value; booleans -name alone or -name=false;
//   parsing stops at the first non-option or after "--"; -h and -help ask for the usage.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The variable must outlive Parse; it is set to the default now.
  void String(std::string* var, const std::string& name, const std::string& def, const std::string& help);
  void Int(int64_t* var, const std::string& name, int64_t def, const std::string& help);
  void Bool(bool* var, const std::string& name, bool def, const std::string& help);

  // Parses args (without the program name). The error is ErrHelp for -h/-help, else the
  // option error's text ("flag provided but not defined: -x", ...).
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <program>:" and one entry per option in alphabetical order.
  std::string Usage() const;

 private:
  enum class Kind { string, integer, boolean };
  struct Flag {
    Kind kind;
    void* var;
    std::string def;
    std::string help;
  };
  Status set(const std::string& name, Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

extern const Error ErrHelp;

// Go-style integer text: optional sign, then decimal, 0x hex, 0o or leading-0 octal, 0b binary.
Result<int64_t> ParseInt(std::string_view s);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

}  // namespace base
