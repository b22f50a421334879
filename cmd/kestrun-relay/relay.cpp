#include "relay.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "identity/identity.hpp"

namespace kestrun::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An upgrade request is a request line and a dozen short headers; the agent's
// Authorization value is about 230 bytes. 8 KiB leaves room for proxies.
constexpr std::size_t headerLimit = 8 * 1024;
// Bound for a close handshake and for writing the 101 response.
constexpr auto handshakeTimeout = 5s;
// After a refusal: how long the peer gets to finish sending before the
// socket is closed (closing with unread input would reset the connection
// and could destroy the response before the peer reads it).
constexpr auto lingerTimeout = 1s;
constexpr std::size_t lingerLimit = 64 * 1024;
// A control connection's read buffer is released after a message larger
// than this, so idle agents keep little memory.
constexpr std::size_t idleBufferKeep = 4096;
// Pause after a failed accept (out of descriptors, say) before trying again.
constexpr auto acceptRetry = 100ms;

// Close codes (see relay.hpp).
constexpr std::uint16_t codeNoAnswer = 4000;
constexpr std::uint16_t codeRejected = 4001;
constexpr std::uint16_t codeReplaced = 4002;
constexpr std::uint16_t codeOffline = 4003;

constexpr std::string_view readyMessage = R"({"type":"ready"})";

// |a - b|, or the largest duration when that does not fit.
std::chrono::nanoseconds ClockSkew(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  if (a < b) std::swap(a, b);
  auto x = a.time_since_epoch(), y = b.time_since_epoch();
  using D = decltype(x);
  if (y.count() < 0 && x > D::max() + y) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(x - y);
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// At most 123 bytes (what a close frame can carry), cut at a UTF-8 boundary.
websocket::close_reason CloseReason(std::uint16_t code, std::string_view reason) {
  constexpr std::size_t maxLen = 123;
  reason = base::utf8::Truncate(reason, maxLen);
  websocket::close_reason cr;
  cr.code = code;
  cr.reason.assign(reason.data(), reason.size());
  return cr;
}

std::string NewSessionID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::terminate();
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

using Digest = std::array<unsigned char, 32>;

Digest SHA256Of(std::string_view s) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr) != 1) std::terminate();
  return d;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The parts of a request path the relay serves.
struct Target {
  enum Kind { none, control, join, pair, connect } kind = none;
  std::string id;   // agent ID
  std::string sid;  // session ID (join)
};

Target ParseTarget(std::string_view path) {
  Target t;
  constexpr std::string_view prefix = "/v1/";
  if (path.substr(0, prefix.size()) != prefix) return t;
  path.remove_prefix(prefix.size());
  std::string_view seg[5];
  std::size_t n = 0;
  while (true) {
    if (n == 5) return t;
    std::size_t slash = path.find('/');
    seg[n++] = path.substr(0, slash);
    if (seg[n - 1].empty()) return t;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (n == 2 && seg[0] == "agent") {
    t.kind = Target::control;
  } else if (n == 4 && seg[0] == "agent" && seg[2] == "session") {
    t.kind = Target::join;
    t.sid = std::string(seg[3]);
  } else if (n == 2 && seg[0] == "pair") {
    t.kind = Target::pair;
  } else if (n == 2 && seg[0] == "connect") {
    t.kind = Target::connect;
  } else {
    return t;
  }
  t.id = std::string(seg[1]);
  return t;
}

// Watches the frames a peer sends for close codes that must not be sent
// (RFC 6455 7.4): 0-999, 1004-1006, 1015-2999 and 5000 and above, and 1014,
// which Beast takes for reserved as well. Beast fails the connection with
// 1002 for most of them but accepts 5000 and above, which it would echo and
// the relay would pass on; such a code is replaced by 0 before Beast sees
// it, so that Beast fails the connection for all of them alike.
class CloseCodeCheck {
 public:
  static bool Allowed(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
  }

  // Walks the first `n` bytes of `buffers` (the next bytes of the stream)
  // and returns how many of them may be passed on: all, or all but the
  // last when that is the first byte of a close code whose second byte has
  // not arrived (it is rewritten together with that one).
  template <class Buffers>
  std::size_t Scan(const Buffers& buffers, std::size_t n) {
    std::size_t seen = 0;
    first_ = nullptr;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && seen < n;
         ++it) {
      asio::mutable_buffer b = *it;
      std::size_t len = std::min(b.size(), n - seen);
      Walk(static_cast<unsigned char*>(b.data()), len);
      seen += len;
    }
    if (first_ != nullptr) {
      first_ = nullptr;
      return n - 1;
    }
    return n;
  }

 private:
  void Walk(unsigned char* p, std::size_t len) {
    std::size_t i = 0;
    while (i < len) {
      if (header_) {
        head_[have_++] = p[i++];
        if (have_ == 2) {
          std::size_t ext = (head_[1] & 0x7f) == 126 ? 2 : (head_[1] & 0x7f) == 127 ? 8 : 0;
          need_ = 2 + ext + ((head_[1] & 0x80) ? 4 : 0);
        }
        if (have_ < 2 || have_ < need_) continue;
        std::uint64_t size = head_[1] & 0x7f;
        std::size_t at = 2;
        if (size >= 126) {
          std::size_t bytes = size == 126 ? 2 : 8;
          size = 0;
          for (std::size_t k = 0; k < bytes; ++k) size = (size << 8) | head_[at++];
        }
        masked_ = (head_[1] & 0x80) != 0;
        if (masked_) std::copy(head_ + at, head_ + at + 4, mask_);
        close_ = (head_[0] & 0x0f) == 0x8 && size >= 2;
        remain_ = size;
        have_ = 0;
        need_ = 2;
        header_ = remain_ == 0;
        continue;
      }
      if (close_) {  // the two bytes of the code
        if (first_ == nullptr) {
          first_ = p + i++;
          continue;
        }
        unsigned char* second = p + i++;
        unsigned char m0 = masked_ ? mask_[0] : 0, m1 = masked_ ? mask_[1] : 0;
        auto code = static_cast<std::uint16_t>(((*first_ ^ m0) << 8) | (*second ^ m1));
        if (!Allowed(code)) {
          *first_ = m0;  // code 0, masked
          *second = m1;
        }
        first_ = nullptr;
        close_ = false;
        remain_ -= 2;
        header_ = remain_ == 0;
        continue;
      }
      std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, len - i));
      i += skip;
      remain_ -= skip;
      header_ = remain_ == 0;
    }
  }

  bool header_ = true;  // reading a frame header, else its payload
  unsigned char head_[14] = {};
  std::size_t have_ = 0, need_ = 2;
  std::uint64_t remain_ = 0;  // payload bytes left in the current frame
  bool masked_ = false;
  unsigned char mask_[4] = {};
  bool close_ = false;               // at the code of a close frame
  unsigned char* first_ = nullptr;  // its first byte, within one Scan
};

