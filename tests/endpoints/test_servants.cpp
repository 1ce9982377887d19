/*
 * Binds string method names to private handlers that share one signature: arguments are read from
 * the Request by index, results are appended to the Response in order. The handlers keep no state
 * between calls. Some answer with fixed or easily computed values, while others leave by throwing,
 * so a caller can check both paths.
 */
#include "test_servants.h"

#include <cstdint>
#include <vector>

#include "echo_servant.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"

namespace test_servants {

using Qor::Rpc::Request;
using Qor::Rpc::Response;

Testing::Testing() : InterfaceServantBase("Testing") {
  registerMethod("AllKinds", &Testing::allKinds);
  registerMethod("NeedsTwo", &Testing::needsTwo);
  registerMethod("FarIndex", &Testing::farIndex);
  registerMethod("ThrowsRuntime", &Testing::throwsRuntime);
  registerMethod("ThrowsCustom", &Testing::throwsCustom);
  registerMethod("AddsThenThrows", &Testing::addsThenThrows);
  registerMethod("ThrowsInt", &Testing::throwsInt);
  // Order matters for this pair: the later registration answers, so swapping the lines would
  // change the reply from "second" to "first".
  registerMethod("Twice", &Testing::firstTwice);
  registerMethod("Twice", &Testing::secondTwice);
  registerMethod("Echo", &Testing::echo);
}

void Testing::echo(const Request& request, Response& response) {
  echo_servant::echoArguments(request, response);
}

void Testing::allKinds(const Request& request, Response& response) {
  const std::int32_t n = request.getArg<std::int32_t>(0);
  const std::string s = request.getArg<std::string>(1);
  response.addArg<char>('x');
  response.addArg<std::int16_t>(-2);
  // Signed overflow is undefined, so n must lie from -2^30 to 2^30 - 1; n = 21 gives 42.
  response.addArg<std::int32_t>(n * 2);
  // 2^40 needs more than 32 bits: cut to its low half it would arrive as 0.
  response.addArg<std::int64_t>(std::int64_t{1} << 40);
  response.addArg<float>(1.5f);
  response.addArg<double>(-0.25);
  response.addArg<std::string>(s + "!");
  response.addArgArray<char>(std::vector<char>{'a', 'b'});
  response.addArgArray<std::int16_t>(std::vector<std::int16_t>{-1, 1});
  response.addArgArray<std::int32_t>(std::vector<std::int32_t>{n, n + 1, n + 2});
  response.addArgArray<std::int64_t>(std::vector<std::int64_t>{-(std::int64_t{1} << 40)});
  response.addArgArray<float>(std::vector<float>{0.5f, 2.0f});
  response.addArgArray<double>(std::vector<double>{});
  response.addArgArray<std::string>(std::vector<std::string>{s, "", "z"});
}

void Testing::needsTwo(const Request& request, Response& response) {
  const std::int32_t a = request.getArg<std::int32_t>(0);
  const std::int32_t b = request.getArg<std::int32_t>(1);
  response.addArg<std::int32_t>(a + b);
  response.addArg<std::int32_t>(static_cast<std::int32_t>(request.getArgCount()));
}

void Testing::farIndex(const Request&, Response&) {
  // The operand is widened before the shift, giving 4294967303; an index cut to 32 bits would show
  // up as 7.
  throw Qor::Rpc::ArgumentException((std::uint64_t{1} << 32) + 7);
}

void Testing::throwsRuntime(const Request&, Response&) {
  throw std::runtime_error("disk on fire");
}

void Testing::throwsCustom(const Request&, Response&) {
  throw DiskFull("no room left");
}

void Testing::addsThenThrows(const Request&, Response& response) {
  // Added before the throw, so the response already holds a result when the exception leaves.
  response.addArg<std::int32_t>(5);
  throw std::logic_error("half done");
}

void Testing::throwsInt(const Request&, Response&) {
  // An int does not derive from std::exception, so a handler for that type does not catch it.
  throw 42;
}

void Testing::firstTwice(const Request&, Response& response) {
  response.addArg<std::string>("first");
}

void Testing::secondTwice(const Request&, Response& response) {
  response.addArg<std::string>("second");
}

}  // namespace test_servants
