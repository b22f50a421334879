#include "pairing/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/json.hpp"
#include "identity/identity.hpp"

namespace kestrun::pairing {

namespace {

namespace json = base::json;
using base::Error;

// ---- Case folding -------------------------------------------------------
//
// Names match when they are equal under Unicode simple case folding: every
// code point is mapped to one representative of its folding orbit (so that
// K, k and the Kelvin sign, or Σ, σ and ς, all meet) and the sequences are
// compared. Covered: ASCII, Latin-1, Latin Extended-A/B and Additional,
// Greek and Coptic, Cyrillic (with its supplement and Extended-B), Armenian
// and the full-width Latin letters.

// Orbit members that no regular range below describes, mapped to their
// representative. Sorted by `from`.
struct FoldPair {
  char32_t from, to;
};
constexpr FoldPair foldPairs[] = {
    {0x00B5, 0x03BC},  // micro sign → μ
    {0x0178, 0x00FF},  // Ÿ
    {0x017F, 0x0073},  // long s → s
    {0x0181, 0x0253}, {0x0186, 0x0254}, {0x0189, 0x0256}, {0x018A, 0x0257},
    {0x018E, 0x01DD}, {0x018F, 0x0259}, {0x0190, 0x025B}, {0x0193, 0x0260},
    {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268}, {0x019C, 0x026F},
    {0x019D, 0x0272}, {0x019F, 0x0275}, {0x01A6, 0x0280}, {0x01A9, 0x0283},
    {0x01AE, 0x0288}, {0x01B1, 0x028A}, {0x01B2, 0x028B}, {0x01B7, 0x0292},
    {0x01C4, 0x01C6}, {0x01C5, 0x01C6}, {0x01C7, 0x01C9}, {0x01C8, 0x01C9},
    {0x01CA, 0x01CC}, {0x01CB, 0x01CC}, {0x01F1, 0x01F3}, {0x01F2, 0x01F3},
    {0x01F6, 0x0195}, {0x01F7, 0x01BF}, {0x0220, 0x019E}, {0x023A, 0x2C65},
    {0x023D, 0x019A}, {0x023E, 0x2C66}, {0x0243, 0x0180}, {0x0244, 0x0289},
    {0x0245, 0x028C},
    {0x0345, 0x03B9},  // combining ypogegrammeni → ι
    {0x037F, 0x03F3}, {0x0386, 0x03AC}, {0x0388, 0x03AD}, {0x0389, 0x03AE},
    {0x038A, 0x03AF}, {0x038C, 0x03CC}, {0x038E, 0x03CD}, {0x038F, 0x03CE},
    {0x03C2, 0x03C3},  // final sigma
    {0x03CF, 0x03D7}, {0x03D0, 0x03B2}, {0x03D1, 0x03B8}, {0x03D5, 0x03C6},
    {0x03D6, 0x03C0}, {0x03F0, 0x03BA}, {0x03F1, 0x03C1}, {0x03F4, 0x03B8},
    {0x03F5, 0x03B5}, {0x03F9, 0x03F2}, {0x03FD, 0x037B}, {0x03FE, 0x037C},
    {0x03FF, 0x037D}, {0x04C0, 0x04CF},
    {0x1C80, 0x0432}, {0x1C81, 0x0434}, {0x1C82, 0x043E}, {0x1C83, 0x0441},
    {0x1C84, 0x0442}, {0x1C85, 0x0442}, {0x1C86, 0x044A}, {0x1C87, 0x0463},
    {0x1C88, 0xA64B},
    {0x1E9B, 0x1E61},  // long s with dot above → ṡ
    {0x1E9E, 0x00DF},  // capital sharp s → ß
    {0x1FBE, 0x03B9},  // Greek prosgegrammeni → ι
    {0x2126, 0x03C9},  // Ohm sign → ω
    {0x212A, 0x006B},  // Kelvin sign → k
    {0x212B, 0x00E5},  // Angstrom sign → å
    {0x2C7E, 0x023F}, {0x2C7F, 0x0240},
};
static_assert(std::is_sorted(std::begin(foldPairs), std::end(foldPairs),
                             [](const FoldPair& a, const FoldPair& b) { return a.from < b.from; }));

// Ranges of regular case pairs. `shift`: every code point in [lo, hi] maps
// to itself plus `delta`. `even`/`odd`: alternating upper/lower pairs where
// the upper-case letter sits at the even (odd) code point.
enum class FoldKind { shift, even, odd };
struct FoldRange {
  char32_t lo, hi;
  FoldKind kind;
  int delta;
};
constexpr FoldRange foldRanges[] = {
    {0x0041, 0x005A, FoldKind::shift, 32},
    {0x00C0, 0x00D6, FoldKind::shift, 32},
    {0x00D8, 0x00DE, FoldKind::shift, 32},
    {0x0100, 0x012F, FoldKind::even, 0},
    {0x0132, 0x0137, FoldKind::even, 0},
    {0x0139, 0x0148, FoldKind::odd, 0},
    {0x014A, 0x0177, FoldKind::even, 0},
    {0x0179, 0x017E, FoldKind::odd, 0},
    {0x0182, 0x0185, FoldKind::even, 0},
    {0x0187, 0x0188, FoldKind::odd, 0},
    {0x018B, 0x018C, FoldKind::odd, 0},
    {0x0191, 0x0192, FoldKind::odd, 0},
    {0x0198, 0x0199, FoldKind::even, 0},
    {0x01A0, 0x01A5, FoldKind::even, 0},
    {0x01A7, 0x01A8, FoldKind::odd, 0},
    {0x01AC, 0x01AD, FoldKind::even, 0},
    {0x01AF, 0x01B0, FoldKind::odd, 0},
    {0x01B3, 0x01B6, FoldKind::odd, 0},
    {0x01B8, 0x01B9, FoldKind::even, 0},
    {0x01BC, 0x01BD, FoldKind::even, 0},
    {0x01CD, 0x01DC, FoldKind::odd, 0},
    {0x01DE, 0x01EF, FoldKind::even, 0},
    {0x01F4, 0x01F5, FoldKind::even, 0},
    {0x01F8, 0x021F, FoldKind::even, 0},
    {0x0222, 0x0233, FoldKind::even, 0},
    {0x023B, 0x023C, FoldKind::odd, 0},
    {0x0241, 0x0242, FoldKind::odd, 0},
    {0x0246, 0x024F, FoldKind::even, 0},
    {0x0370, 0x0373, FoldKind::even, 0},
    {0x0376, 0x0377, FoldKind::even, 0},
    {0x0391, 0x03A1, FoldKind::shift, 32},
    {0x03A3, 0x03AB, FoldKind::shift, 32},
    {0x03D8, 0x03EF, FoldKind::even, 0},
    {0x03F7, 0x03F8, FoldKind::odd, 0},
    {0x03FA, 0x03FB, FoldKind::even, 0},
    {0x0400, 0x040F, FoldKind::shift, 80},
    {0x0410, 0x042F, FoldKind::shift, 32},
    {0x0460, 0x0481, FoldKind::even, 0},
    {0x048A, 0x04BF, FoldKind::even, 0},
    {0x04C1, 0x04CE, FoldKind::odd, 0},
    {0x04D0, 0x052F, FoldKind::even, 0},
    {0x0531, 0x0556, FoldKind::shift, 48},
    {0x1E00, 0x1E95, FoldKind::even, 0},
    {0x1EA0, 0x1EFF, FoldKind::even, 0},
    {0xA640, 0xA66D, FoldKind::even, 0},
    {0xA680, 0xA69B, FoldKind::even, 0},
    {0xFF21, 0xFF3A, FoldKind::shift, 32},
};

char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::lower_bound(std::begin(foldPairs), std::end(foldPairs), c,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(foldPairs) && it->from == c) return it->to;
  for (const FoldRange& r : foldRanges) {
    if (c < r.lo || c > r.hi) continue;
    switch (r.kind) {
      case FoldKind::shift: return c + r.delta;
      case FoldKind::even: return (c % 2 == 0) ? c + 1 : c;
      case FoldKind::odd: return (c % 2 == 1) ? c + 1 : c;
    }
  }
  return c;
}

constexpr char32_t runeError = 0xFFFD;

// Decodes the UTF-8 sequence at s[i], advancing i. An invalid or truncated
// sequence reads as U+FFFD and consumes one byte.
char32_t nextRune(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int n = 0;
  char32_t cp = 0, min = 0;
  if ((c0 & 0xE0) == 0xC0) n = 1, cp = c0 & 0x1F, min = 0x80;
  else if ((c0 & 0xF0) == 0xE0) n = 2, cp = c0 & 0x0F, min = 0x800;
  else if ((c0 & 0xF8) == 0xF0) n = 3, cp = c0 & 0x07, min = 0x10000;
  else {
    ++i;
    return runeError;
  }
  if (i + n >= s.size()) {  // truncated
    ++i;
    return runeError;
  }
  for (int k = 1; k <= n; ++k) {
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) {
      ++i;
      return runeError;
    }
    cp = (cp << 6) | (ck & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return runeError;
  }
  i += n + 1;
  return cp;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = nextRune(a, i), rb = nextRune(b, j);
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

// `match` designates a fingerprint when it is at least 4 bytes long and its
// lower-case form is a prefix of 4 to 8 characters of the fingerprint. The
// fingerprint is plain ASCII, so a match can only hold ASCII letters and
// digits, the Kelvin sign (lower case k) and the dotted capital I (lower
// case i); anything else never matches.
bool matchesFingerprint(std::string_view match, const std::string& fp) {
  if (match.size() < 4) return false;
  std::string lower;
  for (std::size_t i = 0; i < match.size();) {
    char32_t r = nextRune(match, i);
    if (r == 0x212A) r = 'k';
    else if (r == 0x0130) r = 'i';
    else if (r >= 0x80) return false;
    else if (r >= 'A' && r <= 'Z') r += 32;
    lower += static_cast<char>(r);
  }
  return lower.size() <= 8 && lower.size() <= fp.size() && fp.compare(0, lower.size(), lower) == 0;
}

bool designates(std::string_view match, const Device& d) {
  return equalFold(d.Name, match) || matchesFingerprint(match, d.Fingerprint());
}

// ---- File format ----------------------------------------------------------

// The text of the zero time; read back as the zero time.
constexpr std::string_view zeroTimeText = "0001-01-01T00:00:00Z";

std::string formatPaired(const base::TimePoint& t) {
  return t.zero() ? std::string(zeroTimeText) : base::FormatRFC3339(t);
}

std::string kindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::string: return "string";
    default: return "number";
  }
}

