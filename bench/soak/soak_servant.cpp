/*
 * Registers the two methods on construction, so an EchoServant is ready to answer once it exists.
 */
#include "soak_servant.h"

namespace soak {

EchoServant::EchoServant() {
  registerMethod("Echo", &EchoServant::echo);
  registerMethod("Fail", &EchoServant::fail);
}

}  // namespace soak
