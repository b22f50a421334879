#include "pairing/store.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <system_error>

#include "base/files.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "identity/identity.hpp"
#include "pairing/peer_list.hpp"

namespace kestrun::pairing {

namespace {

using base::Error;

// `match` designates a fingerprint when it is at least 4 bytes long and its
// lower-case form is a prefix of 4 to 8 characters of the fingerprint. The
// fingerprint is plain ASCII, so a match can only hold ASCII letters and
// digits, the Kelvin sign (lower case k) and the dotted capital I (lower
// case i); anything else never matches.
bool matchesFingerprint(std::string_view match, const std::string& fp) {
  if (match.size() < 4) return false;
  std::string lower;
  for (std::string_view rest = match; !rest.empty();) {
    base::utf8::Rune rune = base::utf8::Decode(rest);
    rest.remove_prefix(rune.width);
    char32_t r = rune.r;
    if (r == 0x212A) r = 'k';
    else if (r == 0x0130) r = 'i';
    else if (r >= 0x80) return false;
    else if (r >= 'A' && r <= 'Z') r += 32;
    lower += static_cast<char>(r);
  }
  return lower.size() <= 8 && lower.size() <= fp.size() && fp.compare(0, lower.size(), lower) == 0;
}

bool designates(std::string_view match, const Device& d) {
  return base::unicode::EqualFold(d.Name, match) || matchesFingerprint(match, d.Fingerprint());
}

// ---- File format ----------------------------------------------------------

// The text of the zero time; read back as the zero time.
constexpr std::string_view zeroTimeText = "0001-01-01T00:00:00Z";

std::string formatPaired(const base::TimePoint& t) {
  return t.zero() ? std::string(zeroTimeText) : base::FormatRFC3339(t);
}

constexpr PeerField<Device> deviceFields[] = {
    TextField<Device, &Device::Name>("name"),
    KeyField<Device, &Device::Key, KeyErrors::Plain>("key"),
    {"paired", [](const Device& d) { return formatPaired(d.Paired); },
     [](Device& d, std::string_view text) {
       if (text == zeroTimeText) return Error{};
       auto t = base::ParseRFC3339(text);
       if (!t) return t.error();
       d.Paired = *t;
       return Error{};
     }},
    {"expires", [](const Device& d) { return base::FormatRFC3339(d.Expires); },
     [](Device& d, std::string_view text) {
       auto t = base::ParseRFC3339(text);
       if (!t) return t.error();
       d.Expires = *t;
       return Error{};
     },
     [](const Device& d) { return d.Expires.zero(); }},
};

constexpr PeerListFormat<Device> devicesFormat{
    deviceFields,
    [](std::string_view kind) { return "cannot read " + std::string(kind) + " as a list of devices"; },
    [](std::string_view kind) { return "cannot read " + std::string(kind) + " as a device"; },
};

}  // namespace

std::string Device::Fingerprint() const { return identity::Fingerprint(Key); }

std::string EncodeDevices(const std::vector<Device>& list) { return EncodePeerList(devicesFormat, list); }

base::Result<std::vector<Device>> DecodeDevices(std::string_view text) { return DecodePeerList(devicesFormat, text); }

base::Result<std::vector<Device>> Store::load() {
  auto content = base::ReadFile(path_, DevicesFileLimit);
  if (!content) {
    if (content.error().Is(std::errc::no_such_file_or_directory)) return std::vector<Device>{};  // none paired yet
    return content.error();
  }
  auto list = DecodeDevices(*content);
  if (!list) return base::Wrap(list.error(), path_);
  return list;
}

// Writes the list to a new temporary file beside the file, flushes it,
// renames it over the file and flushes the directory, so that a crash or
// power cut leaves either the old or the new file, complete
// (base::WriteFileAtomic).
Error Store::save(const std::vector<Device>& list) {
  std::string text = EncodeDevices(list);
  std::string dir = base::DirOf(path_);
  if (Error e = base::MkdirAll(dir)) return e;
  return base::WriteFileAtomic(path_, text, 0600);
}

base::Result<std::vector<Device>> Store::Devices() {
  std::lock_guard lock(mu_);
  return load();
}

const Device* FindDevice(const std::vector<Device>& list, const base::Bytes& key) {
  for (const Device& d : list) {
    // Constant time for equal lengths: every byte is compared.
    if (d.Key.size() == key.size() && CRYPTO_memcmp(d.Key.data(), key.data(), key.size()) == 0) return &d;
  }
  return nullptr;
}

base::Result<LookupResult> Store::Lookup(const base::Bytes& key) {
  auto list = Devices();
  if (!list) return list.error();
  if (const Device* d = FindDevice(*list, key)) return LookupResult{*d, true};
  return LookupResult{};
}

Error Store::Add(const Device& device) {
  std::lock_guard lock(mu_);
  auto list = load();
  if (!list) return list.error();
  std::vector<Device> next;
  next.reserve(list->size() + 1);
  for (Device& d : *list)
    if (d.Key != device.Key) next.push_back(std::move(d));
  next.push_back(device);
  return save(next);
}

RemoveResult Store::Remove(std::string_view match) {
  std::lock_guard lock(mu_);
  auto list = load();
  if (!list) return {{}, list.error()};
  RemoveResult res;
  std::vector<Device> kept;
  for (Device& d : *list) (designates(match, d) ? res.removed : kept).push_back(std::move(d));
  if (res.removed.empty()) return {};
  res.err = save(kept);
  return res;
}

}  // namespace kestrun::pairing
