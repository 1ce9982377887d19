// The soak server's own servant, interface "Echo", beside the setup servants:
//   "Echo": answers a copy of every argument it got, in order;
//   "Fail": throws std::runtime_error("asked to fail").
#pragma once

#include "echo_servant.h"

namespace soak {

class EchoServant : public echo_servant::EchoServantBase<EchoServant> {
 public:
  EchoServant();
};

}  // namespace soak
