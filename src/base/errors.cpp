/*
 * Builds errors as nodes that point to their causes, so wrapping or joining adds a node on top and
 * shares the ones below. Is searches all the causes for one particular node, while Code follows
 * only the first cause of each node to find a number. Messages are composed when a node is made,
 * with printf-style text going through VFormat.
 */
#include "base/errors.h"
#include "base/vformat.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace base {

// An Error without a node means no error. Causes are shared and const, so several errors can hold
// the same one.
struct Error::Node {
  std::string message;
  std::vector<std::shared_ptr<const Node>> causes;
  Domain domain = Domain::none;
  int64_t code = 0;
};

const Error ErrCancelled = Error::Sentinel("context canceled");

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

// The cause's text is not added to the message, unlike in Wrap, but Is and Code still reach it.
Error Error::New(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  if (cause.node_) n->causes.push_back(cause.node_);
  return Error(std::move(n));
}

Error Error::HResult(int32_t hr) {
  auto n = std::make_shared<Node>();
  n->message = Format("HRESULT 0x%08X", static_cast<uint32_t>(hr));
  n->domain = Domain::hresult;
  // Kept signed, so 0x80070005 is stored as -2147024891; compare Code's result with the signed
  // value.
  n->code = hr;
  return Error(std::move(n));
}

Error Error::Win32(uint32_t code, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = message.empty() ? Format("Windows error %u", code) : std::move(message);
  n->domain = Domain::win32;
  n->code = code;
  return Error(std::move(n));
}

Error Error::Posix(int err) {
  auto n = std::make_shared<Node>();
  n->message = std::strerror(err);
  n->domain = Domain::posix;
  n->code = err;
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errs) {
  auto n = std::make_shared<Node>();
  for (const auto& e : errs) {
    // Entries without an error are skipped, and if none remain the result is no error.
    if (!e) continue;
    if (!n->causes.empty()) n->message += '\n';
    n->message += e.Message();
    n->causes.push_back(e.node_);
  }
  if (n->causes.empty()) return Error();
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context) const {
  // Wrapping no error gives no error, so a result can be wrapped without testing it first.
  if (!node_) return Error();
  auto n = std::make_shared<Node>();
  n->message.reserve(context.size() + 2 + node_->message.size());
  n->message.append(context).append(": ").append(node_->message);
  n->causes.push_back(node_);
  return Error(std::move(n));
}

const std::string& Error::Message() const {
  // Static because a reference is returned and must outlive the call.
  static const std::string empty;
  return node_ ? node_->message : empty;
}


// Compares node identity, not text: two errors made separately with equal messages don't match. No
// error matches only no error.
bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return node_ == target.node_;
  // Iterative walk: chains are short, joins are rare.
  std::vector<const Node*> todo{node_.get()};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n == target.node_.get()) return true;
    for (const auto& c : n->causes) todo.push_back(c.get());
  }
  return false;
}

std::optional<int64_t> Error::Code(Domain domain) const {
  const Node* n = node_.get();
  std::optional<int64_t> found;
  while (n) {
    // Later finds overwrite earlier ones, so the innermost code in the domain wins. Below a joined
    // error only its first branch is looked at.
    if (n->domain == domain) found = n->code;
    n = n->causes.empty() ? nullptr : n->causes.front().get();
  }
  return found;
}

std::optional<std::string> VFormat(const char* fmt, va_list ap) {
  va_list ap2;
  // The first vsnprintf uses up ap, so the copy must be taken before it for a possible second
  // pass.
  va_copy(ap2, ap);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::optional<std::string> out;
  // Up to 255 characters fit beside the terminator; longer text is formatted again at its exact
  // size. A negative n leaves the result empty.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.emplace(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.emplace(static_cast<size_t>(n), '\0');
    // The extra 1 lets the terminator land on the string's own final null.
    std::vsnprintf(out->data(), out->size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::optional<std::string> out = VFormat(fmt, ap);
  va_end(ap);
  return out ? std::move(*out) : std::string();
}

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::optional<std::string> out = VFormat(fmt, ap);
  va_end(ap);
  // If formatting fails, the raw format becomes the message, so the error still says something;
  // Format returns an empty string instead.
  return Error::New(out ? std::move(*out) : std::string(fmt));
}

}  // namespace base
