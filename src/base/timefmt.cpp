/*
 * Converts between nanosecond UTC instants and RFC 3339 text. Formatting splits an instant into
 * calendar day and time of day and prints both. Parsing reads fixed positions up to the seconds,
 * then moves a position through the optional fraction and the offset; calendar values are checked
 * only once the whole text has matched.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <limits>

#include "base/text.h"

namespace base {

using namespace std::chrono;

std::string FormatRFC3339(Instant t) {
  // Rounds down rather than towards zero, so instants before 1970 keep a non-negative time of day:
  // one nanosecond before the epoch is 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = Format("%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                           static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                           static_cast<int>(hms.seconds().count()));
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    char digits[10];
    // The zero padding keeps each digit's place: 5000000 ns prints as "005000000" and is then cut
    // to "005".
    std::snprintf(digits, sizeof digits, "%09lld", frac);
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<size_t>(len));
  }
  out += 'Z';
  return out;
}

namespace {
// Reads exactly n decimal digits at pos; on failure out is left unwritten.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}
}  // namespace

Result<Instant> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Format("parse time %s: not RFC 3339", Quote(s).c_str())); };
  int Y, M, D, h, m, sec;
  // The length test must come before the direct indexing; 20 is 19 characters up to the seconds
  // plus at least a "Z".
  if (!digits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &M) || s[7] != '-' ||
      !digits(s, 8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &h) || s[13] != ':' ||
      !digits(s, 14, 2, &m) || s[16] != ':' || !digits(s, 17, 2, &sec))
    return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, not rounded. A shorter fraction is scaled
      // up below: ".5" becomes 500000000.
      if (n < 9) frac = frac * 10 + (s[pos] - '0'), ++n;
      ++pos;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) frac *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, &om))
      return bad();
    // Signed minutes ahead of UTC, subtracted later: "-01:30" gives -90, so 90 minutes are added.
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Second 60 is accepted for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return bad();
  // Whole seconds first: an Instant counts nanoseconds in 64 bits, which reach only from 1677 to
  // 2262; a time outside that is refused instead of overflowing.
  const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - minutes{offset};
  // The second held back leaves room to add the fraction.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  const int64_t n = whole.time_since_epoch().count();
  if (n > kMaxSeconds || n < -kMaxSeconds) return Fail(Format("parse time %s: out of range", Quote(s).c_str()));
  return time_point_cast<nanoseconds>(whole) + nanoseconds{frac};
}

}  // namespace base
