/*
 * Builds each log line completely, then hands it to the outputs in turn under one mutex, which
 * guards the list and keeps lines from mixing. Logf formats its text and passes it to Log. An
 * output's Write must not log, since the mutex is not recursive.
 */
#include "base/log.h"

#include <chrono>
#include <cstdarg>
#include <ctime>
#include <mutex>

#include "base/errors.h"
#include "base/vformat.h"

namespace base {

namespace {
std::mutex g_mu;

// Call with g_mu held. The list is built on first use, so it starts with standard error.
std::vector<std::shared_ptr<LogOutput>>& outputs() {
  static std::vector<std::shared_ptr<LogOutput>> outs{StderrOutput()};
  return outs;
}

bool localTime(std::time_t t, std::tm* out) {
#ifdef _WIN32
  return localtime_s(out, &t) == 0;
#else
  return localtime_r(&t, out) != nullptr;
#endif
}
}  // namespace

StreamOutput::~StreamOutput() {
  if (owned_ && f_) std::fclose(f_);
}

void StreamOutput::Write(std::string_view bytes) {
  if (!f_) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f_);
  std::fflush(f_);
}

std::shared_ptr<LogOutput> StdoutOutput() {
  static auto out = std::make_shared<StreamOutput>(stdout, false);
  return out;
}

std::shared_ptr<LogOutput> StderrOutput() {
  static auto out = std::make_shared<StreamOutput>(stderr, false);
  return out;
}

void SetLogOutputs(std::vector<std::shared_ptr<LogOutput>> outs) {
  std::lock_guard lock(g_mu);
  outputs() = std::move(outs);
}

std::string LogPrefix() {
  std::tm tm{};
  if (!localTime(std::time(nullptr), &tm)) return "0000/00/00 00:00:00 ";
  return Format("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
}

void Log(std::string_view message) {
  std::string line = LogPrefix();
  line.append(message);
  // The prefix is never empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_mu);
  for (const auto& o : outputs()) o->Write(line);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::optional<std::string> msg = VFormat(fmt, ap);
  va_end(ap);
  // Without a formatted result the bare format text is logged.
  Log(msg ? std::string_view(*msg) : std::string_view(fmt));
}

}  // namespace base