// The layer under a relay WebSocket: serves first the bytes that arrived
// together with the upgrade request (a client may send frames right behind
// it), then reads from `Next`; every byte passes the close code check.
template <class Next>
class Incoming {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  Incoming(Next next, std::string early) : next_(std::move(next)), early_(std::move(early)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(ReadOp<Buffers>{*this, buffers}, token,
                                                                             next_);
  }

 private:
  // Bytes read from `Next` at a time when the held byte of a close code
  // waits for its second.
  static constexpr std::size_t moreChunk = 512;

  template <class Buffers>
  struct ReadOp {
    Incoming& s;
    Buffers buffers;
    enum { start, from_early, direct, more } step = start;
    std::size_t before = 0;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case start:
          if (s.pos_ < s.early_.size()) {
            step = from_early;
            asio::post(s.next_.get_executor(), std::move(self));
          } else {
            step = direct;
            s.next_.async_read_some(buffers, std::move(self));
          }
          return;
        case direct: {
          if (n == 0) return self.complete(ec, 0);
          std::size_t k = s.check_.Scan(buffers, n);
          if (k == n) return self.complete(ec, n);
          // Hold the last byte back until its partner arrives.
          std::size_t left = n - 1;
          for (auto it = asio::buffer_sequence_begin(buffers);; ++it) {
            asio::mutable_buffer b = *it;
            if (left < b.size()) {
              s.early_.assign(1, static_cast<const char*>(b.data())[left]);
              break;
            }
            left -= b.size();
          }
          s.pos_ = s.scanned_ = 0;
          if (k > 0) return self.complete({}, k);
          return ReadMore(self);
        }
        case more:
          s.early_.resize(before + n);
          if (n == 0) return self.complete(ec, 0);
          [[fallthrough]];
        case from_early: {
          if (s.scanned_ == s.pos_) {
            auto region = asio::buffer(s.early_.data() + s.pos_, s.early_.size() - s.pos_);
            s.scanned_ = s.pos_ + s.check_.Scan(region, region.size());
          }
          if (s.scanned_ == s.pos_) return ReadMore(self);
          std::size_t m = asio::buffer_copy(buffers, asio::buffer(s.early_.data() + s.pos_, s.scanned_ - s.pos_));
          s.pos_ += m;
          if (s.pos_ == s.early_.size()) {
            std::string().swap(s.early_);
            s.pos_ = s.scanned_ = 0;
          }
          return self.complete({}, m);
        }
      }
    }

    template <class Self>
    void ReadMore(Self& self) {
      step = more;
      before = s.early_.size();
      s.early_.resize(before + moreChunk);
      s.next_.async_read_some(asio::buffer(s.early_.data() + before, moreChunk), std::move(self));
    }
  };

  Next next_;
  std::string early_;        // bytes read but not passed on yet, from pos_
  std::size_t pos_ = 0;      // how much of early_ is passed on
  std::size_t scanned_ = 0;  // how much of early_ is checked
  CloseCodeCheck check_;
};

template <class Next>
void teardown(beast::role_type role, Incoming<Next>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Incoming<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// One upgraded WebSocket, of either transport. Every operation runs on
// executor(), the I/O thread of the connection.
class WsEnd {
 public:
  virtual ~WsEnd() = default;
  virtual asio::any_io_executor executor() = 0;

  struct ReadResult {
    beast::error_code ec;
    std::size_t n = 0;
    bool text = false;
  };
  // Reads one whole message, appended to `buf`.
  virtual asio::awaitable<ReadResult> Read(beast::flat_buffer& buf) = 0;
  // Sends one message (text or binary).
  virtual asio::awaitable<beast::error_code> Write(bool text, asio::const_buffer data) = 0;
  // Close handshake; drops the connection when it fails.
  virtual asio::awaitable<beast::error_code> Close(websocket::close_reason cr) = 0;
  // The close frame the peer sent (after a read failed with closed).
  virtual websocket::close_reason PeerReason() const = 0;
  // Closes the socket at once; pending operations fail.
  virtual void Drop() = 0;
};

template <class Next>
class WsEndT final : public WsEnd {
 public:
  // `early`: what arrived behind the upgrade request.
  WsEndT(Next&& next, std::string early) : ws_(std::move(next), std::move(early)) {}

  websocket::stream<Incoming<Next>>& ws() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<ReadResult> Read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
    co_return ReadResult{ec, n, ws_.got_text()};
  }

  asio::awaitable<beast::error_code> Write(bool text, asio::const_buffer data) override {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(data, use_tuple);
    co_return ec;
  }

  asio::awaitable<beast::error_code> Close(websocket::close_reason cr) override {
    auto [ec] = co_await ws_.async_close(cr, use_tuple);
    if (ec) Drop();
    co_return ec;
  }

  websocket::close_reason PeerReason() const override { return ws_.reason(); }

  void Drop() override { beast::get_lowest_layer(ws_).close(); }

 private:
  websocket::stream<Incoming<Next>> ws_;
};

