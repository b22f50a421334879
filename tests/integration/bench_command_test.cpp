// `kestrun-agent bench` as a user runs it: against kestrun-relay, against
// a relay that never admits the agent, and behind a relay double that lets
// a session outlive its end on one side, which the revocation check must
// notice.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include "net.hpp"
#include "process.hpp"
#include "programs.hpp"
#include "report_hook.hpp"
#include "test_ca.hpp"
#include "testing/ws_server.hpp"
#include "transport/runtime.hpp"
#include "transport/ws_conn.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::integration {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using transport::WsConnPtr;

constexpr char benchToken[] = "bench-token";

// A finished `kestrun-agent bench` run.
struct BenchRun {
  std::optional<int> status;
  std::vector<std::string> lines;  // standard error, without the time stamps
  std::string out, err;
  std::chrono::steady_clock::duration took{};
  bool tempLeft = false;  // a kestrun-bench-* directory was left behind
};

BenchRun RunBench(const std::vector<std::string>& args, std::vector<std::string> env = {},
             std::chrono::seconds limit = 120s) {
  TempDir tmp;
  env.push_back("TMPDIR=" + tmp.path());
  std::vector<std::string> all{"bench"};
  all.insert(all.end(), args.begin(), args.end());
  auto t0 = std::chrono::steady_clock::now();
  Process p(AgentBinary(), all, env);
  BenchRun r;
  r.status = p.Wait(limit);
  r.took = std::chrono::steady_clock::now() - t0;
  r.out = p.Out();
  r.err = p.Err();
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& line : Lines(r.err)) r.lines.push_back(std::regex_replace(line, stamp, ""));
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    if (e.path().filename().string().rfind("kestrun-bench-", 0) == 0) r.tempLeft = true;
  }
  return r;
}

// A duration text below a minute ("12.3ms", "850µs", "1.5s", "0s") in
// seconds; negative when it is not one.
double Seconds(const std::string& text) {
  static const std::regex form(R"(^([0-9]+(?:\.[0-9]+)?)(ns|µs|ms|s)$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return -1;
  double v = std::stod(m[1]);
  if (m[2] == "ns") return v / 1e9;
  if (m[2] == "µs") return v / 1e6;
  if (m[2] == "ms") return v / 1e3;
  return v;
}

TEST(BenchCommand, PassesThroughTheRelayAndLogsEveryStep) {
  RelayProcess relay({"-token", benchToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();

  struct Case {
    std::string mb, pings;
    std::string mib;  // the MiB count of the throughput lines
  };
  for (const Case& c : {Case{"1", "4", "1"}, Case{"0", "1", "0"}}) {
    SCOPED_TRACE("-mb " + c.mb + " -pings " + c.pings);
    BenchRun r = RunBench({"-relay", relay.url(), "-token", benchToken, "-mb", c.mb, "-pings", c.pings});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.tempLeft);

    const std::string d = R"(([0-9.]+(?:ns|µs|ms|s)))";
    const std::string rate = R"( MiB in [0-9.]+(?:ns|µs|ms|s) = [0-9]+\.[0-9] Mbit/s)";
    const std::vector<std::string> want{
        "relay " + relay.url() + ", agent [a-z2-7]{26} online",
        "pairing: " + d,
        "unpaired device refused",
        "session setup: " + d,
        "round trip: min " + d + ", median " + d + ", max " + d + " \\(" + c.pings + " samples\\)",
        R"(agent -> client \(desktop to phone\): )" + c.mib + rate,
        R"(client -> agent \(phone to desktop\): )" + c.mib + rate,
        "revoking a phone ended its open session",
    };
    // Not on a terminal: exactly the log lines, nothing else.
    ASSERT_EQ(r.lines.size(), want.size()) << r.err;
    for (std::size_t i = 0; i < want.size(); i++) {
      EXPECT_TRUE(std::regex_match(r.lines[i], std::regex(want[i]))) << r.lines[i] << "\n  want " << want[i];
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.lines[4], m, std::regex(want[4]))) << r.lines[4];
    double lo = Seconds(m[1]), mid = Seconds(m[2]), hi = Seconds(m[3]);
    EXPECT_GT(lo, 0);
    EXPECT_LE(lo, mid);
    EXPECT_LE(mid, hi);
    if (c.pings == "1") {
      EXPECT_EQ(m[1], m[2]);
      EXPECT_EQ(m[2], m[3]);
    }
  }
}

TEST(BenchCommand, RefusesBadFlagValuesBeforeStarting) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "-token (or $KESTRUN_RELAY_TOKEN) is required"},
      {{"-token", "t", "-pings", "0"}, "-pings must be between 1 and 1000000"},
      {{"-token", "t", "-pings", "-3"}, "-pings must be between 1 and 1000000"},
      {{"-token", "t", "-mb", "-1"}, "-mb must be between 0 and 8796093022207"},
      {{"-token", "t", "-mb", "8796093022208"}, "-mb must be between 0 and 8796093022207"},
  };
  // A relay where nothing listens, should a check be missed.
  const std::vector<std::string> dead{"-relay", "ws://127.0.0.1:" + std::to_string(UnusedPort())};
  for (Case c : cases) {
    c.args.insert(c.args.begin(), dead.begin(), dead.end());
    BenchRun r = RunBench(c.args, {"KESTRUN_RELAY_TOKEN"}, 20s);
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    EXPECT_EQ(r.lines[0], c.message);
    EXPECT_FALSE(r.tempLeft);
  }
  // The token may come from the environment instead.
  std::vector<std::string> args = dead;
  args.insert(args.end(), {"-pings", "0"});
  BenchRun r = RunBench(args, {"KESTRUN_RELAY_TOKEN=t"}, 20s);
  ASSERT_EQ(r.lines.size(), 1u) << r.err;
  EXPECT_EQ(r.lines[0], "-pings must be between 1 and 1000000");
}

