// Any bytes a peer sends as a request: the reader either builds a request or
// throws one of its documented exceptions, never reads past what arrived and
// never sizes memory from an announced count. A request read completely writes
// the same bytes again after another round through the reader.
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

  Qor::Rpc::Request request;
  bool complete = false;
  try {
    request.readFrom(pair.channel());
    complete = true;
  } catch (const Qor::Rpc::RpcException&) {
    // CommunicationException for anything the transport refuses, RpcException
    // for an argument code without creator.
  }
  if (request.getInterface().size() > 255 || request.getMethod().size() > 255) std::abort();
  appendAllToCellList(request);
  if (!complete) return 0;
  if (request.getHandle() != pair.channel()) std::abort();

  const Bytes once = encode(request);
  Qor::Rpc::Request again;
  decodeOrAbort(again, once);
  if (again.getInterface() != request.getInterface() || again.getMethod() != request.getMethod() ||
      again.getArgCount() != request.getArgCount() || encode(again) != once) {
    std::abort();
  }
  return 0;
}