using WsEndPtr = std::shared_ptr<WsEnd>;

// Runs `op` (an operation of `end`) on the end's thread and waits for it;
// directly when the caller is on that thread already.
template <class T>
asio::awaitable<T> On(const WsEndPtr& end, asio::awaitable<T> op) {
  auto ex = end->executor();
  if (ex == co_await asio::this_coro::executor) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
}

}  // namespace

// ---------------------------------------------------------------------------

struct AgentConn;
struct Session;

struct RelayServer::Impl {
  Options opts;
  std::vector<Digest> tokens;

  // One single-threaded io_context per I/O thread. A connection lives on
  // one of them (round robin); a plain session connection joins its client's
  // (see Rebind), so that forwarding a message needs no hand-over between
  // threads.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    // Destroys every pending handler (and the coroutines and connections
    // they own) while all contexts still exist.
    void Shutdown() { shutdown(); }
  };
  std::vector<std::unique_ptr<Context>> contexts;
  std::atomic<std::size_t> next_context{0};
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  tcp::endpoint bound;

  std::mutex mu;  // guards agents, pending; never held across I/O
  std::unordered_map<std::string, std::shared_ptr<AgentConn>> agents;
  std::unordered_map<std::string, std::shared_ptr<Session>> pending;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  bool stopped = false;

  std::atomic<std::uint64_t> agents_online{0}, sessions_active{0}, sessions_started{0},
      sessions_joined{0}, sessions_ended{0}, messages{0}, bytes{0}, refused{0};

  void logf(std::string_view msg) const {
    if (opts.logf) opts.logf(msg);
  }
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(opts.clock_offset);
  }

  // Spawns a coroutine whose escaping exception is logged, not rethrown.
  template <class Executor, class Awaitable>
  void Spawn(Executor ex, Awaitable aw) {
    asio::co_spawn(ex, std::move(aw), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        logf(std::string("internal error: ") + x.what());
      }
    });
  }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> ServePlain(tcp::socket sock);
  asio::awaitable<void> ServeTLS(tcp::socket sock);
  template <class Next>
  asio::awaitable<void> ServeHTTP(Next stream, std::string peer);
  struct Decision;
  template <class Next>
  asio::awaitable<void> Upgrade(Next stream, std::string early, http::request<http::empty_body> req, Decision d,
                                std::string peer);
  template <class Next>
  asio::awaitable<void> Refuse(Next& stream, unsigned version, http::status status,
                               std::string body, bool upgrade_hint = false,
                               bool allow_hint = false);

  Decision Decide(const http::request<http::empty_body>& req, const std::string& peer);
  bool TokenOK(std::string_view authorization) const;
  // Empty when the agent's authorization is good for `path` and `id`, else
  // the refusal's body.
  std::string AgentAuthError(std::string_view authorization, std::string_view path, const std::string& id);

  // Makes `conn` the agent's control connection (before its upgrade is
  // answered, so that a client admitted right after the agent sees its
  // handshake finish finds it); closes the one it replaces.
  void RegisterAgent(const std::shared_ptr<AgentConn>& conn, const std::string& peer);
  // Removes `conn` unless a newer connection replaced it; true when removed.
  bool UnregisterAgent(const std::shared_ptr<AgentConn>& conn);
  asio::awaitable<void> RunControl(std::shared_ptr<AgentConn> conn);
  asio::awaitable<void> RunClient(WsEndPtr ws, std::string id, bool pair);
  void Join(std::shared_ptr<Session> s, WsEndPtr agent_end);
  void FailJoin(std::shared_ptr<Session> s);
  void Reject(const std::string& agent_id, const std::string& sid, std::string reason);

  asio::awaitable<void> Forward(std::shared_ptr<Session> s, WsEndPtr from, WsEndPtr to, bool up);
  void Finish(Session& s, bool up, std::uint64_t msgs, std::uint64_t bytes);
};

// One agent's control connection.
struct AgentConn : std::enable_shared_from_this<AgentConn> {
  AgentConn(RelayServer::Impl* r, std::string i, WsEndPtr w)
      : relay(r), id(std::move(i)), ws(std::move(w)) {}

  // Queues a text message or (once) a close; both callable from any thread.
  // Nothing is sent before Start().
  void Send(std::string text) { Queue(Item{std::move(text), std::nullopt}); }
  void CloseAsync(websocket::close_reason cr) { Queue(Item{{}, cr}); }
  // Once the upgrade is answered; on the connection's thread.
  void Start() {
    started_ = true;
    Kick();
  }

  RelayServer::Impl* relay;
  const std::string id;
  const WsEndPtr ws;

