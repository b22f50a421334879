// Pairing from the terminal: the invite as a QR code, run's pairing action
// and the "press Enter" prompt.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "pairing/invite.hpp"

namespace kestrun::agentcmd {

// Longest line the prompt reads (the line end included); a longer one ends it.
inline constexpr std::size_t maxPromptLine = 64 * 1024;

// The QR code of `text` (one segment in the most compact mode, level L, the
// smallest version) as text: a quiet zone of 4 light modules, two module
// rows per line in half blocks, light modules drawn. Fails only when the
// text does not fit into a QR code.
base::Result<std::string> qrBlock(std::string_view text);

// The invite's QR code with its caption, then the URI itself, on `out`.
void printInvite(std::FILE* out, std::string_view uri);
void printInvite(std::string_view uri);  // on standard output

// Opens a fresh pairing window with `open` and prints its invite, or logs
// "pairing: %v" when that fails.
void showPairing(const std::function<base::Result<pairing::Invite>()>& open, const base::LogFunc& logf,
                 std::FILE* out);
// run's action: a fresh window on `a`, logged through the agent's logger;
// the phone paired through it stays paired for `pairFor` (zero: for good).
void showPairing(agent::Agent& a, std::chrono::nanoseconds pairFor = {});

// Reads lines from `fd` and calls `show` once per line, whatever it holds
// (an unterminated last line counts). Returns at end of input, on a read
// error or on a line longer than maxPromptLine.
void promptLines(int fd, const std::function<void()>& show);

// Starts the prompt on standard input for `a` on a detached thread: it
// lives until end of input or the end of the process.
void startPrompt(agent::AgentPtr a);

}  // namespace kestrun::agentcmd
