/*
 * Builds immutable error nodes and answers questions about them by walking from a node to its
 * cause until a match or the end of the chain. Message text is composed when a node is made, so
 * reading it later needs no walk.
 */
#include "base/error.hpp"

namespace kestrun::base {
namespace {

struct TextNode final : ErrorNode {
  explicit TextNode(std::string t) : text(std::move(t)) {}
  std::string Text() const override { return text; }
  std::string text;
};

struct CodeNode final : ErrorNode {
  CodeNode(std::error_code c, std::string t) : code(c), text(std::move(t)) {}
  std::string Text() const override { return text; }
  std::error_code Code() const override { return code; }
  std::error_code code;
  std::string text;
};

// Leaves Code() at its empty default: a code further down is found by walking to the cause, not
// copied up.
struct WrapNode final : ErrorNode {
  WrapNode(Error c, std::string t) : cause(std::move(c)), text(std::move(t)) {}
  std::string Text() const override { return text; }
  const Error* Cause() const override { return &cause; }
  Error cause;
  std::string text;
};

}  // namespace

Error Error::Unwrap() const {
  if (!node_) return {};
  const Error* c = node_->Cause();
  return c ? *c : Error{};
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; returning here also keeps the next line from
  // dereferencing a null node.
  if (!target) return !node_;
  std::error_code tc = target.node_->Code();
  // Raw pointers suffice, since this error keeps its first node alive and a wrapping node owns its
  // cause.
  for (const Error* e = this; e != nullptr && e->node_;) {
    if (e->node_ == target.node_) return true;
    if (tc && e->node_->Code() == tc) return true;
    e = e->node_->Cause();
  }
  return false;
}

bool Error::Is(std::error_code code) const {
  for (const Error* e = this; e != nullptr && e->node_;) {
    std::error_code c = e->node_->Code();
    // Comparing default conditions lets a system_category code match the generic_category code
    // made from a std::errc, which plain == would tell apart. Zero codes are skipped, so they
    // match nothing.
    if (c && (c == code || c.default_error_condition() == code.default_error_condition())) return true;
    e = e->node_->Cause();
  }
  return false;
}

std::error_code Error::Code() const {
  for (const Error* e = this; e != nullptr && e->node_;) {
    if (auto c = e->node_->Code()) return c;
    e = e->node_->Cause();
  }
  return {};
}

Error NewError(std::string text) { return Error(std::make_shared<TextNode>(std::move(text))); }

Error FromException(std::string_view what, std::exception_ptr e) {
  // Rethrowing is how the type held by the pointer is learned; e must not be null.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return NewError(std::string(what) + ": " + ex.what());
  } catch (...) {
    return NewError(std::string(what) + ": unknown exception");
  }
}

Error FromCode(std::error_code code, std::string text) {
  if (text.empty()) text = code.message();
  return Error(std::make_shared<CodeNode>(code, std::move(text)));
}

Error Wrap(Error cause, std::string_view prefix) {
  if (!cause) return {};
  std::string text(prefix);
  text += ": ";
  // The cause's message already includes its own causes, so one level is enough. It must be read
  // before cause is moved into the node.
  text += cause.Message();
  return Error(std::make_shared<WrapNode>(std::move(cause), std::move(text)));
}

Error WrapWithText(Error cause, std::string text) {
  // Unlike Wrap, an empty cause still yields an error here.
  if (!cause) return NewError(std::move(text));
  return Error(std::make_shared<WrapNode>(std::move(cause), std::move(text)));
}

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");
const Error ErrEOF = NewError("EOF");
const Error ErrClosedConn = NewError("use of closed network connection");

}  // namespace kestrun::base
