#include "admin.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "agent/control_handler.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"
#include "control/address.hpp"
#include "pairing/store.hpp"
#include "pairing_print.hpp"
#include "transport/runtime.hpp"

namespace kestrun::agentcmd {

namespace {

const base::Error errAdminOnly = base::NewError(adminOnlyMessage);
const base::Error errNoStatus = base::NewError("the agent returned no status");
const base::Error errRevokeUsage = base::NewError("usage: kestrun-agent revoke NAME|FINGERPRINT");

// Writes all of `text` to standard output.
base::Error writeOut(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return base::FromCode(std::error_code(errno ? errno : EIO, std::generic_category()), "write standard output");
  return {};
}

pairing::Store storeIn(const std::string& dir) { return pairing::Store(control::JoinPath(dir, "devices.json")); }

std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::utf8::Decode(s).width);
    ++n;
  }
  return n;
}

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

std::string defaultControlDir() {
  struct stat st{};
  const std::string sys(control::systemConfigDir);
  if (::stat(sys.c_str(), &st) == 0) return sys;
  return defaultConfigDir();
}

std::string* controlConfigFlag(base::FlagSet& fs) {
  return fs.String("config", defaultControlDir(), "where keys and pairings are kept");
}

base::Error controlPermissionError(base::Error err) {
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

std::string alignColumns(std::string_view text) {
  // The last line needs no line end of its own.
  std::vector<std::string_view> lines = split(text, '\n');
  std::vector<std::vector<std::string_view>> cells;
  std::vector<std::size_t> width;
  for (auto line : lines) {
    cells.push_back(split(line, '\t'));
    const auto& row = cells.back();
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
  std::string text = "NAME\tFINGERPRINT\tPAIRED\n";
  for (const auto& d : list) text += d.Name + "\t" + d.Fingerprint + "\t" + base::FormatLocalMinute(d.Paired.t) + "\n";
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
  fs.Parse(args);
  auto r = controlCall(ctx, *dir, {.Op = "pair", .Device = ""});
  if (r.err) return r.err;
  printInvite(r.response.Invite);
  return {};
}

base::Error statusCommand(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("status");
  std::string* dir = controlConfigFlag(fs);
  fs.Parse(args);
  auto r = controlCall(ctx, *dir, {.Op = "status", .Device = ""});
  if (r.err) return r.err;
  if (!r.response.Status) return errNoStatus;
  const control::Status& s = *r.response.Status;
  return writeOut("online: " + std::string(s.Online ? "true" : "false") + "\nname: " + s.Name +
                  "\ntarget: " + s.Target + "\nproto: " + s.Proto + "\nsetup: " + s.Setup + "\n");
}

base::Error devicesCommand(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("devices");
  std::string* dir = controlConfigFlag(fs);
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
  if (list.empty()) return writeOut("No phones paired. Pair one with: kestrun-agent run -pair\n");
  return writeOut(devicesTable(list));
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
