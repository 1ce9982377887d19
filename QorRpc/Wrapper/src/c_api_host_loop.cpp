// The C interface of a host's own event loop, over the object layer's server.
#include "c_api_boundary.h"
#include "c_api_server.h"
#include "qorrpc/qorrpc_host_loop.h"

// The room check below uses the C constant and the filling loop the library's; were they to
// differ, the loop could write past the caller's array.
static_assert(QORRPC_MOST_WATCHED == Qor::Rpc::Server::kMostWatched);

using qorrpc::c_api::guarded;
using qorrpc::c_api::Refusal;
using qorrpc::c_api::requireNonNull;
using qorrpc::c_api::servingServerOf;

extern "C" {

qorrpc_status qorrpc_server_watch(const qorrpc_server* server, qorrpc_watch* watch, int32_t room,
                                  int32_t* count) {
  return guarded([&] {
    requireNonNull(watch, count);
    // Measured against the maximum, not against what is watched right now, so a caller with too
    // small an array fails at once instead of on the day more descriptors are open.
    if (room < QORRPC_MOST_WATCHED) {
      throw Refusal(QORRPC_INVALID_ARGUMENT, "room for fewer than QORRPC_MOST_WATCHED descriptors");
    }
    Qor::Rpc::Server::WatchedDescriptor set[Qor::Rpc::Server::kMostWatched];
    const std::size_t found = servingServerOf(server).descriptorsToWatch(set);
    for (std::size_t i = 0; i < found; ++i) {
      watch[i] = qorrpc_watch{set[i].descriptor, set[i].read ? 1 : 0, set[i].write ? 1 : 0};
    }
    *count = static_cast<int32_t>(found);
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_server_next_deadline(const qorrpc_server* server, int32_t* milliseconds) {
  return guarded([&] {
    requireNonNull(milliseconds);
    *milliseconds = servingServerOf(server).millisecondsToDeadline();
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_server_serve_ready(qorrpc_server* server, int32_t* handled,
                                        int32_t* connection) {
  return guarded([&] {
    requireNonNull(handled);
    Qor::Rpc::Server& serving = servingServerOf(server);
    try {
      *handled = serving.serveReady() ? 1 : 0;
    } catch (const Qor::Rpc::CommunicationException& failure) {
      // Written only when the failure names a connection; a caller that presets it to -1 can tell
      // the two cases apart. The rethrow then lets guarded() choose the status, and `handled`
      // keeps its old value.
      if (connection != nullptr && failure.getHandle() != -1) *connection = failure.getHandle();
      throw;
    }
    return QORRPC_OK;
  });
}

}  // extern "C"
