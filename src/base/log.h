// The process logger. Every line is "YYYY/MM/DD HH:MM:SS message" in local time; a line end
// is added when the message has none. Safe from any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A destination of log lines.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Writes to a stdio stream; owns it when asked to (a file opened for the log).
class StreamOutput : public LogOutput {
 public:
  StreamOutput(std::FILE* f, bool owned) : f_(f), owned_(owned) {}
  ~StreamOutput() override;
  void Write(std::string_view bytes) override;

 private:
  std::FILE* f_;
  bool owned_;
};

std::shared_ptr<LogOutput> StdoutOutput();
std::shared_ptr<LogOutput> StderrOutput();

// Replaces the outputs; an empty list discards. The default is standard error.
void SetLogOutputs(std::vector<std::shared_ptr<LogOutput>> outputs);

void Log(std::string_view message);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The line prefix for the current local time, "2026/12/15 02:47:38 ".
std::string LogPrefix();

}  // namespace base
