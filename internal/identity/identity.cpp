#include "identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "base/files.hpp"

namespace kestrun::identity {

const Error ErrNotPEM = base::NewError("not a PEM file");
const Error ErrNotP256 = base::NewError("not a P-256 key");

namespace {

// The PEM label written for an unencrypted PKCS #8 private key.
constexpr std::string_view kKeyLabel = "PRIVATE KEY";
// Authorization scheme and the first line of the signed message.
constexpr std::string_view kAuthScheme = "KestrunAgent ";
constexpr std::string_view kAuthContext = "kestrun-agent-auth-v1\n";
// P-256 scalars are 32 bytes; r||s is 64.
constexpr std::size_t kScalarLen = 32;
// Certificate validity: one day back (clock skew between peers) and 20 years
// of 365 days ahead; the certificate is rebuilt at every start anyway.
constexpr long kNotBeforeBack = 24L * 3600;
constexpr long kNotAfterAhead = 7300L * 24 * 3600;
// How often LoadOrCreate goes back to loading after losing a create race.
// One round is what a real race needs; the bound only stops a loop on a path
// that exists for create but not for open (a dangling symlink).
constexpr int kMaxLoadAttempts = 4;
// A key file holds one PEM block of a few hundred bytes; anything this
// large is not one, and is refused rather than read into memory.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using BitStrPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;

std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}



// ---- keys -------------------------------------------------------------------

bool IsP256(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

Result<std::shared_ptr<EVP_PKEY>> GenerateKey() {
  ERR_clear_error();
  EVP_PKEY* k = EVP_EC_gen(SN_X9_62_prime256v1);
  if (k == nullptr) return SslError("generating P-256 key");
  return ShareKey(k);
}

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
  return ShareKey(k);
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

// ---- file ---------------------------------------------------------------------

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
  auto key = GenerateKey();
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
  if (!IsP256(key->get())) return base::Wrap(ErrNotP256, path);
  auto id = Identity::New(std::move(*key));
  if (!id) return id.error();
  return IdentityPtr(std::move(*id));
}

// ---- relay authorization ---------------------------------------------------

std::string AuthMessage(std::string_view path, std::string_view ts) {
  std::string m;
  m.reserve(kAuthContext.size() + path.size() + 1 + ts.size());
  m += kAuthContext;
  m += path;
  m += '\n';
  m += ts;
  return m;
}

}  // namespace

// ---- Identity -------------------------------------------------------------------

Result<std::shared_ptr<Identity>> Identity::New(std::shared_ptr<EVP_PKEY> key) {
  if (!IsP256(key.get())) return ErrNotP256;
  ERR_clear_error();
  // Peers compare SPKI bytes, so the point is always encoded uncompressed,
  // whatever form the key was read in.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    return SslError("encoding public key");
  }
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return SslError("encoding public key");
  std::shared_ptr<Identity> id(new Identity());
  id->spki_.assign(der, der + n);
  OPENSSL_free(der);
  id->key_ = std::move(key);
  return id;
}

std::string Identity::ID() const { return IDOf(spki_); }

Result<TLSCertificate> Identity::Certificate() const {
  std::call_once(cert_once_, [this] {
    ERR_clear_error();
    unsigned char rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1) {
      cert_err_ = SslError("generating serial number");
      return;
    }
    rnd[0] &= 0x7f;  // uniform in [0, 2^127)
    BnPtr serialBn(BN_bin2bn(rnd, sizeof rnd, nullptr));
    IntPtr serial(serialBn ? BN_to_ASN1_INTEGER(serialBn.get(), nullptr) : nullptr);
    X509Ptr x(X509_new());
    std::string id = ID();
    if (!serial || !x || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
        X509_set_serialNumber(x.get(), serial.get()) != 1) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    X509_NAME* name = X509_get_subject_name(x.get());
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(id.data()), int(id.size()), -1, 0) != 1 ||
        X509_set_issuer_name(x.get(), name) != 1) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    std::time_t now = std::time(nullptr);
    if (ASN1_TIME_set(X509_getm_notBefore(x.get()), now - kNotBeforeBack) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(x.get()), now + kNotAfterAhead) == nullptr ||
        X509_set_pubkey(x.get(), key_.get()) != 1) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    BitStrPtr usage(ASN1_BIT_STRING_new());
    if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
        X509_add1_ext_i2d(x.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    bool ekuOk = eku != nullptr && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth)) > 0 &&
                 sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_client_auth)) > 0 &&
                 X509_add1_ext_i2d(x.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    if (!ekuOk) {
      cert_err_ = SslError("creating certificate");
      return;
    }
    if (X509_sign(x.get(), key_.get(), EVP_sha256()) <= 0) {
      cert_err_ = SslError("signing certificate");
      return;
    }
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) {
      cert_err_ = SslError("encoding certificate");
      return;
    }
    cert_.der.assign(der, der + n);
    OPENSSL_free(der);
    cert_.cert = std::shared_ptr<X509>(x.release(), [](X509* p) { X509_free(p); });
    cert_.key = key_;
  });
  if (cert_err_) return cert_err_;
  return cert_;
}

