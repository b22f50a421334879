/*
 * Names a JSON value's kind for the list decoder's error messages; Boost.JSON's int64, uint64 and
 * double kinds all end up as "number".
 */
#include "pairing/peer_list.hpp"

namespace kestrun::pairing {

std::string_view PeerListKind(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::string: return "string";
    default: return "number";
  }
}

}  // namespace kestrun::pairing
