#include "bench_servant.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

namespace {

// The array argument itself, without the copy getArgArray makes: the bulk
// figures are about the transfer, not about the servant.
template <typename T>
const std::vector<T>& arrayAt(const Qor::Rpc::Request& request, std::uint64_t index) {
  const auto* arg = dynamic_cast<const Qor::Rpc::MessageArrayArg<T>*>(&request.getArgObject(index));
  if (arg == nullptr) throw Qor::Rpc::ArgumentException(index);
  return arg->getValues();
}

}  // namespace

BenchServant::BenchServant() : InterfaceServantBase("Bench") {
  registerMethod("Sum", &BenchServant::sum);
  registerMethod("Echo", &BenchServant::echo);
  registerMethod("Count", &BenchServant::count);
}

void BenchServant::sum(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  response.addArg(static_cast<std::int32_t>(arrayAt<double>(request, 0).size()));
}

void BenchServant::echo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  response.addArgArray(arrayAt<double>(request, 0));
}

void BenchServant::count(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  response.addArg(static_cast<std::int32_t>(arrayAt<std::string>(request, 0).size()));
}

}  // namespace bench
