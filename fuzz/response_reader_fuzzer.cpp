// Any bytes a server sends as a response: the reader either builds a response or
// throws one of its documented exceptions. A response read completely writes the
// same bytes again after another round through the reader, into a fresh
// response and into the one that holds it.
#include <cstdlib>

#include "fuzz_support.h"
#include "message_checks.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/RpcException.h"

using namespace fuzz_support;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Qor::Rpc::MessageArgFactory::registerStandardArgTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ChannelPair pair;
  if (!pair.ok()) std::abort();
  pair.feedAndFinish(data, size);

  Qor::Rpc::Response response;
  bool complete = false;
  try {
    response.readFrom(pair.channel());
    complete = true;
  } catch (const Qor::Rpc::RpcException&) {
  }
  appendAllToCellList(response);
  if (!complete) return 0;

  const Bytes once = encode(response);
  Qor::Rpc::Response again;
  decodeOrAbort(again, once);
  if (again.getStatus() != response.getStatus() || again.getArgCount() != response.getArgCount() ||
      encode(again) != once) {
    std::abort();
  }
  // Read once more into the response that holds it, as a client reads each
  // answer into the objects of the last: the same bytes come out.
  decodeOrAbort(response, once);
  if (encode(response) != once) std::abort();
  return 0;
}
