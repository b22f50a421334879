// Three kestrun-relay instances behind HAProxy on the shipped configuration
// (deploy/haproxy/haproxy.cfg, rendered with this run's ports and a
// throw-away certificate). The agents run in this process and reach the
// balancer over wss, as they would reach a public relay.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent_lab.hpp"
#include "haproxy.hpp"
#include "identity/identity.hpp"
#include "lab.hpp"
#include "programs.hpp"
#include "report_hook.hpp"
#include "session.hpp"
#include "test_ca.hpp"

// ThreadSanitizer builds: OpenSSL is not instrumented. Its certificate
// check compares names that another handshake on the shared client
// context filled in, published through OpenSSL's own atomics, which the
// sanitizer cannot see; thirty agents dialling at once make that common.
extern "C" const char* __tsan_default_suppressions() { return "race:ASN1_STRING_cmp\n"; }

namespace kestrun::integration {
namespace {

constexpr int relayCount = 3;
constexpr int agentCount = 30;

// An agent's log lines. Sessions may log after the agent is gone, so the
// lines live as long as the last logger.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;

  std::size_t Size() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  // Lines from index `from` on that contain `needle`.
  std::size_t Count(std::string_view needle, std::size_t from = 0) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(needle) != std::string::npos;
    return n;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

struct FleetAgent {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::thread runner;
  std::string id() const { return agent->Identity->ID(); }
};

// Waits (bounded) until `done` holds; its last value.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The agents' trust store: only the test authority. A process loads its
// trust store once, at its first wss dial, so every cluster of this process
// uses one authority, put in place before that dial.
const TestCerts* ProcessCerts(std::string& err) {
  static TempDir dir;
  static TestCerts certs;
  static const std::string made = [] {
    std::string e = MakeTestCerts(dir.path(), "IP:127.0.0.1,DNS:localhost", certs);
    if (e.empty()) {
      ::setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
      ::unsetenv("SSL_CERT_DIR");
    }
    return e;
  }();
  err = made;
  return made.empty() ? &certs : nullptr;
}

class Cluster {
 public:
  Cluster() {
    std::string err;
    const TestCerts* certs = ProcessCerts(err);
    if (certs == nullptr) {
      failure_ = err;
      return;
    }
    certs_ = *certs;
    pem_ = dir_.file("haproxy.pem");
    {
      std::ifstream c(certs_.cert_file), k(certs_.key_file);
      std::ofstream out(pem_);
      out << c.rdbuf() << k.rdbuf();
    }
    for (int i = 0; i < relayCount; ++i) {
      if (!StartRelay(i, 0)) return;
    }
    // The frontend's port is picked before HAProxy binds it; another
    // program may take it in between, so try a few.
    for (int attempt = 0; attempt < 3 && !haproxy_; ++attempt) {
      std::uint16_t port = FreePort();
      BalancerLayout layout{"127.0.0.1:" + std::to_string(port), pem_, {}, stats_};
      for (int i = 0; i < relayCount; ++i) layout.relays.push_back("127.0.0.1:" + std::to_string(ports_[i]));
      std::string config = RenderHAProxyConfig(ShippedHAProxyConfig(), layout, err);
      if (!err.empty()) {
        failure_ = err;
        return;
      }
      auto h = std::make_unique<HAProxyProcess>(dir_.file("haproxy.cfg"), config, port);
      if (h->ok()) {
        haproxy_ = std::move(h);
        url_ = "wss://127.0.0.1:" + std::to_string(port);
      } else {
        failure_ = h->failure();
      }
    }
    if (!haproxy_) return;
    failure_.clear();
    // Every relay in service, as the balancer itself reports it.
    for (int i = 0; i < relayCount; ++i) {
      std::string status;
      if (!WaitFor([&] { return (status = BalancerStatus(i)) == "UP"; }, 10s)) {
        failure_ = "the balancer reports relay " + std::to_string(i) + " as \"" + status + "\"";
        return;
      }
    }
  }

  ~Cluster() {
    root_.cancel();
    for (auto& a : agents_) {
      if (a.runner.joinable()) a.runner.join();
    }
  }

