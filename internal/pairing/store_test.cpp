/*
 * Checks a device store kept in a JSON file, both through Store's calls and through EncodeDevices
 * and DecodeDevices on bare text. The Store tests work in temporary directories of their own:
 * devices go in through Add and come back through Devices or Lookup, and the file's bytes, mode
 * and neighbours are read straight from disk. Order matters in most comparisons, since Add
 * appends. Calls that might hang on a FIFO run under RunBounded, and the last two tests set
 * threads and killed child processes on one file.
 */
#include "pairing/store.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity.hpp"
#include "testing/fifo.hpp"

namespace kestrun::pairing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns a fresh directory and removes it with everything inside on destruction. Declare it before
// the Store that uses it, so that the Store is destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and tmpl holds the
    // real path only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "pairing-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as "", so a comparison with expected text fails instead of
// throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The mask keeps the permission bits plus setuid, setgid and sticky and drops the file type. When
// stat fails, the zeroed struct gives 0, which matches no mode expected here.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in directory `dir`, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> names(const std::vector<Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.Name);
  return out;
}

// toupper is undefined for negative values, hence the cast to unsigned char. It works byte by
// byte, so the tests use it on fingerprints and spell out the capitals of non-ASCII names by hand.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Device dev(std::string name, base::Bytes key, base::TimePoint paired = {}) {
  return Device{std::move(name), std::move(key), paired};
}

TEST(Store, FileFormat) {
  TempDir dir;
  const std::string path = dir / "a/b/devices.json";
  Store s(path);
  // The key encodes to "+/8AAQ==", which has both characters that the URL-safe base64 alphabet
  // replaces. 08:05:03.12 UTC with an offset of 3600 s prints as 09:05:03.12+01:00, the trailing
  // zero of 120 ms dropped.
  const Device anna = dev("Anna <phone> & co", {0xfb, 0xff, 0x00, 0x01},
                          {sys_days{2025y / March / 7} + 8h + 5min + 3s + 120ms, 3600});
  // 23:59:59 UTC less 19800 s (5 h 30 min) prints as 18:29:59, and the single nanosecond needs all
  // nine decimals.
  const Device bob = dev("b\u2028", {0x00},
                         {sys_days{2024y / December / 31} + 23h + 59min + 59s + 1ns, -19800});
  ASSERT_FALSE(s.Add(anna));
  ASSERT_FALSE(s.Add(bob));

  EXPECT_EQ(readFile(path),
            "[\n"
            "  {\n"
            "    \"name\": \"Anna \\u003cphone\\u003e \\u0026 co\",\n"
            "    \"key\": \"+/8AAQ==\",\n"
            "    \"paired\": \"2025-03-07T09:05:03.12+01:00\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b\\u2028\",\n"
            "    \"key\": \"AA==\",\n"
            "    \"paired\": \"2024-12-31T18:29:59.000000001-05:30\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto got = s.Devices();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Device>{anna, bob}));

  EXPECT_EQ(names(s.Remove("ANNA <PHONE> & CO").removed), std::vector<std::string>{anna.Name});
  EXPECT_EQ(names(s.Remove("B\u2028").removed), std::vector<std::string>{bob.Name});
  // Removing the last device leaves the file in place holding null rather than [], and that must
  // still read back as an empty list.
  EXPECT_EQ(readFile(path), "null");
  got = s.Devices();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST(Store, AnExpiryIsStoredOnlyWhereSet) {
  Device forGood = dev("a", {0x01}, {sys_days{2025y / March / 7} + 8h, 0});
  Device forADay = dev("b", {0x02}, {sys_days{2025y / March / 7} + 8h, 3600});
  forADay.Expires = {sys_days{2025y / March / 8} + 8h, 3600};
  const std::string text = EncodeDevices({forGood, forADay});
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"key\": \"AQ==\",\n"
            "    \"paired\": \"2025-03-07T08:00:00Z\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b\",\n"
            "    \"key\": \"Ag==\",\n"
            "    \"paired\": \"2025-03-07T09:00:00+01:00\",\n"
            "    \"expires\": \"2025-03-08T09:00:00+01:00\"\n"
            "  }\n"
            "]");
  auto back = DecodeDevices(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, (std::vector<Device>{forGood, forADay}));
  // With no expiry set, even a date far ahead does not count as expired.
  EXPECT_FALSE(forGood.Expired(sys_days{2100y / January / 1}));
  // The expiry instant itself still counts as valid; the device lapses one nanosecond later.
  EXPECT_FALSE(forADay.Expired(forADay.Expires.t));
  EXPECT_TRUE(forADay.Expired(forADay.Expires.t + 1ns));
  auto bad = DecodeDevices(R"([{"expires":"tomorrow"}])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), R"(parsing time "tomorrow": not in RFC 3339 form)");
}

// The key identifies a device, not its name. Adding "new" with key 1 drops "old" and goes to the
// end, giving other, same name, new; the second "same name" has key 4 and is appended beside the
// one with key 3.
TEST(Store, AddReplacesSameKeyAtEnd) {
  TempDir dir;
  Store s(dir / "devices.json");
  const base::TimePoint later{sys_days{2025y / June / 1} + 12h, 7200};
  ASSERT_FALSE(s.Add(dev("old", {1})));
  ASSERT_FALSE(s.Add(dev("other", {2})));
  ASSERT_FALSE(s.Add(dev("same name", {3})));
  ASSERT_FALSE(s.Add(dev("new", {1}, later)));
  ASSERT_FALSE(s.Add(dev("same name", {4})));
  auto got = s.Devices();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<Device>{dev("other", {2}), dev("same name", {3}), dev("new", {1}, later),
                                       dev("same name", {4})}));
}

