#include "tunnel/tls.hpp"

#include <exception>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestrun::tunnel {

const base::Error errNotPaired = base::NewError("device is not paired");
const base::Error ErrNotPaired = base::NewError("this device is not paired with that computer (pair it again)");
const base::Error ErrWrongAgent = base::NewError("the computer's key does not match the one paired with");

namespace {

using boost::system::error_code;
namespace ssl = asio::ssl;

// TLS 1.2 is offered to phones that lack 1.3, with forward-secret ECDSA
// suites only (the agent's key is P-256). AES-GCM comes first everywhere:
// it is the fastest where the CPU has AES instructions, which the relay's
// throughput depends on.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* tls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");

// "tls: what: <OpenSSL's reason>" from the thread's OpenSSL error queue.
base::Error sslError(const char* what) {
  std::string text = std::string("tls: ") + what;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return base::NewError(std::move(text));
}

base::Bytes spkiOf(X509* cert) {
  if (cert == nullptr) return {};
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(cert);
  if (pk == nullptr) return {};
  int n = i2d_X509_PUBKEY(pk, nullptr);
  if (n <= 0) return {};
  base::Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  if (i2d_X509_PUBKEY(pk, &p) != n) return {};
  return out;
}

}  // namespace

class TLSConfig {
 public:
  explicit TLSConfig(TLSConfigRole r)
      : role(r), ctx(r == TLSConfigRole::server ? ssl::context::tls_server : ssl::context::tls_client) {}
  const TLSConfigRole role;
  ssl::context ctx;
  VerifyFunc verify;     // server: the connection check
  base::Bytes agentKey;  // client: the pinned agent key
};

SSL_CTX* nativeHandle(const TLSConfig& cfg) { return const_cast<ssl::context&>(cfg.ctx).native_handle(); }

