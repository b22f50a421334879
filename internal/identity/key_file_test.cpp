#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "identity/identity.hpp"
#include "identity/test_util.hpp"
#include "testing/fifo.hpp"

namespace kestrun::identity {
namespace {

namespace fs = std::filesystem;
using test::Pem;
using test::Split;
using test::TempDir;
using test::WriteAll;

// A fixed P-256 key and the ID of its public key, computed independently
// (SHA-256 of the DER SPKI, first 16 bytes, base32, lower case).
constexpr const char* kFixedKey =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgCUqlgqUYVxL6NY+4\n"
    "wzOVEdonGVdCgenjZNQ5BhI7BoihRANCAAQupPlLUxVyoLvoO9byoBUBF7I6OTY0\n"
    "SYomCQM5/l9H9+/nrZBf+XUSQ10/4xArvPF0P53mWfZi5c01J5lKJl3A\n";
constexpr const char* kFixedID = "wvtc4usmliiph3ctj46jskxar4";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// PKCS #8 PEM of `key` under `label`.
std::string Pkcs8Pem(EVP_PKEY* key, const std::string& label = "PRIVATE KEY") {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  std::string out = Pem(label, der, n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

std::shared_ptr<EVP_PKEY> KeyOf(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

std::shared_ptr<EVP_PKEY> FixedKey() {
  const std::string pem = std::string("-----BEGIN PRIVATE KEY-----\n") + kFixedKey + "-----END PRIVATE KEY-----\n";
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return KeyOf(k);
}

// Queues an error the way an unrelated earlier OpenSSL call leaves one.
void LeaveStaleError() { ERR_raise(ERR_LIB_USER, ERR_R_INTERNAL_ERROR); }

TEST(LoadOrCreate, CreatesOnceThenLoadsTheSameKey) {
  TempDir t;
  fs::create_directory(t / "pre");
  ::chmod((t / "pre").c_str(), 0755);
  fs::path dir = t / "pre" / "a" / "b";
  std::string path = (dir / "identity.pem").string();

  auto first = LoadOrCreate(path);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(t / "pre" / "a"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(t / "pre"), 0755u) << "an existing directory is left as it is";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no stray files";

  // Exactly one PKCS #8 block in 64-character lines.
  std::string text = ReadAll(path);
  auto lines = Split(text, '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(lines[lines.size() - 2], "-----END PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "");
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
    if (i + 3 < lines.size()) EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    else EXPECT_LE(lines[i].size(), 64u);
  }
  // Byte for byte: the PKCS #8 DER of the identity's own key, and nothing else.
  EXPECT_EQ(text, Pkcs8Pem((*first)->key()));

  auto second = LoadOrCreate(path);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ((*second)->ID(), (*first)->ID());
  EXPECT_EQ((*second)->PublicKey(), (*first)->PublicKey());
  EXPECT_EQ(ReadAll(path), text);

  const std::string id = (*first)->ID();
  EXPECT_EQ(id.size(), 26u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); })) << id;
  EXPECT_EQ(Fingerprint((*first)->PublicKey()), id.substr(0, 8));
  EXPECT_EQ((*first)->PublicKey().size(), 91u);
}

TEST(LoadOrCreate, ConcurrentProcessesAgreeOnOneKey) {
  TempDir t;
  for (int round = 0; round < 8; ++round) {
    std::string path = (t / ("r" + std::to_string(round)) / "identity.pem").string();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    int out[2][2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::pipe(out[i]), 0);
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        ::alarm(30);
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // returns when the parent closes its end
        auto id = LoadOrCreate(path);
        std::string msg = id.ok() ? (*id)->ID() : "error: " + id.error().Message();
        (void)!::write(out[i][1], msg.data(), msg.size());
        ::_exit(0);
      }
      ::close(out[i][1]);
    }
    ::close(go[0]);
    ::close(go[1]);  // start both
    std::string got[2];
    for (int i = 0; i < 2; ++i) {
      char buf[256];
      for (ssize_t n; (n = ::read(out[i][0], buf, sizeof buf)) > 0;) got[i].append(buf, std::size_t(n));
      ::close(out[i][0]);
      int status = 0;
      ::waitpid(pids[i], &status, 0);
      EXPECT_TRUE(WIFEXITED(status)) << "round " << round;
    }
    EXPECT_EQ(got[0], got[1]) << "round " << round;
    EXPECT_EQ(got[0].size(), 26u) << got[0];
    std::string text = ReadAll(path);
    std::size_t blocks = 0;
    for (std::size_t at = 0; (at = text.find("-----BEGIN", at)) != std::string::npos; ++at) ++blocks;
    EXPECT_EQ(blocks, 1u) << "round " << round;
    auto again = LoadOrCreate(path);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ((*again)->ID(), got[0]);
  }
}