// The product's 15 seconds, waited out once for two relays at the same
// time: one that refuses every upgrade, one whose certificate is not
// trusted. The error says why, from the agent's last attempt.
TEST(BenchCommand, FailsWhenTheRelayNeverAdmitsTheAgent) {
  TcpServer refusing([](TcpServer&, int fd) {
    std::string req;
    char c = 0;
    while (req.size() < 16384 && req.find("\r\n\r\n") == std::string::npos && ReadFull(fd, &c, 1)) req += c;
    WriteAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden");
  });
  TempDir certDir;
  TestCerts certs;
  ASSERT_EQ(MakeTestCerts(certDir.path(), "IP:127.0.0.1", certs), "");
  RelayProcess untrusted({"-cert", certs.cert_file, "-key", certs.key_file, "-token", benchToken});
  ASSERT_TRUE(untrusted.ok()) << untrusted.failure();

  auto refused = std::async(std::launch::async, [&] {
    return RunBench({"-relay", "ws://" + refusing.address(), "-token", benchToken, "-v"}, {}, 60s);
  });
  // Only the named (empty) trust file counts.
  auto unverified = std::async(std::launch::async, [&] {
    return RunBench({"-relay", untrusted.url("wss"), "-token", benchToken}, {"SSL_CERT_DIR", "SSL_CERT_FILE=/dev/null"},
                    60s);
  });
  const std::string prefix = "agent did not come online (check -relay): ";
  for (auto* f : {&refused, &unverified}) {
    BenchRun r = f->get();
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().rfind(prefix, 0), 0u) << r.lines.back();
    EXPECT_GE(r.took, 15s);
    EXPECT_LT(r.took, 45s);
    EXPECT_FALSE(r.tempLeft);
    if (f == &refused) {
      EXPECT_NE(r.lines.back().find("403"), std::string::npos) << r.lines.back();
      EXPECT_GE(refusing.accepted(), 1);
      // -v: the agent's own lines are shown too.
      EXPECT_NE(r.err.find("[agent] "), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.lines.back().find("certificate verify failed"), std::string::npos) << r.lines.back();
      EXPECT_EQ(r.err.find("[agent] "), std::string::npos) << r.err;
    }
  }
}

// A relay double in front of kestrun-relay: it completes each upgrade
// itself, dials the relay with the same request target and Authorization,
// and passes messages both ways. For the phone's connections it can let
// one side outlive the other's end:
//   keepComputerSide: the phone's end is not passed on, so the computer's
//                     side of every finished session stays open;
//   hideComputerEnd:  the computer's end is not passed on, so the phone's
//                     side stays open and goes unanswered.
class WsProxy {
 public:
  enum class Fault { keepComputerSide, hideComputerEnd };

