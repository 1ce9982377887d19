// A servant of one's own: a Qor::Rpc::Server answering the interface "Sequence"
// with array results. Serves until killed; prints its port first.
//
//   Range    Int32 n          -> Int32Array 0, 1, ..., n-1
//   Words    String text      -> StringArray of the blank-separated words
//   Squares  Int32Array xs    -> Int64Array of each x * x
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "qor/rpc/InterfaceServant.h"
#include "qor/rpc/Server.h"

class Sequence : public Qor::Rpc::InterfaceServantBase<Sequence> {
 public:
  Sequence() : InterfaceServantBase("Sequence") {
    registerMethod("Range", &Sequence::range);
    registerMethod("Words", &Sequence::words);
    registerMethod("Squares", &Sequence::squares);
  }

 private:
  // A missing or mistyped argument throws ArgumentException, which the caller
  // receives as status 4 with the argument's index.
  void range(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
    const std::int32_t count = request.getArg<std::int32_t>(0);
    std::vector<std::int32_t> values(std::max(0, count));
    std::iota(values.begin(), values.end(), 0);
    response.addArgArray(std::move(values));
  }

  void words(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
    std::istringstream text(request.getArg<std::string>(0));
    std::vector<std::string> found;
    for (std::string word; text >> word;) found.push_back(word);
    response.addArgArray(std::move(found));
  }

  void squares(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
    std::vector<std::int64_t> result;
    for (std::int32_t x : request.getArgArray<std::int32_t>(0)) {
      result.push_back(std::int64_t{x} * x);
    }
    response.addArgArray(std::move(result));
  }
};

int main() {
  Qor::Rpc::Server server;
  Sequence sequence;  // must outlive the server's use of it
  server.listen(0);
  server.registerServant(sequence);
  std::cout << "listening on " << server.getHost() << ":" << server.getPort() << std::endl;
  for (;;) {
    try {
      server.serveOnce(0, 0);  // no time limit: one connection or request per step
    } catch (const Qor::Rpc::CommunicationException&) {
      // A client went away; the others are still served.
    }
  }
}