namespace {

// What the certificate check of one connection reaches through the SSL
// object's ex_data: the settings, and where to keep a refusal so that the
// handshake reports it instead of OpenSSL's generic verify failure.
struct CheckSlot {
  const TLSConfig* cfg = nullptr;
  base::Error refusal;
};

int slotIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Replaces OpenSSL's chain verification: chains, names and dates mean
// nothing here, only the leaf's key does. A refusal is reported as
// X509_V_ERR_CERT_REJECTED, which OpenSSL sends as alert bad_certificate.
int checkPeer(X509_STORE_CTX* xs, void*) {
  auto* s = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* slot = s ? static_cast<CheckSlot*>(SSL_get_ex_data(s, slotIndex())) : nullptr;
  if (slot == nullptr || slot->cfg == nullptr) {
    X509_STORE_CTX_set_error(xs, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  base::Bytes spki = spkiOf(X509_STORE_CTX_get0_cert(xs));
  base::Error refusal;
  if (slot->cfg->role == TLSConfigRole::server) {
    if (spki.empty()) {
      refusal = errNotPaired;
    } else if (!slot->cfg->verify) {
      refusal = errNotPaired;
    } else {
      try {
        refusal = slot->cfg->verify(spki);
      } catch (const std::exception& e) {
        refusal = base::NewError(std::string("tls: checking the client: ") + e.what());
      } catch (...) {
        refusal = base::NewError("tls: checking the client failed");
      }
    }
  } else if (spki.empty() || spki != slot->cfg->agentKey) {
    refusal = ErrWrongAgent;
  }
  if (refusal) {
    slot->refusal = std::move(refusal);
    X509_STORE_CTX_set_error(xs, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

base::Error useCertificate(SSL_CTX* c, const identity::TLSCertificate& cert) {
  if (!cert.cert || !cert.key) return base::NewError("tls: no certificate");
  if (SSL_CTX_use_certificate(c, cert.cert.get()) != 1) return sslError("certificate");
  if (SSL_CTX_use_PrivateKey(c, cert.key.get()) != 1) return sslError("private key");
  if (SSL_CTX_check_private_key(c) != 1) return sslError("private key");
  return {};
}

// Settings common to both roles. Every connection gets a full handshake
// with no resumption, and no close_notify is expected (the transport's
// end at a record boundary ends the data).
base::Result<TLSConfigPtr> newConfig(TLSConfigRole role, const identity::Identity& id) {
  auto cert = id.Certificate();
  if (!cert) return cert.error();
  TLSConfigPtr cfg;
  try {
    cfg = std::make_shared<TLSConfig>(role);
  } catch (const std::exception& e) {
    return base::NewError(std::string("tls: ") + e.what());
  }
  SSL_CTX* c = cfg->ctx.native_handle();
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                             SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_ciphersuites(c, tls13Suites) != 1) return sslError("cipher suites");
  if (auto e = useCertificate(c, *cert)) return e;
  SSL_CTX_set_cert_verify_callback(c, checkPeer, nullptr);
  return cfg;
}

}  // namespace

base::Result<TLSConfigPtr> agentTLSConfig(const identity::Identity& id, VerifyFunc verify) {
  auto cfg = newConfig(TLSConfigRole::server, id);
  if (!cfg) return cfg;
  SSL_CTX* c = (*cfg)->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) return sslError("protocol version");
  if (SSL_CTX_set_cipher_list(c, tls12Ciphers) != 1) return sslError("cipher list");
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_num_tickets(c, 0);
  // A certificate is required; what it must hold is decided by checkPeer.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  (*cfg)->verify = std::move(verify);
  return cfg;
}

base::Result<TLSConfigPtr> clientTLSConfig(const identity::Identity& id, base::Bytes agentKey) {
  auto cfg = newConfig(TLSConfigRole::client, id);
  if (!cfg) return cfg;
  SSL_CTX* c = (*cfg)->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1) return sslError("protocol version");
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  (*cfg)->agentKey = std::move(agentKey);
  return cfg;
}

struct TLSConn::Impl {
  Impl(TLSConfigPtr c, Stream st) : cfg(std::move(c)), s(st), tc(std::move(st), cfg->ctx) {
    slot.cfg = cfg.get();
    SSL* h = tc.native_handle();
    SSL_set_ex_data(h, slotIndex(), &slot);
    // Keep the record buffers between records: releasing them costs an
    // allocation per record on a busy session.
    SSL_clear_mode(h, SSL_MODE_RELEASE_BUFFERS);
  }
  ~Impl() { SSL_set_ex_data(tc.native_handle(), slotIndex(), nullptr); }

  // A failure of the TLS layer as this package's error.
  base::Error failure(const error_code& ec, bool reading) {
    if (ec.category() == streamCategory()) {
      const base::Error& e = reading ? s.readError() : s.writeError();
      if (e) return e;
      const base::Error& other = reading ? s.writeError() : s.readError();
      if (other) return other;
    }
    if (ec == ssl::error::stream_truncated || ec == asio::error::eof) {
      // The transport ended. Between records that is the peer's end of
      // data; inside one it is a cut-off stream.
      if (SSL_has_pending(tc.native_handle()) == 1) return ErrUnexpectedEOF;
      return base::ErrEOF;
    }
    return base::FromCode(ec, "tls: " + ec.message());
  }

  TLSConfigPtr cfg;
  Stream s;
  ssl::stream<Stream> tc;
  CheckSlot slot;
};

base::Result<TLSConnPtr> TLSConn::New(TLSConfigPtr cfg, Stream s) {
  if (!cfg) return base::NewError("tls: no configuration");
  try {
    return TLSConnPtr(new TLSConn(std::make_unique<Impl>(std::move(cfg), std::move(s))));
  } catch (const std::exception& e) {
    return base::NewError(std::string("tls: ") + e.what());
  }
}

TLSConn::TLSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSConn::~TLSConn() = default;

Stream& TLSConn::stream() { return impl_->s; }
SSL* TLSConn::nativeHandle() { return impl_->tc.native_handle(); }
Strand TLSConn::executor() const { return impl_->s.get_executor(); }

asio::awaitable<base::Error> TLSConn::Handshake(const base::Context& ctx) {
  Impl& m = *impl_;
  auto reg = ctx.on_cancel([s = m.s] { s.Abort(); });
  auto role = m.cfg->role == TLSConfigRole::server ? ssl::stream_base::server : ssl::stream_base::client;
  auto [ec] = co_await m.tc.async_handshake(role, asio::as_tuple(asio::use_awaitable));
  reg.reset();
  if (!ec) co_return base::Error{};
  if (m.slot.refusal) co_return m.slot.refusal;
  if (m.cfg->role == TLSConfigRole::server && ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    co_return errNotPaired;
  }
  co_return m.failure(ec, true);
}

asio::awaitable<IoResult> TLSConn::Read(asio::mutable_buffer buf) {
  Impl& m = *impl_;
  auto [ec, n] = co_await m.tc.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return IoResult{n, {}};
  co_return IoResult{n, m.failure(ec, true)};
}

asio::awaitable<IoResult> TLSConn::Write(asio::const_buffer data) {
  Impl& m = *impl_;
  auto [ec, n] = co_await asio::async_write(m.tc, data, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return IoResult{n, {}};
  co_return IoResult{n, m.failure(ec, false)};
}

base::Bytes TLSConn::PeerKey() const { return spkiOf(SSL_get0_peer_certificate(impl_->tc.native_handle())); }

std::string TLSConn::Version() const { return SSL_get_version(impl_->tc.native_handle()); }

std::string TLSConn::Cipher() const {
  const char* c = SSL_get_cipher_name(impl_->tc.native_handle());
  return c ? c : "";
}

}  // namespace kestrun::tunnel
