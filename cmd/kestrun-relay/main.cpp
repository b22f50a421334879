// kestrun-relay: a development relay for agents and their clients, for
// tests, benchmarks and self-hosting on loopback or behind a TLS front.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/flags.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "relay/relay.hpp"
#include "version/version.hpp"

namespace {

using namespace kestrun;
namespace asio = boost::asio;

// Appends the non-empty, trimmed items of a comma-separated list.
void AddTokens(std::string_view list, std::vector<std::string>& out) {
  while (true) {
    // Without a comma, find gives npos and substr takes the whole rest. The list " a,,b " yields
    // "a" and "b": the empty item between the commas is dropped, and the pass for "b " returns.
    std::size_t comma = list.find(',');
    std::string_view item = base::TrimSpace(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Runs the relay from command line to shutdown on the calling thread, while the relay's own
// threads do the serving. Returns 0 after a normal stop or -version, 1 when the relay cannot start
// and 2 for a bad command line.
int Main(int argc, char** argv) {
  // Supplies the flags' default values, so most limits are defined once, in relay::Options. The
  // relay gets a separate object, filled in below.
  relay::Options defaults;
  base::FlagSet fs("kestrun-relay");
  auto* listen = fs.String("listen", defaults.listen,
                           "`address` (host:port) to listen on; port 0 picks a free port");
  auto* tokens = fs.Strings("token",
                            "access `token` that admits clients (repeat the flag for several, or "
                            "separate them with commas); added to those in KESTRUN_RELAY_TOKENS");
  auto* cert = fs.String("cert", "", "PEM `file` with the TLS certificate chain; with -key, serves wss");
  auto* key = fs.String("key", "", "PEM `file` with the TLS private key");
  auto* skew = fs.Duration("skew", defaults.skew,
                           "how far an agent's signed time may be from this relay's clock");
  auto* clock_offset = fs.Duration("clock-offset", defaults.clock_offset,
                                   "shift this relay's own clock by this much (a testing aid for "
                                   "agents' clock correction)");
  auto* join_timeout = fs.Duration("join-timeout", defaults.join_timeout,
                                   "how long a client waits for the computer to join its session");
  auto* request_timeout = fs.Duration("request-timeout", defaults.request_timeout,
                                      "close a new connection that has not sent its whole request (and "
                                      "finished its TLS handshake) within this long");
  auto* idle_timeout = fs.Duration("idle-timeout", defaults.idle_timeout,
                                   "ping a WebSocket that sent nothing for this long, and drop it after "
                                   "as long again without an answer; drop one whose message is not whole "
                                   "within it, or that takes no data for half of it (0 turns this off)");
  auto* max_message = fs.Int("max-message", static_cast<std::int64_t>(defaults.max_message),
                             "largest WebSocket message accepted, in `bytes`");
  auto* threads = fs.Int("threads", 0, "I/O threads (0: one per hardware thread, at most 8)");
  auto* metrics = fs.String("metrics", "",
                            "`address` (host:port) of a plain-HTTP listener for GET /metrics (counters in "
                            "the Prometheus text format) and /healthz; off when empty");
  auto* drain = fs.Duration("drain", std::chrono::seconds(0),
                            "on SIGTERM or SIGINT, answer /healthz with 503 and turn new agents away for "
                            "this long before closing every connection (a second signal ends it early)");
  auto* show_version = fs.Bool("version", false, "print the version line and exit");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  // Handled before the checks below, so -version also works beside a value they would reject.
  if (*show_version) {
    std::string line = version::Line("kestrun-relay", version::Embedded()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (!fs.Args().empty()) {
    std::fprintf(stderr, "unexpected argument %s\n", base::Quote(fs.Args().front()).c_str());
    fs.PrintUsage();
    return 2;
  }
  // These bounds also make the casts below sound: a negative -max-message would become a huge
  // size_t. Zero stays allowed where it has a meaning, such as -threads 0 for an automatic count,
  // but a join or request timeout of zero would expire at once.
  if (*max_message < 1 || *threads < 0 || *threads > 256 || skew->count() < 0 ||
      join_timeout->count() <= 0 || request_timeout->count() <= 0 || idle_timeout->count() < 0 ||
      drain->count() < 0) {
    std::fprintf(stderr, "-max-message, -join-timeout and -request-timeout must be positive, -skew, "
                         "-idle-timeout and -drain "
                         "not negative, -threads between 0 and 256\n");
    return 2;
  }

  relay::Options opts;
  opts.listen = *listen;
  for (const auto& t : *tokens) AddTokens(t, opts.tokens);
  // Adds to the tokens from the flags and does not replace them.
  if (const char* env = std::getenv("KESTRUN_RELAY_TOKENS")) AddTokens(env, opts.tokens);
  opts.cert_file = *cert;
  opts.key_file = *key;
  opts.skew = *skew;
  opts.clock_offset = *clock_offset;
  opts.join_timeout = *join_timeout;
  opts.request_timeout = *request_timeout;
  opts.idle_timeout = *idle_timeout;
  opts.max_message = static_cast<std::size_t>(*max_message);
  opts.threads = static_cast<int>(*threads);
  opts.metrics_listen = *metrics;
  opts.logf = base::ProcessLogger();

  // SIGINT and SIGTERM are taken by a signal set that this thread serves
  // alone: blocked before the relay starts its threads (which inherit the
  // mask), they reach this thread only, once it unblocks them below.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  asio::io_context io(1);
  // Installs the handlers before the relay starts. A signal that comes during startup stays
  // pending while blocked and is handled after the unblocking below, instead of ending the
  // process.
  asio::signal_set signals(io, SIGINT, SIGTERM);

  // opts is moved from here on, so the drain time is read from its flag below.
  auto server = relay::RelayServer::Start(std::move(opts));
  if (!server) {
    base::Log(server.error().Message());
    return 1;
  }
  pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);
  int sig = 0;
  // The wait is good for one signal. If it fails, sig stays 0 and the reason is logged as
  // "terminated".
  signals.async_wait([&](const boost::system::error_code& ec, int n) {
    if (!ec) sig = n;
  });
  // Blocks until that handler has run. The wait is the only work on this context, so run() returns
  // right after it.
  io.run();
  std::string why = sig == SIGINT ? "interrupt" : "terminated";
  if (drain->count() > 0) {
    // The balancer's health check sees 503 and stops sending agents here;
    // sessions go on until the drain time is over, or a second signal.
    base::Log("stopping in " + base::DurationText(*drain) + " (" + why + ")");
    (*server)->Drain();
    asio::steady_timer over(io, std::chrono::duration_cast<asio::steady_timer::duration>(*drain));
    bool second = false;
    // This wait and the timer's cancel each other, because run() returns only when both are
    // finished. If the time runs out, this handler gets an error and leaves `second` false. If a
    // signal comes first, it cancels the timer, whose handler then cancels a wait that is already
    // over.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      second = true;
      over.cancel();
    });
    over.async_wait([&](const boost::system::error_code&) { signals.cancel(); });
    // The first run() left the context stopped. Without restart() the next run() would return at
    // once and the drain time would be skipped.
    io.restart();
    io.run();
    if (second) why = "second signal";
  }
  base::Log("shutting down (" + why + ")");
  (*server)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