TEST(Store, Remove) {
  // The set is built to collide: "Pad" and "pad" differ only in case, and the last name is the
  // fingerprint of Pad's key with an x added, so a match by name and one by fingerprint can be
  // told apart.
  const std::vector<Device> stored = {
      dev("Anna's iPhone", {1}),
      dev("Zoë Łódź Δίας Дмитрий", {2}),
      dev("Pad", {3}),
      dev("pad", {4}),
      dev(identity::Fingerprint({3}) + "x", {5}),
  };
  const std::string fp0 = stored[0].Fingerprint(), fp1 = stored[1].Fingerprint();
  // The argument matches a whole name in any letter case, or the start of a fingerprint from four
  // characters on: three characters of fp0 find nothing, four find the phone. A partial name or a
  // trailing space does not match, and one call may remove several devices, as "PAD" does.
  const struct {
    std::string match;
    std::vector<std::string> want;
  } cases[] = {
      {"ANNA'S IPHONE", {"Anna's iPhone"}},
      {"anna'\u017f iphone", {"Anna's iPhone"}},  // long s folds with s
      {"Anna's iPhone ", {}},
      {"Anna", {}},
      {"ZOË łÓDŹ ΔΊΑΣ дМИТРИЙ", {"Zoë Łódź Δίας Дмитрий"}},
      {"PAD", {"Pad", "pad"}},
      {upper(fp0.substr(0, 3)), {}},
      {upper(fp0.substr(0, 4)), {"Anna's iPhone"}},
      {fp1.substr(0, 3) + upper(fp1.substr(3, 3)), {"Zoë Łódź Δίας Дмитрий"}},
      {upper(fp1), {"Zoë Łódź Δίας Дмитрий"}},
      {upper(identity::Fingerprint({3})) + "X", {stored[4].Name}},
      {"", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Store s(dir / "devices.json");
    for (const auto& d : stored) ASSERT_FALSE(s.Add(d));
    RemoveResult r = s.Remove(c.match);
    EXPECT_FALSE(r.err) << c.match << ": " << r.err.Message();
    EXPECT_EQ(names(r.removed), c.want) << c.match;
    // What was not asked for must survive in its original order. Filtering by name works because
    // no two stored names are equal.
    std::vector<std::string> kept;
    for (const auto& d : stored)
      if (std::find(c.want.begin(), c.want.end(), d.Name) == c.want.end()) kept.push_back(d.Name);
    auto got = s.Devices();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(names(*got), kept) << c.match;
  }
}

TEST(Store, MissingFile) {
  TempDir dir;
  const std::string path = dir / "none/devices.json";
  Store s(path);
  auto list = s.Devices();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_TRUE(list->empty());
  auto found = s.Lookup({1, 2, 3});
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_FALSE(found->found);
  for (const char* match : {"phone", "abcd", ""}) {
    RemoveResult r = s.Remove(match);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(r.removed.empty());
  }
  // Reading, and removing what is not there, must not create even the directory.
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// A damaged file must stop changes as well as reads: if Add took it for an empty list, its save
// would overwrite devices that might still be recovered by hand.
TEST(Store, UnreadableFileFailsEverything) {
  const std::string cases[] = {
      "",
      "[",
      "[\n  {\n    \"name\": \"a\",\n    \"key\": \"AQID\"",
      "{}",
      "[1]",
      "[{\"name\": \"a\"}] x",
      "[{\"name\": 5}]",
      "[{\"key\": \"!!!!\"}]",
      "[{\"paired\": \"yesterday\"}]",
  };
  for (const auto& content : cases) {
    TempDir dir;
    const std::string path = dir / "devices.json";
    writeFile(path, content);
    Store s(path);
    auto found = s.Lookup({1, 2, 3});
    ASSERT_FALSE(found.ok()) << content;
    EXPECT_EQ(found.error().Message().rfind(path + ": ", 0), 0u) << found.error().Message();
    EXPECT_TRUE(found.error().Unwrap()) << "the parser's error is kept as the cause";
    EXPECT_TRUE(s.Add(dev("x", {1, 2, 3}))) << content;
    EXPECT_TRUE(s.Remove("a").err) << content;
    EXPECT_EQ(readFile(path), content);
    EXPECT_EQ(entries(dir / ""), std::vector<std::string>{"devices.json"}) << "nothing else is written";
  }
}

// devices.json is read without blocking, only when it is a regular file,
// and only up to 1 MiB: a FIFO there used to hold every session's handshake
// up, a link to /dev/zero to make each one read a gigabyte.
TEST(Store, ReadsOnlyARegularFileOfAtMostOneMiB) {
  TempDir dir;
  const std::string path = dir / "devices.json";
  // "null" takes 4 bytes, so the padding brings the file to exactly DevicesFileLimit. The spaces
  // are legal JSON whitespace, so one more byte fails for its size and not for its content.
  const std::string padded = "null" + std::string(DevicesFileLimit - 4, ' ');
  writeFile(path, padded);
  Store s(path);
  auto atLimit = s.Lookup({1, 2, 3});
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().Message();
  EXPECT_FALSE(atLimit->found);

  const struct {
    const char* name;
    std::function<void()> plant;
    std::string problem;
  } cases[] = {
      {"one byte too many", [&] { writeFile(path, padded + " "); }, "file too large (limit 1 MiB)"},
      {"FIFO", [&] { ASSERT_TRUE(testing::MakeFifo(path)); }, "not a regular file (a FIFO)"},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", path); }, "not a regular file (a character device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a symlink itself, not its target, and frees the path so that the next FIFO or link
    // can be created there.
    fs::remove(path);
    c.plant();
    const std::string want = "read " + path + ": " + c.problem;
    // The five-second bound turns a read that waits on the FIFO into a reported failure instead of
    // a test run that hangs.
    auto found = testing::RunBounded(path, 5s, [&] { return s.Lookup({1, 2, 3}); });
    EXPECT_FALSE(found.blocked) << "the lookup waited on the file";
    ASSERT_FALSE(found.value.ok());
    EXPECT_EQ(found.value.error().Message(), want);
    auto added = testing::RunBounded(path, 5s, [&] { return s.Add(dev("x", {1, 2, 3})); });
    EXPECT_EQ(added.value.Message(), want);
    auto removed = testing::RunBounded(path, 5s, [&] { return s.Remove("x"); });
    EXPECT_EQ(removed.value.err.Message(), want);
    EXPECT_EQ(entries(dir / ""), std::vector<std::string>{"devices.json"}) << "nothing is written";
  }
}

// What sits at a temporary name never holds a save up: a FIFO at the old
// fixed name (devices.json.tmp) used to make Remove wait for a reader while
// it held the store's lock, and every Lookup and Devices behind it.
TEST(Store, SavesIgnoreWhatSitsAtTemporaryNames) {
  TempDir dir;
  const std::string path = dir / "devices.json";
  Store s(path);
  ASSERT_FALSE(s.Add(dev("phone", {1, 2, 3})));
  ASSERT_FALSE(s.Add(dev("tablet", {4, 5, 6})));
  // Nobody reads this FIFO, so a save that opened it for writing in blocking mode would wait here.
  ASSERT_TRUE(testing::MakeFifo(path + ".tmp"));
  writeFile(path + ".tmp-0123456789abcdef", "left by a killed writer");

  auto removed = testing::RunBounded(path + ".tmp", 5s, [&] { return s.Remove("phone"); });
  EXPECT_FALSE(removed.blocked) << "the save waited for a reader of the FIFO";
  EXPECT_FALSE(removed.value.err) << removed.value.err.Message();
  EXPECT_EQ(names(removed.value.removed), std::vector<std::string>{"phone"});
  auto found = testing::RunBounded(path + ".tmp", 5s, [&] { return s.Lookup({4, 5, 6}); });
  EXPECT_FALSE(found.blocked);
  ASSERT_TRUE(found.value.ok()) << found.value.error().Message();
  EXPECT_TRUE(found.value->found);
  auto list = s.Devices();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(names(*list), std::vector<std::string>{"tablet"});
  // A leftover temporary file is neither reused nor cleaned up by a later save.
  EXPECT_EQ(readFile(path + ".tmp-0123456789abcdef"), "left by a killed writer");
  // Only the two planted names sit beside devices.json: the saves leave no temporary file of their
  // own.
  EXPECT_EQ(entries(dir / ""),
            (std::vector<std::string>{"devices.json", "devices.json.tmp", "devices.json.tmp-0123456789abcdef"}));
}

TEST(Store, Decode) {
  // 10:04:05.5 UTC less 25200 s (7 h) is 03:04:05.5, the local time in the text below.
  const base::TimePoint t{sys_days{2025y / January / 2} + 10h + 4min + 5s + 500ms, -25200};
  // Member names match in any letter case, and unknown members are skipped, nested values
  // included. A null element still yields a device, an empty one, so the list keeps its length.
  const struct {
    std::string text;
    std::vector<Device> want;
  } cases[] = {
      {"null", {}},
      {" [ ]\n", {}},
      {R"([{"NAME":"x","Key":"AQID","extra":{"a":[1,null]},"PAIRED":"2025-01-02T03:04:05.5-07:00"}])",
       {dev("x", {1, 2, 3}, t)}},
      {R"([{}, null, {"name": "a\u003c\u00e9"}])", {Device{}, Device{}, dev("a<é", {})}},
  };
  for (const auto& c : cases) {
    auto got = DecodeDevices(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // A device without a time is written with the zero time of year 1 and
  // read back as a device without a time.
  const std::string zero = EncodeDevices({Device{}});
  EXPECT_NE(zero.find("\"paired\": \"0001-01-01T00:00:00Z\""), std::string::npos) << zero;
  auto back = DecodeDevices(zero);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, std::vector<Device>{Device{}});
}

// What the decoder refuses, and the error it gives; a member that is null
// or an empty key reads as absent.
TEST(Store, DecodeRefuses) {
  const struct {
    std::string text;
    std::string err;  // empty: accepted as one device without anything set
  } cases[] = {
      {R"([{"name":null,"key":"","paired":null}])", ""},
      {"{}", "cannot read object as a list of devices"},
      {"5", "cannot read number as a list of devices"},
      {"[true]", "cannot read bool as a device"},
      {"[[]]", "cannot read array as a device"},
      {R"([{"name":5}])", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"([{"key":{}}])", R"(json: cannot unmarshal object into field "key" of type string)"},
      {R"([{"key":"!!!!"}])", "illegal base64 data at input byte 0"},
      {R"([{"paired":1}])", R"(json: cannot unmarshal number into field "paired" of type string)"},
      {R"([{"paired":""}])", R"(parsing time "": not in RFC 3339 form)"},
      {R"([{"paired":"yesterday"}])", R"(parsing time "yesterday": not in RFC 3339 form)"},
      {"[", "incomplete JSON"},
  };
  for (const auto& c : cases) {
    auto got = DecodeDevices(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, std::vector<Device>{Device{}}) << c.text;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.err) << c.text;
  }
}

// Keys must agree in length and in every byte: the two stored ones differ only in the first byte,
// and a key cut short, extended by a zero byte or empty finds nothing.
TEST(Store, Lookup) {
  TempDir dir;
  Store s(dir / "devices.json");
  ASSERT_FALSE(s.Add(dev("one", {1, 2, 3, 4})));
  ASSERT_FALSE(s.Add(dev("two", {9, 2, 3, 4})));
  const struct {
    base::Bytes key;
    std::string want;  // empty: not found
  } cases[] = {
      {{1, 2, 3, 4}, "one"},   {{9, 2, 3, 4}, "two"}, {{1, 2, 3, 5}, ""},
      {{1, 2, 3}, ""},         {{1, 2, 3, 4, 0}, ""}, {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = s.Lookup(c.key);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->found, !c.want.empty());
    // When nothing is found the device comes back with an empty name, so an empty `want` serves
    // both checks.
    EXPECT_EQ(got->device.Name, c.want);
  }
}

// Many tasks adding and removing through one Store lose no update.
TEST(Store, ConcurrentChanges) {
  TempDir dir;
  const std::string path = dir / "devices.json";
  Store s(path);
  constexpr int threads = 16, perThread = 4;
  auto name = [](int t, int i) { return "t" + std::to_string(t) + "-" + std::to_string(i); };
  // Starts one thread for each number t and joins them all before returning, so the references
  // captured by fn stay valid and the adding and removing phases never overlap.
  auto run = [&](auto fn) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) ts.emplace_back(fn, t);
    for (auto& th : ts) th.join();
  };
  run([&](int t) {
    for (int i = 0; i < perThread; ++i) {
      // No other thread uses the key (t, i), so no Add replaces another's device and a lost update
      // shows up as a missing name.
      EXPECT_FALSE(s.Add(dev(name(t, i), {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)})));
      auto found = s.Lookup({static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)});
      EXPECT_TRUE(found.ok() && found->found);
    }
  });
  auto list = s.Devices();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> got = names(*list), want;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < perThread; ++i) want.push_back(name(t, i));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  run([&](int t) {
    for (int i = 0; i < perThread; ++i) {
      RemoveResult r = s.Remove(name(t, i));
      EXPECT_FALSE(r.err);
      // Names are matched whole, so "t1-1" does not take "t11-1" with it.
      EXPECT_EQ(r.removed.size(), 1u);
    }
  });
  EXPECT_EQ(readFile(path), "null");
}