Result<std::string> Identity::RelayAuth(std::string_view path, std::chrono::system_clock::time_point now) const {
  std::string ts = std::to_string(std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::string msg = AuthMessage(path, ts);

  ERR_clear_error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t derLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derLen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return SslError("signing relay authorization");
  }
  Bytes der(derLen);
  if (EVP_DigestSign(ctx.get(), der.data(), &derLen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return SslError("signing relay authorization");
  }
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(derLen)));
  if (!sig) return SslError("signing relay authorization");
  Bytes raw(2 * kScalarLen);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), int(kScalarLen)) != int(kScalarLen) ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + kScalarLen, int(kScalarLen)) != int(kScalarLen)) {
    return SslError("signing relay authorization");
  }

  std::string out(kAuthScheme);
  out += base::B64(spki_);
  out += '.';
  out += ts;
  out += '.';
  out += base::B64(raw);
  return out;
}

// ---- free functions --------------------------------------------------------------

Result<IdentityPtr> LoadOrCreate(const std::string& path) { return LoadOrCreateAttempt(path, 0); }

Result<IdentityPtr> Generate() {
  auto key = GenerateKey();
  if (!key) return key.error();
  auto id = Identity::New(std::move(*key));
  if (!id) return id.error();
  return IdentityPtr(std::move(*id));
}

std::string IDOf(const Bytes& spki) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(spki.data(), spki.size(), digest, &len, EVP_sha256(), nullptr);
  std::string id = base::Base32NoPad(Bytes(digest, digest + 16));
  for (char& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

Error SslError(std::string_view what) {
  std::string text(what);
  if (unsigned long e = ERR_peek_error(); e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text += ": ";
    if (reason != nullptr) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text += buf;
    }
  }
  ERR_clear_error();
  return base::NewError(std::move(text));
}

std::string Fingerprint(const Bytes& spki) { return IDOf(spki).substr(0, 8); }

namespace {

// Decoding an SPKI costs far more than checking the signature (OpenSSL's
// decoders look for a provider on every call), and a relay checks the same
// agents' keys over and over: the P-256 keys accepted last are kept, by
// their DER bytes, oldest out first.
class KeyCache {
 public:
  static constexpr std::size_t kSize = 256;

  std::shared_ptr<EVP_PKEY> Get(const Bytes& spki) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(spki);
    return it == keys_.end() ? nullptr : it->second;
  }

  void Put(const Bytes& spki, std::shared_ptr<EVP_PKEY> key) {
    std::lock_guard lock(mu_);
    if (!keys_.emplace(spki, std::move(key)).second) return;
    order_.push_back(spki);
    if (order_.size() > kSize) {
      keys_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::mutex mu_;
  std::map<Bytes, std::shared_ptr<EVP_PKEY>> keys_;
  std::deque<Bytes> order_;
};

KeyCache& VerifyKeys() {
  static KeyCache* const cache = new KeyCache;  // never destroyed: used until exit
  return *cache;
}

}  // namespace

Error VerifyRelayAuth(std::string_view value, std::string_view path, std::chrono::system_clock::time_point* signed_time,
                      Bytes* spki) {
  static const Error kMalformed = base::NewError("malformed relay authorization");
  static const Error kBadSignature = base::NewError("relay authorization: bad signature");
  if (!value.starts_with(kAuthScheme)) return kMalformed;
  value.remove_prefix(kAuthScheme.size());
  std::size_t dot1 = value.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : value.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || value.find('.', dot2 + 1) != std::string_view::npos) return kMalformed;
  std::string_view keyField = value.substr(0, dot1);
  std::string_view ts = value.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sigField = value.substr(dot2 + 1);

  auto key = base::DecodeB64(keyField);
  auto raw = base::DecodeB64(sigField);
  if (!key || !raw || raw->size() != 2 * kScalarLen) return kMalformed;
  std::int64_t ms = 0;
  bool digits = !ts.empty() && std::all_of(ts.begin(), ts.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || (ts.size() > 1 && ts[0] == '0')) return kMalformed;
  if (auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), ms); ec != std::errc() || end != ts.data() + ts.size()) {
    return kMalformed;
  }
  // The time must fit the clock's own unit (nanoseconds on this platform),
  // or converting it overflows.
  using Clock = std::chrono::system_clock;
  static const Error kTimeRange = base::NewError("relay authorization: signed time out of range");
  if (ms > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count()) return kTimeRange;

  std::shared_ptr<EVP_PKEY> pub = VerifyKeys().Get(*key);
  if (!pub) {
    ERR_clear_error();
    const unsigned char* p = key->data();
    pub = ShareKey(d2i_PUBKEY(nullptr, &p, long(key->size())));
    if (!pub || p != key->data() + key->size() || !IsP256(pub.get())) {
      ERR_clear_error();
      return kMalformed;
    }
    VerifyKeys().Put(*key, pub);
  }
  ERR_clear_error();

  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw->data(), int(kScalarLen), nullptr);
  BIGNUM* s = BN_bin2bn(raw->data() + kScalarLen, int(kScalarLen), nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return SslError("verifying relay authorization");
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return SslError("verifying relay authorization");
  Bytes derSig(der, der + derLen);
  OPENSSL_free(der);

  std::string msg = AuthMessage(path, ts);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub.get()) != 1) {
    return SslError("verifying relay authorization");
  }
  int ok = EVP_DigestVerify(ctx.get(), derSig.data(), derSig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size());
  ERR_clear_error();
  if (ok != 1) return kBadSignature;

  if (signed_time != nullptr) *signed_time = Clock::time_point(std::chrono::milliseconds(ms));
  if (spki != nullptr) *spki = std::move(*key);
  return {};
}

}  // namespace kestrun::identity