  const std::string& failure() const { return failure_; }
  const std::string& url() const { return url_; }
  base::Context& ctx() { return root_; }
  std::deque<FleetAgent>& agents() { return agents_; }
  RelayProcess* relay(int i) { return relays_[i].get(); }
  Process& balancer() { return haproxy_->proc(); }
  // Relay i's state as the balancer reports it now ("UP", "DOWN", "UP 1/2"
  // on the way down ...; empty when its stats socket cannot be read).
  std::string BalancerStatus(int i) { return HAProxyServerStatus(stats_, "relays", "relay" + std::to_string(i + 1)); }

  // Starts relay `i` on `port` (0: a free one).
  bool StartRelay(int i, std::uint16_t port) {
    relays_[i] = std::make_unique<RelayProcess>(std::vector<std::string>{
        "-token", labToken, "-listen", "127.0.0.1:" + std::to_string(port), "-metrics", "127.0.0.1:0"});
    if (!relays_[i]->ok()) {
      failure_ = relays_[i]->failure();
      return false;
    }
    ports_[i] = static_cast<std::uint16_t>(std::stoi(relays_[i]->port()));
    constexpr std::string_view marker = "metrics on ";
    auto line = relays_[i]->proc().ErrLine(marker, 10s);
    if (!line) {
      failure_ = "no metrics address:\n" + relays_[i]->proc().Err();
      return false;
    }
    std::string addr = line->substr(line->find(marker) + marker.size());
    metrics_ports_[i] = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    return true;
  }
  std::uint16_t port(int i) const { return ports_[i]; }

  void Kill(int i) {
    relays_[i]->proc().Signal(SIGKILL);
    (void)relays_[i]->proc().Wait(10s);
    killed_[i] = true;
  }
  void Restart(int i) {
    killed_[i] = false;
    old_relays_.push_back(std::move(relays_[i]));
    StartRelay(i, ports_[i]);
  }

  // Starts one more agent, forwarding to the echo server.
  FleetAgent& AddAgent() {
    FleetAgent& f = agents_.emplace_back();
    auto id = identity::Generate();
    if (!id) ADD_FAILURE() << id.error().Message();
    f.agent = std::make_shared<agent::Agent>(agent::Agent::Config{
        .RelayURL = url_,
        .Identity = *id,
        .Devices = std::make_shared<pairing::Store>(f.dir->file("devices.json")),
        .Name = "Mac " + std::to_string(agents_.size()),
        .Target = target_.address(),
        .Proto = "vnc",
        .Logf =
            [log = f.log](std::string_view line) {
              std::lock_guard lock(log->mu);
              log->lines.emplace_back(line);
            },
    });
    f.runner = std::thread([a = f.agent, ctx = root_] { (void)a->Run(ctx); });
    return f;
  }

  // The relay on which agent `id` is online (by the relays' log lines), or
  // -1 when none or several claim it.
  int Holder(const std::string& id) {
    int found = -1;
    for (int i = 0; i < relayCount; ++i) {
      if (killed_[i]) continue;
      std::string err = relays_[i]->proc().Err();
      std::size_t up = CountLines(err, "agent " + id + " online from ");
      std::size_t down = CountLines(err, "agent " + id + " offline") + CountLines(err, "agent " + id + " older");
      if (up > down) {
        if (found >= 0) return -1;
        found = i;
      }
    }
    return found;
  }

  // One sample of relay i's /metrics page, -1 when unreadable.
  long long Metric(int i, std::string_view name) {
    return MetricValue(HTTPGet(metrics_ports_[i], "/metrics"), name);
  }