// A process killed at any moment of its saves leaves devices.json either
// absent (before the first save) or whole.
TEST(Store, KilledWriterLeavesWholeFile) {
  TempDir dir;
  const std::string path = dir / "state/devices.json";
  std::mt19937 rng(std::random_device{}());
  // A random delay of up to 15 ms spreads the kills over different points of a save.
  std::uniform_int_distribution<int> delayUs(0, 15000);
  // The directory is kept between rounds, so a later writer starts from whatever the killed one
  // left.
  for (int round = 0; round < 50; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child saves until it is killed. If its loop ends first, it leaves through _exit, which
    // skips the exit handlers inherited from the test program.
    if (pid == 0) {
      Store s(path);
      for (int i = 0; i < 100000; ++i) {
        // Eight keys hold the list to at most eight devices, while the padding of 0 to 299 x's
        // keeps changing the file's size.
        std::string name = "dev" + std::to_string(i % 8) + std::string(static_cast<std::size_t>(i % 300), 'x');
        s.Add(dev(name, {static_cast<std::uint8_t>(i % 8), 1, 2, 3}, base::NowLocal()));
        if (i % 3 == 0) s.Remove("dev" + std::to_string((i + 4) % 8));
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child has been waited for, it can no longer write while the file is read, and it
    // leaves no zombie.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!fs::exists(path)) continue;
    std::string content = readFile(path);
    auto list = DecodeDevices(content);
    ASSERT_TRUE(list.ok()) << "round " << round << ": " << list.error().Message() << "\n" << content;
    for (const auto& d : *list) EXPECT_EQ(d.Name.rfind("dev", 0), 0u);
  }
  // Without this, a run in which each kill came before the first save would pass having checked
  // nothing.
  EXPECT_TRUE(fs::exists(path)) << "the writer never finished a save";
}

}  // namespace
}  // namespace kestrun::pairing