TEST(LoadOrCreate, AcceptsFirstBlockWhateverItsLabel) {
  auto key = FixedKey();
  ASSERT_TRUE(key);
  // The same key with its public point stored compressed: the SPKI (and so
  // the ID) must still be the uncompressed one every peer computes.
  EVP_PKEY* compressed = EVP_PKEY_dup(key.get());
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED), 1);
  std::string compressedPem = Pkcs8Pem(compressed, "EC KEY");
  EVP_PKEY_free(compressed);
  const std::string fixed = std::string("-----BEGIN PRIVATE KEY-----\n") + kFixedKey + "-----END PRIVATE KEY-----\n";
  const std::string other = std::string("-----BEGIN SOMETHING ELSE-----\n") + kFixedKey + "-----END SOMETHING ELSE-----\n";
  std::string crlf;
  for (char c : fixed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", fixed},
      {"other label, text around, second block ignored",
       "comment line\n" + other + "trailing text\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"header lines", std::string("-----BEGIN KEY-----\nComment: made by hand\n\n") + kFixedKey + "-----END KEY-----\n"},
      {"malformed block skipped", "-----BEGIN X-----\n!!!!\n-----END X-----\n" + fixed},
      {"unterminated block skipped", "-----BEGIN X-----\nAAAA\n" + fixed},
      {"block in a block", "-----BEGIN X-----\n" + fixed + "-----END X-----\n"},
      {"CRLF line ends", crlf},
      {"compressed point", compressedPem},
  };
  TempDir t;
  for (const auto& c : cases) {
    std::string path = (t / "identity.pem").string();
    WriteAll(path, c.text);
    ERR_clear_error();
    auto id = LoadOrCreate(path);
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().Message();
    EXPECT_EQ(ERR_peek_error(), 0ul) << c.name << ": OpenSSL errors left behind";
    LeaveStaleError();
    auto again = LoadOrCreate(path);
    ERR_clear_error();
    ASSERT_TRUE(again.ok()) << c.name << " after an earlier error: " << again.error().Message();
    EXPECT_EQ((*again)->ID(), kFixedID) << c.name;
    EXPECT_EQ((*id)->ID(), kFixedID) << c.name;
    EXPECT_EQ(IDOf((*id)->PublicKey()), kFixedID) << c.name;
    EXPECT_EQ(ReadAll(path), c.text) << c.name << ": a loaded file is never rewritten";
  }
}

TEST(LoadOrCreate, RejectsWhatIsNotAP256Key) {
  auto p256 = FixedKey();
  auto rsa = KeyOf(EVP_RSA_gen(1024));
  auto p384 = KeyOf(EVP_EC_gen("secp384r1"));
  auto ed = KeyOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(p256 && rsa && p384 && ed);
  unsigned char* sec1 = nullptr;  // the traditional EC form, not PKCS #8
  int sec1Len = i2d_PrivateKey(p256.get(), &sec1);
  std::string sec1Pem = Pem("EC PRIVATE KEY", sec1, sec1Len);
  OPENSSL_free(sec1);
  // A whole PKCS #8 structure followed by more bytes.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(p256.get());
  unsigned char* p8Der = nullptr;
  int p8Len = i2d_PKCS8_PRIV_KEY_INFO(p8, &p8Der);
  std::string trailing(reinterpret_cast<char*>(p8Der), std::size_t(p8Len));
  trailing += std::string(2, '\0');
  OPENSSL_free(p8Der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  std::string trailingPem = Pem("PRIVATE KEY", reinterpret_cast<const unsigned char*>(trailing.data()), long(trailing.size()));
  // An encrypted PKCS #8 key: not read (and no passphrase asked for).
  BIO* enc = BIO_new(BIO_s_mem());
  char pass[] = "passphrase";
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(enc, p256.get(), EVP_aes_128_cbc(), pass, int(sizeof pass - 1), nullptr, nullptr), 1);
  char* encData = nullptr;
  long encLen = BIO_get_mem_data(enc, &encData);
  std::string encPem(encData, std::size_t(encLen));
  BIO_free(enc);

  enum Kind { kNotPEM, kNotP256, kParse };
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    const char* reason = nullptr;  // the parser's message, where it is ours
  } cases[] = {
      {"text", "just some text\nno key here\n", kNotPEM},
      {"empty", "", kNotPEM},
      {"no end line", std::string("-----BEGIN PRIVATE KEY-----\n") + kFixedKey, kNotPEM},
      {"rsa", Pkcs8Pem(rsa.get()), kNotP256},
      {"p384", Pkcs8Pem(p384.get()), kNotP256},
      {"ed25519", Pkcs8Pem(ed.get()), kNotP256},
      {"garbage body", "-----BEGIN PRIVATE KEY-----\nAAAAAAAA\n-----END PRIVATE KEY-----\n", kParse},
      {"sec1 body", sec1Pem, kParse},
      {"trailing data", trailingPem, kParse, "trailing data"},
      {"encrypted", encPem, kParse},
  };
  TempDir t;
  for (const auto& c : cases) {
    std::string path = (t / c.name).string();
    WriteAll(path, c.text);
    ERR_clear_error();
    auto id = LoadOrCreate(path);
    ASSERT_FALSE(id.ok()) << c.name;
    const Error& err = id.error();
    switch (c.kind) {
      case kNotPEM:
        EXPECT_EQ(err.Message(), path + ": not a PEM file") << c.name;
        EXPECT_TRUE(err.Is(ErrNotPEM)) << c.name;
        break;
      case kNotP256:
        EXPECT_EQ(err.Message(), path + ": not a P-256 key") << c.name;
        EXPECT_TRUE(err.Is(ErrNotP256)) << c.name;
        break;
      case kParse:
        ASSERT_TRUE(err.Unwrap()) << c.name << ": the parser's error is the cause";
        EXPECT_EQ(err.Message(), path + ": " + err.Unwrap().Message()) << c.name;
        EXPECT_TRUE(err.Message().starts_with(path + ": parsing PKCS #8 private key: ")) << err.Message();
        if (c.reason != nullptr) {
          EXPECT_EQ(err.Message(), path + ": parsing PKCS #8 private key: " + c.reason);
        }
        EXPECT_FALSE(err.Is(ErrNotPEM) || err.Is(ErrNotP256)) << c.name;
        break;
    }
    EXPECT_EQ(ERR_peek_error(), 0ul) << c.name << ": OpenSSL errors left behind";
    // An error an earlier call left queued is no part of the answer.
    LeaveStaleError();
    auto again = LoadOrCreate(path);
    ERR_clear_error();
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error().Message(), err.Message()) << c.name;
    EXPECT_EQ(ReadAll(path), c.text) << c.name << ": a bad file is left alone";
  }

  EXPECT_TRUE(Identity::New(p384).error().Is(ErrNotP256));
  EXPECT_TRUE(Identity::New(rsa).error().Is(ErrNotP256));
}

