#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <system_error>

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "identity/keys.hpp"

namespace kestrun::identity {

const Error ErrNotPEM = base::NewError("not a PEM file");

namespace {

// The PEM label written for an unencrypted PKCS #8 private key.
constexpr std::string_view kKeyLabel = "PRIVATE KEY";
// How often LoadOrCreate goes back to loading after losing a create race.
// One round is what a real race needs; the bound only stops a loop on a path
// that exists for create but not for open (a dangling symlink).
constexpr int kMaxLoadAttempts = 4;
// A key file holds one PEM block of a few hundred bytes; anything this
// large is not one, and is refused rather than read into memory.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::Free<PKCS8_PRIV_KEY_INFO_free>>;

Result<Bytes> PKCS8Der(EVP_PKEY* key) {
  ERR_clear_error();
  P8Ptr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return SslError("encoding PKCS #8 private key");
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) return SslError("encoding PKCS #8 private key");
  Bytes out(der, der + n);
  OPENSSL_cleanse(der, std::size_t(n));
  OPENSSL_free(der);
  return out;
}

// Parses a DER PKCS #8 PrivateKeyInfo; the whole input must be used.
Result<std::shared_ptr<EVP_PKEY>> ParsePKCS8(const Bytes& der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size())));
  if (!p8) return SslError("parsing PKCS #8 private key");
  if (p != der.data() + der.size()) return base::NewError("parsing PKCS #8 private key: trailing data");
  EVP_PKEY* k = EVP_PKCS82PKEY(p8.get());
  if (k == nullptr) return SslError("parsing PKCS #8 private key");
  return detail::ShareKey(k);
}

std::string PemBlock(std::string_view label, const Bytes& der) {
  std::string body = base::Base64Std(der);
  std::string out;
  out.reserve(body.size() + body.size() / 64 + 2 * label.size() + 40);
  out += "-----BEGIN ";
  out += label;
  out += "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += label;
  out += "-----\n";
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

// The body of the first well-formed PEM block in `text`, whatever its label.
// Header lines ("Key: value") before the base64 data are skipped. A
// malformed candidate is passed over and the search goes on after it.
bool FirstPemBlock(std::string_view text, Bytes* body) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t at = text.find(kBegin, from);
    if (at == std::string_view::npos) return false;
    from = at + kBegin.size();
    if (at != 0 && text[at - 1] != '\n') continue;
    std::size_t eol = text.find('\n', at);
    std::string_view line = text.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) continue;
    std::string_view label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    if (eol == std::string_view::npos) return false;
    std::string end = "\n-----END ";
    end += label;
    end += "-----";
    std::size_t endAt = text.find(end, eol);
    if (endAt == std::string_view::npos) continue;
    std::string_view rest = text.substr(eol + 1, endAt + 1 - (eol + 1));
    // Skip RFC 1421 style header lines ("Key: value"); base64 has no colon.
    for (std::size_t nl = rest.find('\n'); nl != std::string_view::npos && rest.substr(0, nl).find(':') != std::string_view::npos;
         nl = rest.find('\n')) {
      rest.remove_prefix(nl + 1);
    }
    std::string data;
    data.reserve(rest.size());
    for (char c : rest) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') data += c;
    }
    auto decoded = base::DecodeBase64Std(data);
    OPENSSL_cleanse(data.data(), data.size());
    if (decoded) {
      *body = std::move(*decoded);
      return true;
    }
  }
  return false;
}

Error WriteAllSync(int fd, const std::string& data, const std::string& path) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("write", path, errno);
    off += std::size_t(n);
  }
  if (::fsync(fd) != 0) return base::PathError("sync", path, errno);
  return {};
}

// Writes `data` to a new file at `path` that must not exist yet. The file
// only ever appears at `path` complete and synced: it is written under a
// temporary name in the same directory and then hard-linked into place,
// which fails with EEXIST exactly like an exclusive create. On file systems
// without hard links the file is created in place with O_EXCL.
Error WriteNewFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600, O_EXCL
  if (fd < 0) return base::PathError("open", path, errno);
  Error err = WriteAllSync(fd, data, tmp);
  if (::close(fd) != 0 && !err) err = base::PathError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int linkErr = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linkErr == 0) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);  // best effort: some file systems refuse fsync on directories
      ::close(dfd);
    }
    return {};
  }
  if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != ENOSYS) return base::PathError("open", path, linkErr);

  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  err = WriteAllSync(fd, data, path);
  if (::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
  if (err) ::unlink(path.c_str());
  return err;
}

Result<IdentityPtr> LoadOrCreateAttempt(const std::string& path, int attempt);

Result<IdentityPtr> Create(const std::string& path, int attempt) {
  auto key = detail::GenerateKey();
  if (!key) return key.error();
  auto der = PKCS8Der(key->get());
  if (!der) return der.error();
  std::string pem = PemBlock(kKeyLabel, *der);
  OPENSSL_cleanse(der->data(), der->size());

  if (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash != 0) {
    if (Error err = base::MkdirAll(path.substr(0, slash))) return err;
  }
  Error err = WriteNewFile(path, pem);
  OPENSSL_cleanse(pem.data(), pem.size());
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
  Bytes der;
  bool found = FirstPemBlock(text, &der);
  OPENSSL_cleanse(text.data(), text.size());
  if (!found) return base::Wrap(ErrNotPEM, path);
  auto key = ParsePKCS8(der);
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) return base::Wrap(key.error(), path);
  if (!detail::IsP256(key->get())) return base::Wrap(ErrNotP256, path);
  auto id = Identity::New(std::move(*key));
  if (!id) return id.error();
  return IdentityPtr(std::move(*id));
}
}  // namespace

Result<IdentityPtr> LoadOrCreate(const std::string& path) { return LoadOrCreateAttempt(path, 0); }

}  // namespace kestrun::identity
