// Opening relay WebSockets, the relay's refusals and its control message.
//
// Every relay WebSocket URL is the relay base URL without trailing "/"
// followed by a path:
//   /v1/agent/ID                     the agent's control connection
//   /v1/agent/ID/session/SESSION     the agent's end of one session
//   /v1/MODE/ID  (pair, connect)     a client's end of a session
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::transport {

// The link's tunable values. The defaults are the product's; an agent and
// a client each carry their own copy in their options (tests pass shorter
// ones there).
struct Timings {
  // The control connection pings the relay this often...
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(25);
  // ...and gives up on a pong after this long (the relay answers promptly;
  // ten seconds covers a slow mobile uplink).
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(10);
  // Reconnect waits double from firstWait up to backoffMax.
  std::chrono::nanoseconds firstWait = std::chrono::seconds(1);
  std::chrono::nanoseconds backoffMax = std::chrono::seconds(30);
  // A control connection that lasted longer than this was healthy: the
  // next wait is firstWait again.
  std::chrono::nanoseconds resetAfter = std::chrono::seconds(60);
  // Incoming relay messages are limited to 1 MiB, which bounds the memory
  // one message can take.
  std::size_t readLimit = 1 << 20;
  // Bound on one whole dial (TCP, TLS, upgrade), so that a relay that
  // accepts connections but never answers cannot stall the agent.
  std::chrono::nanoseconds relayDialTimeout = std::chrono::seconds(30);
};

// The relay control message, one JSON object per text message:
// {"type":…,"session":…,"mode":…,"reason":…}, the last three left out
// when empty.
struct control {
  std::string Type{};
  std::string Session{};
  std::string Mode{};    // "open": "pair" for a pairing session
  std::string Reason{};  // "reject": why the agent refused
  bool operator==(const control&) const = default;
};

// The JSON text of `m`, keys in the order above.
std::string encodeControl(const control& m);
// `text` as a control message; nullopt when it is not JSON, not an object,
// or a known member has the wrong type. Keys match without regard to
// letter case; unknown keys are ignored.
std::optional<control> decodeControl(std::string_view text);

// The relay answered an upgrade with a status other than 101.
struct RefusedError final : base::ErrorNode {
  std::string Text() const override;  // "relay refused PATH: STATUS REASON"
  std::string Path;                   // the path that was dialled
  std::string Status;                 // "401 Unauthorized"
  std::string Reason;                 // the first 200 bytes of the body, trimmed
  // The response's Date header; the epoch (zero) when missing or unparsable.
  std::chrono::system_clock::time_point RelayTime{};
};

// Where a relay URL and a path lead: ws and wss, or http and https
// (carried as ws and wss). Other schemes, and URLs without a host, fail.
base::Result<DialTarget> relayTarget(std::string_view relayURL, std::string_view path);

// Opens a relay WebSocket with the Authorization header `authorization`
// (none when empty), bounded by t.relayDialTimeout, and sets its incoming
// message limit to t.readLimit. The dial goes through the proxy that the
// process's settings (Proxies()) give the relay's scheme and host.
// A refusal is a RefusedError; other failures come back as they are.
// Cancelling the awaiting coroutine ends the dial with base::ErrCanceled
// (see DialWsConn). Awaited on a strand of the runtime, the
// connection lives on that strand, so that the caller's work with it stays
// on one thread.
boost::asio::awaitable<base::Result<WsConnPtr>> dialRelay(std::string relayURL, std::string path,
                                                          std::string authorization, Timings t = {});

// The proxy (transport/proxy.hpp) that dials to `relayURL` go through
// under the process's settings; nothing for direct dials.
std::optional<Proxy> relayProxy(std::string_view relayURL);

// A close received from the relay as "relay closed the connection: REASON
// (CODE)" or "relay closed the connection (CODE)"; other errors unchanged.
base::Error describe(const base::Error& err);

}  // namespace kestrun::transport
