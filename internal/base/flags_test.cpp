/*
 * Exercises FlagSet end to end: flags are registered, an argument list is parsed, and the returned
 * pointers, leftover arguments and printed text are compared with what is expected. The table test
 * runs each row against a fresh flag set whose defaults match Values, so a row names just what its
 * arguments change. Printed text goes to a temporary file through Capture, except in the death
 * test, where Parse ends a child process and its exit code and standard error are checked. Smaller
 * tests cover Given, the usage layout and the repeatable string flag.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

namespace kestrun::base {
namespace {

using namespace std::chrono_literals;

// Everything written to a FILE*, read back.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  // Flushes so that buffered writes reach the file, then reads from the start, so a second call
  // returns the whole text again.
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// These defaults must equal the ones registered in ParseTable; a row whose want is {} then means
// that no flag changed. q starts true so that switching a flag off shows up.
struct Values {
  bool v = false;
  bool q = true;
  std::int64_t n = 7;
  std::string s = "def";
  std::chrono::nanoseconds d = 1s;
};

struct Case {
  std::vector<std::string> args;
  // "" for success, "help" for ErrHelp, else the error text.
  std::string result;
  // Checked for failing rows too: with {"-v", "-s"} the error comes from -s, yet v must already be
  // true.
  Values want;
  std::vector<std::string> rest;
};

Values With(std::function<void(Values&)> f) {
  Values v;
  f(v);
  return v;
}

TEST(Flags, ParseTable) {
  // Number rows cover base prefixes and limits: "0x1f" is 31, "0_17" is octal 15, and a doubled
  // underscore is refused. -9223372036854775808 still fits in 64 bits, while 9223372036854775808
  // is one past the maximum. In {"-s", "-v"} the second argument is the text for -s although it
  // looks like a flag.
  const std::vector<Case> cases = {
      {{}, "", {}, {}},
      {{"-v", "-n=3", "-s", "x", "a", "-n", "4"}, "", With([](Values& v) { v.v = true, v.n = 3, v.s = "x"; }),
       {"a", "-n", "4"}},
      {{"-q=false"}, "", With([](Values& v) { v.q = false; }), {}},
      {{"-v=T", "-q=0"}, "", With([](Values& v) { v.v = true, v.q = false; }), {}},
      // A boolean takes a value only after "=".
      {{"-v", "false"}, "", With([](Values& v) { v.v = true; }), {"false"}},
      {{"--n=3"}, "", With([](Values& v) { v.n = 3; }), {}},
      {{"--n", "-5", "--s="}, "", With([](Values& v) { v.n = -5, v.s = ""; }), {}},
      {{"-n=0x1f", "-d", "1h2m"}, "", With([](Values& v) { v.n = 31, v.d = 62min; }), {}},
      {{"-n", "0_17", "-d=1.5s"}, "", With([](Values& v) { v.n = 15, v.d = 1500ms; }), {}},
      {{"-n=-9223372036854775808", "-d=-0"}, "",
       With([](Values& v) { v.n = INT64_MIN, v.d = 0s; }), {}},
      {{"-s", "-v"}, "", With([](Values& v) { v.s = "-v"; }), {}},
      // Where the flags end.
      {{"--", "-n", "3"}, "", {}, {"-n", "3"}},
      {{"-", "-n", "3"}, "", {}, {"-", "-n", "3"}},
      {{"run", "-v"}, "", {}, {"run", "-v"}},
      {{"-v", "--", "--"}, "", With([](Values& v) { v.v = true; }), {"--"}},
      // Help and errors.
      {{"-h"}, "help", {}, {}},
      {{"--help", "-v"}, "help", {}, {"-v"}},
      {{"-x"}, "flag provided but not defined: -x", {}, {}},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error", {}, {}},
      {{"-n=12x"}, "invalid value \"12x\" for flag -n: parse error", {}, {}},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range", {}, {}},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error", {}, {}},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error", {}, {}},
      {{"-d", "1x"}, "invalid value \"1x\" for flag -d: parse error", {}, {}},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error", {}, {}},
      {{"-n"}, "flag needs an argument: -n", {}, {}},
      {{"-v", "-s"}, "flag needs an argument: -s", With([](Values& v) { v.v = true; }), {}},
      {{"---n"}, "bad flag syntax: ---n", {}, {"---n"}},
      {{"-=3"}, "bad flag syntax: -=3", {}, {"-=3"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    FlagSet fs("test");
    Capture out;
    fs.SetOutput(out.file());
    bool* v = fs.Bool("v", false, "verbose");
    bool* q = fs.Bool("q", true, "quiet");
    std::int64_t* n = fs.Int("n", 7, "count");
    std::string* s = fs.String("s", "def", "text");
    auto* d = fs.Duration("d", 1s, "wait");

    Error err = fs.TryParse(c.args);
    if (c.result.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out.Text(), "");
    } else if (c.result == "help") {
      EXPECT_TRUE(err.Is(ErrHelp));
      // rfind with start position 0 matches at the beginning or not at all, so this is a prefix
      // test; the flag list after it is left to UsageListing.
      EXPECT_EQ(out.Text().rfind("Usage of test:\n", 0), 0u);
    } else {
      // ASSERT leaves the whole test, so a missing error also skips the remaining rows.
      ASSERT_TRUE(err);
      EXPECT_FALSE(err.Is(ErrHelp));
      EXPECT_EQ(err.Message(), c.result);
      EXPECT_EQ(out.Text().rfind(c.result + "\nUsage of test:\n", 0), 0u) << out.Text();
    }
    EXPECT_EQ(*v, c.want.v);
    EXPECT_EQ(*q, c.want.q);
    EXPECT_EQ(*n, c.want.n);
    EXPECT_EQ(*s, c.want.s);
    EXPECT_EQ(d->count(), c.want.d.count());
    // After an undefined flag, a bad value or a missing argument, the leftover arguments are not
    // compared, so rest in those rows has no effect.
    if (c.result.empty() || c.result == "help" || c.result.rfind("bad flag", 0) == 0) {
      EXPECT_EQ(fs.Args(), c.rest);
    }
  }
}

// An empty value still counts as given, while a flag that merely holds its default does not.
TEST(Flags, Given) {
  FlagSet fs("test");
  fs.String("target", "", "t");
  fs.String("name", "host", "n");
  ASSERT_FALSE(fs.TryParse({"-target="}));
  EXPECT_TRUE(fs.Given("target"));
  EXPECT_FALSE(fs.Given("name"));
  EXPECT_EQ(fs.name(), "test");
}

TEST(Flags, UsageListing) {
  FlagSet fs("run");
  Capture out;
  fs.SetOutput(out.file());
  fs.String("config", "/x/kestrun-agent", "where keys and pairings are kept");
  // The word in backquotes replaces the type name in the listing, and the quotes vanish from the
  // text: "-target address".
  fs.String("target", "", "local `address` of the server");
  fs.Bool("pair", false, "show a QR code");
  fs.Bool("v", false, "verbose");
  fs.Bool("on", true, "enabled");
  // The line break in the usage text must continue at the same indent, with the default after the
  // last line.
  fs.Int("n", 3, "count\nof things");
  fs.Int("zero", 0, "zero stays unsaid");
  fs.Duration("wait", 90s, "how long");
  fs.Duration("none", 0s, "no wait");
  // Flags are listed by name, not in order of registration. A default of false, 0, 0s or "" is
  // left out, and the one-letter boolean has its text on the same line.
  fs.PrintUsage();
  EXPECT_EQ(out.Text(),
            "Usage of run:\n"
            "  -config string\n"
            "    \twhere keys and pairings are kept (default \"/x/kestrun-agent\")\n"
            "  -n int\n"
            "    \tcount\n"
            "    \tof things (default 3)\n"
            "  -none duration\n"
            "    \tno wait\n"
            "  -on\n"
            "    \tenabled (default true)\n"
            "  -pair\n"
            "    \tshow a QR code\n"
            "  -target address\n"
            "    \tlocal address of the server\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \thow long (default 1m30s)\n"
            "  -zero int\n"
            "    \tzero stays unsaid\n");
}

TEST(FlagsDeathTest, ParseExitsWithUsage) {
  // The threadsafe style runs the test binary again for each child instead of continuing from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parse = [](std::vector<std::string> args) {
    FlagSet fs("tool");
    fs.Bool("pair", false, "show a QR code");
    fs.Parse(args);
    // 42 differs from the 0 and 2 that Parse itself exits with, so the last check below proves
    // that Parse returned.
    std::exit(42);  // reached only when Parse returns
  };
  EXPECT_EXIT(parse({"-h"}), testing::ExitedWithCode(0), "^Usage of tool:\n  -pair\n");
  EXPECT_EXIT(parse({"-help"}), testing::ExitedWithCode(0), "Usage of tool:");
  EXPECT_EXIT(parse({"-bogus"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of tool:\n");
  EXPECT_EXIT(parse({"-pair=2"}), testing::ExitedWithCode(2), "invalid boolean value \"2\" for -pair");
  EXPECT_EXIT(parse({"-pair", "x"}), testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace kestrun::base

namespace kestrun::base {
namespace {

// A value is kept whole ("b,c" is one entry) and an empty one is appended as well. Parsing ends at
// "rest", so the later "-token d" stays in Args.
TEST(FlagSetStrings, EachOccurrenceAppends) {
  FlagSet fs("relay");
  auto* tokens = fs.Strings("token", "a `token`");
  auto* port = fs.Int("port", 1, "port");
  ASSERT_FALSE(fs.TryParse({"-token", "a", "--token=b,c", "-port", "2", "-token", "", "rest", "-token", "d"}));
  EXPECT_EQ(*tokens, (std::vector<std::string>{"a", "b,c", ""}));
  EXPECT_EQ(*port, 2);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-token", "d"}));
}

}  // namespace
}  // namespace kestrun::base
