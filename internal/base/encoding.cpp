#include "base/encoding.hpp"

#include <array>

namespace kestrun::base {
namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table of a 64-letter alphabet: -1 for letters outside it.
constexpr std::array<int, 256> Reverse(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr std::array<int, 256> kB64URLRev = Reverse(kB64URL);
constexpr std::array<int, 256> kB64StdRev = Reverse(kB64Std);

std::string Encode64(const Bytes& b, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes. Testing i + 3 against the size avoids
  // the unsigned wrap that size - 3 would have on short input.
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8 | b[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = b.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left and the missing ones count as zero. "f" is 0x66, so v is 0x660000
  // and the indexes are 25 and 32: "Zg", then "==" when padding is wanted.
  std::uint32_t v = std::uint32_t(b[i]) << 16;
  if (rest == 2) v |= std::uint32_t(b[i + 1]) << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
  if (pad) out.append(rest == 2 ? "=" : "==");
  return out;
}

Error Corrupt(std::size_t at) {
  return NewError("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes unpadded text in the given alphabet. Rejects characters outside
// it, a length of 1 mod 4 and non-zero bits after the last whole byte, so
// that every byte string has exactly one accepted form.
Result<Bytes> Decode64(std::string_view s, const std::array<int, 256>& rev) {
  // A single leftover character brings 6 bits, too few for a byte. The size is at least 1 here, so
  // the subtraction cannot wrap.
  if (s.size() % 4 == 1) return Corrupt(s.size() - 1);
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
    int v = rev[static_cast<unsigned char>(s[i])];
    if (v < 0) return Corrupt(i);
    // At most 12 bits are pending at a time, so the mask drops only bits already written out.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // "Zg" leaves acc at 1632: the byte was 1632 >> 4 = 102, 'f', and the low 4 bits are 0. "Zh"
  // leaves 1633, whose stray 1 bit is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Corrupt(s.size() - 1);
  return out;
}

}  // namespace

std::string Base32NoPad(const Bytes& b) {
  std::string out;
  out.reserve((b.size() * 8 + 4) / 5);
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::uint8_t byte : b) {
    acc = (acc << 8 | byte) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[acc >> bits & 31]);
    }
  }
  // Pads the leftover bits with zeros on the right. "f" gives index 12, 'M', and leaves three
  // bits, 110, which become 11000 = 24, 'Y'.
  if (bits > 0) out.push_back(kBase32[acc << (5 - bits) & 31]);
  return out;
}

std::string B64(const Bytes& b) { return Encode64(b, kB64URL, false); }

Result<Bytes> DecodeB64(std::string_view s) { return Decode64(s, kB64URLRev); }

std::string Base64Std(const Bytes& b) { return Encode64(b, kB64Std, true); }

Result<Bytes> DecodeBase64Std(std::string_view s) {
  if (s.size() % 4 != 0) return Corrupt(s.size() - s.size() % 4);
  std::string_view body = s;
  if (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // A second "=" goes only if the first one went. "Z===" therefore becomes "Z=", which Decode64
  // refuses at byte 1.
  if (!body.empty() && body.back() == '=' && s.size() - body.size() == 1) body.remove_suffix(1);
  // Whatever padding was taken off, the rest must be plain letters; a "="
  // left in it is caught as a bad letter.
  return Decode64(body, kB64StdRev);
}

}  // namespace kestrun::base
