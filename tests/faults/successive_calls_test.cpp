// Successive calls on one connection, with one response read again and again: a
// request's arrays may land in the room of the last request's, a response's in
// the room of its last content. Each answer must be exactly its own request,
// whatever the sizes and kinds before it.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"

namespace {

using namespace fault_peers;
using Qor::Rpc::Request;
using Qor::Rpc::Response;

template <typename T>
std::vector<T> counting(std::size_t n, T first) {
  std::vector<T> values(n);
  std::iota(values.begin(), values.end(), first);
  return values;
}

struct Call {
  const char* what;
  std::vector<std::vector<double>> doubles;  // DoubleArray arguments, in order
  std::vector<std::int64_t> int64s;          // an Int64Array before them when not empty
  std::vector<std::string> texts;            // a StringArray after them when not empty
};

using SuccessiveCallTest = FaultTest;

TEST_F(SuccessiveCallTest, EachAnswerIsItsOwnRequestWhateverCameBefore) {
  std::vector<std::string> texts{"", "a", std::string(40, 'q'), std::string("x\0y", 3)};
  for (int i = 0; i < 3000; ++i) texts.push_back(std::to_string(1000000000000000LL + i));
  const Call calls[] = {
      {"large", {counting<double>(200000, 0.5)}, {}, {}},
      {"smaller than the room", {counting<double>(7, -3.0)}, {}, {}},
      {"larger than the room", {counting<double>(300000, 1e6)}, {}, {}},
      {"empty", {{}}, {}, {}},
      {"another kind in front",
       {counting<double>(250000, 2.0)},
       counting<std::int64_t>(90000, -5),
       {}},
      {"two arrays, strings after",
       {counting<double>(120000, 7.0), counting<double>(310000, 9.0)},
       {},
       texts},
      {"large again", {counting<double>(200000, 4.0)}, {}, {}},
      {"strings alone", {}, {}, std::vector<std::string>(5000, "s")},
      {"fewer, longer strings", {}, {}, std::vector<std::string>(700, std::string(300, 'L'))},
      {"more, shorter strings", {}, {}, std::vector<std::string>(9000, "t")},
  };
  {
    Qor::Rpc::Client client;
    client.connect("127.0.0.1", host.port(), 1);
    Response response;
    for (const Call& call : calls) {
      SCOPED_TRACE(call.what);
      Request request("Echo", "Echo");
      if (!call.int64s.empty()) request.addArgArray(call.int64s);
      for (const std::vector<double>& values : call.doubles) request.addArgArray(values);
      if (!call.texts.empty()) request.addArgArray(call.texts);
      client.makeRemoteCall(request, response);

      ASSERT_EQ(response.getArgCount(), request.getArgCount());
      std::uint64_t at = 0;
      if (!call.int64s.empty()) {
        EXPECT_EQ(response.getArgArray<std::int64_t>(at++), call.int64s);
      }
      for (const std::vector<double>& values : call.doubles) {
        EXPECT_EQ(response.getArgArray<double>(at++), values);
      }
      if (!call.texts.empty()) {
        std::vector<std::string> expected;
        // A text travels up to its first zero byte.
        for (const std::string& text : call.texts) expected.emplace_back(text.c_str());
        EXPECT_EQ(response.getArgArray<std::string>(at++), expected);
      }
    }
  }
  std::vector<Expect> steps(1 + std::size(calls), returned());  // the key, then each call
  steps.push_back(closedByPeer());
  expectOutcomes(host, steps);
  expectHostHealthy();
}

}  // namespace
