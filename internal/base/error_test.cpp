/*
 * Exercises error chains from the outside: message text, identity, code matching, typed lookup and
 * Result. Two local node types stand in for errors defined by other code, one placed in a chain
 * and one left out, so that As is seen both to find and to miss.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

namespace kestrun::base {
namespace {

// Composes its text on request and exposes its cause, which lets Is and As walk on through it.
struct PathError final : ErrorNode {
  PathError(std::string p, Error c) : path(std::move(p)), cause(std::move(c)) {}
  std::string Text() const override { return path + ": " + cause.Message(); }
  const Error* Cause() const override { return &cause; }
  std::string path;
  Error cause;
};

struct OtherNode final : ErrorNode {
  std::string Text() const override { return "other"; }
};

TEST(Error, WrapTextAndChain) {
  const Error base = NewError("b");
  Error e = Wrap(Wrap(base, "a"), "outer");
  EXPECT_EQ(e.Message(), "outer: a: b");
  EXPECT_EQ(e.Unwrap().Message(), "a: b");
  // Compares nodes, not text: unwrapping twice must give back the very node that was wrapped.
  EXPECT_EQ(e.Unwrap().Unwrap(), base);
  EXPECT_FALSE(e.Unwrap().Unwrap().Unwrap());

  EXPECT_FALSE(Wrap(Error{}, "ctx"));
  EXPECT_EQ(Error{}.Message(), "<nil>");
  Error t = WrapWithText(base, "no answer (b)");
  EXPECT_EQ(t.Message(), "no answer (b)");
  EXPECT_TRUE(t.Is(base));
}

TEST(Error, FromExceptionNamesWhatFailed) {
  EXPECT_EQ(FromException("open", std::make_exception_ptr(std::runtime_error("bad thing"))).Message(),
            "open: bad thing");
  // An int is not a std::exception, so this takes the catch-all branch and no message can be
  // quoted.
  EXPECT_EQ(FromException("bench", std::make_exception_ptr(42)).Message(), "bench: unknown exception");
}

TEST(Error, IsByIdentityNotText) {
  const Error sentinel = NewError("device is not paired");
  // Same text but a second node, so it must not match the sentinel.
  const Error lookalike = NewError("device is not paired");
  Error e = Wrap(Wrap(sentinel, "session ab12cd34"), "pairing");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_FALSE(e.Is(lookalike));
  EXPECT_FALSE(e.Is(ErrCanceled));
  EXPECT_FALSE(Error{}.Is(sentinel));
  EXPECT_TRUE(Error{}.Is(Error{}));
  EXPECT_FALSE(e.Is(Error{}));
}

TEST(Error, IsByCode) {
  Error sys = Wrap(FromCode(std::error_code(ECONNREFUSED, std::system_category())), "dial");
  // The stored code is in system_category and the errc becomes a generic_category code, so this
  // passes through their shared default condition.
  EXPECT_TRUE(sys.Is(std::errc::connection_refused));
  EXPECT_FALSE(sys.Is(std::errc::timed_out));
  EXPECT_EQ(sys.Code(), std::error_code(ECONNREFUSED, std::system_category()));
  // No text was given to FromCode, so the code's own message follows the prefix.
  EXPECT_EQ(sys.Message(), "dial: " + std::system_category().message(ECONNREFUSED));

  // A sentinel that stands for a code matches any error carrying that code.
  const Error timeout = FromCode(std::make_error_code(std::errc::timed_out), "timeout");
  // Made separately from timeout and with different text, so only the equal code inside the wrap
  // can make them match.
  Error other = Wrap(FromCode(std::make_error_code(std::errc::timed_out)), "read");
  EXPECT_TRUE(other.Is(timeout));
  EXPECT_FALSE(sys.Is(timeout));
  EXPECT_FALSE(NewError("x").Code());
}

TEST(Error, AsFindsTypedNodeThroughWraps) {
  const Error cause = NewError("permission denied");
  // The typed node sits in the middle of the chain: As must step past the outer wrap to reach it,
  // and Is must go through it to reach cause.
  Error e = Wrap(Error(std::make_shared<PathError>("state/devices.json", cause)), "save");
  EXPECT_EQ(e.Message(), "save: state/devices.json: permission denied");
  const PathError* pe = e.As<PathError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->path, "state/devices.json");
  EXPECT_EQ(e.As<OtherNode>(), nullptr);
  EXPECT_TRUE(e.Is(cause));
  EXPECT_EQ(Error{}.As<PathError>(), nullptr);
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  // Copying the sentinel into the Result shares its node, which is why Is still recognises it
  // below.
  Result<int> bad = ErrEOF;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrEOF));
  EXPECT_EQ(bad.error().Message(), "EOF");
}

}  // namespace
}  // namespace kestrun::base
