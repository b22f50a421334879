#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include "identity/identity.hpp"
#include "identity/keys.hpp"

namespace kestrun::identity {

namespace {

// Authorization scheme and the first line of the signed message.
constexpr std::string_view kAuthScheme = "KestrunAgent ";
constexpr std::string_view kAuthContext = "kestrun-agent-auth-v1\n";
// P-256 scalars are 32 bytes; r||s is 64.
constexpr std::size_t kScalarLen = 32;

using detail::Free;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;

std::string AuthMessage(std::string_view path, std::string_view ts) {
  std::string m;
  m.reserve(kAuthContext.size() + path.size() + 1 + ts.size());
  m += kAuthContext;
  m += path;
  m += '\n';
  m += ts;
  return m;
}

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
    pub = detail::ShareKey(d2i_PUBKEY(nullptr, &p, long(key->size())));
    if (!pub || p != key->data() + key->size() || !detail::IsP256(pub.get())) {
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
