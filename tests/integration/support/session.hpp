// A client's remote session seen as a plain TCP socket: the session's
// Remote is piped (PipeBlocking, as the desktop client does) to one end of
// a loopback TCP pair, and the caller reads and writes the other end.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client.hpp"
#include "identity/identity.hpp"
#include "net.hpp"
#include "pairing/store.hpp"

namespace kestrun::integration {

class Viewer {
 public:
  // Starts piping `remote`; nullptr when no TCP pair could be made.
  static std::unique_ptr<Viewer> Start(const base::Context& parent, transport::RemotePtr remote);
  // Cancels the session if it still runs and waits for the pipe.
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // The local end: what is written here reaches the target.
  int fd() const { return local_.get(); }
  // Waits for the pipe to end by itself (at most `timeout`, then the
  // session is cancelled); its result.
  transport::PipeResult Finish(std::chrono::milliseconds timeout);

 private:
  Viewer() = default;
  base::Context ctx_;
  Fd local_;
  std::future<transport::PipeResult> done_;
  std::thread thread_;
  bool finished_ = false;
  transport::PipeResult result_;
};

// A client identity (in memory) for the relay at `relayURL` with `token`.
client::Client NewClient(const std::string& relayURL, const std::string& token);

// Pairs `client` with the computer whose configuration directory is `dir`
// by writing its key to dir/devices.json under `name`.
base::Error AddDevice(const std::string& dir, const client::Client& client, const std::string& name);

}  // namespace kestrun::integration