TEST(LoadOrCreate, ReturnsOtherFileErrorsUnchanged) {
  TempDir t;
  fs::create_directory(t / "dir");
  WriteAll(t / "file", "x");
  struct Case {
    std::string path;
    std::errc code;
  } cases[] = {
      {(t / "dir").string(), std::errc::is_a_directory},
      {(t / "file" / "identity.pem").string(), std::errc::not_a_directory},
      {(t / "file" / "sub" / "identity.pem").string(), std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    auto id = LoadOrCreate(c.path);
    ASSERT_FALSE(id.ok()) << c.path;
    EXPECT_TRUE(id.error().Is(c.code)) << id.error().Message();
    EXPECT_NE(id.error().Message().find(c.path), std::string::npos) << id.error().Message();
  }
  EXPECT_EQ(ReadAll(t / "file"), "x");
  EXPECT_TRUE(fs::is_empty(t / "dir"));
}

// The key file is read without blocking, only when it is a regular file,
// and only up to 64 KiB: a FIFO there used to hang the start, a link to
// /dev/zero to read until memory ran out.
TEST(LoadOrCreate, ReadsOnlyARegularKeyFileOfAtMost64KiB) {
  TempDir t;
  const std::string pem = std::string("-----BEGIN PRIVATE KEY-----\n") + kFixedKey + "-----END PRIVATE KEY-----\n";
  const std::string atLimit = pem + std::string(64 * 1024 - pem.size(), '\n');
  WriteAll(t / "at-limit.pem", atLimit);
  auto id = LoadOrCreate((t / "at-limit.pem").string());
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ((*id)->ID(), kFixedID);

  WriteAll(t / "too-large.pem", atLimit + "\n");
  ASSERT_TRUE(kestrun::testing::MakeFifo((t / "fifo.pem").string()));
  fs::create_symlink("/dev/zero", t / "zero.pem");
  const struct {
    const char* name;
    std::string problem;
  } cases[] = {
      {"too-large.pem", "file too large (limit 64 KiB)"},
      {"fifo.pem", "not a regular file (a FIFO)"},
      {"zero.pem", "not a regular file (a character device)"},
  };
  for (const auto& c : cases) {
    const std::string path = (t / c.name).string();
    auto got = kestrun::testing::RunBounded(path, std::chrono::seconds(5), [&] { return LoadOrCreate(path); });
    EXPECT_FALSE(got.blocked) << c.name << ": the start waited on the file";
    ASSERT_FALSE(got.value.ok()) << c.name;
    EXPECT_EQ(got.value.error().Message(), "read " + path + ": " + c.problem);
  }
  EXPECT_EQ(ReadAll(t / "too-large.pem"), atLimit + "\n") << "a refused file is left alone";
}

}  // namespace
}  // namespace kestrun::identity
