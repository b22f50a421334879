// Errors as values.
//
// An Error is either empty (no error) or refers to an immutable node that
// carries its full message text, an optional wrapped cause and an optional
// std::error_code. Identity is by node: a sentinel such as ErrNotPaired is
// one node made once, and Is() walks the wrap chain looking for it.
//
//   inline const Error ErrNotPaired = NewError("device is not paired");
//   Error e = Wrap(ErrNotPaired, "session ab12cd34");   // "session ab12cd34: device is not paired"
//   e.Is(ErrNotPaired)                                    // true
//
// Errors with data derive from ErrorNode and are found with As<T>().
#pragma once

#include <cassert>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrun::base {

class Error;

struct ErrorNode {
  virtual ~ErrorNode() = default;
  // The whole message of this error, causes included.
  virtual std::string Text() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* Cause() const { return nullptr; }
  // A system or library error code this error stands for, if any.
  virtual std::error_code Code() const { return {}; }
};

class Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) noexcept : node_(std::move(node)) {}

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The message; "<nil>" for no error (as %v prints it).
  std::string Message() const { return node_ ? node_->Text() : "<nil>"; }

  // The wrapped cause (empty when none).
  Error Unwrap() const;

  // True when this error or any error in its wrap chain is `target`
  // (same node), or carries the same non-zero error code as `target`.
  bool Is(const Error& target) const;
  // True when this error or any cause carries an error code equal to `code`
  // (std::error_code comparison, so error conditions work too).
  bool Is(std::error_code code) const;
  bool Is(std::errc cond) const { return Is(std::make_error_code(cond)); }

  // The first node in the chain of dynamic type T, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorNode* n = node_.get(); n != nullptr;) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
      const Error* c = n->Cause();
      n = c ? c->node_.get() : nullptr;
    }
    return nullptr;
  }

  // The first non-zero error code in the chain.
  std::error_code Code() const;

  const ErrorNode* node() const noexcept { return node_.get(); }
  // Identity comparison (same node), not message comparison.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new error with its own identity and a fixed text.
Error NewError(std::string text);
// An error standing for a system or library code. The text defaults to the
// code's message.
Error FromCode(std::error_code code, std::string text = {});
// "prefix: <cause text>", with `cause` kept inspectable. Returns no error
// when cause is empty.
Error Wrap(Error cause, std::string_view prefix);
// An error with its own full text that still wraps `cause` (for messages in
// which the cause does not come last).
Error WrapWithText(Error cause, std::string text);
// What an escaped exception says, as "what: <its message>", or "what:
// unknown exception" for one that is not a std::exception.
Error FromException(std::string_view what, std::exception_ptr e);

// Well-known errors shared by all packages.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrEOF;               // "EOF": the end of a byte stream
extern const Error ErrClosedConn;        // "use of closed network connection"

// Result<T>: a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  bool ok() const noexcept { return !err_; }
  explicit operator bool() const noexcept { return ok(); }

  const Error& error() const noexcept { return err_; }
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kestrun::base
