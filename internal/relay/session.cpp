#include "relay/session.hpp"

#include <openssl/rand.h>

#include <array>
#include <exception>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "relay/agent_conn.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::relay {

namespace {

// Close codes to the client of a session that is not joined (see relay.hpp).
constexpr std::uint16_t codeNoAnswer = 4000;
constexpr std::uint16_t codeRejected = 4001;
constexpr std::uint16_t codeOffline = 4003;

constexpr std::string_view readyMessage = R"({"type":"ready"})";

}  // namespace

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

Session::Session(Private, HubPtr hub, std::string sid, std::string agent_id, WsEndPtr client)
    : hub_(std::move(hub)),
      sid_(std::move(sid)),
      agent_id_(std::move(agent_id)),
      client_(std::move(client)),
      wake_(client_->executor()) {}

asio::awaitable<void> Session::Run(Hub& hub, WsEndPtr ws, std::string id, bool pair) {
  auto s = std::make_shared<Session>(Private{}, hub.shared_from_this(), NewSessionID(), id, ws);
  std::shared_ptr<AgentConn> agent = hub.registry.Announce(s);
  if (!agent) {  // went offline since the request was checked
    co_await ws->Close(CloseReason(codeOffline, "agent is offline"));
    co_return;
  }
  hub.sessions_started.fetch_add(1, std::memory_order_relaxed);
  s->wake_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(hub.opts.join_timeout));

  base::json::Writer w;
  w.BeginObject().Key("type").String("open").Key("session").String(s->sid_);
  if (pair) w.Key("mode").String("pair");
  w.EndObject();
  agent->Send(w.Take());
  agent.reset();
  hub.Log("session " + s->sid_ + ": " + (pair ? "pairing" : "connection") + " for agent " + id +
           ", waiting for it to join");

  // Reads from the client at once: a client that leaves is noticed while
  // waiting, and what it sends early is passed on after the join.
  hub.Spawn(ws->executor(), Forward(s, ws, nullptr, true));

  co_await s->WaitOutcome();
  switch (s->state_) {
    case State::joined:
      break;
    case State::timed_out: {
      hub.registry.Forget(s);
      hub.Log("session " + s->sid_ + ": the computer did not answer within " +
               base::DurationText(hub.opts.join_timeout));
      co_await ws->Close(CloseReason(codeNoAnswer, "the computer did not answer"));
      co_return;
    }
    case State::rejected: {
      std::string reason = s->reject_reason_.empty() ? "the computer refused the session" : s->reject_reason_;
      hub.Log("session " + s->sid_ + ": rejected by the computer: " + base::WithoutControls(reason));
      co_await ws->Close(CloseReason(codeRejected, reason));
      co_return;
    }
    case State::failed:
      hub.Log("session " + s->sid_ + ": the computer's connection failed while joining");
      co_await ws->Close(CloseReason(websocket::close_code::internal_error, "the computer's connection failed"));
      co_return;
    case State::client_gone:
      hub.Log("session " + s->sid_ + ": the client left before the computer joined");
      co_return;
    case State::waiting:
      co_return;  // not reached
  }

  WsEndPtr agent_end = s->agent_;
  if (auto ec = co_await ws->Write(true, asio::buffer(readyMessage)); ec) {
    // The client's reader sees the same failure and ends the session; the
    // agent's end has no reader yet.
    s->ending_.store(true);
    s->Failed(true, ec);
    ws->Drop();
    asio::post(agent_end->executor(), [agent_end] { agent_end->Drop(); });
    s->Finish(false, 0, 0);
    co_return;
  }
  hub.Spawn(agent_end->executor(), Forward(s, agent_end, ws, false));
}

asio::awaitable<void> Session::WaitOutcome() {
  while (state_ == State::waiting) {
    auto [ec] = co_await wake_.async_wait(use_tuple);
    if (!ec && state_ == State::waiting) state_ = State::timed_out;
  }
}

bool Session::Settle(State outcome) {
  if (state_ != State::waiting) return false;
  state_ = outcome;
  wake_.cancel();
  return true;
}

