/*
 * Builds an agent from the command line and serves it until the context is cancelled or serving
 * fails. Flags are parsed and the configuration directory checked before the agent is created.
 * Then the target follower, an optional first invite and the prompt start, and serveAgent blocks
 * the calling thread.
 */
#include "run.hpp"

#include <string>
#include <thread>

#include "base/computer_name.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "admin.hpp"
#include "pairing/window.hpp"
#include "pairing_print.hpp"

namespace kestrun::agentcmd {

base::Error run(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("run");
  std::string* relay = relayURL(fs);
  std::string* dir = configFlag(fs, "");
  std::string* target =
      fs.String("target", "", "local RDP or VNC server (default: 127.0.0.1:3389 if it answers, else :5900)");
  std::string* name = fs.String("name", base::computerName(), "this computer's name, as the phone will show it");
  bool* pair = fs.Bool("pair", false, "show a QR code to pair a phone (valid 5 minutes)");
  std::chrono::nanoseconds* pairFor = pairForFlag(fs);
  fs.Parse(args);
  if (fs.Given("for"))
    if (base::Error e = pairing::CheckPairFor(*pairFor)) return e;

  if (base::Error e = checkConfigDir(*dir, {"devices.json"})) return e;
  const base::LogFunc logf = base::ProcessLogger();
  auto agent = newAgent(*relay, *dir, *target, *name, logf);
  if (!agent) return agent.error();

  // With an explicit -target the target never changes. The follower gets a
  // context of its own so that it also stops when serving fails.
  const base::Context followCtx = ctx.child();
  std::thread follower;
  if (target->empty()) follower = startFollowing(followCtx, *agent);

  // showPairing only logs a failure to open the window, so the agent still runs and Enter can ask
  // for another code.
  if (*pair) showPairing(**agent, *pairFor);
  startPrompt(*agent);
  logf("press Enter to show a QR code for pairing a phone");

  base::Error err = serveAgent(ctx, *agent, *dir);
  // serveAgent can return an error while ctx is still live; without this cancel the join would
  // then wait on a follower that nobody has told to stop.
  followCtx.cancel();
  if (follower.joinable()) follower.join();
  return err;
}

}  // namespace kestrun::agentcmd
