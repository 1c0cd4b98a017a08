// Errors are values. An Error is empty (no error) or an immutable chain of messages built by
// wrapping: Wrap("set offer") of "HRESULT 0x80004005" reads "set offer: HRESULT 0x80004005".
// Sentinels are single values recognised by identity anywhere in the chain (Is).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error {
 public:
  // Where a numeric system code came from.
  enum class Domain : uint8_t { none, hresult, win32, posix };

  Error() = default;  // no error

  static Error New(std::string message);
  // An error with its own complete text that still wraps cause (Is and Code see through it),
  // for texts where the cause is not at the end: "dial failed; reconnecting in 2s".
  static Error New(std::string message, const Error& cause);
  // A sentinel: compare with Is, never by text.
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // The cause of a failed COM call: "HRESULT 0x%08X".
  static Error HResult(int32_t hr);
  // A Win32 error code (GetLastError), with the system's message text when known.
  static Error Win32(uint32_t code, std::string message);
  // A POSIX errno value with strerror's text.
  static Error Posix(int err);
  // Several errors joined by line feeds; empty errors are skipped, none left gives no error.
  static Error Join(const std::vector<Error>& errs);

  // "context: cause". Wrapping no error gives no error.
  Error Wrap(std::string_view context) const;

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& Message() const;

  // True when target is this error or anywhere in its chain (joined errors included).
  bool Is(const Error& target) const;
  // The innermost numeric code of the given domain in the chain.
  std::optional<int64_t> Code(Domain domain) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The end of a cancelled context; recognised through wrapping by IsCancelled.
extern const Error ErrCancelled;
inline bool IsCancelled(const Error& err) { return err.Is(ErrCancelled); }

// A value, or the error why there is none. Never ignored without saying so: a result that
// nobody looks at is a failure that nobody hears of (write (void) where that is meant).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// return Fail(err.Wrap("step"));
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error::New(std::move(message))); }

// The error of a Status, or no error.
inline Error ErrorOf(const Status& s) { return s ? Error() : s.error(); }

}  // namespace base
