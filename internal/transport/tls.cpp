#include "transport/tls.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

namespace kestrun::transport {

const base::Error errNotPaired = base::NewError("device is not paired");
const base::Error ErrNotPaired = base::NewError("this device is not paired with that computer (pair it again)");
const base::Error ErrWrongAgent = base::NewError("the computer's key does not match the one paired with");

namespace {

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
base::Error sslError(const char* what) { return identity::SslError(std::string("tls: ") + what); }

// The failure of an OpenSSL call that met an alert from the peer: OpenSSL's
// text for it, and the alert's description code (SSL_AD_*).
struct PeerAlert final : base::ErrorNode {
  PeerAlert(int a, std::string t) : alert(a), text(std::move(t)) {}
  std::string Text() const override { return text; }
  int alert;
  std::string text;
};

// The alert an OpenSSL error stands for, or -1. OpenSSL reports an alert
// it received as reason SSL_AD_REASON_OFFSET + the alert's code.
int receivedAlert(unsigned long code) {
  int reason = ERR_GET_REASON(code);
  if (ERR_GET_LIB(code) != ERR_LIB_SSL || reason < SSL_AD_REASON_OFFSET || reason > SSL_AD_REASON_OFFSET + 255) {
    return -1;
  }
  return reason - SSL_AD_REASON_OFFSET;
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
  VerifyFunc verify;  // this connection's own check, if any
  base::Error refusal;
};

int slotIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Replaces OpenSSL's chain verification: chains, names and dates mean
// nothing here, only the leaf's key does. A refusal is reported as
// X509_V_ERR_CERT_REJECTED, which OpenSSL sends as alert bad_certificate.
int checkPeerUnguarded(X509_STORE_CTX* xs) {
  auto* s = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* slot = s ? static_cast<CheckSlot*>(SSL_get_ex_data(s, slotIndex())) : nullptr;
  if (slot == nullptr || slot->cfg == nullptr) {
    X509_STORE_CTX_set_error(xs, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  base::Bytes spki = spkiOf(X509_STORE_CTX_get0_cert(xs));
  base::Error refusal;
  if (slot->cfg->role == TLSConfigRole::server) {
    const VerifyFunc& verify = slot->verify ? slot->verify : slot->cfg->verify;
    if (spki.empty()) {
      refusal = errNotPaired;
    } else if (!verify) {
      refusal = errNotPaired;
    } else {
      try {
        refusal = verify(spki);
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

// OpenSSL's callback: nothing may leave it as an exception (an allocation
// that fails refuses the peer).
int checkPeer(X509_STORE_CTX* xs, void*) noexcept {
  try {
    return checkPeerUnguarded(xs);
  } catch (...) {
    X509_STORE_CTX_set_error(xs, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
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
  SSL_CTX_set_options(
      c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_ciphersuites(c, tls13Suites) != 1) return sslError("cipher suites");
  if (SSL_CTX_set1_groups_list(c, identity::KeyGroups) != 1) return sslError("key exchange groups");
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

namespace {

// A relay message holds at most a pipe chunk's records, and a read takes
// such a message whole.
constexpr std::size_t writeSlice = 32 * 1024;
constexpr std::size_t inSize = writeSlice + 4 * 1024;

// What OpenSSL reads and writes: ciphertext taken from the stream, waiting
// in `in`, and ciphertext written by OpenSSL, collecting in `out`.
struct Transport {
  std::size_t inAvail() const { return inLen - inPos; }
  std::unique_ptr<char[]> in;  // allocated on the first read
  std::size_t inPos = 0, inLen = 0;
  std::vector<char> out;
};

int bioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  auto* m = static_cast<Transport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  try {
    m->out.insert(m->out.end(), data, data + n);
  } catch (...) {
    return 0;  // out of memory: no exception may cross OpenSSL
  }
  *written = n;
  return 1;
}

int bioRead(BIO* b, char* data, size_t n, size_t* got) {
  auto* m = static_cast<Transport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::size_t k = std::min(n, m->inLen - m->inPos);
  if (k == 0) {
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  std::memcpy(data, m->in.get() + m->inPos, k);
  m->inPos += k;
  *got = k;
  return 1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // OpenSSL flushes after each handshake flight; the flight is sent by
  // the connection itself.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* bioMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrun relay stream");
    if (bm != nullptr) {
      BIO_meth_set_write_ex(bm, bioWrite);
      BIO_meth_set_read_ex(bm, bioRead);
      BIO_meth_set_ctrl(bm, bioCtrl);
    }
    return bm;
  }();
  return m;
}

}  // namespace

// The connection runs OpenSSL over a Transport rather than a socket:
// ciphertext read from the stream is handed to OpenSSL from io.in, and what
// OpenSSL writes collects in io.out until it goes to the stream. A write's
// records (a whole chunk of plaintext) thus leave as one relay message, and
// a read decrypts every complete record it holds before it waits again.
struct TLSConn::Impl {
  Impl(TLSConfigPtr c, Stream st) : cfg(std::move(c)), s(std::move(st)) {}
  ~Impl() {
    if (ssl != nullptr) {
      SSL_set_ex_data(ssl, slotIndex(), nullptr);
      SSL_free(ssl);  // frees the BIO too
    }
  }

  base::Error init();

  // Reads the next ciphertext from the stream into `in`.
  asio::awaitable<base::Error> fill();
  // Sends what OpenSSL has written so far as one message (nothing when
  // there is nothing).
  asio::awaitable<base::Error> flush();
  // The error of a failed OpenSSL call `what` whose result was `r`.
  base::Error sslFailure(int r, const char* what);
  // The transport's end as this connection sees it: between records the
  // peer's end of data, inside one a cut-off stream.
  base::Error endOfTransport() const {
    if (SSL_has_pending(ssl) == 1 || io.inAvail() > 0) return ErrUnexpectedEOF;
    return base::ErrEOF;
  }

  TLSConfigPtr cfg;
  Stream s;
  SSL* ssl = nullptr;
  CheckSlot slot;
  Transport io;
  std::vector<char> spare;  // a sent buffer kept for reuse
  base::Error readErr;      // sticky
  base::Error writeErr;     // sticky
};

base::Error TLSConn::Impl::init() {
  const BIO_METHOD* bm = bioMethod();
  if (bm == nullptr) return sslError("transport");
  ssl = SSL_new(cfg->ctx.native_handle());
  if (ssl == nullptr) return sslError("connection");
  BIO* bio = BIO_new(bm);
  if (bio == nullptr) return sslError("transport");
  BIO_set_data(bio, &io);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  slot.cfg = cfg.get();
  SSL_set_ex_data(ssl, slotIndex(), &slot);
  // Keep the record buffers between records: releasing them costs an
  // allocation per record on a busy session.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (cfg->role == TLSConfigRole::server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return {};
}

asio::awaitable<base::Error> TLSConn::Impl::fill() {
  if (!io.in) io.in = std::make_unique<char[]>(inSize);
  if (io.inPos > 0) {
    std::memmove(io.in.get(), io.in.get() + io.inPos, io.inAvail());
    io.inLen -= io.inPos;
    io.inPos = 0;
  }
  IoResult r = co_await s.Read(asio::buffer(io.in.get() + io.inLen, inSize - io.inLen));
  if (r.err) co_return r.err.Is(base::ErrEOF) ? endOfTransport() : r.err;
  io.inLen += r.n;
  co_return base::Error{};
}

asio::awaitable<base::Error> TLSConn::Impl::flush() {
  if (io.out.empty()) co_return base::Error{};
  // Taken out before the write starts, so that what OpenSSL writes in the
  // meantime goes into the next message, in order.
  std::vector<char> msg;
  msg.swap(io.out);
  if (spare.capacity() > 0) {
    io.out.swap(spare);
    io.out.clear();
  }
  IoResult w = co_await s.Write(asio::buffer(msg));
  msg.clear();
  if (spare.capacity() == 0) spare.swap(msg);
  if (w.err) {
    writeErr = w.err;
    co_return w.err;
  }
  co_return base::Error{};
}

base::Error TLSConn::Impl::sslFailure(int r, const char* what) {
  int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return base::ErrEOF;  // the peer's close_notify
  }
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::NewError(std::string("tls: ") + what + " failed");
  std::string text = "tls: ";
  const char* reason = ERR_reason_error_string(code);
  text += reason != nullptr ? reason : "error";
  if (const char* lib = ERR_lib_error_string(code); lib != nullptr) {
    text += " (";
    text += lib;
    text += ")";
  }
  if (int alert = receivedAlert(code); alert >= 0) {
    return base::Error(std::make_shared<PeerAlert>(alert, std::move(text)));
  }
  return base::NewError(std::move(text));
}

base::Result<TLSConnPtr> TLSConn::New(TLSConfigPtr cfg, Stream s, VerifyFunc verify) {
  if (!cfg) return base::NewError("tls: no configuration");
  try {
    auto impl = std::make_unique<Impl>(std::move(cfg), std::move(s));
    impl->slot.verify = std::move(verify);
    if (auto e = impl->init()) return e;
    return TLSConnPtr(new TLSConn(std::move(impl)));
  } catch (const std::exception& e) {
    return base::NewError(std::string("tls: ") + e.what());
  }
}

TLSConn::TLSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSConn::~TLSConn() = default;

Stream& TLSConn::stream() { return impl_->s; }
SSL* TLSConn::nativeHandle() { return impl_->ssl; }
Strand TLSConn::executor() const { return impl_->s.get_executor(); }

asio::awaitable<base::Error> TLSConn::Handshake() {
  Impl& m = *impl_;
  base::Error err;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(m.ssl);
    int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m.ssl, r);
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
      bool noCert = ERR_GET_REASON(ERR_peek_error()) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE;
      err = m.sslFailure(r, "handshake");
      if (m.slot.refusal) {
        err = m.slot.refusal;
      } else if (noCert && m.cfg->role == TLSConfigRole::server) {
        err = errNotPaired;
      }
      // The alert goes out before the connection is given up.
      (void)co_await m.flush();
      break;
    }
    if (base::Error e = co_await m.flush()) {
      err = e;
      break;
    }
    if (code == SSL_ERROR_NONE) break;
    if (base::Error e = co_await m.fill()) {
      err = e;
      break;
    }
  }
  if (err) {
    m.readErr = err;
    m.writeErr = err;
  }
  co_return err;
}

asio::awaitable<IoResult> TLSConn::Read(asio::mutable_buffer buf) {
  Impl& m = *impl_;
  if (m.readErr) co_return IoResult{0, m.readErr};
  if (buf.size() == 0) co_return IoResult{};
  auto* dst = static_cast<char*>(buf.data());
  for (;;) {
    // Everything already decryptable, as far as the buffer goes.
    std::size_t total = 0;
    base::Error err;
    while (total < buf.size()) {
      ERR_clear_error();
      std::size_t n = 0;
      int r = SSL_read_ex(m.ssl, dst + total, buf.size() - total, &n);
      if (r == 1) {
        total += n;
        continue;
      }
      if (SSL_get_error(m.ssl, r) != SSL_ERROR_WANT_READ) err = m.sslFailure(r, "read");
      break;
    }
    // A read may have produced records of its own (an alert, a key
    // update); they go out before waiting for more.
    base::Error sent = co_await m.flush();
    if (err) m.readErr = err;
    if (total > 0) co_return IoResult{total, {}};
    if (err) co_return IoResult{0, err};
    if (sent) {
      m.readErr = sent;
      co_return IoResult{0, sent};
    }
    if (base::Error e = co_await m.fill()) {
      m.readErr = e;
      co_return IoResult{0, e};
    }
  }
}

asio::awaitable<IoResult> TLSConn::Write(asio::const_buffer data) {
  Impl& m = *impl_;
  if (m.writeErr) co_return IoResult{0, m.writeErr};
  const auto* src = static_cast<const char*>(data.data());
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t k = std::min(writeSlice, data.size() - done);
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_write_ex(m.ssl, src + done, k, &n);
    if (r != 1) {
      m.writeErr = m.sslFailure(r, "write");
      co_return IoResult{done, m.writeErr};
    }
    if (base::Error e = co_await m.flush()) co_return IoResult{done, e};
    done += n;
  }
  co_return IoResult{done, {}};
}

bool peerRefusedCertificate(const base::Error& err) {
  const auto* a = err.As<PeerAlert>();
  return a != nullptr && a->alert == SSL_AD_BAD_CERTIFICATE;
}

base::Bytes TLSConn::PeerKey() const { return spkiOf(SSL_get0_peer_certificate(impl_->ssl)); }

std::string TLSConn::Version() const { return SSL_get_version(impl_->ssl); }

std::string TLSConn::Cipher() const {
  const char* c = SSL_get_cipher_name(impl_->ssl);
  return c ? c : "";
}

}  // namespace kestrun::transport
