#include "base/flags.hpp"

#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "base/format.hpp"
#include "base/log.hpp"

namespace kestrun::base {

// Parse recognises this by node identity to choose the exit status, so it has to be returned
// unwrapped.
const Error ErrHelp = NewError("flag: help requested");

namespace {

// The one text every bad flag value reports.
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

enum class Kind { String, Bool, Int, Duration, Strings };

// Holds a slot for every kind, of which only the one matching `kind` is used. The default is kept
// apart as text, so the usage still shows it after parsing has changed the value.
struct Flag {
  std::string name;
  std::string usage;
  Kind kind;
  std::string def_text;  // the default in the form the usage shows
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::chrono::nanoseconds d{0};
  std::vector<std::string> list;  // Strings: one entry per occurrence
};

// Accepts just these spellings: "yes" or "tRUE" gives nullopt.
std::optional<bool> ParseBool(std::string_view v) {
  static const std::set<std::string_view> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string_view> no = {"0", "f", "F", "false", "FALSE", "False"};
  if (yes.count(v)) return true;
  if (no.count(v)) return false;
  return std::nullopt;
}

unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's `d >= base` test refuses the character.
  return 99;
}

// An integer with an optional sign and base prefix (0x, 0o, 0b, or a
// leading 0 for octal); "_" may separate digits. Returns the error text on
// failure.
std::optional<std::string> ParseInt(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParseError;
  unsigned base = 10;
  // A base prefix counts as a digit before a "_".
  bool after_digit = false;
  if (s[0] == '0') {
    // Setting bit 0x20 lowers the letter, so "0X1F" works too. The size test demands something
    // after the prefix: a bare "0x" is read as octal and fails at the "x".
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
    after_digit = true;
  }
  // The negative side reaches one further: 2^63 is allowed after "-", 2^63 - 1 otherwise.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t acc = 0;
  for (char c : s) {
    if (c == '_') {
      // An underscore must follow a digit or the prefix: "1_000" and "0x_1" pass, "1__0" and "_1"
      // do not.
      if (!after_digit) return kParseError;
      after_digit = false;
      continue;
    }
    unsigned d = DigitValue(c);
    if (d >= base) return kParseError;
    // Tests before multiplying, so acc cannot wrap. With acc 922337203685477580 in base 10, a
    // final 7 just fits the positive limit and an 8 is out of range.
    if (acc > (limit - d) / base) return kRangeError;
    acc = acc * base + d;
    after_digit = true;
  }
  if (!after_digit) return kParseError;  // empty after a prefix, or a final "_"
  // Negating while unsigned handles the lowest value, whose magnitude 2^63 has no positive int64
  // form.
  out = static_cast<std::int64_t>(neg ? 0 - acc : acc);
  return std::nullopt;
}

// Duration syntax: an optional sign and a sequence of decimal numbers, each
// with an optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), as in
// "300ms", "-1.5h" or "2h45m". "0" alone needs no unit.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  // One more than the largest positive count, so that the lowest negative duration can be read;
  // the positive case is cut back at the end.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  static const std::map<std::string_view, std::uint64_t> units = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // MICRO SIGN
      {"\u03bcs", 1'000},  // GREEK SMALL LETTER MU
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" are accepted as well.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return false;
    // Whole part.
    std::uint64_t v = 0;
    std::size_t n = 0;
    for (; n < s.size() && is_digit(s[n]); ++n) {
      // Keeps v * 10 plus a digit within 64 bits, so the comparison after it sees the true value.
      if (v > kMax / 10) return false;
      v = v * 10 + static_cast<std::uint64_t>(s[n] - '0');
      if (v > kMax) return false;
    }
    bool pre = n > 0;
    s.remove_prefix(n);
    // Fraction: digits past what fits are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (n = 0; n < s.size() && is_digit(s[n]); ++n) {
        // Surplus digits are still stepped over, because the unit comes after them.
        if (full) continue;
        if (f > (kMax - 1) / 10) {
          full = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[n] - '0');
        if (y > kMax) {
          full = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = n > 0;
      s.remove_prefix(n);
    }
    // One side of the point may be empty, as in "1.s" or ".5s", but not both.
    if (!pre && !post) return false;
    // Unit.
    n = 0;
    while (n < s.size() && s[n] != '.' && !is_digit(s[n])) ++n;
    if (n == 0) return false;
    // The whole run up to the next digit or point is looked up, so "ms" is never taken as "m"
    // followed by "s".
    auto it = units.find(s.substr(0, n));
    if (it == units.end()) return false;
    s.remove_prefix(n);
    std::uint64_t unit = it->second;
    if (v > kMax / unit) return false;
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * (3.6e12 / 10) = 1.8e12 ns is added to the
      // 3.6e12 of the whole part.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return false;
    }
    total += v;
    if (total > kMax) return false;
  }
  if (neg) {
    // Two's complement negation on the unsigned total, which also works for exactly 2^63.
    out = std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
    return true;
  }
  if (total > kMax - 1) return false;
  out = std::chrono::nanoseconds(static_cast<std::int64_t>(total));
  return true;
}

