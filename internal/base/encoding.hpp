// RFC 4648 encodings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrun::base {

using Bytes = std::vector<std::uint8_t>;

inline std::string_view AsText(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// base32, standard alphabet (A-Z, 2-7), no padding.
std::string Base32NoPad(const Bytes& b);
// base64url (RFC 4648 §5) without padding, and its strict decoder: any "=",
// "+", "/", other character or impossible length is an error.
std::string B64(const Bytes& b);
Result<Bytes> DecodeB64(std::string_view s);
// Standard base64 with padding, and its decoder.
std::string Base64Std(const Bytes& b);
Result<Bytes> DecodeBase64Std(std::string_view s);

}  // namespace kestrun::base
