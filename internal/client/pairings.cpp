#include "client/pairings.hpp"

#include <optional>
#include <system_error>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "pairing/peer_list.hpp"

namespace kestrun::client {

namespace {

// A pairings file holds a handful of computers; anything near this is not
// one, and is refused rather than read into memory.
constexpr std::size_t pairingsLimit = 1 << 20;

const base::Error errNoPairings = base::NewError(
    "not paired with any computer: run `kestrun-agent run -pair` there, then `client -pair URI` here");
const base::Error errSeveral = base::NewError("several computers are paired; choose one with -to NAME");

using pairing::KeyErrors;
using pairing::KeyField;
using pairing::TextField;

constexpr pairing::PeerField<pairedAgent> pairingFields[] = {
    TextField<pairedAgent, &pairedAgent::ID>("id"),
    KeyField<pairedAgent, &pairedAgent::Key, KeyErrors::Named>("key"),
    TextField<pairedAgent, &pairedAgent::Name>("name"),
    TextField<pairedAgent, &pairedAgent::Proto>("proto"),
};

constexpr pairing::PeerListFormat<pairedAgent> pairingsFormat{
    pairingFields,
    [](std::string_view) {
      return std::string("cannot read a JSON value that is not an array as a list of paired computers");
    },
    [](std::string_view) { return std::string("cannot read a JSON value that is not an object as a paired computer"); },
};

// `to` in lower case, when that can be the start of an ID (which is plain
// ASCII); nothing otherwise. Besides ASCII, only the Kelvin sign and the
// dotted capital I have lower-case forms in ASCII.
std::optional<std::string> lowerIDPrefix(std::string_view to) {
  std::string lower;
  for (std::string_view rest = to; !rest.empty();) {
    base::utf8::Rune rune = base::utf8::Decode(rest);
    rest.remove_prefix(rune.width);
    char32_t r = rune.r;
    if (r == 0x212A) r = 'k';
    else if (r == 0x0130) r = 'i';
    else if (r >= 0x80) return std::nullopt;
    else if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    lower += static_cast<char>(r);
  }
  return lower;
}

}  // namespace

std::string encodePairings(const std::vector<pairedAgent>& list) { return EncodePeerList(pairingsFormat, list); }

base::Result<std::vector<pairedAgent>> decodePairings(std::string_view text) {
  return DecodePeerList(pairingsFormat, text);
}

base::Result<std::vector<pairedAgent>> loadPairings(const std::string& path) {
  auto text = base::ReadFile(path, pairingsLimit);
  if (!text) {
    if (text.error().Is(std::errc::no_such_file_or_directory)) return std::vector<pairedAgent>{};
    return text.error();
  }
  auto list = decodePairings(*text);
  if (!list) return base::Wrap(list.error(), path);
  return list;
}

base::Error savePairing(const std::string& path, const pairedAgent& p) {
  auto old = loadPairings(path);
  if (!old) return old.error();
  std::vector<pairedAgent> list;
  for (auto& q : *old)
    if (q.ID != p.ID) list.push_back(std::move(q));
  list.push_back(p);
  return base::WriteFileAtomic(path, encodePairings(list), 0600);
}

base::Result<pairedAgent> choosePairing(const std::string& path, const std::string& to) {
  auto list = loadPairings(path);
  if (!list) return list.error();
  if (list->empty()) return errNoPairings;
  const std::optional<std::string> idPrefix = lowerIDPrefix(to);
  std::vector<const pairedAgent*> matches;
  for (const pairedAgent& p : *list) {
    if (to.empty() || base::unicode::EqualFold(p.Name, to) || (idPrefix && p.ID.rfind(*idPrefix, 0) == 0))
      matches.push_back(&p);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) return base::NewError("no paired computer matches " + base::Quote(to));
  return errSeveral;
}

}  // namespace kestrun::client
