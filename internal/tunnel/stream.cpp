#include "tunnel/stream.hpp"

#include <exception>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/json.hpp"

namespace kestrun::tunnel {

using namespace std::chrono_literals;

// The peer gets this long to end its side after our eof marker before
// Finish gives up and drops the connection.
std::chrono::nanoseconds finishTimeout = 5s;

const base::Error ErrTextTooLong = base::NewError("relay stream: text message over 4096 bytes");

namespace {

using boost::system::error_code;

enum class streamErrc { failed = 1 };

class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kestrun.stream"; }
  std::string message(int) const override { return "relay stream failed"; }
};

const StreamCategory& category() {
  static const StreamCategory c;
  return c;
}

// What the TLS layer sees of a stream result. Only the stream's own end of
// data becomes asio::error::eof: a broken connection must never pass for a
// clean end, whatever code the WebSocket reported.
error_code toCode(const base::Error& e) {
  if (!e) return {};
  if (e.Is(base::ErrEOF)) return asio::error::eof;
  return error_code(static_cast<int>(streamErrc::failed), category());
}

// True when `text` decodes as a control message of type exactly "eof".
// Like every control reader, a member of the wrong type fails the decode.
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

}  // namespace

const std::error_category& streamCategory() { return category(); }

struct Stream::State {
  State(base::Context c, WsConnPtr w) : ctx(std::move(c)), ws(std::move(w)), ex(ws->executor()) {}
  base::Context ctx;
  WsConnPtr ws;
  Strand ex;
  bool eof = false;     // the peer ended its data (eof marker or close 1000)
  std::string text;     // the text message being read
  base::Error readErr;  // sticky: later reads fail the same way
  base::Error writeErr;
};

Stream::Stream(base::Context ctx, WsConnPtr ws) : st_(std::make_shared<State>(std::move(ctx), std::move(ws))) {
  st_->ws->Bind(st_->ctx);
}

Stream::executor_type Stream::get_executor() const noexcept { return st_->ex; }

const base::Error& Stream::readError() const { return st_->readErr; }
const base::Error& Stream::writeError() const { return st_->writeErr; }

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
  if (e) {
    st_->writeErr = e;
    co_return IoResult{0, std::move(e)};
  }
  co_return IoResult{data.size(), {}};
}

asio::awaitable<base::Error> Stream::CloseWrite() {
  base::Error e = co_await st_->ws->Write(MsgKind::text, asio::buffer(eofMessage.data(), eofMessage.size()));
  if (e) st_->writeErr = e;
  co_return e;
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

namespace {

// The asio-facing form of Read and Write.
asio::awaitable<std::pair<error_code, std::size_t>> readForAsio(Stream s, asio::mutable_buffer buf) {
  IoResult r = co_await s.Read(buf);
  co_return std::pair{toCode(r.err), r.n};
}

asio::awaitable<std::pair<error_code, std::size_t>> writeForAsio(Stream s, asio::const_buffer buf,
                                                                 std::string owned) {
  if (!owned.empty()) buf = asio::buffer(owned);
  IoResult r = co_await s.Write(buf);
  co_return std::pair{toCode(r.err), r.n};
}

// Completes an asio handler with the result of a spawned operation, on the
// handler's own executor. co_spawn never completes inside the initiating
// call, as asio requires of an asynchronous operation.
template <typename Handler>
auto completer(Handler h, Strand ex) {
  return [h = std::move(h), ex](std::exception_ptr ep, std::pair<error_code, std::size_t> r) mutable {
    if (ep) r = {error_code(static_cast<int>(streamErrc::failed), category()), 0};
    auto hex = asio::get_associated_executor(h, ex);
    asio::dispatch(hex, asio::append(std::move(h), r.first, r.second));
  };
}

}  // namespace

void Stream::startRead(asio::mutable_buffer buf, ReadHandler h) {
  asio::co_spawn(st_->ex, readForAsio(*this, buf), completer(std::move(h), st_->ex));
}

void Stream::startWrite(asio::const_buffer data, std::string owned, WriteHandler h) {
  asio::co_spawn(st_->ex, writeForAsio(*this, data, std::move(owned)), completer(std::move(h), st_->ex));
}

}  // namespace kestrun::tunnel