 private:
  struct Item {
    std::string text;
    std::optional<websocket::close_reason> close;
  };
  void Queue(Item item) {
    asio::post(ws->executor(), [self = shared_from_this(), item = std::move(item)]() mutable {
      if (self->closing_) return;
      if (!item.close && self->outbox_.size() >= self->relay->opts.agent_queue) {
        // The agent stopped reading: rather than keep its messages without
        // end, drop the connection (it reconnects when it can).
        self->closing_ = true;
        self->relay->logf("agent " + self->id + ": dropping its control connection: " +
                          std::to_string(self->outbox_.size()) + " messages wait to be sent, it does not read them");
        self->outbox_.clear();
        self->ws->Drop();
        return;
      }
      self->outbox_.push_back(std::move(item));
      self->Kick();
    });
  }
  void Kick() {
    if (started_ && !writing_ && !outbox_.empty()) {
      writing_ = true;
      relay->Spawn(ws->executor(), WriteLoop());
    }
  }
  asio::awaitable<void> WriteLoop() {
    auto self = shared_from_this();
    while (!outbox_.empty()) {
      Item item = std::move(outbox_.front());
      outbox_.pop_front();
      if (item.close) {
        closing_ = true;
        outbox_.clear();
        co_await ws->Close(*item.close);
        break;
      }
      if (auto ec = co_await ws->Write(true, asio::buffer(item.text)); ec) {
        closing_ = true;
        outbox_.clear();
        ws->Drop();
        break;
      }
    }
    writing_ = false;
  }

  // On the connection's thread.
  std::deque<Item> outbox_;
  bool started_ = false;
  bool writing_ = false;
  bool closing_ = false;
};

// A client's session, from its admission until both directions have ended.
struct Session {
  enum class State { waiting, joined, rejected, timed_out, failed, client_gone };

  Session(std::string i, std::string a, bool p, WsEndPtr c)
      : sid(std::move(i)), agent_id(std::move(a)), pair(p), client(std::move(c)), wake(client->executor()) {}

  const std::string sid;
  const std::string agent_id;
  const bool pair;
  const WsEndPtr client;

  // On the client's thread.
  State state = State::waiting;
  WsEndPtr agent;
  std::string reject_reason;
  asio::steady_timer wake;  // expires at the join deadline; cancelled on any outcome
  std::chrono::steady_clock::time_point joined_at;

  // Waits, on the client's thread, until the state leaves `waiting`.
  asio::awaitable<void> WaitOutcome() {
    while (state == State::waiting) {
      auto [ec] = co_await wake.async_wait(use_tuple);
      if (!ec && state == State::waiting) state = State::timed_out;
    }
  }

  // Set once the session is joined: which direction ended it first.
  std::atomic<bool> ending{false};
  std::atomic<int> alive{2};
  std::uint64_t up_msgs = 0, up_bytes = 0, down_msgs = 0, down_bytes = 0;
};

struct RelayServer::Impl::Decision {
  http::status status = http::status::switching_protocols;  // else a refusal
  std::string body;
  bool upgrade_hint = false;
  bool allow_hint = false;
  Target target;
  std::shared_ptr<Session> session;  // a claimed session (join)
};

// ---------------------------------------------------------------------------

asio::awaitable<void> RelayServer::Impl::AcceptLoop() {
  while (true) {
    auto& ctx = *contexts[next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    auto [ec, sock] = co_await acceptor->async_accept(ctx.get_executor(), use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      logf("accept: " + ec.message());
      asio::steady_timer t(acceptor->get_executor(), acceptRetry);
      co_await t.async_wait(use_tuple);
      continue;
    }
    tcp::socket s(std::move(sock));
    beast::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    auto ex = s.get_executor();
    if (tls) {
      Spawn(ex, ServeTLS(std::move(s)));
    } else {
      Spawn(ex, ServePlain(std::move(s)));
    }
  }
}

asio::awaitable<void> RelayServer::Impl::ServePlain(tcp::socket sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string peer = ec ? "?" : EndpointText(ep);
  co_await ServeHTTP(beast::tcp_stream(std::move(sock)), std::move(peer));
}

asio::awaitable<void> RelayServer::Impl::ServeTLS(tcp::socket sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string peer = ec ? "?" : EndpointText(ep);
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *tls);
  beast::get_lowest_layer(s).expires_after(opts.request_timeout);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  co_await ServeHTTP(std::move(s), std::move(peer));
}

namespace {

// Ends a refused connection: half-close, let the peer finish, close.
asio::awaitable<void> Linger(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  s.expires_after(lingerTimeout);
  std::array<char, 4096> sink;
  std::size_t total = 0;
  while (total < lingerLimit) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    total += n;
  }
  s.close();
}

asio::awaitable<void> Linger(beast::ssl_stream<beast::tcp_stream>& s) {
  beast::get_lowest_layer(s).expires_after(lingerTimeout);
  co_await s.async_shutdown(use_tuple);
  beast::get_lowest_layer(s).close();
}

}  // namespace