void Session::Join(WsEndPtr agent_end) {
  asio::post(executor(), [s = shared_from_this(), agent_end = std::move(agent_end)] {
    if (!s->Settle(State::joined)) {
      s->hub_->Spawn(agent_end->executor(), [](WsEndPtr e) -> asio::awaitable<void> {
        co_await e->Close(CloseReason(websocket::close_code::going_away, "the client is gone"));
      }(agent_end));
      return;
    }
    s->agent_ = agent_end;
    s->joined_at_ = std::chrono::steady_clock::now();
    s->hub_->sessions_joined.fetch_add(1, std::memory_order_relaxed);
    s->hub_->sessions_active.fetch_add(1, std::memory_order_relaxed);
    s->hub_->Log("session " + s->sid_ + ": started");
  });
}

void Session::FailJoin() {
  asio::post(executor(), [s = shared_from_this()] { s->Settle(State::failed); });
}

void Session::Reject(std::string reason) {
  asio::post(executor(), [s = shared_from_this(), reason = std::move(reason)]() mutable {
    if (s->Settle(State::rejected)) s->reject_reason_ = std::move(reason);
  });
}

// Passes messages from `from` to `to` until `from` ends, and then passes the
// end on: its close frame as a close with the same code and reason, a
// broken connection as a dropped one. Runs on from's thread. The client's
// direction starts before the join with `to` empty and waits for the agent
// end once it holds a message. When the two ends turn out to be on
// different threads (a TLS connection stays on the thread that accepted
// it), ForwardAcross takes over.
asio::awaitable<void> Session::Forward(std::shared_ptr<Session> s, WsEndPtr from, WsEndPtr to, bool up) {
  Hub& hub = *s->hub_;
  beast::flat_buffer buf;
  std::uint64_t msgs = 0, nbytes = 0;
  auto joined = [&]() -> asio::awaitable<bool> {
    if (to) co_return true;
    co_await s->WaitOutcome();
    if (s->state_ != State::joined) co_return false;
    to = s->agent_;
    co_return true;
  };

  while (true) {
    auto r = co_await from->Read(buf);
    if (r.ec) {
      if (!to) {
        // The client left (or broke) before the agent joined.
        if (s->Settle(State::client_gone)) hub.registry.Forget(s);
        if (s->state_ != State::joined) co_return;
        to = s->agent_;
      }
      if (!s->ending_.exchange(true)) {
        if (r.ec == websocket::error::closed) {
          co_await On(to, to->Close(from->PeerReason()));
        } else if (r.ec == websocket::error::message_too_big) {
          s->Failed(up, r.ec);
          co_await On(to, to->Close(CloseReason(websocket::close_code::too_big, "message too big")));
        } else {
          s->Failed(up, r.ec);
          asio::post(to->executor(), [to] { to->Drop(); });
        }
      }
      break;
    }
    if (!co_await joined()) co_return;
    if (to->executor() != from->executor()) {
      co_return co_await ForwardAcross(std::move(s), std::move(from), std::move(to), up, std::move(buf), r.text, msgs,
                                       nbytes);
    }
    auto wec = co_await to->Write(r.text, buf.data());
    buf.consume(buf.size());
    if (wec) {
      if (!s->ending_.exchange(true)) {
        s->Failed(!up, wec);
        from->Drop();
        asio::post(to->executor(), [to] { to->Drop(); });
      }
      break;
    }
    ++msgs;
    nbytes += r.n;
    hub.messages.fetch_add(1, std::memory_order_relaxed);
    hub.bytes.fetch_add(r.n, std::memory_order_relaxed);
  }
  s->Finish(up, msgs, nbytes);
}

// Messages from a reader on one thread to the writer on the other end's
// thread; the last one says how `from` ended. Two wait at most, so a
// direction holds at most four messages (one being read, two waiting, one
// being written).
struct Session::Relayed {
  enum class Kind { message, closed, too_big, broken } kind = Kind::message;
  bool text = false;
  beast::flat_buffer buf;
  websocket::close_reason reason;  // kind closed: the peer's close frame
  beast::error_code ec;            // kinds too_big and broken: the read's failure
};

struct Session::Handover {
  explicit Handover(const asio::any_io_executor& ex) : queue(ex, 2) {}
  asio::experimental::concurrent_channel<void(beast::error_code, Relayed)> queue;
};

