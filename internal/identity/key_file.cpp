#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <system_error>

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "identity/keys.hpp"

namespace kestrun::identity {

const Error ErrNotPEM = base::NewError("not a PEM file");

namespace {

// How often LoadOrCreate goes back to loading after losing a create race.
// One round is what a real race needs; the bound only stops a loop on a path
// that exists for create but not for open (a dangling symlink).
constexpr int kMaxLoadAttempts = 4;
// A key file holds one PEM block of a few hundred bytes; anything this
// large is not one, and is refused rather than read into memory.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::Free<PKCS8_PRIV_KEY_INFO_free>>;
using BioPtr = std::unique_ptr<BIO, detail::Free<BIO_free>>;

}  // namespace

// In lines of 64 characters.
Result<std::string> detail::KeyFileText(EVP_PKEY* key) {
  ERR_clear_error();
  // Secure memory: the buffer is wiped when the BIO is freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("encoding PKCS #8 private key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || data == nullptr) return SslError("encoding PKCS #8 private key");
  return std::string(data, std::size_t(n));
}

namespace {

// The body of one PEM block, in secure memory.
class PemBody {
 public:
  PemBody() = default;
  PemBody(const PemBody&) = delete;
  PemBody& operator=(const PemBody&) = delete;
  ~PemBody() { Reset(); }

  // Reads the first PEM block OpenSSL finds from the start of `text`.
  bool Read(std::string_view text) {
    Reset();
    BioPtr bio(BIO_new_mem_buf(text.data(), int(text.size())));
    if (!bio) return false;
    char* name = nullptr;
    char* header = nullptr;
    bool ok = PEM_read_bio_ex(bio.get(), &name, &header, &data_, &len_, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1;
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    return ok;  // on failure the reader has left data_ null and len_ 0
  }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return std::size_t(len_); }

 private:
  void Reset() {
    OPENSSL_secure_clear_free(data_, std::size_t(len_));
    data_ = nullptr;
    len_ = 0;
  }
  unsigned char* data_ = nullptr;
  long len_ = 0;
};

// Finds the body of the first PEM block in `text`, whatever its label.
// Every line that begins "-----BEGIN " starts a candidate, which OpenSSL's
// PEM reader takes or refuses (a bad body, no matching end line); a refused
// candidate is passed over and the search goes on at the next line. The
// errors of refused candidates are dropped from OpenSSL's queue.
bool FirstPemBlock(std::string_view text, PemBody* body) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEndLine = "\n-----END ";
  ERR_set_mark();
  bool found = false;
  // One round per line at most.
  for (std::size_t at = 0; at < text.size() && !found;) {
    std::string_view rest = text.substr(at);
    std::size_t eol = rest.find('\n');
    if (rest.starts_with(kBegin)) {
      // A block ends at an end line: with none further on, neither this
      // candidate nor a later one is a block.
      if (rest.find(kEndLine) == std::string_view::npos) break;
      found = body->Read(rest);
      // The reader saw no begin line from here on: no later round would.
      if (!found && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) break;
    }
    at = eol == std::string_view::npos ? text.size() : at + eol + 1;
  }
  ERR_pop_to_mark();
  return found;
}

// Parses a DER PKCS #8 PrivateKeyInfo; the whole input must be used.
Result<std::shared_ptr<EVP_PKEY>> ParsePKCS8(const unsigned char* der, std::size_t len) {
  ERR_clear_error();
  const unsigned char* p = der;
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(len)));
  if (!p8) return SslError("parsing PKCS #8 private key");
  if (p != der + len) return base::NewError("parsing PKCS #8 private key: trailing data");
  EVP_PKEY* k = EVP_PKCS82PKEY(p8.get());
  if (k == nullptr) return SslError("parsing PKCS #8 private key");
  return detail::ShareKey(k);
}

// Writes `data` to a new file at `path` that must not exist yet. The file
// only ever appears at `path` complete and synced: it is written under a
// temporary name in the same directory and then hard-linked into place,
// which fails with EEXIST exactly like an exclusive create. On file systems
// without hard links the file is created in place with O_EXCL.
Error WriteNewFile(const std::string& path, const std::string& data) {
  auto writeAndSync = [&data](int fd, const std::string& name) -> Error {
    if (Error err = base::WriteAll(fd, data, name)) return err;
    if (::fsync(fd) != 0) return base::PathError("sync", name, errno);
    return {};
  };
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600, O_EXCL
  if (fd < 0) return base::PathError("open", path, errno);
  Error err = writeAndSync(fd, tmp);
  if (::close(fd) != 0 && !err) err = base::PathError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int linkErr = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linkErr == 0) {
    if (int dfd = ::open(base::DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);  // best effort: some file systems refuse fsync on directories
      ::close(dfd);
    }
    return {};
  }
  if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != ENOSYS) return base::PathError("open", path, linkErr);

  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  err = writeAndSync(fd, path);
  if (::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
  if (err) ::unlink(path.c_str());
  return err;
}

Result<IdentityPtr> LoadOrCreateAttempt(const std::string& path, int attempt);

Result<IdentityPtr> Create(const std::string& path, int attempt) {
  auto key = detail::GenerateKey();
  if (!key) return key.error();
  auto pem = detail::KeyFileText(key->get());
  if (!pem) return pem.error();

  if (Error err = base::MkdirAll(base::DirOf(path))) {
    OPENSSL_cleanse(pem->data(), pem->size());
    return err;
  }
  Error err = WriteNewFile(path, *pem);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (err) {
    // Another process created the file first: its key wins.
    if (err.Is(std::errc::file_exists) && attempt + 1 < kMaxLoadAttempts) return LoadOrCreateAttempt(path, attempt + 1);
    return err;
  }
  auto id = Identity::New(std::move(*key));
  if (!id) return id.error();
  return IdentityPtr(std::move(*id));
}

Result<IdentityPtr> LoadOrCreateAttempt(const std::string& path, int attempt) {
  auto read = base::ReadFile(path, kKeyFileLimit);
  if (!read) {
    if (read.error().Is(std::errc::no_such_file_or_directory)) return Create(path, attempt);
    return read.error();
  }
  std::string text = std::move(*read);
  auto key = detail::KeyFromText(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!key) return base::Wrap(key.error(), path);
  auto id = Identity::New(std::move(*key));
  if (!id) return id.error();
  return IdentityPtr(std::move(*id));
}

}  // namespace

Result<std::shared_ptr<EVP_PKEY>> detail::KeyFromText(std::string_view text) {
  PemBody der;
  if (!FirstPemBlock(text, &der)) return ErrNotPEM;
  auto key = ParsePKCS8(der.data(), der.size());
  if (!key) return key.error();
  if (!detail::IsP256(key->get())) return ErrNotP256;
  return key;
}

Result<IdentityPtr> LoadOrCreate(const std::string& path) { return LoadOrCreateAttempt(path, 0); }

}  // namespace kestrun::identity
