#include "relay/session.hpp"

#include <openssl/rand.h>

#include <array>
#include <exception>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include "base/format.hpp"
#include "base/json.hpp"
#include "relay/server_impl.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::relay {

namespace {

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

asio::awaitable<void> RelayServer::Impl::RunClient(WsEndPtr ws, std::string id, bool pair) {
  auto s = std::make_shared<Session>(NewSessionID(), id, pair, ws);
  std::shared_ptr<AgentConn> agent = registry.Announce(s);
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
      registry.Forget(s);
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
  std::shared_ptr<Session> s = registry.Claim(agent_id, sid);
  if (!s) return;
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
// end once it holds a message. When the two ends turn out to be on
// different threads (a TLS connection stays on the thread that accepted
// it), ForwardAcross takes over.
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
          registry.Forget(s);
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
    if (to->executor() != from->executor()) {
      co_return co_await ForwardAcross(std::move(s), std::move(from), std::move(to), up, std::move(buf), r.text, msgs,
                                       nbytes);
    }
    auto wec = co_await to->Write(r.text, buf.data());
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
    messages.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(r.n, std::memory_order_relaxed);
  }
  Finish(*s, up, msgs, nbytes);
}

// Messages from a reader on one thread to the writer on the other end's
// thread; the last one says how `from` ended. Two wait at most, so a
// direction holds at most four messages (one being read, two waiting, one
// being written).
struct RelayServer::Impl::Relayed {
  enum class Kind { message, closed, too_big, broken } kind = Kind::message;
  bool text = false;
  beast::flat_buffer buf;
  websocket::close_reason reason;  // kind closed: the peer's close frame
};

struct RelayServer::Impl::Handover {
  explicit Handover(const asio::any_io_executor& ex) : queue(ex, 2) {}
  asio::experimental::concurrent_channel<void(beast::error_code, Relayed)> queue;
};

// Reads from `from` on its thread and hands each message to WriteAcross on
// to's thread, so that reading and writing overlap instead of each message
// waiting for two hand-overs between threads. `first` is the message read
// already. The writer finishes the session's direction.
asio::awaitable<void> RelayServer::Impl::ForwardAcross(std::shared_ptr<Session> s, WsEndPtr from, WsEndPtr to,
                                                       bool up, beast::flat_buffer first, bool first_text,
                                                       std::uint64_t msgs, std::uint64_t nbytes) {
  auto h = std::make_shared<Handover>(to->executor());
  Spawn(to->executor(), WriteAcross(s, h, from, to, up, msgs, nbytes));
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
    (void)co_await h->queue.async_send(beast::error_code{}, std::move(m), use_tuple);
    co_return;
  }
}

// The writing half of ForwardAcross, on to's thread: writes the messages in
// order, then passes the end on as Forward does. A failed write ends both
// ends and closes the queue, which stops the reader.
asio::awaitable<void> RelayServer::Impl::WriteAcross(std::shared_ptr<Session> s, std::shared_ptr<Handover> h,
                                                     WsEndPtr from, WsEndPtr to, bool up, std::uint64_t msgs,
                                                     std::uint64_t nbytes) {
  while (true) {
    auto [ec, m] = co_await h->queue.async_receive(use_tuple);
    if (ec) break;
    if (m.kind == Relayed::Kind::message) {
      std::size_t n = m.buf.size();
      if (auto wec = co_await to->Write(m.text, m.buf.data())) {
        if (!s->ending.exchange(true)) {
          to->Drop();
          asio::post(from->executor(), [from] { from->Drop(); });
        }
        h->queue.close();
        break;
      }
      ++msgs;
      nbytes += n;
      messages.fetch_add(1, std::memory_order_relaxed);
      bytes.fetch_add(n, std::memory_order_relaxed);
      continue;
    }
    if (!s->ending.exchange(true)) {
      if (m.kind == Relayed::Kind::closed) {
        (void)co_await to->Close(m.reason);
      } else if (m.kind == Relayed::Kind::too_big) {
        (void)co_await to->Close(CloseReason(websocket::close_code::too_big, "message too big"));
      } else {
        to->Drop();
      }
    }
    break;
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
  sessions_active.fetch_sub(1, std::memory_order_relaxed);
  sessions_ended.fetch_add(1, std::memory_order_relaxed);
  logf("session " + s.sid + " ended after " +
       base::DurationText(std::chrono::steady_clock::now() - s.joined_at) + ": " +
       std::to_string(s.up_bytes) + " bytes in " + std::to_string(s.up_msgs) + " messages to the computer, " +
       std::to_string(s.down_bytes) + " bytes in " + std::to_string(s.down_msgs) + " messages back");
}

}  // namespace kestrun::relay