template <class Next>
asio::awaitable<void> RelayServer::Impl::Refuse(Next& stream, unsigned version, http::status status,
                                                std::string body, bool upgrade_hint, bool allow_hint) {
  refused.fetch_add(1, std::memory_order_relaxed);
  http::response<http::string_body> res{status, version ? version : 11};
  res.set(http::field::server, "kestrun-relay");
  res.set(http::field::date, base::FormatHTTPDate(Now()));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (upgrade_hint) {
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade, close");
  } else {
    res.keep_alive(false);
  }
  if (allow_hint) res.set(http::field::allow, "GET");
  res.body() = std::move(body);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(handshakeTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  if (ec) {
    beast::get_lowest_layer(stream).close();
    co_return;
  }
  co_await Linger(stream);
}

namespace {

// Moves a plain connection onto `ex`, the I/O thread of the client whose
// session it joins, so that both ends of the session are served by one
// thread and forwarding needs no hand-over between threads. Keeps the
// connection as it is when the move fails. A TLS connection stays where it
// is: its state cannot change threads.
beast::tcp_stream Rebind(beast::tcp_stream s, const asio::any_io_executor& ex) {
  tcp::socket sock = s.release_socket();
  beast::error_code ec;
  auto proto = sock.local_endpoint(ec).protocol();
  if (ec) return beast::tcp_stream(std::move(sock));
  auto fd = sock.release(ec);
  if (ec) return beast::tcp_stream(std::move(sock));
  tcp::socket moved(ex);
  moved.assign(proto, fd, ec);
  if (ec) ::close(fd);  // `moved` stays closed and the upgrade fails
  return beast::tcp_stream(std::move(moved));
}

beast::ssl_stream<beast::tcp_stream> Rebind(beast::ssl_stream<beast::tcp_stream> s, const asio::any_io_executor&) {
  return s;
}

}  // namespace

template <class Next>
asio::awaitable<void> RelayServer::Impl::ServeHTTP(Next stream, std::string peer) {
  Decision d;
  http::request<http::empty_body> req;
  std::string early;  // what came behind the request
  {
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(headerLimit);
    beast::get_lowest_layer(stream).expires_after(opts.request_timeout);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, use_tuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        logf("refused a request from " + peer + ": header too large");
        co_await Refuse(stream, 11, http::status::request_header_fields_too_large,
                        "request header fields too large");
      } else if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                 ec == asio::error::connection_reset || ec == asio::error::eof) {
        beast::get_lowest_layer(stream).close();  // nothing (complete) to answer
      } else {
        logf("refused a request from " + peer + ": " + ec.message());
        co_await Refuse(stream, 11, http::status::bad_request, "bad request");
      }
      co_return;
    }
    req = parser.release();
    early = beast::buffers_to_string(buf.data());
  }
  d = Decide(req, peer);
  if (d.status != http::status::switching_protocols) {
    co_await Refuse(stream, req.version(), d.status, std::move(d.body), d.upgrade_hint, d.allow_hint);
    co_return;
  }
  if (d.session) {
    Next moved = Rebind(std::move(stream), d.session->client->executor());
    auto ex = beast::get_lowest_layer(moved).get_executor();
    co_await asio::co_spawn(
        ex, Upgrade(std::move(moved), std::move(early), std::move(req), std::move(d), std::move(peer)),
        asio::use_awaitable);
    co_return;
  }
  co_await Upgrade(std::move(stream), std::move(early), std::move(req), std::move(d), std::move(peer));
}

template <class Next>
asio::awaitable<void> RelayServer::Impl::Upgrade(Next stream, std::string early, http::request<http::empty_body> req,
                                                 Decision d, std::string peer) {
  auto end = std::make_shared<WsEndT<Next>>(std::move(stream), std::move(early));
  auto& ws = end->ws();
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout to;
  to.handshake_timeout = handshakeTimeout;
  to.idle_timeout = opts.idle_timeout.count() > 0
                        ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.idle_timeout)
                        : websocket::stream_base::none();
  to.keep_alive_pings = opts.idle_timeout.count() > 0;
  ws.set_option(to);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kestrun-relay"); }));
  ws.read_message_max(opts.max_message);
  ws.auto_fragment(false);
  std::shared_ptr<AgentConn> conn;
  if (d.target.kind == Target::control) {
    conn = std::make_shared<AgentConn>(this, d.target.id, end);
    RegisterAgent(conn, peer);
  }
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) {
    if (d.session) FailJoin(d.session);
    if (conn) UnregisterAgent(conn);
    end->Drop();
    co_return;
  }
  req = {};  // its headers are not needed any more

  switch (d.target.kind) {
    case Target::control:
      co_await RunControl(std::move(conn));
      break;
    case Target::join:
      Join(d.session, end);
      break;
    case Target::pair:
    case Target::connect:
      co_await RunClient(end, d.target.id, d.target.kind == Target::pair);
      break;
    case Target::none:
      break;
  }
}

RelayServer::Impl::Decision RelayServer::Impl::Decide(const http::request<http::empty_body>& req,
                                                      const std::string& peer) {
  Decision d;
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  d.target = ParseTarget(path);
  auto refuse = [&](http::status st, std::string body) {
    d.status = st;
    logf("refused " + base::Quote(path) + " from " + peer + ": " + std::to_string(unsigned(st)) + " " +
         body);
    d.body = std::move(body);
    return d;
  };
  if (d.target.kind == Target::none) return refuse(http::status::not_found, "not found");
  if (req.method() != http::verb::get) {
    d.allow_hint = true;
    return refuse(http::status::method_not_allowed, "method not allowed");
  }
  if (!websocket::is_upgrade(req)) {
    d.upgrade_hint = true;
    return refuse(http::status::upgrade_required, "upgrade required");
  }
  // RFC 6455 4.2.1: the key is the base64 of 16 bytes.
  if (auto key = base::DecodeBase64Std(req[http::field::sec_websocket_key]); !key || key->size() != 16) {
    return refuse(http::status::bad_request, "bad request");
  }
  std::string_view auth = req[http::field::authorization];

  switch (d.target.kind) {
    case Target::control:
    case Target::join: {
      // Every refusal carries a Date header with the relay's time, from
      // which an agent whose clock is off learns the correction.
      std::string err = AgentAuthError(auth, path, d.target.id);
      if (!err.empty()) return refuse(http::status::unauthorized, err);
      if (d.target.kind == Target::join) {
        std::lock_guard lock(mu);
        auto it = pending.find(d.target.sid);
        if (it == pending.end() || it->second->agent_id != d.target.id) {
          return refuse(http::status::not_found, "unknown session");
        }
        d.session = std::move(it->second);
        pending.erase(it);
      }
      break;
    }
    case Target::pair:
    case Target::connect: {
      if (!TokenOK(auth)) return refuse(http::status::unauthorized, "unauthorized");
      std::lock_guard lock(mu);
      if (!agents.count(d.target.id)) return refuse(http::status::not_found, "agent is offline");
      break;
    }
    case Target::none:
      break;
  }
  return d;
}

