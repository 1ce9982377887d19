// How the object layer sends what it has put into a channel's output.
// Internal to the library.
#pragma once

#include "ipc/ipc.h"
#include "qor/rpc/RpcException.h"

namespace Qor::Rpc {

// Runs `put`, which puts a message or a part of one into the channel's output,
// then flushes the output: CommunicationException(status, -1) when the flush
// fails. When `put` throws, what it had put still goes out before the exception
// leaves, as it would have one write at a time.
template <typename Put>
void sendAfter(IpcHandle handle, Put put) {
  try {
    put();
  } catch (...) {
    ipc_flush(handle);
    throw;
  }
  const IpcStatus status = ipc_flush(handle);
  if (status < 0) throw CommunicationException(status, -1);
}

}  // namespace Qor::Rpc
