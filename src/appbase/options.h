// The command line: the options record every role receives, the limits of a streaming run,
// and the arguments handed on to the copies of the program that roles start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/version.h"
#include "session/config.h"

namespace app {

inline constexpr const char* kVersion = base::kVersion;
inline constexpr const char* kProgram = "kestrelvane-agent";
inline constexpr const char* kDefaultServer = "https://api.kestrelvane.com";
inline constexpr const char* kDefaultWeb = "https://kestrelvane.com";

// The limits of a run that streams.
using config = session::config;

struct options {
  std::string Server;
  std::string Web;
  std::string Name;
  int64_t FPS = 30;
  int64_t Bitrate = 8000000;
  bool Portable = false;
  bool Reset = false;
  bool NoBrowser = false;
  bool LAN = false;
  std::string Addr = ":8080";
  // Tests of the LAN mode only: the viewer is limited to these applications (comma-separated).
  std::string LANApps;
  int64_t Parent = 0;
  bool Link = false;
  bool Relaunched = false;
  bool Quiet = false;
  std::string Team;
  bool Version = false;
  bool NoAudio = false;
  // Linux: "x11" or "wayland"; empty: chosen from the environment.
  std::string Backend;
  // Tests only: how long the question at the computer waits, in milliseconds (0: a minute).
  int64_t AskTimeoutMs = 0;

  // Frame rate clamped to 1..60, bitrate raised to at least 500000, the question's time-out
  // when one is given.
  config cfg() const;
  // The options that differ from the built-in defaults, in a fixed order:
  // -server, -web, -name, -fps, -bitrate, -no-audio, -backend, -ask-timeout-ms.
  std::vector<std::string> passthrough() const;
};

struct parsedCommandLine {
  std::string command;  // lower-cased command word, empty when there is none
  options opts;
};

// Parses the arguments (without the program name). On an option error the error carries the
// parser's text (or base::ErrHelp) and usage holds the summary.
base::Result<parsedCommandLine> parseCommandLine(const std::vector<std::string>& args, std::string* usage);

// "Kestrelvane-Agent/1.0.2 (windows)" on Windows, "(linux)" on Linux.
std::string userAgentText();

}  // namespace app
