#include "relay/errc.hpp"

#include <string>

namespace kestrun::relay {

namespace {

class RelayCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::message_too_slow:
        return "a message was not whole within the idle timeout";
      case errc::write_stalled:
        return "it took no data for half the idle timeout";
    }
    return "relay error " + std::to_string(ev);
  }
};

}  // namespace

const boost::system::error_category& Category() {
  static const RelayCategory c;
  return c;
}

}  // namespace kestrun::relay
