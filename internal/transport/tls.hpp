// TLS over a relay Stream: the agent's server settings, the client's
// settings that pin the agent's key, and the connection both ends use.
//
// Neither end ever sends close_notify: the half-close marker and the
// WebSocket close travel outside TLS, so the end of the transport at a
// record boundary is read as a clean end of data (ErrEOF).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "identity/identity.hpp"
#include "transport/pipe.hpp"
#include "transport/stream.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kestrun::transport {

// The agent refuses a client whose key it does not hold (or that sent no
// certificate).
extern const base::Error errNotPaired;  // "device is not paired"
// The client's fixed errors.
extern const base::Error ErrNotPaired;   // "this device is not paired with that computer (pair it again)"
extern const base::Error ErrWrongAgent;  // "the computer's key does not match the one paired with"

// The agent's check of a client key (DER SubjectPublicKeyInfo): no error
// admits the client; an error refuses it with alert bad_certificate and
// becomes the server's handshake error.
using VerifyFunc = std::function<base::Error(const base::Bytes& spki)>;

// True when `err` is, or wraps, the failure of a handshake or read that met
// the peer's alert bad_certificate: how the agent refuses a client key it
// does not hold. Told by the alert itself, not by the error's text.
bool peerRefusedCertificate(const base::Error& err);

// One side's TLS settings (an SSL_CTX with the checks attached). It holds
// nothing of a single connection, so one config serves many; the
// connections made from it keep it alive.
enum class TLSConfigRole { server, client };
class TLSConfig;
using TLSConfigPtr = std::shared_ptr<TLSConfig>;

// The OpenSSL context of a config (for inspection).
SSL_CTX* nativeHandle(const TLSConfig& cfg);

// The agent's server settings: the identity's certificate; TLS 1.2 or 1.3,
// for 1.2 only ECDHE-ECDSA with AES-GCM or ChaCha20-Poly1305; a client
// certificate required but neither its chain, names nor dates checked;
// `verify` called with the key of the client's leaf certificate; no session
// tickets or resumption, so every connection makes a full handshake.
base::Result<TLSConfigPtr> agentTLSConfig(const identity::Identity& id, VerifyFunc verify);

// The client's settings: the identity's certificate as client certificate;
// TLS 1.3 only; no server name; instead of chain checks the server's leaf
// key must equal `agentKey` byte for byte, else ErrWrongAgent.
base::Result<TLSConfigPtr> clientTLSConfig(const identity::Identity& id, base::Bytes agentKey);

// A TLS connection over a Stream, on the stream's strand (start every
// operation there). One read and one write may run at once.
class TLSConn;
using TLSConnPtr = std::shared_ptr<TLSConn>;

class TLSConn {
 public:
  // A connection in the config's role over `s` (handshake not yet run).
  // A server connection given `verify` checks its client with it instead
  // of the config's check.
  static base::Result<TLSConnPtr> New(TLSConfigPtr cfg, Stream s, VerifyFunc verify = {});
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;
  ~TLSConn();

  // The handshake in the config's role; to bound or cancel it, abort the
  // stream (transport/bounded.hpp does both).
  // A refusal by the connection check (or the pin) is returned as that
  // check's error; a server whose client sent no certificate returns
  // errNotPaired. Other failures carry the TLS layer's text (an alert from
  // the peer reads "... alert bad certificate ...", which
  // peerRefusedCertificate tells), or the stream's error when the transport
  // failed.
  asio::awaitable<base::Error> Handshake();
  // Up to buf.size() plaintext bytes; ErrEOF when the peer's data ended at
  // a record boundary.
  asio::awaitable<IoResult> Read(asio::mutable_buffer buf);
  // Writes all of `data` (in full-size records).
  asio::awaitable<IoResult> Write(asio::const_buffer data);

  // The DER SubjectPublicKeyInfo of the peer's leaf certificate (empty when
  // there is none).
  base::Bytes PeerKey() const;
  // The negotiated protocol ("TLSv1.3") and cipher suite names.
  std::string Version() const;
  std::string Cipher() const;

  Stream& stream();
  Strand executor() const;
  // The OpenSSL connection (for inspection and tests).
  SSL* nativeHandle();

 private:
  struct Impl;
  explicit TLSConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Remote of a TLS session over a relay stream: data through TLS, the
// half-close and the close outside it, on the stream.
class tlsRemote final : public Remote {
 public:
  explicit tlsRemote(TLSConnPtr conn) : tc(std::move(conn)), s(tc->stream()) {}
  Strand executor() const override { return s.get_executor(); }
  void Abort() override { s.Abort(); }
  asio::awaitable<base::Error> Close() override { return s.Close(); }
  asio::awaitable<base::Error> CloseWrite() override { return s.CloseWrite(); }
  asio::awaitable<IoResult> Read(asio::mutable_buffer buf) override { return tc->Read(buf); }
  asio::awaitable<IoResult> Write(asio::const_buffer data) override { return tc->Write(data); }

  TLSConnPtr tc;
  Stream s;
};

}  // namespace kestrun::transport
