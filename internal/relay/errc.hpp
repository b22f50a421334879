// The relay's own reasons for ending a WebSocket, as error codes that its
// ends' reads and writes complete with.
#pragma once

#include <boost/system/error_code.hpp>

namespace kestrun::relay {

enum class errc {
  // A message (or control frame) had begun and was not whole within the
  // idle timeout: a peer dribbling its bytes.
  message_too_slow = 1,
  // A message being sent was not taken within half the idle timeout: a peer
  // that does not read.
  write_stalled,
};

const boost::system::error_category& Category();

inline boost::system::error_code make_error_code(errc e) { return {static_cast<int>(e), Category()}; }

}  // namespace kestrun::relay

template <>
struct boost::system::is_error_code_enum<kestrun::relay::errc> : std::true_type {};
