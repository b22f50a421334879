// The relay's own pages, plain HTTP beside the WebSocket paths:
//   GET /healthz   200 "ok" while the relay takes connections, 503
//                  "stopping" once it drains or stops (for a load balancer)
//   GET /metrics   its counters in the Prometheus text format (only on the
//                  metrics listener, Options::metrics_listen)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "relay/relay.hpp"

namespace kestrun::relay {

struct StatusReply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string content_type;
  std::string body;
  bool allow_hint = false;  // 405: name GET in an Allow header
};

// The answer to a request for one of the pages, or nothing when `path` is
// not one of them (the request goes on to the WebSocket paths). `metrics`:
// whether /metrics is served on this listener. Methods other than GET get
// 405.
std::optional<StatusReply> StatusPage(std::string_view method, std::string_view path, bool metrics, bool stopping,
                                      const Counters& counters);

// The counters in the Prometheus text exposition format (version 0.0.4).
std::string MetricsText(const Counters& c, bool stopping);

}  // namespace kestrun::relay
