// What both ends of a session agree on inside TLS (the agent's greeting on
// a remote session, the pairing exchange's line reading, the time limits
// both sides apply), and plumbing both ends share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "transport/pipe.hpp"
#include "transport/spawn.hpp"
#include "transport/tls.hpp"
#include "transport/ws_conn.hpp"

namespace kestrun::session {

// The one byte the agent writes after a successful handshake of a remote
// session; the connecting side reads exactly one byte before anything else
// and treats any other value as a failure.
inline constexpr std::uint8_t sessionAccepted = 1;

// Session IDs the agent accepts from the relay: 1 to 128 letters, digits,
// "-" and "_". An ID goes into the path of a signed request, so nothing
// that could end the path or the request line may pass.
inline constexpr std::size_t maxSessionID = 128;
bool validSessionID(std::string_view session);

// The tag that names a session in log lines: the first 8 bytes of its ID
// (all of it when shorter), quoted with escapes when they are not all
// letters, digits, "-" and "_", so that no control character reaches the
// log.
std::string shortID(std::string_view session);

// Tells the relay on the control connection `controlConn` that the agent
// turns `session` away, and why. A failure to send is noticed by the
// control loop itself.
boost::asio::awaitable<void> sendReject(transport::WsConnPtr controlConn, std::string session, std::string reason);

// Bound on a remote session's TLS handshake (and, on the client, the
// greeting read): a handshake is a few round trips through the relay;
// fifteen seconds covers a slow mobile link and frees a session slot held
// by a peer that stalls. The agent's and the client's options start from it.
inline constexpr std::chrono::nanoseconds defaultHandshakeTimeout = std::chrono::seconds(15);
// Bound on a whole pairing exchange, on both sides: a person scans the code
// and the phone pairs at once; a minute is ample for handshake, request and
// answer, and bounds a stalled exchange.
inline constexpr std::chrono::nanoseconds defaultPairingTimeout = std::chrono::seconds(60);

// The error of a pairing line that did not end within `limit` bytes.
extern const base::Error ErrLineTooLong;  // "line longer than 4096 bytes"

// Reads bytes up to and including the first line feed, never more than
// `limit` bytes in all, and returns them without the line feed. Bytes the
// peer sent after the line feed in the same read are dropped (the exchange
// has one line each way). Fails with the read error (ErrEOF when the peer
// ended first) or ErrLineTooLong. Start it on the connection's strand.
boost::asio::awaitable<base::Result<std::string>> readLine(transport::TLSConn& tc, std::size_t limit);

// Moves an open TCP or Unix stream socket onto `strand`, so that every
// operation and completion of a session runs there. On failure the socket
// is closed.
base::Result<boost::asio::ip::tcp::socket> moveToStrand(boost::asio::ip::tcp::socket sock,
                                                        const transport::Strand& strand);
base::Result<boost::asio::local::stream_protocol::socket> moveToStrand(boost::asio::local::stream_protocol::socket sock,
                                                                       const transport::Strand& strand);

}  // namespace kestrun::session
