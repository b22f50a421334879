/*
 * Sends one request to the agent and blocks until a reply or a failure comes back; appExchange
 * hands the client this app's own error values, so Describe can word what went wrong.
 */
#include "model/call.hpp"

#include "model/control_error.hpp"

namespace kestrun::app {

control::CallOptions appExchange() {
  return {.timeout = std::chrono::nanoseconds::zero(),
          .ioTimeout = std::chrono::seconds(5),
          .responseLimit = 999'999,
          .readSize = 4096,
          .notRunning = ErrUnavailable,
          .noAccess = ErrPermission,
          .notSent = ErrUnavailable,
          .serverError = ServerError};
}

base::Result<Response> call(const Request& req, const CallOptions& opts) {
  return control::CallReply(base::Context::Background(), opts.socketPath, req, opts.exchange);
}

}  // namespace kestrun::app
