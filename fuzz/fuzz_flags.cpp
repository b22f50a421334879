// The command line, as every command parses it (arguments split at NUL
// bytes). What is left after the flags is a tail of the arguments as they
// were, and the values parsed, written back as "-name=value", parse to the
// same values and leave the same arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "base/format.hpp"
#include "check.hpp"

using namespace kestrun;

namespace {

struct Parsed {
  std::unique_ptr<base::FlagSet> fs = std::make_unique<base::FlagSet>("fuzz");
  std::string* s = fs->String("s", "def", "a string");
  bool* b = fs->Bool("b", false, "a boolean");
  std::int64_t* i = fs->Int("i", 7, "an integer");
  std::chrono::nanoseconds* d = fs->Duration("d", std::chrono::seconds(3), "a duration");
  std::vector<std::string>* l = fs->Strings("l", "repeated");
  base::Error err;

  explicit Parsed(const std::vector<std::string>& args) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    fs->SetOutput(sink);
    err = fs->TryParse(args);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args;
  std::string_view text = fuzz::Text(data, size);
  while (!text.empty() || args.empty()) {
    std::size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  Parsed p(args);
  if (p.err) {
    FUZZ_CHECK(!p.err.Message().empty());
    return 0;
  }
  const std::vector<std::string>& rest = p.fs->Args();
  FUZZ_CHECK(rest.size() <= args.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - std::ptrdiff_t(rest.size())));

  std::vector<std::string> again;
  if (p.fs->Given("s")) again.push_back("-s=" + *p.s);
  if (p.fs->Given("b")) again.push_back(*p.b ? "-b=true" : "-b=false");
  if (p.fs->Given("i")) again.push_back("-i=" + std::to_string(*p.i));
  if (p.fs->Given("d")) again.push_back("-d=" + base::DurationText(*p.d));
  for (const std::string& v : *p.l) again.push_back("-l=" + v);
  again.push_back("--");
  again.insert(again.end(), rest.begin(), rest.end());
  Parsed q(again);
  FUZZ_CHECK(!q.err);
  FUZZ_CHECK(*q.s == *p.s && *q.b == *p.b && *q.i == *p.i && *q.d == *p.d && *q.l == *p.l);
  FUZZ_CHECK(q.fs->Args() == rest);
  return 0;
}
