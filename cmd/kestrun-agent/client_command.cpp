#include "client_command.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/computer_name.hpp"
#include "base/flags.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "client/client.hpp"
#include "client/forward.hpp"
#include "client/listen.hpp"
#include "client/pairings.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "platform/profile.hpp"

namespace kestrun::agentcmd {

namespace {

// Printed after the flag list. A forwarded port is open to every local
// user, as an SSH port forward is: the computer's pairing is this user's,
// but the listener does not know who connects.
constexpr char listenNote[] =
    "Anyone who can connect to -listen (any local user, on the default address)\n"
    "reaches the paired computer through this pairing, as through an SSH port\n"
    "forward: the remote desktop's own login is then the only gate. -listen\n"
    "unix:PATH listens on a socket file of mode 0600 instead, for viewers that can\n"
    "use one; its directory must be yours and writable by no one else.\n";

const base::Error errNoToken = base::NewError("-token (or $KESTRUN_RELAY_TOKEN) is required");

// Names and protocols come from the computer: every line they reach gets
// them without control characters (base::WithoutControls).

// ---- Pairing mode --------------------------------------------------------------

base::Error pairMode(const base::Context& ctx, const client::Client& c, const std::string& uri,
                     const std::string& pairingsPath) {
  auto invite = pairing::ParseURI(uri);
  if (!invite) return invite.error();
  const std::string name = base::hostname() + " (kestrun-agent client)";
  client::PairResult res = c.PairBlocking(ctx, *invite, name);
  if (res.err) return base::Wrap(res.err, "pairing failed");

  client::pairedAgent p{invite->AgentID(), invite->AgentKey, res.response.Name, res.response.Proto};
  if (base::Error err = client::savePairing(pairingsPath, p)) return err;
  std::string line = "Paired with " + base::WithoutControls(p.Name) + " (" + p.ID + ", " +
                     base::WithoutControls(p.Proto) + ").\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

// ---- Connect mode --------------------------------------------------------------

base::Error connectMode(const base::Context& ctx, const client::Client& c, const std::string& pairingsPath,
                        const std::string& to, const std::string& listen) {
  auto target = client::choosePairing(pairingsPath, to);
  if (!target) return target.error();
  auto addr = client::parseListenAddress(listen);
  if (!addr) return addr.error();
  if (addr->tcp) return client::forwardTCP(ctx, c, *target, *addr->tcp, listen);
  return client::forwardUnix(ctx, c, *target, addr->socketPath);
}

}  // namespace

base::Error client(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("client");
  std::string* relay = relayURL(fs);
  const char* envToken = std::getenv("KESTRUN_RELAY_TOKEN");
  std::string* token = fs.String("token", envToken != nullptr ? envToken : "", "relay access token");
  std::string* dir = configFlag(fs, "client");
  std::string* pair = fs.String("pair", "", std::string(platform::current().clientPairHelp));
  std::string* to = fs.String("to", "", "computer to connect to, by name or ID (needed when several are paired)");
  std::string* listen = fs.String("listen", "127.0.0.1:13389", "local address to accept RDP/VNC clients on");
  if (base::Error err = fs.TryParse(args)) {
    // The flag list has been printed; what the listener shares follows it.
    std::fputs(listenNote, stderr);
    std::fflush(stderr);
    std::exit(err == base::ErrHelp ? 0 : 2);
  }

  if (token->empty()) return errNoToken;
  if (base::Error e = checkConfigDir(*dir, {"pairings.json"})) return e;
  const std::filesystem::path base(*dir);
  auto id = identity::LoadOrCreate((base / "identity.pem").string());
  if (!id) return id.error();

  client::Client c;
  c.Relay = client::Relay{*relay, *token};
  c.Identity = *id;
  const std::string pairingsPath = (base / "pairings.json").string();
  if (!pair->empty()) return pairMode(ctx, c, *pair, pairingsPath);
  return connectMode(ctx, c, pairingsPath, *to, *listen);
}

}  // namespace kestrun::agentcmd