  WsProxy(std::uint16_t upstream, Fault fault) : st_(std::make_shared<State>()) {
    st_->upstream = upstream;
    st_->fault = fault;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    st_->acceptor.open(ep.protocol());
    st_->acceptor.bind(ep);
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    asio::co_spawn(st_->strand, acceptLoop(st_), [st = st_](std::exception_ptr) {
      std::lock_guard lock(st->mu);
      st->loopDone = true;
      st->cv.notify_all();
    });
  }
  ~WsProxy() {
    asio::post(st_->strand, [st = st_] {
      boost::system::error_code ignored;
      st->acceptor.close(ignored);
    });
    std::vector<WsConnPtr> all;
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait_for(lock, 10s, [&] { return st_->loopDone; });
      st_->stopped = true;
      all.swap(st_->all);
    }
    for (auto& c : all) c->DropAsync();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  struct State {
    transport::Strand strand{asio::make_strand(transport::IoContext())};
    tcp::acceptor acceptor{strand};
    std::uint16_t upstream = 0;
    Fault fault{};
    std::mutex mu;
    std::condition_variable cv;
    bool loopDone = false;
    bool stopped = false;
    std::vector<WsConnPtr> all;  // dropped at the end; a run makes a few dozen

    bool keep(const WsConnPtr& c) {
      std::lock_guard lock(mu);
      if (stopped) return false;
      all.push_back(c);
      return true;
    }
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      transport::Strand ex = asio::make_strand(transport::IoContext());
      auto [ec, sock] = co_await st->acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ex, serve(st, std::move(sock), ex), asio::detached);
    }
  }

  // Passes messages from `from` to `to` until `from` ends. Its end reaches
  // `to` only when passEnd; when `to` is gone, `from` is dropped only when
  // dropWhenGone (else what it sends is discarded).
  static asio::awaitable<void> forward(WsConnPtr from, WsConnPtr to, bool passEnd, bool dropWhenGone) {
    std::string msg;
    bool gone = false;
    for (;;) {
      auto kind = co_await from->Read(msg, 1 << 20);
      if (!kind) {
        if (!passEnd) co_return;
        const auto* c = kind.error().As<transport::CloseError>();
        if (c != nullptr && c->code != 1005 && c->code != 1006) {
          (void)co_await to->Close(c->code, c->reason);
        } else {
          to->Drop();
        }
        co_return;
      }
      if (gone) continue;
      if (co_await to->Write(*kind, asio::buffer(msg))) {
        if (dropWhenGone) {
          from->Drop();
          co_return;
        }
        gone = true;
      }
    }
  }

  // The upgrade request's head, read without consuming it ("" when none
  // came), so that the relay is dialled before the upgrade is answered: an
  // agent must not see itself online before the relay knows it.
  static asio::awaitable<std::string> peekHead(tcp::socket& sock) {
    std::string buf(16384, '\0');
    asio::steady_timer pause(sock.get_executor());
    for (int i = 0; i < 2000; i++) {
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return "";
      boost::system::error_code rec;
      const std::size_t n = sock.receive(asio::buffer(buf), tcp::socket::message_peek, rec);
      if (rec || n == 0) co_return "";
      std::string_view head(buf.data(), n);
      if (auto end = head.find("\r\n\r\n"); end != std::string_view::npos) co_return std::string(head.substr(0, end));
      if (n == buf.size()) co_return "";
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return "";
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock, transport::Strand ex) {
    const std::string head = co_await peekHead(sock);
    // "GET TARGET HTTP/1.1", then the headers.
    const auto sp1 = head.find(' ');
    const auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) co_return;
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string authorization;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const auto next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      if (line.size() > 14 && boost::beast::iequals(line.substr(0, 14), "authorization:")) {
        authorization = line.substr(14);
        authorization.erase(0, authorization.find_first_not_of(' '));
      }
      at = next;
    }
    transport::DialTarget t;
    t.host = "127.0.0.1";
    t.port = std::to_string(st->upstream);
    t.host_header = t.host + ":" + t.port;
    t.target = target;
    transport::DialOptions o;
    o.authorization = authorization;
    o.read_limit = 1 << 20;
    o.timeout = 10s;
    o.strand = ex;
    auto up = co_await transport::DialWsConn(t, o);
    if (!up) co_return;
    auto down = co_await testing::AcceptWsConn(std::move(sock));
    if (!down) {
      (*up)->Drop();
      co_return;
    }
    WsConnPtr phoneSide = *down;
    WsConnPtr relaySide = *up;
    if (!st->keep(phoneSide) || !st->keep(relaySide)) {
      phoneSide->Drop();
      relaySide->Drop();
      co_return;
    }
    const bool phone = target.rfind("/v1/connect/", 0) == 0;
    const bool keepComputer = phone && st->fault == Fault::keepComputerSide;
    const bool hideComputer = phone && st->fault == Fault::hideComputerEnd;
    asio::co_spawn(phoneSide->executor(), forward(phoneSide, relaySide, !keepComputer, !hideComputer),
                   asio::detached);
    co_await forward(relaySide, phoneSide, !hideComputer, !keepComputer);
  }

  std::shared_ptr<State> st_;
  std::uint16_t port_ = 0;
};

TEST(BenchCommand, RevocationCheckNoticesSessionsThatOutliveTheirEnd) {
  RelayProcess relay({"-token", benchToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  const auto port = static_cast<std::uint16_t>(std::stoi(relay.port()));

  {
    SCOPED_TRACE("the computer's side of finished sessions stays open");
    WsProxy proxy(port, WsProxy::Fault::keepComputerSide);
    BenchRun r = RunBench({"-relay", proxy.url(), "-token", benchToken, "-mb", "0", "-pings", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.lines.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.lines.back(), m, std::regex("revoking ended ([0-9]+) sessions, want 1"))) << r.err;
    // The echo, download and upload sessions are still there beside the
    // one being revoked.
    EXPECT_GE(std::stoi(m[1]), 2) << r.err;
    EXPECT_NE(r.err.find("client -> agent (phone to desktop): 0 MiB"), std::string::npos) << r.err;
    EXPECT_FALSE(r.tempLeft);
  }
  {
    SCOPED_TRACE("the phone never learns that its session ended");
    WsProxy proxy(port, WsProxy::Fault::hideComputerEnd);
    BenchRun r = RunBench({"-relay", proxy.url(), "-token", benchToken, "-mb", "0", "-pings", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "a revoked phone's open session did not end") << r.err;
    EXPECT_GE(r.took, 5s);
    EXPECT_FALSE(r.tempLeft);
  }
}

}  // namespace
}  // namespace kestrun::integration