// Reads from `from` on its thread and hands each message to WriteAcross on
// to's thread, so that reading and writing overlap instead of each message
// waiting for two hand-overs between threads. `first` is the message read
// already. The writer finishes the session's direction.
asio::awaitable<void> Session::ForwardAcross(std::shared_ptr<Session> s, WsEndPtr from, WsEndPtr to, bool up,
                                             beast::flat_buffer first, bool first_text, std::uint64_t msgs,
                                             std::uint64_t nbytes) {
  auto h = std::make_shared<Handover>(to->executor());
  s->hub_->Spawn(to->executor(), WriteAcross(s, h, from, to, up, msgs, nbytes));
  Relayed m;
  m.text = first_text;
  m.buf = std::move(first);
  while (true) {
    auto [sec] = co_await h->queue.async_send(beast::error_code{}, std::move(m), use_tuple);
    if (sec) co_return;  // the writer failed and closed the queue
    m = Relayed{};
    auto r = co_await from->Read(m.buf);
    if (!r.ec) {
      m.text = r.text;
      continue;
    }
    if (r.ec == websocket::error::closed) {
      m.kind = Relayed::Kind::closed;
      m.reason = from->PeerReason();
    } else if (r.ec == websocket::error::message_too_big) {
      m.kind = Relayed::Kind::too_big;
    } else {
      m.kind = Relayed::Kind::broken;
    }
    m.ec = r.ec;
    (void)co_await h->queue.async_send(beast::error_code{}, std::move(m), use_tuple);
    co_return;
  }
}

// The writing half of ForwardAcross, on to's thread: writes the messages in
// order, then passes the end on as Forward does. A failed write ends both
// ends and closes the queue, which stops the reader.
asio::awaitable<void> Session::WriteAcross(std::shared_ptr<Session> s, std::shared_ptr<Handover> h, WsEndPtr from,
                                           WsEndPtr to, bool up, std::uint64_t msgs, std::uint64_t nbytes) {
  Hub& hub = *s->hub_;
  while (true) {
    auto [ec, m] = co_await h->queue.async_receive(use_tuple);
    if (ec) break;
    if (m.kind == Relayed::Kind::message) {
      std::size_t n = m.buf.size();
      if (auto wec = co_await to->Write(m.text, m.buf.data())) {
        if (!s->ending_.exchange(true)) {
          s->Failed(!up, wec);
          to->Drop();
          asio::post(from->executor(), [from] { from->Drop(); });
        }
        h->queue.close();
        break;
      }
      ++msgs;
      nbytes += n;
      hub.messages.fetch_add(1, std::memory_order_relaxed);
      hub.bytes.fetch_add(n, std::memory_order_relaxed);
      continue;
    }
    if (!s->ending_.exchange(true)) {
      if (m.kind == Relayed::Kind::closed) {
        (void)co_await to->Close(m.reason);
      } else if (m.kind == Relayed::Kind::too_big) {
        s->Failed(up, m.ec);
        (void)co_await to->Close(CloseReason(websocket::close_code::too_big, "message too big"));
      } else {
        s->Failed(up, m.ec);
        to->Drop();
      }
    }
    break;
  }
  s->Finish(up, msgs, nbytes);
}

void Session::Finish(bool up, std::uint64_t msgs, std::uint64_t nbytes) {
  if (up) {
    up_msgs_ = msgs;
    up_bytes_ = nbytes;
  } else {
    down_msgs_ = msgs;
    down_bytes_ = nbytes;
  }
  if (alive_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  hub_->sessions_active.fetch_sub(1, std::memory_order_relaxed);
  hub_->sessions_ended.fetch_add(1, std::memory_order_relaxed);
  hub_->Log("session " + sid_ + " ended after " + base::DurationText(std::chrono::steady_clock::now() - joined_at_) +
            ": " + std::to_string(up_bytes_) + " bytes in " + std::to_string(up_msgs_) + " messages to the computer, " +
            std::to_string(down_bytes_) + " bytes in " + std::to_string(down_msgs_) + " messages back" +
            (why_.empty() ? "" : "; " + why_));
}

void Session::Failed(bool client, const beast::error_code& ec) {
  why_ = std::string(client ? "the client" : "the computer") + "'s connection ended: " +
         EndText(ec, hub_->opts.idle_timeout);
}

}  // namespace kestrun::relay
