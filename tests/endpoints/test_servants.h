// Servants the endpoint tests call remotely.
#pragma once

#include <stdexcept>
#include <string>

#include "qor/rpc/InterfaceServant.h"

namespace test_servants {

// A standard exception of the tests' own, to see its name arrive readable.
class DiskFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Interface "Testing":
//  "AllKinds"(Int32 n, String s): one result of each of the fourteen kinds;
//  "NeedsTwo"(Int32 a, Int32 b): Int32 a + b, and the argument count as Int32;
//  "FarIndex": throws ArgumentException with index 2^32 + 7;
//  "ThrowsRuntime": std::runtime_error "disk on fire";
//  "ThrowsCustom": DiskFull "no room left";
//  "AddsThenThrows": adds Int32 5, then throws std::logic_error "half done";
//  "ThrowsInt": throws the int 42;
//  "Twice": registered twice; the second method answers String "second";
//  "Echo": answers a copy of every argument, in order.
class Testing : public Qor::Rpc::InterfaceServantBase<Testing> {
 public:
  Testing();

 private:
  void allKinds(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void needsTwo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void farIndex(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void throwsRuntime(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void throwsCustom(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void addsThenThrows(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void throwsInt(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void firstTwice(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void secondTwice(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void echo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

// A servant with a name of its choosing and no method at all.
class Silent : public Qor::Rpc::InterfaceServantBase<Silent> {
 public:
  explicit Silent(std::string name = "Silent") : InterfaceServantBase(std::move(name)) {}
};

}  // namespace test_servants
