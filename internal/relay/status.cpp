#include "relay/status.hpp"

#include <cstdint>

namespace kestrun::relay {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view healthPath = "/healthz";
constexpr std::string_view metricsPath = "/metrics";
constexpr std::string_view plainText = "text/plain; charset=utf-8";
// The Prometheus text exposition format.
constexpr std::string_view metricsType = "text/plain; version=0.0.4; charset=utf-8";

void Metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::uint64_t value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace

std::string MetricsText(const Counters& c, bool stopping) {
  std::string out;
  Metric(out, "kestrun_relay_stopping", "gauge", "1 while the relay drains or stops, else 0.", stopping ? 1 : 0);
  Metric(out, "kestrun_relay_agents_online", "gauge", "Agent control connections up now.", c.agents_online);
  Metric(out, "kestrun_relay_sessions_active", "gauge", "Joined sessions forwarding now.", c.sessions_active);
  Metric(out, "kestrun_relay_sessions_started_total", "counter", "Clients admitted for a session.",
         c.sessions_started);
  Metric(out, "kestrun_relay_sessions_joined_total", "counter", "Sessions the agent joined.", c.sessions_joined);
  Metric(out, "kestrun_relay_sessions_ended_total", "counter", "Joined sessions that have ended.", c.sessions_ended);
  Metric(out, "kestrun_relay_messages_total", "counter", "WebSocket messages forwarded between session ends.",
         c.messages);
  Metric(out, "kestrun_relay_bytes_total", "counter", "Payload bytes forwarded between session ends.", c.bytes);
  Metric(out, "kestrun_relay_refused_total", "counter", "Requests answered with an HTTP error.", c.refused);
  return out;
}

std::optional<StatusReply> StatusPage(std::string_view method, std::string_view path, bool metrics, bool stopping,
                                      const Counters& counters) {
  bool health = path == healthPath;
  if (!health && !(metrics && path == metricsPath)) return std::nullopt;
  StatusReply r;
  r.content_type = plainText;
  if (method != "GET") {
    r.status = http::status::method_not_allowed;
    r.body = "method not allowed";
    r.allow_hint = true;
    return r;
  }
  if (health) {
    r.status = stopping ? http::status::service_unavailable : http::status::ok;
    r.body = stopping ? "stopping\n" : "ok\n";
    return r;
  }
  r.content_type = metricsType;
  r.body = MetricsText(counters, stopping);
  return r;
}

}  // namespace kestrun::relay
