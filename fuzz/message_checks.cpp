/*
 * Turns a message into core cells or wire bytes and back, aborting when a cell list, channel or
 * re-read is refused. Each encode or decode uses its own channel pair, so no bytes carry over
 * between round trips.
 */
#include "message_checks.h"

#include <cstdlib>

#include "core/rpc.h"
#include "qor/rpc/MessageArg.h"
#include "qor/rpc/RpcException.h"
#include "rpc/core_cells.h"

namespace fuzz_support {

void appendAllToCellList(const Qor::Rpc::Message& message) {
  IpcArgList list{};
  for (std::uint64_t i = 0; i < message.getArgCount() && i < RPC_MAX_ARGS; ++i) {
    Qor::Rpc::appendToArgList(message.getArgObject(i), list);
  }
  // Every cell built from a message that was read must be sendable.
  if (rpc_check_args(&list) != IPC_OK) std::abort();
  rpc_free_args(&list);
}

Bytes encode(const Qor::Rpc::Message& message) {
  ChannelPair pair;
  if (!pair.ok()) std::abort();
  message.writeTo(pair.channel());
  // Closed before draining, so drainPeer meets the end of the stream after the queued bytes.
  pair.closeChannel();
  return pair.drainPeer();
}

void decodeOrAbort(Qor::Rpc::Message& message, const Bytes& bytes) {
  ChannelPair pair;
  if (!pair.ok()) std::abort();
  pair.feedAndFinish(bytes.data(), bytes.size());
  try {
    message.readFrom(pair.channel());
  } catch (const Qor::Rpc::RpcException&) {
    std::abort();
  }
}

}  // namespace fuzz_support
