#include "session/session_protocol.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/format.hpp"
#include "base/move_socket.hpp"
#include "session/pairing_wire.hpp"
#include "transport/relay_dial.hpp"

namespace kestrun::session {

using namespace std::chrono_literals;

namespace {

bool sessionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool allSessionChars(std::string_view s) {
  for (char c : s) {
    if (!sessionChar(c)) return false;
  }
  return true;
}

boost::asio::awaitable<base::Error> writeText(transport::WsConnPtr conn, std::string text) {
  co_return co_await conn->Write(transport::MsgKind::text, boost::asio::buffer(text));
}

}  // namespace

bool validSessionID(std::string_view session) {
  return !session.empty() && session.size() <= maxSessionID && allSessionChars(session);
}

std::string shortID(std::string_view session) {
  std::string_view tag = session.substr(0, 8);
  if (allSessionChars(tag)) return std::string(tag);
  return base::Quote(tag);
}

boost::asio::awaitable<void> sendReject(transport::WsConnPtr controlConn, std::string session, std::string reason) {
  if (!controlConn) co_return;
  std::string text = transport::encodeControl(transport::control{"reject", std::move(session), "", std::move(reason)});
  try {
    // The control connection lives on a strand of its own.
    (void)co_await boost::asio::co_spawn(controlConn->executor(), writeText(controlConn, std::move(text)),
                                         boost::asio::use_awaitable);
  } catch (const std::exception&) {
  }
}

const base::Error ErrLineTooLong = base::NewError("line longer than " + std::to_string(pairingLineLimit) + " bytes");

boost::asio::awaitable<base::Result<std::string>> readLine(transport::TLSConn& tc, std::size_t limit) {
  std::string buf(limit, '\0');
  std::size_t have = 0;
  // Every turn reads at least one byte or fails, and never past `limit`,
  // so the loop ends.
  while (have < limit) {
    transport::IoResult r = co_await tc.Read(boost::asio::buffer(buf.data() + have, limit - have));
    if (auto lf = std::string_view(buf.data() + have, r.n).find('\n'); lf != std::string_view::npos) {
      buf.resize(have + lf);
      co_return buf;
    }
    have += r.n;
    if (r.err) co_return r.err;
    if (r.n == 0) co_return base::ErrEOF;
  }
  co_return ErrLineTooLong;
}

namespace {

template <class Socket>
base::Result<Socket> moveSocket(Socket sock, const transport::Strand& strand) {
  if (auto ec = base::MoveSocket(sock, strand)) {
    boost::system::error_code ignored;
    sock.close(ignored);
    return base::Wrap(base::FromCode(ec), "local connection");
  }
  return sock;
}

}  // namespace

base::Result<boost::asio::ip::tcp::socket> moveToStrand(boost::asio::ip::tcp::socket sock,
                                                        const transport::Strand& strand) {
  return moveSocket(std::move(sock), strand);
}

base::Result<boost::asio::local::stream_protocol::socket> moveToStrand(boost::asio::local::stream_protocol::socket sock,
                                                                       const transport::Strand& strand) {
  return moveSocket(std::move(sock), strand);
}

}  // namespace kestrun::session
