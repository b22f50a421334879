#include "admin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "agent/control_handler.hpp"
#include "agent/history.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"
#include "control/address.hpp"
#include "pairing/store.hpp"
#include "pairing/window.hpp"
#include "pairing_print.hpp"
#include "platform/profile.hpp"
#include "transport/pipe.hpp"
#include "transport/runtime.hpp"

namespace kestrun::agentcmd {

namespace {

const base::Error errNoStatus = base::NewError("the agent returned no status");
const base::Error errEndUsage = base::NewError("usage: kestrun-agent end [-config DIR] TAG");
const base::Error errHistoryCount = base::NewError("-n must be between 1 and 100");
const base::Error errRevokeUsage = base::NewError("usage: kestrun-agent revoke NAME|FINGERPRINT");

// Writes all of `text` to standard output.
base::Error writeOut(const std::string& text) {
  // Standard output is buffered, so a full disk or closed pipe may show up only at the flush;
  // without it the command would report success. EIO stands in when errno is 0, because a code of
  // 0 would read as no error.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return base::FromCode(std::error_code(errno ? errno : EIO, std::generic_category()), "write standard output");
  return {};
}

// Must name the same file that newAgent gives the agent's store, or listing and revoking without
// an agent would work on a different list.
pairing::Store storeIn(const std::string& dir) { return pairing::Store(control::JoinPath(dir, "devices.json")); }

// Steps over one decoded character at a time, so "Zoë" counts 3 although it takes 4 bytes. The
// loop relies on Decode reporting a width of at least 1 for non-empty input.
std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::utf8::Decode(s).width);
    ++n;
  }
  return n;
}

// Returns one part more than there are separators: "a\n" gives "a" and "", and an empty input
// gives one empty part. The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string_view adminOnlyMessage() { return platform::current().adminOnlyMessage; }

std::string defaultControlDir() {
  struct stat st{};
  const std::string sys(control::systemConfigDir());
  if (::stat(sys.c_str(), &st) == 0) return sys;
  return defaultConfigDir();
}

std::chrono::nanoseconds* pairForFlag(base::FlagSet& fs) {
  return fs.Duration("for", std::chrono::nanoseconds::zero(),
                     "keep the next phone paired for this long only (1m to 8760h; default: for good)");
}

std::string* controlConfigFlag(base::FlagSet& fs) {
  return fs.String("config", defaultControlDir(), "where keys and pairings are kept");
}

base::Error controlPermissionError(base::Error err) {
  static const base::Error errAdminOnly = base::NewError(std::string(adminOnlyMessage()));
  if (err.Is(std::errc::permission_denied) || err.Is(std::errc::operation_not_permitted)) return errAdminOnly;
  return err;
}

control::CallResult controlCall(const base::Context& ctx, const std::string& dir, const control::Request& req) {
  const base::Context callCtx = ctx.with_timeout(transport::IoContext().get_executor(), controlCallTimeout);
  control::CallOptions opts;
  opts.timeout = controlCallTimeout;
  control::CallResult r = control::Call(callCtx, control::Address(dir), req, opts);
  callCtx.cancel();  // releases its deadline
  r.err = controlPermissionError(std::move(r.err));
  return r;
}

// Works in two passes, since the first line can't be padded before the last one is measured. With
// "NAME" and "Ann" in a column the width is 4, so "NAME" gets 2 blanks and "Ann" gets 4 + 2 - 3 =
// 3.
std::string alignColumns(std::string_view text) {
  // The last line needs no line end of its own.
  std::vector<std::string_view> lines = split(text, '\n');
  std::vector<std::vector<std::string_view>> cells;
  std::vector<std::size_t> width;
  for (auto line : lines) {
    cells.push_back(split(line, '\t'));
    const auto& row = cells.back();
    // A row's last cell is not measured, so a long one widens nothing. The output loop pads under
    // the same condition, which guarantees that width[i] exists there.
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], charCount(row[i]));
    }
  }
  std::string out;
  out.reserve(text.size() + 16 * lines.size());
  for (std::size_t l = 0; l < cells.size(); ++l) {
    const auto& row = cells[l];
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(width[i] + 2 - charCount(row[i]), ' ');
    }
    if (l + 1 < cells.size()) out += '\n';
  }
  return out;
}