base::Result<Device> decodeDevice(const boost::json::value& v) {
  Device d;
  if (v.is_null()) return d;
  if (!v.is_object()) return base::NewError("cannot read " + kindOf(v) + " as a device");
  const auto& o = v.get_object();
  if (Error e = json::ReadString(o, "name", d.Name)) return e;
  std::string key;
  if (Error e = json::ReadString(o, "key", key)) return e;
  if (!key.empty()) {
    auto b = base::DecodeBase64Std(key);
    if (!b) return b.error();
    d.Key = std::move(*b);
  }
  const boost::json::value* paired = json::Field(o, "paired");
  if (paired != nullptr && !paired->is_null()) {
    std::string text;
    if (Error e = json::ReadString(o, "paired", text)) return e;
    if (text != zeroTimeText) {
      auto t = base::ParseRFC3339(text);
      if (!t) return t.error();
      d.Paired = *t;
    }
  }
  return d;
}

// ---- Files -----------------------------------------------------------------

// "op path: reason", carrying the system error code.
Error pathError(std::string_view op, const std::string& path, int err) {
  std::error_code ec(err, std::system_category());
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ec.message();
  return base::FromCode(ec, std::move(text));
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and its missing parents with mode 0700; existing ones are
// left as they are.
Error mkdirAll(const std::string& dir) {
  if (isDir(dir)) return {};
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST && isDir(prefix)) continue;
    return pathError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string Device::Fingerprint() const { return identity::Fingerprint(Key); }

std::string EncodeDevices(const std::vector<Device>& list) {
  if (list.empty()) return "null";
  json::Writer w(true);
  w.BeginArray();
  for (const Device& d : list) {
    w.BeginObject();
    w.Key("name").String(d.Name);
    w.Key("key").String(base::Base64Std(d.Key));
    w.Key("paired").String(formatPaired(d.Paired));
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

base::Result<std::vector<Device>> DecodeDevices(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  std::vector<Device> list;
  if (v->is_null()) return list;
  if (!v->is_array()) return base::NewError("cannot read " + kindOf(*v) + " as a list of devices");
  for (const auto& elem : v->get_array()) {
    auto d = decodeDevice(elem);
    if (!d) return d.error();
    list.push_back(std::move(*d));
  }
  return list;
}

base::Result<std::vector<Device>> Store::load() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<Device>{};  // no paired device yet
    return pathError("open", path_, errno);
  }
  std::string content;
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return pathError("read", path_, err);
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto list = DecodeDevices(content);
  if (!list) return base::Wrap(list.error(), path_);
  return list;
}

// Writes the list to path + ".tmp", flushes it, renames it over the file and
// flushes the directory, so that a crash or power cut leaves either the old
// or the new file, complete.
Error Store::save(const std::vector<Device>& list) {
  std::string text = EncodeDevices(list);
  std::string dir = dirOf(path_);
  if (Error e = mkdirAll(dir)) return e;

  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = pathError("chmod", tmp, errno);
  if (!err) err = writeAll(fd, text, tmp);
  if (!err && ::fsync(fd) != 0) err = pathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = pathError("close", tmp, errno);
  if (err) return err;

  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    std::error_code ec(e, std::system_category());
    return base::FromCode(ec, "rename " + tmp + " " + path_ + ": " + ec.message());
  }

  // Make the rename itself durable. The new content is already in place and
  // visible, so a file system that cannot flush directories is no failure.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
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
