#include "relay/status.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "relay/relay.hpp"
#include "testing/tcp.hpp"

namespace kestrun::relay {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

TEST(StatusPage, AnswersOnlyItsPathsAndMetricsOnlyWhereAllowed) {
  Counters n;
  n.agents_online = 7;
  struct Case {
    const char* method;
    const char* path;
    bool metrics;   // the metrics listener
    bool stopping;
    bool page;      // answered here rather than passed on
    http::status status;
    const char* body_start;
  };
  const Case cases[] = {
      {"GET", "/healthz", false, false, true, http::status::ok, "ok"},
      {"GET", "/healthz", true, false, true, http::status::ok, "ok"},
      {"GET", "/healthz", false, true, true, http::status::service_unavailable, "stopping"},
      {"POST", "/healthz", false, false, true, http::status::method_not_allowed, "method not allowed"},
      {"GET", "/metrics", true, false, true, http::status::ok, "# HELP kestrun_relay_stopping"},
      {"GET", "/metrics", true, true, true, http::status::ok, "# HELP kestrun_relay_stopping"},
      // The listener that faces agents never shows the counters.
      {"GET", "/metrics", false, false, false, http::status::ok, ""},
      {"GET", "/healthz/", false, false, false, http::status::ok, ""},
      {"GET", "/v1/agent/abc", true, false, false, http::status::ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.metrics ? " (metrics)" : "") +
                 (c.stopping ? " stopping" : ""));
    auto r = StatusPage(c.method, c.path, c.metrics, c.stopping, n);
    ASSERT_EQ(r.has_value(), c.page);
    if (!r) continue;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.rfind(c.body_start, 0), 0u) << r->body;
    EXPECT_EQ(r->allow_hint, c.status == http::status::method_not_allowed);
  }
}

TEST(StatusPage, MetricsAreOneSampleEachWithHelpAndType) {
  Counters n;
  n.agents_online = 1;
  n.sessions_active = 2;
  n.sessions_started = 3;
  n.sessions_joined = 4;
  n.sessions_ended = 5;
  n.messages = 6;
  n.bytes = 18446744073709551615ull;
  n.refused = 8;
  std::string text = MetricsText(n, true);
  const std::pair<const char*, const char*> want[] = {
      {"kestrun_relay_stopping", "gauge 1"},
      {"kestrun_relay_agents_online", "gauge 1"},
      {"kestrun_relay_sessions_active", "gauge 2"},
      {"kestrun_relay_sessions_started_total", "counter 3"},
      {"kestrun_relay_sessions_joined_total", "counter 4"},
      {"kestrun_relay_sessions_ended_total", "counter 5"},
      {"kestrun_relay_messages_total", "counter 6"},
      {"kestrun_relay_bytes_total", "counter 18446744073709551615"},
      {"kestrun_relay_refused_total", "counter 8"},
  };
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line has no line end";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3 * std::size(want)) << text;
  for (std::size_t k = 0; k < std::size(want); ++k) {
    std::string name = want[k].first, type_value = want[k].second;
    std::string type = type_value.substr(0, type_value.find(' '));
    std::string value = type_value.substr(type.size() + 1);
    SCOPED_TRACE(name);
    EXPECT_EQ(lines[3 * k].rfind("# HELP " + name + " ", 0), 0u) << lines[3 * k];
    EXPECT_EQ(lines[3 * k + 1], "# TYPE " + name + " " + type);
    EXPECT_EQ(lines[3 * k + 2], name + " " + value);
  }
}

// One request over a fresh connection; the whole response.
std::string Request(std::uint16_t port, const std::string& head) {
  testing::Fd fd = testing::Dial(port, 5s);
  if (!fd) return "no connection";
  if (!testing::WriteAll(fd.get(), head)) return "cannot send";
  std::string out;
  testing::ReadToEnd(fd.get(), out);
  return out;
}

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::string Get(std::uint16_t port, const std::string& path) {
  return Request(port, "GET " + path + " HTTP/1.1\r\nHost: relay\r\n\r\n");
}

TEST(StatusPage, HealthTurnsUnavailableAndAgentsAreTurnedAwayWhileDraining) {
  Options o;
  o.listen = "127.0.0.1:0";
  o.metrics_listen = "127.0.0.1:0";
  o.threads = 1;
  auto r = RelayServer::Start(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& relay = **r;
  std::uint16_t main = relay.port(), metrics = PortOf(relay.metrics_address());
  // A control connection's upgrade; its authorization is never looked at
  // while draining.
  const std::string upgrade =
      "GET /v1/agent/aaaaaaaaaaaaaaaaaaaaaaaaaa HTTP/1.1\r\nHost: relay\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Authorization: KestrunAgent x\r\n\r\n";

  EXPECT_EQ(Get(main, "/healthz").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Get(main, "/healthz?probe=1").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Get(metrics, "/healthz").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Get(main, "/metrics").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(Request(metrics, upgrade).rfind("HTTP/1.1 404 ", 0), 0u);
  std::string page = Get(metrics, "/metrics");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << page;
  EXPECT_NE(page.find("\nkestrun_relay_stopping 0\n"), std::string::npos) << page;
  // The 404 for /metrics on the main listener and the bad upgrade on the
  // metrics listener were refusals.
  EXPECT_NE(page.find("\nkestrun_relay_refused_total 2\n"), std::string::npos) << page;
  std::string refused = Request(main, upgrade);
  EXPECT_EQ(refused.rfind("HTTP/1.1 401 ", 0), 0u) << refused;

  relay.Drain();
  std::string health = Get(main, "/healthz");
  EXPECT_EQ(health.rfind("HTTP/1.1 503 ", 0), 0u) << health;
  EXPECT_NE(health.find("\r\n\r\nstopping"), std::string::npos) << health;
  EXPECT_EQ(Get(metrics, "/healthz").rfind("HTTP/1.1 503 ", 0), 0u);
  EXPECT_NE(Get(metrics, "/metrics").find("\nkestrun_relay_stopping 1\n"), std::string::npos);
  refused = Request(main, upgrade);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\n\r\nthe relay is stopping"), std::string::npos) << refused;
  relay.Stop();
}

}  // namespace
}  // namespace kestrun::relay
