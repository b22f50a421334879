// The agent's dials from awkward networks, with the real programs: through
// an HTTP CONNECT proxy (tinyproxy) and a SOCKS5 one (microsocks), with
// and without credentials, past the proxy by NO_PROXY, and over wss with
// the relay's certificate still checked through the tunnel; a relay name
// with an IPv6 and an IPv4 address of which one never answers; reconnecting
// at once on SIGHUP and on a route change in a network namespace. Tests
// that need a program that is not installed, or a namespace that is not
// permitted (a private mount namespace gives names of the test's own in
// /etc/hosts), skip with the reason.
#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "agent_lab.hpp"
#include "client/pairings.hpp"
#include "haproxy.hpp"
#include "identity/identity.hpp"
#include "net.hpp"
#include "programs.hpp"
#include "session.hpp"
#include "test_ca.hpp"

namespace kestrun::integration {
namespace {

// Where a relay reached as "localhost" must listen: the first address the
// name resolves to here (127.0.0.1 or ::1, as /etc/hosts orders them),
// which is the one a SOCKS proxy resolving the name, and the agent's own
// lookup for socks5://, connect to.
std::string LocalhostListen() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &res) != 0 || res == nullptr) return "127.0.0.1:0";
  const bool v6 = res->ai_family == AF_INET6;
  ::freeaddrinfo(res);
  return v6 ? "[::1]:0" : "127.0.0.1:0";
}

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Waits (bounded) until something takes connections on 127.0.0.1:port.
bool Accepting(std::uint16_t port) {
  for (int i = 0; i < 100; i++) {
    if (Dial(port, std::chrono::milliseconds(100)).get() >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // between bounded attempts
  }
  return false;
}

// Why a private mount namespace cannot be made here; "" when it can.
std::string NamespaceSkip() {
  if (FindProgram("unshare").empty()) return "unshare is not installed";
  Process probe(FindProgram("unshare"), {"--mount", "--propagation", "private", "true"});
  auto status = probe.Wait(10s);
  if (!status || *status != 0) return "a private mount namespace is not permitted here: " + probe.Err();
  return "";
}

// `kestrun-agent run` in a private mount namespace whose /etc/hosts is
// the file `hosts`, so that names of the test's own resolve as it says.
std::unique_ptr<Process> StartAgentWithHosts(const std::string& hosts, const std::string& relayURL,
                                             const std::string& configDir, const std::string& target,
                                             const std::vector<std::string>& env) {
  std::vector<std::string> args{"--mount", "--propagation", "private", "sh", "-c",
                                "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts, AgentBinary(),
                                "run", "-relay", relayURL, "-config", configDir, "-target", target, "-name", "Test Mac"};
  return std::make_unique<Process>(FindProgram("unshare"), args, env);
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// tinyproxy in the foreground on a free port, from a configuration this
// writes; Basic credentials when `user` is set. It logs each request
// ("Request (file descriptor N): CONNECT HOST:PORT HTTP/1.1") on its
// standard output.
class TinyProxy {
 public:
  explicit TinyProxy(const std::string& user = "", const std::string& password = "") {
    port_ = FreePort();
    std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nMaxClients 50\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    std::string path = dir_.file("tinyproxy.conf");
    if (!WriteFile(path, conf)) return;
    proc_ = std::make_unique<Process>(FindProgram("tinyproxy"), std::vector<std::string>{"-d", "-c", path});
    ok_ = proc_->started() && Accepting(port_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& proc() { return *proc_; }
  // Waits until the proxy has logged `n` CONNECT requests to `authority`.
  bool SawConnects(const std::string& authority, std::size_t n) {
    return SawLines(*proc_, "CONNECT " + authority + " HTTP/1.1", n);
  }
  static bool SawLines(Process& p, const std::string& text, std::size_t n, bool err = false) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < n; i++) {
      auto at = err ? p.WaitErr(text, 10s, from) : p.WaitOut(text, 10s, from);
      if (!at) return false;
      from = *at + 1;
    }
    return true;
  }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
  bool ok_ = false;
};

// microsocks on a free port, username/password authentication when `user`
// is set. It logs each tunnel ("client[N] 127.0.0.1: connected to
// HOST:PORT") on its standard error, line-buffered through stdbuf.
class MicroSocks {
 public:
  explicit MicroSocks(const std::string& user = "", const std::string& password = "") {
    port_ = FreePort();
    std::vector<std::string> args{"-oL", "-eL", FindProgram("microsocks"), "-i", "127.0.0.1",
                                  "-p", std::to_string(port_)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
    proc_ = std::make_unique<Process>(FindProgram("stdbuf"), args);
    ok_ = proc_->started() && Accepting(port_);
  }
  bool ok() const { return ok_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& proc() { return *proc_; }
  bool SawConnects(const std::string& authority, std::size_t n) {
    return TinyProxy::SawLines(*proc_, ": connected to " + authority, n, true);
  }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
  bool ok_ = false;
};

std::string MissingProxyPrograms() {
  for (const char* p : {"tinyproxy", "microsocks", "stdbuf"}) {
    if (FindProgram(p).empty()) return std::string(p) + " is not installed (scripts/bootstrap.sh installs it)";
  }
  return "";
}

// An agent for a relay of the test's own, started with `env`, and a paired
// client: the pieces of AgentLab, with the relay's URL (and so its host)
// chosen by the test.
struct ProxiedLab {
  LabServer target;
  TempDir dir;
  std::string id;
  base::Bytes key;
  std::unique_ptr<Process> agent;
  base::Context ctx = base::Context::Background().child();

  std::string Start(const std::string& relayURL, const std::vector<std::string>& env) {
    auto ident = identity::LoadOrCreate(dir.file("identity.pem"));
    if (!ident) return ident.error().Message();
    id = (*ident)->ID();
    key = (*ident)->PublicKey();
    agent = StartAgent(relayURL, dir.path(), target.address(), {}, env);
    return agent->started() ? "" : agent->startError();
  }
  // A session through the relay at `clientURL` echoes what it is sent.
  std::string Echo(const std::string& clientURL) {
    client::Client c = NewClient(clientURL, labToken);
    if (base::Error err = AddDevice(dir.path(), c, "Test Phone")) return err.Message();
    auto remote = c.OpenBlocking(ctx, key);
    if (!remote) return remote.error().Message();
    auto v = Viewer::Start(ctx, *remote);
    if (!v) return "no local TCP pair";
    if (!WriteAll(v->fd(), "eboth ways")) return "write failed";
    char back[9];
    if (!ReadFull(v->fd(), back, sizeof back)) return "read failed";
    return std::string(back, sizeof back) == "both ways" ? "" : "echo differs";
  }
};

struct ProxyCase {
  const char* name;
  const char* kind;  // "http", "socks5", "socks5h"
  const char* user;  // the proxy's own credentials ("" for none)
  const char* password;
  const char* var;   // the variable the agent gets
  const char* host;  // the relay's host in the agent's URL
};

TEST(Proxies, EachKindCarriesTheControlConnectionAndASession) {
  if (auto why = MissingProxyPrograms(); !why.empty()) GTEST_SKIP() << why;
  const ProxyCase cases[] = {
      {"HTTP CONNECT", "http", "", "", "HTTP_PROXY", "127.0.0.1"},
      {"HTTP CONNECT with Basic credentials", "http", "alice", "tiny-Secret-1", "http_proxy", "localhost"},
      {"SOCKS5, the name resolved here", "socks5", "", "", "ALL_PROXY", "localhost"},
      {"SOCKS5 with a user name and password", "socks5h", "bob", "socks-Secret-2", "all_proxy", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(
        {"-token", labToken, "-listen", std::string(c.host) == "localhost" ? LocalhostListen() : "127.0.0.1:0"});
    ASSERT_TRUE(relay.ok()) << relay.failure();
    std::unique_ptr<TinyProxy> tiny;
    std::unique_ptr<MicroSocks> socks;
    std::string proxyAddress;
    if (std::string(c.kind) == "http") {
      tiny = std::make_unique<TinyProxy>(c.user, c.password);
      ASSERT_TRUE(tiny->ok()) << tiny->proc().Out() << tiny->proc().Err();
      proxyAddress = tiny->address();
    } else {
      socks = std::make_unique<MicroSocks>(c.user, c.password);
      ASSERT_TRUE(socks->ok()) << socks->proc().Err() << socks->proc().Err();
      proxyAddress = socks->address();
    }
    std::string creds = *c.user ? std::string(c.user) + ":" + c.password + "@" : "";
    std::string proxyURL = std::string(c.kind) + "://" + creds + proxyAddress;
    std::string relayURL = std::string("ws://") + c.host + ":" + relay.port();

    ProxiedLab lab;
    ASSERT_EQ(lab.Start(relayURL, {std::string(c.var) + "=" + proxyURL, "NO_PROXY", "no_proxy"}), "");
    ASSERT_TRUE(lab.agent->WaitErr("online as " + lab.id, 20s)) << lab.agent->Err();
    EXPECT_EQ(CountLines(lab.agent->Err(), "reaching the relay through proxy " + std::string(c.kind) + "://" +
                                               proxyAddress + " (from " + c.var + ")"),
              1u)
        << lab.agent->Err();
    EXPECT_EQ(lab.Echo(relay.url()), "");

    // The control connection and the session's: both went through the
    // proxy, under the relay's name (socks5h, CONNECT) or the address
    // looked up here (socks5).
    const std::string looked = LocalhostListen() == "[::1]:0" ? "::1" : "127.0.0.1";
    std::string sent = std::string(c.kind) == "socks5" ? looked + ":" + relay.port()
                                                       : std::string(c.host) + ":" + relay.port();
    if (tiny) {
      EXPECT_TRUE(tiny->SawConnects(sent, 2)) << tiny->proc().Out();
    } else {
      EXPECT_TRUE(socks->SawConnects(sent, 2)) << socks->proc().Err();
    }
    lab.agent->Signal(SIGINT);
    EXPECT_TRUE(lab.agent->Wait(10s));
    if (*c.password) {
      EXPECT_EQ(lab.agent->Err().find(c.password), std::string::npos) << lab.agent->Err();
      EXPECT_EQ(lab.agent->Out().find(c.password), std::string::npos);
    }
  }
}

TEST(Proxies, ARefusingProxyIsAFailedDialThatBacksOff) {
  if (auto why = MissingProxyPrograms(); !why.empty()) GTEST_SKIP() << why;
  TinyProxy tiny("alice", "right-Secret-3");
  ASSERT_TRUE(tiny.ok()) << tiny.proc().Out();
  MicroSocks socks("bob", "right-Secret-4");
  ASSERT_TRUE(socks.ok()) << socks.proc().Err();
  const std::uint16_t dead = UnusedPort();
  struct Case {
    const char* name;
    std::string url;
    std::string failure;  // the error in the "connection lost" line
  };
  // tinyproxy answers missing Basic credentials with 407, wrong ones with
  // 401.
  const Case cases[] = {
      {"wrong Basic credentials", "http://alice:wrong-Secret-5@" + tiny.address(),
       "proxy " + tiny.address() + " answered 401 Unauthorized"},
      {"no credentials where Basic ones are asked for", "http://" + tiny.address(),
       "proxy " + tiny.address() + " answered 407 Proxy Authentication Required"},
      {"wrong SOCKS5 password", "socks5h://bob:wrong-Secret-6@" + socks.address(),
       "proxy " + socks.address() + " refused the user name and password"},
      {"no SOCKS5 credentials where they are asked for", "socks5h://" + socks.address(),
       "proxy " + socks.address() + " accepts none of our authentication methods"},
      {"a proxy that is down", "socks5://127.0.0.1:" + std::to_string(dead),
       "proxy 127.0.0.1:" + std::to_string(dead) + ": Connection refused"},
  };
  RelayProcess relay({"-token", labToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxiedLab lab;
    ASSERT_EQ(lab.Start(relay.url(), {"ALL_PROXY=" + c.url, "NO_PROXY", "no_proxy"}), "");
    auto first = lab.agent->ErrLine("relay control connection lost: ", 20s);
    ASSERT_TRUE(first) << lab.agent->Err();
    EXPECT_TRUE(EndsWith(*first, "relay control connection lost: " + c.failure + "; retrying in 1s")) << *first;
    // The normal backoff follows.
    auto second = lab.agent->ErrLine("; retrying in 2s", 20s);
    ASSERT_TRUE(second) << lab.agent->Err();
    EXPECT_NE(second->find(c.failure), std::string::npos) << *second;
    lab.agent->Signal(SIGINT);
    EXPECT_TRUE(lab.agent->Wait(10s));
    const std::string all = lab.agent->Err() + lab.agent->Out();
    EXPECT_EQ(all.find("online as "), std::string::npos) << all;
    for (const char* secret : {"Secret-3", "Secret-4", "Secret-5", "Secret-6"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
    }
  }
}

TEST(Proxies, TheClientCommandsSessionDialGoesThroughThemToo) {
  if (auto why = MissingProxyPrograms(); !why.empty()) GTEST_SKIP() << why;
  TinyProxy tiny;
  ASSERT_TRUE(tiny.ok()) << tiny.proc().Out();
  RelayProcess relay({"-token", labToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  TempDir dir;
  const std::string pairings = dir.file("pairings.json");
  ASSERT_TRUE(WriteFile(pairings, client::encodePairings({{"k7abcdefghijklmnopqrstuvwx", base::Bytes{1, 2, 3},
                                                           "Lab Mac", "vnc"}})));
  ASSERT_EQ(chmod(pairings.c_str(), 0600), 0);
  Process c(AgentBinary(),
            {"client", "-relay", relay.url(), "-token", labToken, "-config", dir.path(), "-listen", "127.0.0.1:0"},
            {"HTTP_PROXY=http://" + tiny.address(), "NO_PROXY", "no_proxy", "http_proxy", "ALL_PROXY", "all_proxy"});
  auto line = c.ErrLine(" client at 127.0.0.1:", 20s);
  ASSERT_TRUE(line) << c.Err();
  auto port = std::atoi(line->c_str() + line->find("127.0.0.1:") + 10);
  // A viewer makes the client dial the relay (the computer is not there,
  // which does not matter here).
  Fd viewer = Dial(static_cast<std::uint16_t>(port), 5s);
  ASSERT_TRUE(viewer) << *line;
  EXPECT_TRUE(tiny.SawConnects("127.0.0.1:" + relay.port(), 1)) << tiny.proc().Out() << c.Err();
}

TEST(Proxies, AnUnusableProxyURLStopsTheCommandsThatDial) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "-relay", "wss://relay.example"}, {"client", "-h"}, {"bench", "-h"}}) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    Process p(AgentBinary(), args, {"HOME=" + dir.path(), "XDG_CONFIG_HOME", "https_proxy=socks4://u:Secret-7@proxy:1080"});
    auto status = p.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(ErrorMessage(p.Err()),
              "https_proxy: unusable proxy URL: unsupported scheme \"socks4\" (http, socks5 and socks5h are)");
    EXPECT_EQ(p.Err().find("Secret-7"), std::string::npos);
  }
}

TEST(Proxies, NoProxyBypassesThemByNameSuffixAndStar) {
  if (auto why = NamespaceSkip(); !why.empty()) GTEST_SKIP() << why;
  RelayProcess relay({"-token", labToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  TempDir etc;
  const std::string hosts = etc.file("hosts");
  ASSERT_TRUE(WriteFile(hosts, "127.0.0.1 relay.kestrun.test\n"));
  // The proxy is down: a dial that takes it fails.
  const std::string proxy = "127.0.0.1:" + std::to_string(UnusedPort());
  struct Case {
    const char* noProxy;
    bool bypass;
  };
  const Case cases[] = {
      {"", false},
      {"other.test,estrun.test,127.0.0.1", false},
      {"relay.kestrun.test", true},
      {"example.org, kestrun.test", true},
      {".kestrun.test", true},
      {"*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy);
    ProxiedLab lab;
    auto ident = identity::LoadOrCreate(lab.dir.file("identity.pem"));
    ASSERT_TRUE(ident);
    auto agent = StartAgentWithHosts(hosts, "ws://relay.kestrun.test:" + relay.port(), lab.dir.path(),
                                     lab.target.address(),
                                     {"HTTP_PROXY=http://" + proxy, "no_proxy", "NO_PROXY=" + std::string(c.noProxy)});
    if (c.bypass) {
      EXPECT_TRUE(agent->WaitErr("online as " + (*ident)->ID(), 20s)) << agent->Err();
      EXPECT_EQ(agent->Err().find("through proxy"), std::string::npos) << agent->Err();
    } else {
      auto lost = agent->ErrLine("relay control connection lost: ", 20s);
      ASSERT_TRUE(lost) << agent->Err();
      EXPECT_NE(lost->find("proxy " + proxy + ": Connection refused"), std::string::npos) << *lost;
      EXPECT_EQ(CountLines(agent->Err(), "reaching the relay through proxy http://" + proxy + " (from HTTP_PROXY)"), 1u);
    }
  }
}

TEST(Proxies, WssThroughAProxyStillChecksTheRelaysCertificate) {
  if (auto why = MissingProxyPrograms(); !why.empty()) GTEST_SKIP() << why;
  TinyProxy tiny;
  ASSERT_TRUE(tiny.ok()) << tiny.proc().Out();
  MicroSocks socks;
  ASSERT_TRUE(socks.ok()) << socks.proc().Err();
  struct Case {
    const char* name;
    std::string proxy;
    const char* certNames;
    bool online;
  };
  const Case cases[] = {
      {"CONNECT, the relay's own certificate", "http://" + tiny.address(), "DNS:localhost", true},
      {"CONNECT, a certificate for another name", "http://" + tiny.address(), "DNS:other.example", false},
      {"SOCKS5, the relay's own certificate", "socks5h://" + socks.address(), "DNS:localhost", true},
      {"SOCKS5, a certificate for another name", "socks5h://" + socks.address(), "DNS:other.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir certDir;
    TestCerts certs;
    ASSERT_EQ(MakeTestCerts(certDir.path(), c.certNames, certs), "");
    RelayProcess relay(
        {"-token", labToken, "-cert", certs.cert_file, "-key", certs.key_file, "-listen", LocalhostListen()});
    ASSERT_TRUE(relay.ok()) << relay.failure();
    ProxiedLab lab;
    ASSERT_EQ(lab.Start("wss://localhost:" + relay.port(),
                        {"HTTPS_PROXY=" + c.proxy, "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "no_proxy", "SSL_CERT_DIR",
                         "SSL_CERT_FILE=" + certs.ca_file}),
              "");
    if (c.online) {
      EXPECT_TRUE(lab.agent->WaitErr("online as " + lab.id, 20s)) << lab.agent->Err();
    } else {
      auto lost = lab.agent->ErrLine("relay control connection lost: ", 20s);
      ASSERT_TRUE(lost) << lab.agent->Err();
      EXPECT_NE(lost->find("certificate verify failed"), std::string::npos) << *lost;
      EXPECT_EQ(relay.proc().Err().find(" online from "), std::string::npos) << relay.proc().Err();
    }
    // Either way the dial went through the proxy.
    if (c.proxy.rfind("http:", 0) == 0) {
      EXPECT_TRUE(tiny.SawConnects("localhost:" + relay.port(), 1)) << tiny.proc().Out();
    } else {
      EXPECT_TRUE(socks.SawConnects("localhost:" + relay.port(), 1)) << socks.proc().Err();
    }
  }
}

// A listener on ip:port (127.0.0.1 or ::1) whose accept queue is full, so
// that the kernel drops further SYNs: a connect to it never completes.
class Blackhole {
 public:
  Blackhole(const std::string& ip, std::uint16_t port) {
    const bool v6 = ip.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    listener_ = Fd(socket(ss.ss_family, SOCK_STREAM, 0));
    int one = 1;
    if (v6) setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (listen(listener_.get(), 0) != 0) return;
    // Fill the queue until a connect hangs (a few at most).
    for (int i = 0; i < 8 && !ok_; i++) {
      Fd c(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0));
      int rc = connect(c.get(), reinterpret_cast<sockaddr*>(&ss), len);
      if (rc != 0 && errno != EINPROGRESS) return;
      pollfd pfd{c.get(), POLLOUT, 0};
      if (rc != 0 && poll(&pfd, 1, 300) == 0) ok_ = true;  // the SYN went unanswered
      fillers_.push_back(std::move(c));
    }
  }
  bool ok() const { return ok_; }

 private:
  Fd listener_;
  std::vector<Fd> fillers_;
  bool ok_ = false;
};

TEST(DualStack, ANameWithBothAddressesReachesTheOneThatAnswers) {
  if (auto why = NamespaceSkip(); !why.empty()) GTEST_SKIP() << why;
  TempDir etc;
  const std::string hosts = etc.file("hosts");
  ASSERT_TRUE(WriteFile(hosts, "127.0.0.1 dual.kestrun.test\n::1 dual.kestrun.test\n"));
  for (bool relayOnV6 : {true, false}) {
    SCOPED_TRACE(relayOnV6 ? "the relay on ::1, 127.0.0.1 silent" : "the relay on 127.0.0.1, ::1 silent");
    RelayProcess relay({"-token", labToken, "-listen", relayOnV6 ? "[::1]:0" : "127.0.0.1:0"});
    ASSERT_TRUE(relay.ok()) << relay.failure();
    Blackhole silent(relayOnV6 ? "127.0.0.1" : "::1", static_cast<std::uint16_t>(std::stoi(relay.port())));
    ASSERT_TRUE(silent.ok()) << "no silent listener on the relay's port";
    ProxiedLab lab;
    auto ident = identity::LoadOrCreate(lab.dir.file("identity.pem"));
    ASSERT_TRUE(ident);
    auto agent = StartAgentWithHosts(hosts, "ws://dual.kestrun.test:" + relay.port(), lab.dir.path(),
                                     lab.target.address(),
                                     {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
    EXPECT_TRUE(agent->WaitErr("online as " + (*ident)->ID(), 2s)) << agent->Err();
    EXPECT_EQ(agent->Err().find("connection lost"), std::string::npos) << agent->Err();
  }
}

const std::vector<std::string> noProxies{"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};

TEST(Reconnect, SighupDuringALongBackoffWaitDialsAtOnce) {
  const std::string port = std::to_string(FreePort());
  ProxiedLab lab;
  ASSERT_EQ(lab.Start("ws://127.0.0.1:" + port, noProxies), "");
  // 1 + 2 + 4 + 8 + 16 seconds of refused dials, then the longest wait.
  ASSERT_TRUE(lab.agent->ErrLine("; retrying in 30s", 60s)) << lab.agent->Err();
  RelayProcess relay({"-token", labToken, "-listen", "127.0.0.1:" + port});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  const auto back = std::chrono::steady_clock::now();
  lab.agent->Signal(SIGHUP);
  EXPECT_TRUE(lab.agent->WaitErr("reconnecting now: SIGHUP", 1s)) << lab.agent->Err();
  EXPECT_TRUE(lab.agent->WaitErr("online as " + lab.id, 1s)) << lab.agent->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 1s);
  EXPECT_EQ(lab.Echo(relay.url()), "");
}

TEST(Reconnect, NudgesWithinASecondAreOneAndTheBackoffStartsAgain) {
  ProxiedLab lab;
  ASSERT_EQ(lab.Start("ws://127.0.0.1:" + std::to_string(UnusedPort()), noProxies), "");
  auto waiting = lab.agent->WaitErr("; retrying in 4s", 20s);
  ASSERT_TRUE(waiting) << lab.agent->Err();
  lab.agent->Signal(SIGHUP);
  auto first = lab.agent->WaitErr("reconnecting now: SIGHUP", 2s, *waiting);
  ASSERT_TRUE(first) << lab.agent->Err();
  const auto firstSeen = std::chrono::steady_clock::now();
  // The second comes during the wait the first one's dial began.
  auto again = lab.agent->WaitErr("; retrying in 1s", 2s, *first);
  ASSERT_TRUE(again) << lab.agent->Err();
  lab.agent->Signal(SIGHUP);
  const auto gap = std::chrono::steady_clock::now() - firstSeen;
  // The 1 s wait runs out on its own, and the backoff doubles from there.
  ASSERT_TRUE(lab.agent->WaitErr("; retrying in 2s", 5s, *again)) << lab.agent->Err();
  if (gap >= 900ms) GTEST_SKIP() << "the second SIGHUP came too late to show anything";
  EXPECT_EQ(CountLines(lab.agent->Err(), "reconnecting now: "), 1u) << lab.agent->Err();
}

TEST(Reconnect, ALiveConnectionThatGetsNoPongIsRedialled) {
  RelayProcess relay({"-token", labToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  ProxiedLab lab;
  ASSERT_EQ(lab.Start(relay.url(), noProxies), "");
  auto online = lab.agent->WaitErr("online as " + lab.id, 20s);
  ASSERT_TRUE(online) << lab.agent->Err();
  // The relay stops answering; the nudge's ping gets no pong within the
  // ping timeout (10 s), and the connection is dialled again at once.
  relay.proc().Signal(SIGSTOP);
  lab.agent->Signal(SIGHUP);
  auto redial = lab.agent->WaitErr("reconnecting now: SIGHUP", 15s, *online);
  relay.proc().Signal(SIGCONT);
  ASSERT_TRUE(redial) << lab.agent->Err();
  EXPECT_EQ(lab.agent->Err().find("connection lost", *online), std::string::npos) << lab.agent->Err();
  EXPECT_TRUE(lab.agent->WaitErr("online as " + lab.id, 20s, *redial)) << lab.agent->Err();
  EXPECT_EQ(lab.Echo(relay.url()), "");
}

TEST(Reconnect, ARouteAddedInTheNetworkNamespaceDialsAtOnce) {
  for (const char* tool : {"unshare", "nsenter", "ip", "sh", "sleep"}) {
    if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  // A network namespace of the test's own, held by a sleeping shell; the
  // relay and the agent run inside it.
  Process holder(FindProgram("unshare"),
                 {"--net", FindProgram("sh"), "-c", "ip link set lo up && echo up && exec sleep 600"});
  if (!holder.WaitOut("up", 10s)) GTEST_SKIP() << "a network namespace is not permitted here: " << holder.Err();
  const std::string pid = std::to_string(holder.pid());
  auto inside = [&](const std::string& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--target", pid, "--net", program});
    return std::make_unique<Process>(FindProgram("nsenter"), args, env);
  };
  const std::string relayAddress = "127.0.0.1:47001";
  ProxiedLab lab;
  auto ident = identity::LoadOrCreate(lab.dir.file("identity.pem"));
  ASSERT_TRUE(ident);
  // The target is the agent's to dial, inside the namespace, where nothing
  // listens: this test needs only the control connection.
  auto agent = inside(AgentBinary(),
                      {"run", "-relay", "ws://" + relayAddress, "-config", lab.dir.path(), "-target", "127.0.0.1:47002",
                       "-name", "Test Mac"},
                      noProxies);
  auto waiting = agent->WaitErr("; retrying in 8s", 30s);
  ASSERT_TRUE(waiting) << agent->Err();
  auto relay = inside(RelayBinary(), {"-listen", relayAddress, "-token", labToken});
  ASSERT_TRUE(relay->WaitErr("listening on ", 20s)) << relay->Err();
  const auto back = std::chrono::steady_clock::now();
  // A route and an address at once: one change.
  auto ip = inside(FindProgram("sh"), {"-c", "ip route add 192.0.2.0/24 dev lo && ip addr add 198.51.100.7/32 dev lo"});
  auto status = ip->Wait(10s);
  ASSERT_TRUE(status && *status == 0) << ip->Err();
  EXPECT_TRUE(agent->WaitErr("reconnecting now: the network changed", 1s, *waiting)) << agent->Err();
  EXPECT_TRUE(agent->WaitErr("online as " + (*ident)->ID(), 1s, *waiting)) << agent->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 1500ms);
  EXPECT_EQ(CountLines(agent->Err(), "reconnecting now: "), 1u) << agent->Err();
}

}  // namespace
}  // namespace kestrun::integration
