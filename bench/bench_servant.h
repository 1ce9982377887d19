// The benchmark's own interface "Bench" on a Qor::Rpc::Server:
//
//   Sum    DoubleArray xs  -> Int32, the number of elements
//   Echo   DoubleArray xs  -> the same DoubleArray
//   Count  StringArray ts  -> Int32, the number of texts
#pragma once

#include "qor/rpc/InterfaceServant.h"

namespace bench {

class BenchServant : public Qor::Rpc::InterfaceServantBase<BenchServant> {
 public:
  BenchServant();

 private:
  void sum(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void echo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void count(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

}  // namespace bench
