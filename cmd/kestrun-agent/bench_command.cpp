#include "bench_command.hpp"
#include "bench/bench.hpp"


#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "transport/runtime.hpp"
#include "transport/spawn.hpp"
#include "transport/tls.hpp"

// GCC 12 takes Asio's recycling allocator for coroutine frames, which
// pairs aligned_alloc with its own delete, for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::agentcmd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

namespace {

using namespace bench;

// Fired by the agent each time it comes online; only the first firing
// counts. Also woken when the command's context is cancelled.
struct OnlineSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool online = false;
  bool cancelled = false;
};

// What bench must undo, in this order: the agent's context (ending its
// relay loop), the temporary directory, the target server's listener.
struct Cleanup {
  std::optional<base::Context> agentCtx;
  std::thread agentLoop;
  std::string tempDir;
  std::shared_ptr<TargetServer> target;

  Cleanup() = default;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (agentCtx) agentCtx->cancel();
    if (agentLoop.joinable()) agentLoop.join();
    if (!tempDir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(tempDir, ignored);
    }
    if (target) target->Close();
  }
};

base::Result<std::string> makeTempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "kestrun-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdirtemp", tmpl, errno);
  return tmpl;
}

// Remembers the cause in the agent's last "relay control connection lost:
// CAUSE; retrying in D" line.
class LastDialError {
 public:
  void Note(std::string_view line) {
    constexpr std::string_view lost = "relay control connection lost: ";
    if (line.substr(0, lost.size()) != lost) return;
    line.remove_prefix(lost.size());
    line = line.substr(0, line.rfind("; retrying in "));
    std::lock_guard lock(mu_);
    cause_.assign(line.substr(0, maxCause));
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return cause_;
  }

 private:
  static constexpr std::size_t maxCause = 512;  // one line of an error report
  mutable std::mutex mu_;
  std::string cause_;
};

}  // namespace

base::Error bench(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("bench");
  std::string* relay = relayURL(fs);
  const char* envToken = std::getenv("KESTRUN_RELAY_TOKEN");
  std::string* token = fs.String("token", envToken != nullptr ? envToken : "", "relay access token");
  std::int64_t* mb = fs.Int("mb", 64, "MiB to transfer in each direction");
  std::int64_t* pings = fs.Int("pings", 30, "round trips to time");
  bool* verbose = fs.Bool("v", false, "log the in-process agent too");
  fs.Parse(args);

  if (token->empty()) return base::NewError("-token (or $KESTRUN_RELAY_TOKEN) is required");
  // The round-trip line needs one sample; every sample is kept.
  if (*pings < 1 || *pings > maxPings) {
    return base::NewError("-pings must be between 1 and " + std::to_string(maxPings));
  }
  if (*mb < 0 || *mb > maxMiB) return base::NewError("-mb must be between 0 and " + std::to_string(maxMiB));
  const bool showProgress = ::isatty(2) == 1;

  Cleanup done;
  auto target = TargetServer::Listen();
  if (!target) return target.error();
  done.target = *target;
  if (base::Error e = serveTarget(*target)) return e;

  auto dir = makeTempDir();
  if (!dir) return dir.error();
  done.tempDir = *dir;

  auto id = identity::Generate();
  if (!id) return id.error();

  auto signal = std::make_shared<OnlineSignal>();
  done.agentCtx = ctx.child();

  // The agent's last failed connection to the relay, for the error when it
  // never comes online.
  auto lastDialError = std::make_shared<LastDialError>();
  base::LogFunc agentLog = [lastDialError, verbose = *verbose, logf = base::ProcessLogger()](std::string_view line) {
    lastDialError->Note(line);
    if (verbose) logf("[agent] " + std::string(line));
  };
  auto agent = std::make_shared<agent::Agent>(agent::Agent::Config{
      .RelayURL = *relay,
      .Identity = *id,
      .Devices = std::make_shared<pairing::Store>((std::filesystem::path(*dir) / "devices.json").string()),
      .Name = "bench",
      .Target = (*target)->address(),
      .Proto = "rdp",
      .OnOnline =
          [signal] {
            std::lock_guard lock(signal->mu);
            if (signal->online) return;
            signal->online = true;
            signal->cv.notify_all();
          },
      .Logf = std::move(agentLog),
  });

  auto invite = agent->OpenPairing();
  if (!invite) return invite.error();

  done.agentLoop = std::thread([agent, actx = *done.agentCtx] { (void)agent->Run(actx); });

  {
    auto wake = ctx.on_cancel([signal] {
      std::lock_guard lock(signal->mu);
      signal->cancelled = true;
      signal->cv.notify_all();
    });
    std::unique_lock lock(signal->mu);
    signal->cv.wait_for(lock, onlineTimeout, [&] { return signal->online || signal->cancelled; });
    if (signal->cancelled && !signal->online) return ctx.err();
    if (!signal->online) {
      std::string why = lastDialError->Get();
      return base::NewError("agent did not come online (check -relay)" + (why.empty() ? "" : ": " + why));
    }
  }
  const base::Bytes& key = agent->Identity->PublicKey();
  base::Log("relay " + *relay + ", agent " + agent->Identity->ID() + " online");

  const client::Relay where{*relay, *token};
  auto phone = newClient(where);
  if (!phone) return phone.error();

  auto t0 = Clock::now();
  client::PairResult paired = phone->PairBlocking(ctx, *invite, "bench phone");
  if (paired.err) return base::Wrap(paired.err, "pairing");
  base::Log("pairing: " + base::DurationText(roundTo(Clock::now() - t0, 1ms)));

  if (!phone->PairBlocking(ctx, *invite, "bench phone").err) return base::NewError("an invite was redeemed twice");

  {
    auto stranger = newClient(where);
    if (!stranger) return stranger.error();
    const base::Context sctx = ctx.child();
    auto r = stranger->OpenBlocking(sctx, key);
    if (r) (*r)->Abort();
    sctx.cancel();
    base::Error err = r ? base::Error{} : r.error();
    if (!err.Is(transport::ErrNotPaired)) return base::NewError("an unpaired device was not refused: " + err.Message());
    base::Log("unpaired device refused");
  }

  {
    t0 = Clock::now();
    auto echo = open(ctx, *phone, key, header('e'));
    if (!echo) return echo.error();
    base::Log("session setup: " + base::DurationText(roundTo(Clock::now() - t0, 1ms)));
    auto samples = roundTrips(**echo, *pings);
    if (!samples) return samples.error();
    (*echo)->Close();
    base::Log(roundTripLine(std::move(*samples)));
  }

  const std::int64_t n = *mb * 1048576;
  if (base::Error e = download(ctx, *phone, key, n, showProgress)) return e;
  if (base::Error e = upload(ctx, *phone, key, n, showProgress)) return e;
  return revokeEndsSession(ctx, agent, *phone, key);
}

}  // namespace kestrun::agentcmd