bool RelayServer::Impl::TokenOK(std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  if (tokens.empty() || authorization.size() <= scheme.size() ||
      !EqualFoldASCII(authorization.substr(0, scheme.size()), scheme)) {
    return false;
  }
  // Compare digests, every one of them, so that neither the content nor
  // the length of a configured token shows in the time taken.
  Digest got = SHA256Of(authorization.substr(scheme.size()));
  int match = 0;
  for (const Digest& want : tokens) {
    match |= CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
  }
  return match != 0;
}

std::string RelayServer::Impl::AgentAuthError(std::string_view authorization, std::string_view path,
                                              const std::string& id) {
  std::chrono::system_clock::time_point signed_at;
  base::Bytes spki;
  if (auto err = identity::VerifyRelayAuth(authorization, path, &signed_at, &spki)) return "unauthorized";
  if (identity::IDOf(spki) != id) return "unauthorized";
  if (ClockSkew(signed_at, Now()) > opts.skew) return "unauthorized: clock skew";
  return {};
}

// ---------------------------------------------------------------------------

void RelayServer::Impl::RegisterAgent(const std::shared_ptr<AgentConn>& conn, const std::string& peer) {
  std::shared_ptr<AgentConn> old;
  {
    std::lock_guard lock(mu);
    auto& slot = agents[conn->id];
    old = std::move(slot);
    slot = conn;
  }
  agents_online.fetch_add(1, std::memory_order_relaxed);
  if (old) old->CloseAsync(CloseReason(codeReplaced, "replaced by a newer connection"));
  logf("agent " + conn->id + " online from " + peer + (old ? " (replacing its older connection)" : ""));
}

bool RelayServer::Impl::UnregisterAgent(const std::shared_ptr<AgentConn>& conn) {
  bool current = false;
  {
    std::lock_guard lock(mu);
    auto it = agents.find(conn->id);
    if (it != agents.end() && it->second == conn) {
      agents.erase(it);
      current = true;
    }
  }
  agents_online.fetch_sub(1, std::memory_order_relaxed);
  return current;
}

asio::awaitable<void> RelayServer::Impl::RunControl(std::shared_ptr<AgentConn> conn) {
  const std::string& id = conn->id;
  const WsEndPtr& ws = conn->ws;
  conn->Start();
  beast::flat_buffer buf;
  std::string why;
  while (true) {
    auto r = co_await ws->Read(buf);
    if (r.ec) {
      why = r.ec == websocket::error::closed ? "closed (" + std::to_string(ws->PeerReason().code) + ")"
                                             : r.ec.message();
      break;
    }
    if (r.text) {
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      if (auto v = base::json::Parse(text); v.ok() && v->is_object()) {
        const auto& o = v->get_object();
        std::string type, session, reason;
        if (!base::json::ReadString(o, "type", type) && type == "reject" &&
            !base::json::ReadString(o, "session", session) && !session.empty()) {
          (void)base::json::ReadString(o, "reason", reason);
          Reject(id, session, std::move(reason));
        }
      }
    }
    buf.consume(buf.size());
    if (buf.capacity() > idleBufferKeep) buf.shrink_to_fit();
  }

  bool current = UnregisterAgent(conn);
  ws->Drop();
  logf("agent " + id + (current ? " offline: " : " older connection ended: ") + why);
}

