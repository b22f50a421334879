// The computer's name as the phone shows it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrun::base {

// The operating system's host name up to its first "."; "computer" when it
// cannot be read or that leaves nothing.
std::string hostname();
// The same rule applied to a host name text (empty: unreadable).
std::string shortHostname(std::string_view raw);

// What "/usr/sbin/scutil --get ComputerName" prints, trimmed; hostname()
// when the tool is missing, fails or prints nothing.
std::string computerName();
// computerName's rule with another tool and arguments.
std::string computerNameUsing(const std::string& tool, const std::vector<std::string>& args);

}  // namespace kestrun::base
