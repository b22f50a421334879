/*
 * Runs an agent and a client TLS connection against each other and checks what each end sees: the
 * data, the negotiated parameters, or the error. Each test makes fresh identities, turns them into
 * a server and a client config, and has HandshakePair connect the two; its optional hook adjusts a
 * connection through the OpenSSL handle. Handshake errors come back in the pair, so a test looks
 * at them before it uses the session. Later reads and writes are run on the executor of the
 * connection concerned, as TLSConn requires.
 */
#include "transport/tls.hpp"

#include <string>

#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include "testing/stream.hpp"

namespace kestrun::transport {
namespace {

using namespace kestrun::testing;

// Admits exactly `key`, refusing others with errNotPaired.
VerifyFunc Admit(base::Bytes key) {
  // The key is held by value because the check runs during a handshake, after Admit has returned.
  // An empty Error admits the client.
  return [key = std::move(key)](const base::Bytes& spki) { return spki == key ? base::Error{} : errNotPaired; };
}

TLSConfigPtr AgentConfig(const identity::Identity& agent, VerifyFunc verify) {
  auto cfg = agentTLSConfig(agent, std::move(verify));
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function with a
  // result cannot do. A failed config is therefore recorded here and handed on as null.
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? *cfg : nullptr;
}

TLSConfigPtr ClientConfig(const identity::Identity& client, base::Bytes pin) {
  auto cfg = clientTLSConfig(client, std::move(pin));
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? *cfg : nullptr;
}

// Writes `out`, half-closes, then reads the peer's data to its end.
asio::awaitable<std::pair<std::string, base::Error>> talk(TLSConnPtr c, std::string out) {
  // `out` is a by-value parameter, so it lives in the coroutine frame and the buffer stays valid
  // while the write is suspended.
  IoResult w = co_await c->Write(asio::buffer(out));
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, out.size());
  {
    // The half-close goes to the stream, outside TLS. Without it the peer's ReadAll would not
    // reach an end, and two talks facing each other would wait forever.
    base::Error e_ = co_await c->stream().CloseWrite();
    EXPECT_FALSE(e_) << e_.Message();
  }
  co_return co_await ReadAll(*c, 4096);
}

TEST(TLSTest, PinnedSessionCarriesDataBothWaysWithHalfClose) {
  auto agent = NewIdentity();
  auto client = NewIdentity();
  base::Bytes seen;
  // Like Admit, but it also records the key it was shown, so the test can tell that the check got
  // the client's own key. `seen` is declared before the pair and so outlives the config that
  // refers to it.
  TlsPair p = HandshakePair(AgentConfig(*agent,
                                        [&seen, key = client->PublicKey()](const base::Bytes& spki) {
                                          seen = spki;
                                          return spki == key ? base::Error{} : errNotPaired;
                                        }),
                            ClientConfig(*client, agent->PublicKey()));
  ASSERT_FALSE(p.agentErr) << p.agentErr.Message();
  ASSERT_FALSE(p.clientErr) << p.clientErr.Message();
  EXPECT_EQ(seen, client->PublicKey());
  EXPECT_EQ(p.agent->PeerKey(), client->PublicKey());
  EXPECT_EQ(p.client->PeerKey(), agent->PublicKey());
  EXPECT_EQ(p.client->Version(), "TLSv1.3");
  EXPECT_EQ(p.client->Cipher(), "TLS_AES_128_GCM_SHA256");
  // The fast key exchange, whichever group the system's OpenSSL settings
  // put first (P-384 costs a millisecond or two per handshake).
  EXPECT_EQ(SSL_get_negotiated_group(p.client->nativeHandle()), NID_X25519);
  EXPECT_EQ(SSL_get_negotiated_group(p.agent->nativeHandle()), NID_X25519);

  // More than one record each way; each side ends its data on its own.
  std::string up(100000, 'u'), down(70000, 'd');
  // Both sides are started before either is waited for: each talk ends only after the other has
  // half-closed.
  auto a = Start(p.agent->executor(), talk(p.agent, down));
  auto c = Start(p.client->executor(), talk(p.client, up));
  auto [atGot, atErr] = Wait(a);
  auto [clGot, clErr] = Wait(c);
  EXPECT_EQ(atGot, up);
  EXPECT_TRUE(atErr.Is(base::ErrEOF)) << atErr.Message();
  EXPECT_EQ(clGot, down);
  EXPECT_TRUE(clErr.Is(base::ErrEOF)) << clErr.Message();
}

TEST(TLSTest, TLS12OnlyWithTheListedSuites) {
  auto agent = NewIdentity();
  auto client = NewIdentity();
  struct Case {
    const char* name;
    const char* ciphers;  // offered by a TLS 1.2 client
    const char* want;     // negotiated suite, nullptr: refused
  };
  for (const Case c : {Case{"ECDHE-ECDSA with AES-GCM", "ALL", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                       Case{"ChaCha20 is accepted", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
                       Case{"CBC suites are not", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA", nullptr}}) {
    SCOPED_TRACE(c.name);
    TlsPair p = HandshakePair(AgentConfig(*agent, Admit(client->PublicKey())),
                              ClientConfig(*client, agent->PublicKey()), [&](TLSConn& t) {
                                SSL* s = t.nativeHandle();
                                // The client config allows TLS 1.3 only, so both bounds have to
                                // move: a maximum of 1.2 under a minimum of 1.3 leaves no version
                                // to offer. The cipher list governs suites up to TLS 1.2 and would
                                // not matter if 1.3 were negotiated. These calls change this one
                                // connection, not its config.
                                SSL_set_min_proto_version(s, TLS1_2_VERSION);
                                SSL_set_max_proto_version(s, TLS1_2_VERSION);
                                SSL_set_cipher_list(s, c.ciphers);
                              });
    if (c.want == nullptr) {
      // In TLS 1.2 the suite is chosen before the client can finish, so both ends fail in the
      // handshake itself and no first read is needed.
      EXPECT_NE(p.agentErr.Message().find("no shared cipher"), std::string::npos) << p.agentErr.Message();
      EXPECT_NE(p.clientErr.Message().find("alert handshake failure"), std::string::npos) << p.clientErr.Message();
      continue;
    }
    ASSERT_FALSE(p.agentErr) << p.agentErr.Message();
    ASSERT_FALSE(p.clientErr) << p.clientErr.Message();
    EXPECT_EQ(p.agent->Version(), "TLSv1.2");
    EXPECT_EQ(p.agent->Cipher(), c.want);
  }
}

// A refused client learns it at the handshake or, with TLS 1.3, at its
// first read, as the alert bad_certificate.
asio::awaitable<base::Error> firstRead(TLSConnPtr c) {
  char b;
  IoResult r = co_await c->Read(asio::buffer(&b, 1));
  // Data is turned into an error too, so the caller gets one either way; its text matches no
  // expected alert and the case fails.
  co_return r.err ? r.err : base::NewError("test: got data");
}

TEST(TLSTest, Refusals) {
  auto agent = NewIdentity();
  auto client = NewIdentity();
  auto other = NewIdentity();
  // Each side's error is either a fixed error (`want...`) or one that names
  // the TLS alert (`...Text`); `...Refused`: it is the peer's alert
  // bad_certificate by peerRefusedCertificate.
  struct Case {
    const char* name;
    base::Bytes admitted;  // the key the agent holds
    base::Bytes pin;       // the key the client expects
    bool noClientCert;
    base::Error wantAgent;
    std::string agentText;
    // Can be true for the agent as well: peerRefusedCertificate goes by the alert received,
    // whichever side sent it.
    bool agentRefused;
    base::Error wantClient;
    std::string clientText;
    bool clientRefused;
  };
  // In the first row the client rejects the agent's key, so the fixed error is the client's and
  // the alert reaches the agent; in the other two it is the reverse. A missing certificate draws a
  // different alert, certificate required, so `clientRefused` is false there although the agent
  // refused.
  const std::vector<Case> cases = {
      {"another agent key",
       client->PublicKey(),
       other->PublicKey(),
       false,
       {},
       "alert bad certificate",
       true,
       ErrWrongAgent,
       "",
       false},
      {"a client key the agent does not hold",
       other->PublicKey(),
       agent->PublicKey(),
       false,
       errNotPaired,
       "",
       false,
       {},
       "alert bad certificate",
       true},
      {"no client certificate",
       client->PublicKey(),
       agent->PublicKey(),
       true,
       errNotPaired,
       "",
       false,
       {},
       "alert certificate required",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair p = HandshakePair(AgentConfig(*agent, Admit(c.admitted)), ClientConfig(*client, c.pin), [&](TLSConn& t) {
      // Clears the certificate from this connection alone, so the client answers the agent's
      // request with an empty certificate list.
      if (c.noClientCert) SSL_certs_clear(t.nativeHandle());
    });
    ASSERT_TRUE(p.agentErr) << "the agent must refuse";
    if (c.wantAgent) {
      EXPECT_TRUE(p.agentErr.Is(c.wantAgent)) << p.agentErr.Message();
    } else {
      EXPECT_NE(p.agentErr.Message().find(c.agentText), std::string::npos) << p.agentErr.Message();
    }
    EXPECT_EQ(peerRefusedCertificate(p.agentErr), c.agentRefused) << p.agentErr.Message();
    // A TLS 1.3 client completes its handshake before the agent has judged its certificate, so
    // clientErr may be empty although the agent refused. The alert then arrives with the first
    // read.
    base::Error clientErr = p.clientErr ? p.clientErr : RunOn(p.client->executor(), firstRead(p.client));
    if (c.wantClient) {
      EXPECT_TRUE(clientErr.Is(c.wantClient)) << clientErr.Message();
    } else {
      EXPECT_NE(clientErr.Message().find(c.clientText), std::string::npos) << clientErr.Message();
    }
    EXPECT_EQ(peerRefusedCertificate(clientErr), c.clientRefused) << clientErr.Message();
    // Callers may add context to an error; the alert must still be recognized through the
    // wrapping.
    EXPECT_EQ(peerRefusedCertificate(base::Wrap(clientErr, "open")), c.clientRefused);
  }
}

TEST(TLSTest, TransportEnds) {
  auto agent = NewIdentity();
  auto client = NewIdentity();
  enum class End { eofMarker, drop, cutRecord };
  struct Case {
    const char* name;
    End end;
    bool clean;  // the reader sees ErrEOF
  };
  for (const Case c : {Case{"the eof marker is a clean end", End::eofMarker, true},
                       Case{"a dropped connection is an error", End::drop, false},
                       Case{"the eof marker inside a record is an error", End::cutRecord, false}}) {
    SCOPED_TRACE(c.name);
    TlsPair p =
        HandshakePair(AgentConfig(*agent, Admit(client->PublicKey())), ClientConfig(*client, agent->PublicKey()));
    ASSERT_FALSE(p.agentErr) << p.agentErr.Message();
    ASSERT_FALSE(p.clientErr) << p.clientErr.Message();
    // The connection and the ending are passed as parameters, which are copied into the coroutine
    // frame; captures would stay in the lambda object and depend on its lifetime.
    RunOn(p.agent->executor(), [](TLSConnPtr a, End end) -> asio::awaitable<void> {
      {
        // Every case first sends one complete record, so the reader must get "data" whichever way
        // the transport then ends.
        IoResult w_ = co_await a->Write(asio::buffer("data", 4));
        EXPECT_FALSE(w_.err) << w_.err.Message();
      }
      if (end == End::drop) {
        a->stream().Abort();
        co_return;
      }
      if (end == End::cutRecord) {
        // The header of a 64-byte application-data record, and 10 of its bytes.
        static const char part[] =
            "\x17\x03\x03\x00\x40"
            "0123456789";
        // Written to the stream directly, so TLS does not wrap it. The length leaves out the
        // literal's terminating zero: 5 header bytes and 10 of the 64 promised make 15, and the
        // reader is still owed 54 when the marker comes.
        IoResult w_ = co_await a->stream().Write(asio::buffer(part, sizeof part - 1));
        EXPECT_FALSE(w_.err) << w_.err.Message();
      }
      // Both remaining cases send the same marker; only its place, at a record boundary or inside
      // a record, decides whether the end is clean.
      base::Error e_ = co_await a->stream().CloseWrite();
      EXPECT_FALSE(e_) << e_.Message();
    }(p.agent, c.end));
    auto [got, err] = RunOn(p.client->executor(), ReadAll(*p.client, 4096));
    EXPECT_EQ(got, "data");
    ASSERT_TRUE(err);
    // For the unclean endings any error other than ErrEOF passes, since what matters is that
    // truncated data cannot be taken for complete data.
    EXPECT_EQ(err.Is(base::ErrEOF), c.clean) << err.Message();
  }
}

}  // namespace
}  // namespace kestrun::transport
