// The TLS of a remote session as `openssl s_client` sees it: the test joins
// the relay as a client would and hands the session's raw bytes to a
// loopback port, where s_client speaks TLS with the agent itself. TLS 1.2
// offers only the three ECDHE-ECDSA AEAD suites, TLS 1.3 works, no ticket is
// sent and nothing is resumed, and a handshake without a client certificate
// or with one whose key is not paired ends before a byte reaches the
// target. Skips when openssl is not installed.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "agent_lab.hpp"
#include "client/client.hpp"
#include "testing/tcp.hpp"
#include "transport/runtime.hpp"
#include "transport/stream.hpp"

namespace kestrun::integration {
namespace {

namespace asio = boost::asio;

// A relay stream handed over as it is, without TLS.
class RawRemote final : public transport::Remote {
 public:
  explicit RawRemote(transport::WsConnPtr ws) : ex_(ws->executor()), s_(std::move(ws)) {}
  transport::Strand executor() const override { return ex_; }
  void Abort() override { s_.Abort(); }
  asio::awaitable<base::Error> Close() override { co_return co_await s_.Close(); }
  asio::awaitable<base::Error> CloseWrite() override { co_return co_await s_.CloseWrite(); }
  asio::awaitable<transport::IoResult> Read(asio::mutable_buffer b) override { co_return co_await s_.Read(b); }
  asio::awaitable<transport::IoResult> Write(asio::const_buffer b) override { co_return co_await s_.Write(b); }

 private:
  transport::Strand ex_;
  transport::Stream s_;
};

// A loopback port where each connection becomes a session with the lab's
// agent, its bytes passed on unchanged both ways.
class Bridge {
 public:
  explicit Bridge(AgentLab& lab)
      : relay_{lab.relay().url(), labToken}, id_(lab.agentID()), server_([this](testing::TcpServer&, int fd) {
          serve(fd);
        }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  void serve(int fd) {
    base::Context ctx = base::Context::Background().child();
    auto strand = asio::make_strand(transport::IoContext());
    auto open = [](client::Relay relay, std::string id) -> asio::awaitable<transport::RemotePtr> {
      auto ws = co_await client::Connect(relay, "connect", id);
      if (!ws) co_return nullptr;
      co_return std::make_shared<RawRemote>(*ws);
    };
    transport::RemotePtr remote = asio::co_spawn(strand, open(relay_, id_), asio::use_future).get();
    if (!remote) return;
    client::PipeBlocking(ctx, ::dup(fd), remote);
  }

  client::Relay relay_;
  std::string id_;
  testing::TcpServer server_;  // last: its threads use the members above
};

struct Ran {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs openssl with `args` and returns its exit status and everything it
// printed. Bounded by s_client's own handshake over loopback and by
// `timeout` seconds of coreutils' timeout.
// `input`, when given, is printf's format for what goes to its standard
// input.
Ran OpenSSL(const std::vector<std::string>& args, const std::string& input = "", int timeout = 20) {
  std::string cmd = input.empty() ? "" : "printf '" + input + "' | ";
  cmd += "timeout " + std::to_string(timeout) + " openssl";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += input.empty() ? " </dev/null 2>&1" : " 2>&1";
  Ran r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool HaveOpenSSL() { return OpenSSL({"version"}).status == 0; }

// Writes the certificate and key of `id` as PEM files in `dir`.
void WriteCredentials(const identity::Identity& id, const TempDir& dir, std::string& cert, std::string& key) {
  cert = dir.file("cert.pem");
  key = dir.file("key.pem");
  auto c = id.Certificate();
  ASSERT_TRUE(c) << c.error().Message();
  std::FILE* f = std::fopen(cert.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, c->cert.get());
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, c->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// s_client's line "Cipher is X" (after "New, TLSv1.x, "), or "".
std::string Negotiated(const std::string& out) {
  const std::string marker = ", Cipher is ";
  std::size_t at = out.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return out.substr(at, out.find('\n', at) - at);
}

// The target's command for 0 bytes and a close, as printf's format.
const std::string kZeroBytes = "Z\\0\\0\\0\\0\\0\\0\\0\\0";

class TLSScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveOpenSSL()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_EQ(lab.failure(), "");
    paired = lab.NewClient("Scanner");
    stranger = lab.NewClient("Stranger", false);
    ASSERT_EQ(lab.failure(), "");
    WriteCredentials(*paired.Identity, dir, cert, key);
    WriteCredentials(*stranger.Identity, strangerDir, strangerCert, strangerKey);
  }

  // s_client through the bridge with the paired certificate (unless
  // `withCert` is false) and `extra`.
  Ran Client(const std::vector<std::string>& extra, bool withCert = true, const std::string* certPath = nullptr,
             const std::string* keyPath = nullptr, const std::string& input = "") {
    std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(bridge.port()), "-brief"};
    args.erase(args.end() - 1);  // the full report: it names the cipher and the tickets
    if (withCert) {
      args.insert(args.end(), {"-cert", certPath ? *certPath : cert, "-key", keyPath ? *keyPath : key});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return OpenSSL(args, input);
  }

  AgentLab lab;
  Bridge bridge{lab};
  client::Client paired, stranger;
  TempDir dir, strangerDir;
  std::string cert, key, strangerCert, strangerKey;
};

TEST_F(TLSScan, TLS12OffersOnlyTheThreeSuitesAndTLS13Works) {
  const std::vector<std::string> allowed = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                                            "ECDHE-ECDSA-CHACHA20-POLY1305"};
  // Every TLS 1.2 suite this OpenSSL knows that an ECDSA certificate can
  // serve, and a few others.
  Ran list = OpenSSL({"ciphers", "-tls1_2", "aECDSA:ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA:@SECLEVEL=0"});
  ASSERT_EQ(list.status, 0) << list.out;
  std::vector<std::string> suites;
  for (std::size_t at = 0; at < list.out.size();) {
    std::size_t end = list.out.find_first_of(":\n", at);
    if (end == std::string::npos) end = list.out.size();
    std::string s = list.out.substr(at, end - at);
    if (!s.empty() && s.find("TLS_") != 0) suites.push_back(s);
    at = end + 1;
  }
  ASSERT_GE(suites.size(), 6u) << list.out;
  for (const std::string& s : suites) {
    Ran r = Client({"-tls1_2", "-cipher", s + ":@SECLEVEL=0"});
    const bool ok = std::find(allowed.begin(), allowed.end(), s) != allowed.end();
    if (ok) {
      EXPECT_EQ(Negotiated(r.out), s) << r.out;
    } else {
      EXPECT_EQ(Negotiated(r.out), "(NONE)") << s << ": " << r.out;
    }
  }
  // Offered everything, the server picks one of its own.
  Ran all = Client({"-tls1_2", "-cipher", "ALL:@SECLEVEL=0"});
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), Negotiated(all.out)), allowed.end()) << all.out;