asio::awaitable<void> RelayServer::Impl::RunClient(WsEndPtr ws, std::string id, bool pair) {
  auto s = std::make_shared<Session>(NewSessionID(), id, pair, ws);
  std::shared_ptr<AgentConn> agent;
  {
    std::lock_guard lock(mu);
    if (auto it = agents.find(id); it != agents.end()) {
      agent = it->second;
      pending[s->sid] = s;
    }
  }
  if (!agent) {  // went offline since the request was checked
    co_await ws->Close(CloseReason(codeOffline, "agent is offline"));
    co_return;
  }
  sessions_started.fetch_add(1, std::memory_order_relaxed);
  s->wake.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.join_timeout));

  base::json::Writer w;
  w.BeginObject().Key("type").String("open").Key("session").String(s->sid);
  if (pair) w.Key("mode").String("pair");
  w.EndObject();
  agent->Send(w.Take());
  agent.reset();
  logf("session " + s->sid + ": " + (pair ? "pairing" : "connection") + " for agent " + id +
       ", waiting for it to join");

  // Reads from the client at once: a client that leaves is noticed while
  // waiting, and what it sends early is passed on after the join.
  Spawn(ws->executor(), Forward(s, ws, nullptr, true));

  co_await s->WaitOutcome();
  switch (s->state) {
    case Session::State::joined:
      break;
    case Session::State::timed_out: {
      {
        std::lock_guard lock(mu);
        if (auto it = pending.find(s->sid); it != pending.end() && it->second == s) pending.erase(it);
      }
      logf("session " + s->sid + ": the computer did not answer within " +
           base::DurationText(opts.join_timeout));
      co_await ws->Close(CloseReason(codeNoAnswer, "the computer did not answer"));
      co_return;
    }
    case Session::State::rejected: {
      std::string reason = s->reject_reason.empty() ? "the computer refused the session" : s->reject_reason;
      logf("session " + s->sid + ": rejected by the computer: " + reason);
      co_await ws->Close(CloseReason(codeRejected, reason));
      co_return;
    }
    case Session::State::failed:
      logf("session " + s->sid + ": the computer's connection failed while joining");
      co_await ws->Close(CloseReason(websocket::close_code::internal_error, "the computer's connection failed"));
      co_return;
    case Session::State::client_gone:
      logf("session " + s->sid + ": the client left before the computer joined");
      co_return;
    case Session::State::waiting:
      co_return;  // not reached
  }

  WsEndPtr agent_end = s->agent;
  if (auto ec = co_await ws->Write(true, asio::buffer(readyMessage)); ec) {
    // The client's reader sees the same failure and ends the session; the
    // agent's end has no reader yet.
    s->ending.store(true);
    ws->Drop();
    asio::post(agent_end->executor(), [agent_end] { agent_end->Drop(); });
    Finish(*s, false, 0, 0);
    co_return;
  }
  Spawn(agent_end->executor(), Forward(s, agent_end, ws, false));
}

void RelayServer::Impl::Join(std::shared_ptr<Session> s, WsEndPtr agent_end) {
  asio::post(s->client->executor(), [this, s, agent_end] {
    if (s->state != Session::State::waiting) {
      Spawn(agent_end->executor(), [](WsEndPtr e) -> asio::awaitable<void> {
        co_await e->Close(CloseReason(websocket::close_code::going_away, "the client is gone"));
      }(agent_end));
      return;
    }
    s->agent = agent_end;
    s->state = Session::State::joined;
    s->joined_at = std::chrono::steady_clock::now();
    s->wake.cancel();
    sessions_joined.fetch_add(1, std::memory_order_relaxed);
    sessions_active.fetch_add(1, std::memory_order_relaxed);
    logf("session " + s->sid + ": started");
  });
}

void RelayServer::Impl::FailJoin(std::shared_ptr<Session> s) {
  asio::post(s->client->executor(), [s] {
    if (s->state != Session::State::waiting) return;
    s->state = Session::State::failed;
    s->wake.cancel();
  });
}

void RelayServer::Impl::Reject(const std::string& agent_id, const std::string& sid, std::string reason) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(sid);
    if (it == pending.end() || it->second->agent_id != agent_id) return;
    s = std::move(it->second);
    pending.erase(it);
  }
  asio::post(s->client->executor(), [s, reason = std::move(reason)]() mutable {
    if (s->state != Session::State::waiting) return;
    s->state = Session::State::rejected;
    s->reject_reason = std::move(reason);
    s->wake.cancel();
  });
}

// Passes messages from `from` to `to` until `from` ends, and then passes the
// end on: its close frame as a close with the same code and reason, a
// broken connection as a dropped one. Runs on from's thread. The client's
// direction starts before the join with `to` empty and waits for the agent
// end once it holds a message.
asio::awaitable<void> RelayServer::Impl::Forward(std::shared_ptr<Session> s, WsEndPtr from, WsEndPtr to,
                                                 bool up) {
  beast::flat_buffer buf;
  std::uint64_t msgs = 0, nbytes = 0;
  auto joined = [&]() -> asio::awaitable<bool> {
    if (to) co_return true;
    co_await s->WaitOutcome();
    if (s->state != Session::State::joined) co_return false;
    to = s->agent;
    co_return true;
  };

  while (true) {
    auto r = co_await from->Read(buf);
    if (r.ec) {
      if (!to) {
        if (s->state == Session::State::waiting) {
          // The client left (or broke) before the agent joined.
          s->state = Session::State::client_gone;
          s->wake.cancel();
          std::lock_guard lock(mu);
          if (auto it = pending.find(s->sid); it != pending.end() && it->second == s) pending.erase(it);
        }
        if (s->state != Session::State::joined) co_return;
        to = s->agent;
      }
      if (!s->ending.exchange(true)) {
        if (r.ec == websocket::error::closed) {
          co_await On(to, to->Close(from->PeerReason()));
        } else if (r.ec == websocket::error::message_too_big) {
          co_await On(to, to->Close(CloseReason(websocket::close_code::too_big, "message too big")));
        } else {
          asio::post(to->executor(), [to] { to->Drop(); });
        }
      }
      break;
    }
    if (!co_await joined()) co_return;
    auto wec = co_await On(to, to->Write(r.text, buf.data()));
    buf.consume(buf.size());
    if (wec) {
      if (!s->ending.exchange(true)) {
        from->Drop();
        asio::post(to->executor(), [to] { to->Drop(); });
      }
      break;
    }
    ++msgs;
    nbytes += r.n;
  }
  Finish(*s, up, msgs, nbytes);
}