// Sets a non-boolean flag from its text; the error text on failure.
std::optional<std::string> SetValue(Flag& f, const std::string& v) {
  switch (f.kind) {
    case Kind::String:
      f.s = v;
      return std::nullopt;
    case Kind::Strings:
      // Repeats add up here, while for the other kinds the last occurrence wins.
      f.list.push_back(v);
      return std::nullopt;
    case Kind::Bool: {
      auto b = ParseBool(v);
      if (!b) return kParseError;
      f.b = *b;
      return std::nullopt;
    }
    case Kind::Int: {
      std::int64_t i;
      // i has no value until ParseInt succeeds, so the flag is written only after the error check
      // and keeps its old value on failure.
      if (auto err = ParseInt(v, i)) return err;
      f.i = i;
      return std::nullopt;
    }
    case Kind::Duration: {
      std::chrono::nanoseconds d;
      if (!ParseDuration(v, d)) return kParseError;
      f.d = d;
      return std::nullopt;
    }
  }
  return kParseError;
}

// Tells the usage to leave out "(default ...)" when it would say nothing. The Duration case relies
// on DurationText writing zero as "0s".
bool IsZeroDefault(const Flag& f) {
  switch (f.kind) {
    case Kind::String: return f.def_text.empty();
    case Kind::Bool: return f.def_text == "false";
    case Kind::Int: return f.def_text == "0";
    case Kind::Duration: return f.def_text == "0s";
    case Kind::Strings: return true;
  }
  return false;
}

}  // namespace

struct FlagSet::Impl {
  std::string name;
  // Each Flag has its own heap object that is never replaced, so the value pointers given to
  // callers hold until the FlagSet is destroyed.
  std::map<std::string, std::unique_ptr<Flag>> flags;  // sorted by name
  std::set<std::string> given;
  // The arguments not yet consumed; ParseOne removes them from the front.
  std::vector<std::string> args;
  std::FILE* out = nullptr;

  std::FILE* Output() const { return out ? out : stderr; }

  Flag& Define(const std::string& flag_name, Kind kind, const std::string& usage) {
    auto [it, added] = flags.try_emplace(flag_name);
    if (!added) {
      // Defining a flag twice is a bug in the program, not a user error.
      FlushLog();
      std::fprintf(stderr, "%s flag redefined: %s\n", name.c_str(), flag_name.c_str());
      std::abort();
    }
    it->second = std::make_unique<Flag>();
    it->second->name = flag_name;
    it->second->kind = kind;
    it->second->usage = usage;
    return *it->second;
  }

  // Prints the error line and the usage, and returns the error.
  Error Fail(const std::string& text) {
    std::FILE* o = Output();
    std::fprintf(o, "%s\n", text.c_str());
    Usage();
    return NewError(text);
  }

  void Usage() const {
    std::string text = "Usage of " + name + ":\n";
    for (const auto& [flag_name, f] : flags) {
      std::string line = "  -" + flag_name;
      // A name in back quotes in the usage names the value; otherwise its
      // type does (nothing for booleans).
      std::string usage = f->usage;
      std::string value_name;
      std::size_t open = usage.find('`');
      // Without an opening quote npos is carried over, so a missing or unpaired quote falls
      // through to the type name. "read `file` first" gives the value name "file" and the text
      // "read file first".
      std::size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
      if (close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      } else {
        switch (f->kind) {
          case Kind::String: value_name = "string"; break;
          case Kind::Bool: break;
          case Kind::Int: value_name = "int"; break;
          case Kind::Duration: value_name = "duration"; break;
          case Kind::Strings: value_name = "string"; break;
        }
      }
      if (!value_name.empty()) line += " " + value_name;
      // One-letter flags without a value name keep their text on the same line.
      line += line.size() <= 4 ? "\t" : "\n    \t";
      for (char c : usage) {
        if (c == '\n') {
          line += "\n    \t";
        } else {
          line.push_back(c);
        }
      }
      if (!IsZeroDefault(*f)) {
        line += " (default ";
        line += f->kind == Kind::String ? Quote(f->def_text) : f->def_text;
        line += ")";
      }
      text += line;
      text += "\n";
    }
    std::FILE* o = Output();
    std::fwrite(text.data(), 1, text.size(), o);
    std::fflush(o);
  }

