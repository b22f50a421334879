#include "transport/stream.hpp"

#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "transport/stream_text.hpp"

namespace kestrun::transport {

using namespace std::chrono_literals;

// The peer gets this long to end its side after our eof marker before
// Finish gives up and drops the connection.

const base::Error ErrTextTooLong = base::NewError("relay stream: text message over 4096 bytes");

using boost::system::error_code;

bool isEofMarker(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return false;
  const auto* o = v->if_object();
  if (o == nullptr) return false;
  std::string type, session, mode, reason;
  if (base::json::ReadString(*o, "type", type) || base::json::ReadString(*o, "session", session) ||
      base::json::ReadString(*o, "mode", mode) || base::json::ReadString(*o, "reason", reason)) {
    return false;
  }
  return type == "eof";
}

struct Stream::State {
  explicit State(WsConnPtr w) : ws(std::move(w)), ex(ws->executor()) {}
  WsConnPtr ws;
  Strand ex;
  bool eof = false;     // the peer ended its data (eof marker or close 1000)
  std::string text;     // the text message being read
  base::Error readErr;  // sticky: later reads fail the same way
};

Stream::Stream(WsConnPtr ws) : st_(std::make_shared<State>(std::move(ws))) {}

Stream::executor_type Stream::get_executor() const noexcept { return st_->ex; }

asio::awaitable<IoResult> Stream::Read(asio::mutable_buffer buf) {
  State& s = *st_;
  if (s.eof) co_return IoResult{0, base::ErrEOF};
  if (s.readErr) co_return IoResult{0, s.readErr};
  if (buf.size() == 0) co_return IoResult{};
  // Each turn consumes bytes of the connection, so the loop ends with it.
  for (;;) {
    auto part = co_await s.ws->ReadSome(buf);
    if (!part) {
      const auto* c = part.error().As<CloseError>();
      if (c != nullptr && c->code == 1000) {
        s.eof = true;
        co_return IoResult{0, base::ErrEOF};
      }
      s.readErr = part.error();
      co_return IoResult{0, s.readErr};
    }
    if (part->kind == MsgKind::binary) {
      if (part->n > 0) co_return IoResult{part->n, {}};
      continue;
    }
    // A text message: collect it (the caller's buffer is scratch space
    // until data is returned in it) and look for the eof marker.
    if (s.text.size() + part->n > textLimit) {
      s.text.clear();
      s.readErr = ErrTextTooLong;
      co_return IoResult{0, s.readErr};
    }
    s.text.append(static_cast<const char*>(buf.data()), part->n);
    if (!part->done) continue;
    bool eof = isEofMarker(s.text);
    s.text.clear();
    if (eof) {
      s.eof = true;
      co_return IoResult{0, base::ErrEOF};
    }
  }
}

asio::awaitable<IoResult> Stream::Write(asio::const_buffer data) {
  if (data.size() == 0) co_return IoResult{};
  base::Error e = co_await st_->ws->Write(MsgKind::binary, data);
  if (e) co_return IoResult{0, std::move(e)};
  co_return IoResult{data.size(), {}};
}

asio::awaitable<base::Error> Stream::CloseWrite() {
  co_return co_await st_->ws->Write(MsgKind::text, asio::buffer(eofMessage.data(), eofMessage.size()));
}

asio::awaitable<base::Error> Stream::Close() { co_return co_await st_->ws->Close(1000, ""); }

void Stream::Abort() const {
  if (st_->ex.running_in_this_thread()) {
    st_->ws->Drop();
  } else {
    st_->ws->DropAsync();
  }
}

asio::awaitable<void> Stream::Finish(std::chrono::nanoseconds timeout) {
  base::Error e = co_await CloseWrite();
  if (e) {
    Abort();
    co_return;
  }
  asio::steady_timer timer(st_->ex, timeout);
  timer.async_wait([s = *this](error_code ec) {
    if (!ec) s.Abort();
  });
  std::string scratch(16 * 1024, '\0');
  // Ends with the peer's eof marker or close, or with the abort above.
  for (;;) {
    IoResult r = co_await Read(asio::buffer(scratch));
    if (r.err) break;
  }
  (void)co_await Close();
  timer.cancel();
}

}  // namespace kestrun::transport