 private:
  TempDir dir_;
  TestCerts certs_;
  std::string pem_;
  std::string stats_ = dir_.file("haproxy.sock");
  std::string failure_;
  std::array<std::unique_ptr<RelayProcess>, relayCount> relays_;
  std::vector<std::unique_ptr<RelayProcess>> old_relays_;
  std::array<std::uint16_t, relayCount> ports_{}, metrics_ports_{};
  std::array<bool, relayCount> killed_{};
  std::unique_ptr<HAProxyProcess> haproxy_;
  std::string url_;
  LabServer target_;
  base::Context root_ = base::Context::Background().child();
  std::deque<FleetAgent> agents_;  // last: their threads use the members above
};

// A session through the balancer to the echo server behind `a`, with the
// echo protocol chosen.
std::unique_ptr<Viewer> OpenEcho(Cluster& c, const client::Client& client, FleetAgent& a, std::string& error) {
  auto remote = client.OpenBlocking(c.ctx(), a.agent->Identity->PublicKey());
  if (!remote) {
    error = remote.error().Message();
    return nullptr;
  }
  auto v = Viewer::Start(c.ctx(), *remote);
  if (!v || !WriteAll(v->fd(), bench::header('e'))) {
    error = "cannot start the session's pipe";
    return nullptr;
  }
  return v;
}

// One round trip through a session: what goes in comes back.
bool RoundTrip(Viewer& v, const std::string& text) {
  if (!WriteAll(v.fd(), text)) return false;
  std::string back(text.size(), '\0');
  return ReadFull(v.fd(), back.data(), back.size()) && back == text;
}

TEST(Balancer, AgentsStayReachableWhenAnInstanceIsLostAndComesBack) {
  if (HAProxyBinary().empty()) GTEST_SKIP() << "haproxy is not installed (scripts/bootstrap.sh installs it)";
  Cluster c;
  ASSERT_EQ(c.failure(), "");

  for (int i = 0; i < agentCount; ++i) c.AddAgent();
  auto& agents = c.agents();
  std::map<std::string, int> where;  // agent ID -> relay
  ASSERT_TRUE(WaitFor([&] {
    for (auto& a : agents) {
      if (!a.agent->Online() || c.Holder(a.id()) < 0) return false;
    }
    return true;
  })) << "not every agent came online through the balancer";
  std::array<int, relayCount> held{};
  for (auto& a : agents) held[where[a.id()] = c.Holder(a.id())]++;
  for (int i = 0; i < relayCount; ++i) {
    EXPECT_GT(held[i], 0) << "relay " << i << " got no agent";
    EXPECT_EQ(c.Metric(i, "kestrun_relay_agents_online"), held[i]) << "relay " << i;
  }

  // Pairing and a session through the balancer, to an agent on each relay.
  client::Client client = NewClient(c.url(), labToken);
  std::array<FleetAgent*, relayCount> first{};
  for (auto& a : agents) {
    if (!first[where[a.id()]]) first[where[a.id()]] = &a;
  }
  for (int i = 0; i < relayCount; ++i) {
    auto invite = first[i]->agent->OpenPairing();
    ASSERT_TRUE(invite.ok()) << invite.error().Message();
    auto paired = client.PairBlocking(c.ctx(), *invite, "Test Phone");
    ASSERT_FALSE(paired.err) << "relay " << i << ": " << paired.err.Message();
  }
  for (auto& a : agents) {
    if (a.agent.get() != first[where[a.id()]]->agent.get()) {
      ASSERT_FALSE(AddDevice(a.dir->path(), client, "Test Phone"));
    }
  }

  // The instance with the most agents is lost; a session stays open to an
  // agent on each of the others.
  int victim = 0;
  for (int i = 1; i < relayCount; ++i) {
    if (held[i] > held[victim]) victim = i;
  }
  std::vector<std::unique_ptr<Viewer>> live;
  std::vector<int> liveOn;
  for (int i = 0; i < relayCount; ++i) {
    if (i == victim) continue;
    std::string err;
    auto v = OpenEcho(c, client, *first[i], err);
    ASSERT_TRUE(v) << "relay " << i << ": " << err;
    ASSERT_TRUE(RoundTrip(*v, "before the loss"));
    live.push_back(std::move(v));
    liveOn.push_back(i);
  }
  std::map<std::string, std::size_t> mark;  // log length at the loss
  for (auto& a : agents) mark[a.id()] = a.log->Size();
  c.Kill(victim);

  // Its agents come back on the others within the backoff's first steps
  // (1 s, 2 s, 4 s); the others' control connections are not touched.
  std::vector<FleetAgent*> moved;
  for (auto& a : agents) {
    if (where[a.id()] == victim) moved.push_back(&a);
  }
  EXPECT_TRUE(WaitFor([&] {
    for (auto* a : moved) {
      if (a->log->Count("online as ", mark[a->id()]) == 0 || c.Holder(a->id()) < 0) return false;
    }
    return true;
  })) << "not every agent of the lost instance came back";
  for (auto* a : moved) {
    std::size_t lost = a->log->Count("relay control connection lost", mark[a->id()]);
    EXPECT_GE(lost, 1u) << a->log->Text();
    EXPECT_LE(lost, 3u) << a->log->Text();
    int now = c.Holder(a->id());
    EXPECT_NE(now, victim);
    where[a->id()] = now;
  }
  for (auto& a : agents) {
    if (std::find(moved.begin(), moved.end(), &a) != moved.end()) continue;
    EXPECT_EQ(a.log->Count("relay control connection lost", mark[a.id()]), 0u) << a.log->Text();
  }
  for (std::size_t k = 0; k < live.size(); ++k) {
    EXPECT_TRUE(RoundTrip(*live[k], "after the loss")) << "session on relay " << liveOn[k];
  }
  long long survivors = 0;
  for (int i = 0; i < relayCount; ++i) {
    if (i != victim) survivors += c.Metric(i, "kestrun_relay_agents_online");
  }
  EXPECT_EQ(survivors, agentCount);
  // A fresh session to a moved agent, through the balancer.
  {
    std::string err;
    auto v = OpenEcho(c, client, *moved.front(), err);
    ASSERT_TRUE(v) << err;
    EXPECT_TRUE(RoundTrip(*v, "on the new instance"));
  }

  // The instance comes back on its address once the balancer has taken it
  // out; new agents land on it again when its checks pass.
  // Its state, not a log line after a mark: HAProxy may have logged the
  // change before any mark could be taken.
  std::string status;
  ASSERT_TRUE(WaitFor([&] { return (status = c.BalancerStatus(victim)) == "DOWN"; }, 20s))
      << "the balancer reports the lost relay as \"" << status << "\"\n"
      << c.balancer().Err();
  c.Restart(victim);
  ASSERT_EQ(c.failure(), "");
  ASSERT_TRUE(WaitFor([&] { return (status = c.BalancerStatus(victim)) == "UP"; }, 20s))
      << "the balancer reports the restarted relay as \"" << status << "\"\n"
      << c.balancer().Err();
  FleetAgent* newcomer = nullptr;
  for (int i = 0; i < 40 && !newcomer; ++i) {
    FleetAgent& a = c.AddAgent();
    ASSERT_TRUE(WaitFor([&] { return a.agent->Online() && c.Holder(a.id()) >= 0; }))
        << "a new agent did not come online";
    if (c.Holder(a.id()) == victim) newcomer = &a;
  }
  ASSERT_NE(newcomer, nullptr) << "no new agent reached the restarted instance";
  EXPECT_GE(c.Metric(victim, "kestrun_relay_agents_online"), 1);

  // Nothing live elsewhere was dropped, and the agents that moved are
  // still reached where they are: their clients and session joins follow
  // their control connection, not the hash that now points at the
  // restarted instance again.
  for (std::size_t k = 0; k < live.size(); ++k) {
    long long before = c.Metric(liveOn[k], "kestrun_relay_bytes_total");
    EXPECT_TRUE(RoundTrip(*live[k], "after the return")) << "session on relay " << liveOn[k];
    // Counted while the session lives (both ways: 16 bytes each).
    EXPECT_TRUE(WaitFor([&] { return c.Metric(liveOn[k], "kestrun_relay_bytes_total") > before; }, 5s))
        << "relay " << liveOn[k];
  }
  for (auto* a : moved) {
    std::string err;
    auto v = OpenEcho(c, client, *a, err);
    ASSERT_TRUE(v) << a->id() << ": " << err;
    EXPECT_TRUE(RoundTrip(*v, "still where it moved"));
  }
  auto invite = moved.back()->agent->OpenPairing();
  ASSERT_TRUE(invite.ok());
  client::Client other = NewClient(c.url(), labToken);
  auto paired = other.PairBlocking(c.ctx(), *invite, "Other Phone");
  EXPECT_FALSE(paired.err) << paired.err.Message();
  {
    ASSERT_FALSE(AddDevice(newcomer->dir->path(), client, "Test Phone"));
    std::string err;
    auto v = OpenEcho(c, client, *newcomer, err);
    ASSERT_TRUE(v) << err;
    EXPECT_TRUE(RoundTrip(*v, "on the restarted instance"));
  }
  for (std::size_t k = 0; k < live.size(); ++k) {
    EXPECT_TRUE(RoundTrip(*live[k], "at the end")) << "session on relay " << liveOn[k];
  }
}

}  // namespace
}  // namespace kestrun::integration
