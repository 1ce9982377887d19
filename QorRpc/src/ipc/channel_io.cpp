// Letting go of a channel's stream state when it closes: memory only, so that
// the channel table can do it without calling back into the streams.
#include "ipc/ipc_internal.h"

void ipc_stream_drop(IpcChannelIo* io) {
  ipc_memory_free(io->readAhead);
  io->readAhead = nullptr;
  io->start = io->end = 0;
  io->held.store(0, std::memory_order_relaxed);
  io->deadline = 0;
  io->readRoom = -1;
  IpcOutput& output = io->output;
  ipc_memory_free(output.copy);
  ipc_memory_free(output.kept);
  ipc_memory_free(output.piece);
  output = IpcOutput{};
}
