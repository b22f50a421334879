/*
 * Runs a remote session's pipe on its own thread, so a test can use the session through an
 * ordinary socket. Start hands one end of a TCP pair to the thread and keeps the other; the pipe's
 * result comes back through a promise that Finish collects. The helpers below make a client and
 * register its key.
 */
#include "session.hpp"

#include <sys/socket.h>

#include <cstdlib>

#include "base/format.hpp"

namespace kestrun::integration {

std::unique_ptr<Viewer> Viewer::Start(const base::Context& parent, transport::RemotePtr remote) {
  std::unique_ptr<Viewer> v(new Viewer());
  Fd inner;
  if (!TcpPair(v->local_, inner)) return nullptr;
  v->ctx_ = parent.child();
  std::promise<transport::PipeResult> p;
  v->done_ = p.get_future();
  // release() gives the descriptor up to the thread; otherwise `inner` would close it when Start
  // returns.
  v->thread_ =
      std::thread([ctx = v->ctx_, fd = inner.release(), remote = std::move(remote), p = std::move(p)]() mutable {
        p.set_value(client::PipeBlocking(ctx, fd, std::move(remote)));
      });
  return v;
}

transport::PipeResult Viewer::Finish(std::chrono::milliseconds timeout) {
  // A future yields its value once, so later calls, the destructor's included, get the stored
  // copy.
  if (finished_) return result_;
  if (done_.wait_for(timeout) != std::future_status::ready) ctx_.cancel();
  // A cancelled pipe aborts its remote at once; a pipe that ignores that
  // is a fault worth a loud failure rather than a hang.
  if (done_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the session's pipe did not end after its cancellation\n");
    std::abort();
  }
  result_ = done_.get();
  thread_.join();
  finished_ = true;
  return result_;
}

Viewer::~Viewer() {
  if (!finished_) {
    ctx_.cancel();
    local_.reset();
    Finish(std::chrono::milliseconds(0));
  }
}

client::Client NewClient(const std::string& relayURL, const std::string& token) {
  client::Client c;
  c.Relay = client::Relay{relayURL, token};
  auto id = identity::Generate();
  if (id) c.Identity = *id;
  return c;
}

base::Error AddDevice(const std::string& dir, const client::Client& client, const std::string& name) {
  pairing::Store store(dir + "/devices.json");
  pairing::Device d;
  d.Name = name;
  // `client` must hold an identity: NewClient leaves it unset when generation fails.
  d.Key = client.Identity->PublicKey();
  d.Paired = base::NowLocal();
  return store.Add(d);
}

}  // namespace kestrun::integration
