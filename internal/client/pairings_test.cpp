#include "client/pairings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "testing/fifo.hpp"

namespace kestrun::client {
namespace {

// The file's exact bytes: two-space indentation, members in a fixed order,
// HTML-sensitive characters escaped, no line end at the end.
TEST(Pairings, Encode) {
  const struct {
    std::vector<pairedAgent> list;
    std::string text;
  } cases[] = {
      {{}, "null"},
      {{{"abc", {0xfb, 0xff, 0x00}, "Mac <&>", "vnc"}, {"", {}, "", ""}},
       "[\n"
       "  {\n"
       "    \"id\": \"abc\",\n"
       "    \"key\": \"+/8A\",\n"
       "    \"name\": \"Mac \\u003c\\u0026\\u003e\",\n"
       "    \"proto\": \"vnc\"\n"
       "  },\n"
       "  {\n"
       "    \"id\": \"\",\n"
       "    \"key\": \"\",\n"
       "    \"name\": \"\",\n"
       "    \"proto\": \"\"\n"
       "  }\n"
       "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodePairings(c.list), c.text);
}

// Reading is lenient where the file format allows it and strict about
// values of the wrong kind, with an error saying what was wrong.
TEST(Pairings, Decode) {
  const base::Bytes key{0xfb, 0xff, 0x00};  // "+/8A" in standard base64
  struct Case {
    const char* text;
    std::vector<pairedAgent> want;
    std::string err = "";  // empty: the text is accepted
  };
  const std::vector<Case> cases = {
      {"null", {}},
      {"[]", {}},
      {R"([{"ID":"abc","Key":"+/8A","NAME":"Mac","Proto":"vnc","extra":[1]}])", {{"abc", key, "Mac", "vnc"}}},
      {R"([{"id":"a","name":"x"}, null])", {{"a", {}, "x", ""}, {}}},
      {R"([{"id":null,"key":"","name":null,"proto":null}])", {{}}},
      {R"({"id":"a"})", {}, "cannot read a JSON value that is not an array as a list of paired computers"},
      {R"([5])", {}, "cannot read a JSON value that is not an object as a paired computer"},
      {R"([{"id":5}])", {}, R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"([{"proto":[]}])", {}, R"(json: cannot unmarshal array into field "proto" of type string)"},
      {R"([{"key":"-_8A"}])", {}, "key: illegal base64 data at input byte 0"},  // base64url is not the file's alphabet
      {R"([{"id":"a"})", {}, "incomplete JSON"},
  };
  for (const Case& c : cases) {
    auto got = decodePairings(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

class Dir {
 public:
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pairings-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file is read without blocking, only when it is a regular file of at
// most 1 MiB; a save never opens what sits at a temporary name.
TEST(Pairings, FileIsReadWithinLimitsAndSavedBesideWhatIsPlanted) {
  const pairedAgent mac{"abc", {1, 2, 3}, "Mac", "vnc"};
  using std::chrono::seconds;
  {
    Dir dir;
    const std::string path = dir / "pairings.json";
    std::ofstream(path) << "null" << std::string(1 << 20, ' ');
    auto big = loadPairings(path);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Message(), "read " + path + ": file too large (limit 1 MiB)");
    EXPECT_TRUE(savePairing(path, mac)) << "an unreadable list is not replaced";

    std::filesystem::remove(path);
    ASSERT_TRUE(testing::MakeFifo(path));
    auto fifo = testing::RunBounded(path, seconds(5), [&] { return choosePairing(path, ""); });
    EXPECT_FALSE(fifo.blocked) << "the read waited for a writer of the FIFO";
    ASSERT_FALSE(fifo.value);
    EXPECT_EQ(fifo.value.error().Message(), "read " + path + ": not a regular file (a FIFO)");
  }
  {
    Dir dir;
    const std::string path = dir / "pairings.json";
    ASSERT_TRUE(testing::MakeFifo(path + ".tmp"));
    auto saved = testing::RunBounded(path + ".tmp", seconds(5), [&] { return savePairing(path, mac); });
    EXPECT_FALSE(saved.blocked) << "the save waited for a reader of the FIFO";
    EXPECT_FALSE(saved.value) << saved.value.Message();
    auto list = loadPairings(path);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(*list, std::vector<pairedAgent>{mac});
  }
}

}  // namespace
}  // namespace kestrun::client
