#include "model/services.hpp"

namespace kestrun::app {

const char* StatusName(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::notRegistered:
      return "not registered";
    case ServiceStatus::enabled:
      return "enabled";
    case ServiceStatus::requiresApproval:
      return "requires approval";
    case ServiceStatus::notFound:
      break;
  }
  return "not found";
}

}  // namespace kestrun::app