  // Handles args.front() when it is a flag. Returns true when one was
  // parsed, false at the end of the flags (with `err` set on failure).
  bool ParseOne(Error& err) {
    if (args.empty()) return false;
    const std::string s = args.front();
    // A lone "-" or a plain word ends the flags and stays in args as the first positional
    // argument.
    if (s.size() < 2 || s[0] != '-') return false;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        args.erase(args.begin());
        return false;
      }
    }
    std::string flag_name = s.substr(dashes);
    if (flag_name.empty() || flag_name[0] == '-' || flag_name[0] == '=') {
      err = Fail("bad flag syntax: " + s);
      return false;
    }
    args.erase(args.begin());
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives the value "b=c". "-a=" gives an empty value,
    // which still counts as given.
    if (std::size_t eq = flag_name.find('=', 1); eq != std::string::npos) {
      value = flag_name.substr(eq + 1);
      flag_name.resize(eq);
      has_value = true;
    }
    auto it = flags.find(flag_name);
    if (it == flags.end()) {
      // Reached only when the program has not defined a flag of this name itself.
      if (flag_name == "help" || flag_name == "h") {
        Usage();
        err = ErrHelp;
        return false;
      }
      err = Fail("flag provided but not defined: -" + flag_name);
      return false;
    }
    Flag& f = *it->second;
    // A boolean never takes the next argument: in "-v false" the flag is set to true and "false"
    // ends the flags.
    if (f.kind == Kind::Bool) {
      if (has_value) {
        auto b = ParseBool(value);
        if (!b) {
          err = Fail("invalid boolean value " + Quote(value) + " for -" + flag_name + ": " +
                     kParseError);
          return false;
        }
        f.b = *b;
      } else {
        f.b = true;
      }
    } else {
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value.
      if (!has_value && !args.empty()) {
        value = args.front();
        args.erase(args.begin());
        has_value = true;
      }
      if (!has_value) {
        err = Fail("flag needs an argument: -" + flag_name);
        return false;
      }
      if (auto why = SetValue(f, value)) {
        err = Fail("invalid value " + Quote(value) + " for flag -" + flag_name + ": " + *why);
        return false;
      }
    }
    // Recorded only after the value was accepted, and even if it equals the default, so Given()
    // can tell the two apart.
    given.insert(flag_name);
    return true;
  }
};

FlagSet::FlagSet(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }

// Defined here because destroying the owned Impl needs its complete type.
FlagSet::~FlagSet() = default;

std::string* FlagSet::String(const std::string& name, std::string def, const std::string& usage) {
  Flag& f = impl_->Define(name, Kind::String, usage);
  // Copied before the next line moves def away.
  f.def_text = def;
  f.s = std::move(def);
  return &f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = impl_->Define(name, Kind::Bool, usage);
  f.def_text = def ? "true" : "false";
  f.b = def;
  return &f.b;
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t def, const std::string& usage) {
  Flag& f = impl_->Define(name, Kind::Int, usage);
  f.def_text = std::to_string(def);
  f.i = def;
  return &f.i;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            const std::string& usage) {
  Flag& f = impl_->Define(name, Kind::Duration, usage);
  f.def_text = DurationText(def);
  f.d = def;
  return &f.d;
}

// Starts empty and takes no default, so the usage never shows one.
std::vector<std::string>* FlagSet::Strings(const std::string& name, const std::string& usage) {
  return &impl_->Define(name, Kind::Strings, usage).list;
}

// Flags that come before a failing one keep the values already stored.
Error FlagSet::TryParse(const std::vector<std::string>& args) {
  impl_->args = args;
  // Each round consumes at least one argument, so this ends.
  for (;;) {
    Error err;
    if (impl_->ParseOne(err)) continue;
    // Empty when the flags simply ended.
    return err;
  }
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  Error err = TryParse(args);
  if (!err) return;
  std::fflush(impl_->Output());
  // Asking for help counts as success; a bad command line exits with 2.
  std::exit(err == ErrHelp ? 0 : 2);
}

// Refers to the live list, which the next TryParse overwrites.
const std::vector<std::string>& FlagSet::Args() const { return impl_->args; }

void FlagSet::PrintUsage() const { impl_->Usage(); }

// A null stream goes back to stderr, which Output() picks at each use.
void FlagSet::SetOutput(std::FILE* f) { impl_->out = f; }

bool FlagSet::Given(const std::string& name) const { return impl_->given.count(name) > 0; }

const std::string& FlagSet::name() const { return impl_->name; }

}  // namespace kestrun::base
