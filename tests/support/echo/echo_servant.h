// The "Echo" servant the fault host, the soak server and the server-step fuzzer
// share. Each derives its own servant class from EchoServantBase and registers,
// in its own constructor, "Echo" and the methods it needs beside it:
//
//   class EchoServant : public echo_servant::EchoServantBase<EchoServant> {
//    public:
//     EchoServant() {
//       registerMethod("Echo", &EchoServant::echo);
//       registerMethod("Fail", &EchoServant::fail);
//     }
//   };
//
// (The base cannot register them itself: the method table binds the servant as a
// T, which it is only once T's own constructor runs.)
#pragma once

#include <cstdint>
#include <stdexcept>

#include "qor/rpc/InterfaceServant.h"
#include "qor/rpc/Message.h"

namespace echo_servant {

// Appends a copy of argument `index` of `from` to `to`, whatever its kind: one
// value or an array of Byte, Int16, Int32, Int64, Float, Double or String.
void copyArgument(const Qor::Rpc::Message& from, std::uint64_t index, Qor::Rpc::Message& to);

// Appends a copy of every argument of `request` to `response`, in order.
void echoArguments(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);

// Interface "Echo", with the methods its servants share:
//   echo: answers a copy of every argument it got, in order;
//   fail: throws std::runtime_error("asked to fail").
template <typename T>
class EchoServantBase : public Qor::Rpc::InterfaceServantBase<T> {
 protected:
  EchoServantBase() : Qor::Rpc::InterfaceServantBase<T>("Echo") {}

  void echo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
    echoArguments(request, response);
  }
  void fail(const Qor::Rpc::Request&, Qor::Rpc::Response&) {
    throw std::runtime_error("asked to fail");
  }
};

}  // namespace echo_servant