  for (const std::string s : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    Ran r = Client({"-tls1_3", "-ciphersuites", s});
    EXPECT_EQ(Negotiated(r.out), s) << r.out;
    EXPECT_NE(r.out.find("New, TLSv1.3"), std::string::npos) << r.out;
  }
}

TEST_F(TLSScan, NoTicketsAndNoResumption) {
  const std::string saved = dir.file("session.pem");
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    // The target's 'Z' of 0 bytes ends the session from its side, and
    // s_client reads until then: a ticket sent after the handshake would
    // be seen.
    Ran first = Client({version, "-ign_eof", "-sess_out", saved}, true, nullptr, nullptr, kZeroBytes);
    ASSERT_NE(Negotiated(first.out), "") << first.out;
    EXPECT_EQ(first.out.find("TLS session ticket:"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("New Session Ticket"), std::string::npos) << first.out;
    // No session ID and no ticket: nothing to resume, so s_client saves
    // nothing. Should it save a session, the next handshake still starts
    // anew.
    if (version == "-tls1_2") {
      EXPECT_NE(first.out.find("    Session-ID: \n"), std::string::npos) << first.out;
    } else {
      EXPECT_EQ(first.out.find("SSL-Session:"), std::string::npos) << first.out;
    }
    if (::access(saved.c_str(), F_OK) == 0) {
      Ran again = Client({version, "-sess_in", saved});
      EXPECT_NE(again.out.find("New, TLSv1."), std::string::npos) << again.out;
      EXPECT_EQ(again.out.find("Reused, "), std::string::npos) << again.out;
      ::unlink(saved.c_str());
    }
  }
}

TEST_F(TLSScan, NoCertificateOrAnUnpairedOneNeverReachesTheTarget) {
  // A session with the paired certificate reaches it: the check below
  // would not notice a target that is never dialled otherwise.
  Ran good = Client({"-tls1_3"});
  ASSERT_NE(Negotiated(good.out), "") << good.out;

  const std::int64_t before = static_cast<std::int64_t>(lab.target().received());
  struct Case {
    const char* what;
    bool withCert;
    const std::string* cert;
    const std::string* key;
  };
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    for (const Case& c : {Case{"no certificate", false, nullptr, nullptr},
                          Case{"a certificate whose key is not paired", true, &strangerCert, &strangerKey}}) {
      // Something to send once the handshake is done: none of it may
      // reach the target.
      Ran r = Client({version, "-ign_eof"}, c.withCert, c.cert, c.key);
      EXPECT_EQ(r.out.find("Verify return code: 0 (ok)\n---\nread R BLOCK"), std::string::npos) << c.what;
      EXPECT_TRUE(r.out.find("alert") != std::string::npos || r.out.find("errno") != std::string::npos ||
                  r.out.find("closed") != std::string::npos)
          << version << ", " << c.what << ": " << r.out;
    }
  }
  EXPECT_EQ(static_cast<std::int64_t>(lab.target().received()), before);
  EXPECT_TRUE(lab.agent().WaitErr("not paired", 5s)) << lab.agent().Err();
}

}  // namespace
}  // namespace kestrun::integration