std::string devicesTable(const std::vector<control::Device>& list) {
  const bool expiries = std::any_of(list.begin(), list.end(), [](const auto& d) { return !d.Expires.zero(); });
  std::string text = expiries ? "NAME\tFINGERPRINT\tPAIRED\tEXPIRES\n" : "NAME\tFINGERPRINT\tPAIRED\n";
  for (const auto& d : list) {
    text += d.Name + "\t" + d.Fingerprint + "\t" + base::FormatLocalMinute(d.Paired.t);
    if (expiries) text += "\t" + (d.Expires.zero() ? std::string("never") : base::FormatLocalMinute(d.Expires.t));
    text += "\n";
  }
  return alignColumns(text);
}

std::string sessionsTable(const std::vector<control::Session>& list) {
  std::string text = "ID\tNAME\tFINGERPRINT\tSINCE\tUP\tDOWN\n";
  for (const auto& s : list)
    text += s.ID + "\t" + s.Name + "\t" + s.Fingerprint + "\t" + base::FormatLocalMinute(s.Since.t) + "\t" +
            transport::byteCount(s.Up) + "\t" + transport::byteCount(s.Down) + "\n";
  return alignColumns(text);
}

std::string historyTable(const std::vector<control::PastSession>& list) {
  std::string text = "SINCE\tDURATION\tNAME\tFINGERPRINT\tUP\tDOWN\tENDED\n";
  for (const auto& s : list) {
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(s.Until.t - s.Since.t);
    text += base::FormatLocalMinute(s.Since.t) + "\t" + base::DurationText(lasted) + "\t" + s.Name + "\t" +
            s.Fingerprint + "\t" + transport::byteCount(s.Up) + "\t" + transport::byteCount(s.Down) + "\t" + s.Ended +
            "\n";
  }
  return alignColumns(text);
}

std::string revokedLines(const std::vector<control::Device>& removed) {
  std::string out;
  for (const auto& d : removed)
    out += "Revoked " + d.Name + " (" + d.Fingerprint +
           "). It can no longer connect, and any session it had open was ended.\n";
  return out;
}

base::Error pairCommand(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("pair");
  std::string* dir = controlConfigFlag(fs);
  std::chrono::nanoseconds* pairFor = pairForFlag(fs);
  fs.Parse(args);
  std::int64_t seconds = 0;
  if (fs.Given("for")) {
    if (base::Error e = pairing::CheckPairFor(*pairFor)) return e;
    seconds = std::chrono::duration_cast<std::chrono::seconds>(*pairFor).count();
  }
  auto r = controlCall(ctx, *dir, {.Op = "pair", .Device = "", .For = seconds});
  if (r.err) return r.err;
  printInvite(r.response.Invite);
  return {};
}

const base::Error ErrCheckOffline = base::NewError("the agent is offline");

base::Error statusCommand(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("status");
  std::string* dir = controlConfigFlag(fs);
  bool* asJSON = fs.Bool("json", false, "print the status record as JSON");
  bool* check = fs.Bool("check", false, "exit with 3 when the agent is offline");
  fs.Parse(args);
  auto r = controlCall(ctx, *dir, {.Op = "status", .Device = ""});
  if (r.err) return r.err;
  if (!r.response.Status) return errNoStatus;
  const control::Status& s = *r.response.Status;
  base::Error err = *asJSON ? writeOut(control::EncodeStatus(s) + "\n")
                            : writeOut("online: " + std::string(s.Online ? "true" : "false") + "\nname: " + s.Name +
                                       "\ntarget: " + s.Target + "\nproto: " + s.Proto + "\nsetup: " + s.Setup + "\n");
  if (err) return err;
  if (*check && !s.Online) return ErrCheckOffline;
  return {};
}