void RelayServer::Impl::Finish(Session& s, bool up, std::uint64_t msgs, std::uint64_t nbytes) {
  if (up) {
    s.up_msgs = msgs;
    s.up_bytes = nbytes;
  } else {
    s.down_msgs = msgs;
    s.down_bytes = nbytes;
  }
  if (s.alive.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  messages.fetch_add(s.up_msgs + s.down_msgs, std::memory_order_relaxed);
  bytes.fetch_add(s.up_bytes + s.down_bytes, std::memory_order_relaxed);
  sessions_active.fetch_sub(1, std::memory_order_relaxed);
  sessions_ended.fetch_add(1, std::memory_order_relaxed);
  logf("session " + s.sid + " ended after " +
       base::DurationText(std::chrono::steady_clock::now() - s.joined_at) + ": " +
       std::to_string(s.up_bytes) + " bytes in " + std::to_string(s.up_msgs) + " messages to the computer, " +
       std::to_string(s.down_bytes) + " bytes in " + std::to_string(s.down_msgs) + " messages back");
}

// ---------------------------------------------------------------------------

namespace {

base::Result<tcp::endpoint> ParseListen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return base::NewError("listen address " + base::Quote(text) + ": missing port");
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  unsigned long p = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (p = std::stoul(port)) > 65535) {
    return base::NewError("listen address " + base::Quote(text) + ": bad port");
  }
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::NewError("listen address " + base::Quote(text) + ": not an IP address");
  return tcp::endpoint(addr, static_cast<std::uint16_t>(p));
}

base::Error SSLError(const std::string& what, const beast::error_code& ec) {
  return base::Wrap(base::FromCode(ec), what);
}

}  // namespace

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<RelayServer>> RelayServer::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  for (const auto& t : opts.tokens) {
    if (!t.empty()) impl->tokens.push_back(SHA256Of(t));
  }
  int n = opts.threads;
  if (n <= 0) n = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
  impl->opts = std::move(opts);
  const Options& o = impl->opts;

  auto ep = ParseListen(o.listen);
  if (!ep) return ep.error();

  if (!o.cert_file.empty() || !o.key_file.empty()) {
    if (o.cert_file.empty() || o.key_file.empty()) {
      return base::NewError("TLS needs both a certificate and a key file");
    }
    impl->tls.emplace(asio::ssl::context::tls_server);
    auto& ctx = *impl->tls;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                    asio::ssl::context::single_dh_use);
    beast::error_code ec;
    ctx.use_certificate_chain_file(o.cert_file, ec);
    if (ec) return SSLError(o.cert_file, ec);
    ctx.use_private_key_file(o.key_file, asio::ssl::context::pem, ec);
    if (ec) return SSLError(o.key_file, ec);
  }

  for (int i = 0; i < n; ++i) impl->contexts.push_back(std::make_unique<Impl::Context>());
  impl->acceptor.emplace(*impl->contexts[0]);
  auto& acc = *impl->acceptor;
  beast::error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->bound = acc.local_endpoint(ec);
  if (ec) {
    impl->acceptor.reset();
    return base::Wrap(base::FromCode(ec), "listen on " + o.listen);
  }

  impl->logf("listening on " + EndpointText(impl->bound));
  if (impl->tokens.empty()) {
    impl->logf("warning: no access tokens configured; every client will be refused");
  }

  for (auto& c : impl->contexts) impl->work.push_back(asio::make_work_guard(*c));
  impl->Spawn(acc.get_executor(), impl->AcceptLoop());
  for (int i = 0; i < n; ++i) {
    impl->threads.emplace_back([p = impl.get(), c = impl->contexts[i].get()] {
      while (true) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          p->logf(std::string("internal error: ") + e.what());
        }
      }
    });
  }
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::~RelayServer() { Stop(); }

void RelayServer::Stop() {
  Impl& p = *impl_;
  {
    std::lock_guard lock(p.stop_mu);
    if (p.stopping) return;
    p.stopping = true;
  }
  p.work.clear();
  for (auto& c : p.contexts) c->stop();
  for (auto& t : p.threads) t.join();
  p.threads.clear();
  {
    std::lock_guard lock(p.mu);
    p.agents.clear();
    p.pending.clear();
  }
  // Destroying the acceptor and the suspended coroutines, which own the
  // connections, closes every socket. A session's coroutines may own
  // connections of two contexts, so every context is shut down before any
  // is destroyed.
  p.acceptor.reset();
  for (auto& c : p.contexts) c->Shutdown();
  p.contexts.clear();
  {
    std::lock_guard lock(p.stop_mu);
    p.stopped = true;
  }
  p.stop_cv.notify_all();
}

void RelayServer::Wait() {
  std::unique_lock lock(impl_->stop_mu);
  impl_->stop_cv.wait(lock, [&] { return impl_->stopped; });
}

std::uint16_t RelayServer::port() const { return impl_->bound.port(); }
std::string RelayServer::address() const { return EndpointText(impl_->bound); }
std::string RelayServer::url() const { return (impl_->tls ? "wss://" : "ws://") + address(); }

Counters RelayServer::counters() const {
  const Impl& p = *impl_;
  Counters c;
  c.agents_online = p.agents_online.load(std::memory_order_relaxed);
  c.sessions_active = p.sessions_active.load(std::memory_order_relaxed);
  c.sessions_started = p.sessions_started.load(std::memory_order_relaxed);
  c.sessions_joined = p.sessions_joined.load(std::memory_order_relaxed);
  c.sessions_ended = p.sessions_ended.load(std::memory_order_relaxed);
  c.messages = p.messages.load(std::memory_order_relaxed);
  c.bytes = p.bytes.load(std::memory_order_relaxed);
  c.refused = p.refused.load(std::memory_order_relaxed);
  return c;
}

}  // namespace kestrun::relay