base::Error devicesCommand(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("devices");
  std::string* dir = controlConfigFlag(fs);
  bool* asJSON = fs.Bool("json", false, "print the devices as a JSON array");
  fs.Parse(args);
  std::vector<control::Device> list;
  auto r = controlCall(ctx, *dir, {.Op = "devices", .Device = ""});
  if (r.err.Is(control::ErrNotRunning)) {
    auto stored = storeIn(*dir).Devices();
    if (!stored) return stored.error();
    list = agent::controlDevices(*stored);
  } else if (r.err) {
    return r.err;
  } else {
    list = std::move(r.response.Devices);
  }
  if (*asJSON) return writeOut(control::EncodeDevices(list) + "\n");
  if (list.empty()) {
    // The service pairs through `pair`; a foreground agent through its own -pair.
    const platform::Profile& p = platform::current();
    const std::string_view hint = *dir == control::systemConfigDir() ? p.noPhonesServiceHint : p.noPhonesHint;
    return writeOut(std::string(hint) + "\n");
  }
  return writeOut(devicesTable(list));
}

base::Error sessionsCommand(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("sessions");
  std::string* dir = controlConfigFlag(fs);
  bool* asJSON = fs.Bool("json", false, "print the sessions as a JSON array");
  fs.Parse(args);
  auto r = controlCall(ctx, *dir, {.Op = "sessions"});
  if (r.err) return r.err;
  const auto& list = r.response.Sessions;
  if (*asJSON) return writeOut(control::EncodeSessions(list) + "\n");
  if (list.empty()) return writeOut("No open sessions.\n");
  return writeOut(sessionsTable(list));
}

base::Error endCommand(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("end");
  std::string* dir = controlConfigFlag(fs);
  fs.Parse(args);
  if (fs.Args().size() != 1) return errEndUsage;
  return controlCall(ctx, *dir, {.Op = "end", .Session = fs.Args()[0]}).err;
}

base::Error historyCommand(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("history");
  std::string* dir = controlConfigFlag(fs);
  std::int64_t* n = fs.Int("n", static_cast<std::int64_t>(agent::historyMost), "show the latest N sessions (1 to 100)");
  bool* asJSON = fs.Bool("json", false, "print the sessions as a JSON array");
  fs.Parse(args);
  if (*n < 1 || *n > static_cast<std::int64_t>(agent::historyMost)) return errHistoryCount;
  std::vector<control::PastSession> list;
  auto r = controlCall(ctx, *dir, {.Op = "history", .Limit = *n});
  if (r.err.Is(control::ErrNotRunning)) {
    auto stored = agent::History(control::JoinPath(*dir, agent::historyFileName))
                      .Read(static_cast<std::size_t>(*n), [](std::string_view line) { base::Log(line); });
    if (!stored) return stored.error();
    list = std::move(*stored);
  } else if (r.err) {
    return r.err;
  } else {
    list = std::move(r.response.History);
  }
  if (*asJSON) return writeOut(control::EncodeHistory(list) + "\n");
  if (list.empty()) return writeOut("No sessions recorded.\n");
  return writeOut(historyTable(list));
}

base::Error revokeCommand(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("revoke");
  std::string* dir = controlConfigFlag(fs);
  fs.Parse(args);
  if (fs.Args().size() != 1) return errRevokeUsage;
  const std::string& match = fs.Args()[0];
  std::vector<control::Device> removed;
  auto r = controlCall(ctx, *dir, {.Op = "revoke", .Device = match});
  if (r.err.Is(control::ErrNotRunning)) {
    pairing::RemoveResult res = storeIn(*dir).Remove(match);
    if (res.err) return res.err;
    removed = agent::controlDevices(res.removed);
  } else if (r.err) {
    return r.err;
  } else {
    removed = std::move(r.response.Devices);
  }
  if (removed.empty())
    return base::NewError("no paired phone matches " + base::Quote(match) + " (see kestrun-agent devices)");
  return writeOut(revokedLines(removed));
}

}  // namespace kestrun::agentcmd
