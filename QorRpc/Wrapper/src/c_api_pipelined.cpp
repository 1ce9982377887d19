// Pipelined calls of the C interface, over Qor::Rpc::Client::makePipelinedCalls.
#include <vector>

#include "c_api_boundary.h"
#include "qor/rpc/RpcException.h"
#include "qorrpc/qorrpc_pipelined.h"

using namespace qorrpc::c_api;

extern "C" {

// An answer's non-zero status does not fail the run; it stays in that call's response, where the
// caller must look for it.
qorrpc_status qorrpc_client_call_pipelined(qorrpc_client* client,
                                           const qorrpc_request* const* requests,
                                           qorrpc_response* const* responses, size_t count,
                                           size_t* answered) {
  // Set before any check, so a refused argument or failed reconnect leaves 0 here.
  if (answered != nullptr) *answered = 0;
  return guarded([&]() -> qorrpc_status {
    Qor::Rpc::Client& caller = objectOf(client);
    // With count 0 both arrays may be null.
    if (count > 0) requireNonNull(requests, responses);
    std::vector<Qor::Rpc::Client::PipelinedCall> calls;
    calls.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      calls.push_back({&objectOf(requests[i]), &objectOf(responses[i])});
    }
    try {
      caller.makePipelinedCalls(calls);
    } catch (const Qor::Rpc::PipelineException& stopped) {
      // If 5 calls stop after 3 answers, this is 3 and only responses 0 to 2 hold complete
      // answers.
      if (answered != nullptr) *answered = stopped.getAnswered();
      if (stopped.getCode() == 0) return fail(QORRPC_FAILED, stopped.what());
      return fail(statusOfCode(stopped.getCode()), stopped.what(), stopped.getCode());
    }
    if (answered != nullptr) *answered = count;
    return QORRPC_OK;
  });
}

// Zero or negative bytes are not refused; the client counts them as 1, one call at a time.
qorrpc_status qorrpc_client_set_pipeline_window(qorrpc_client* client, int32_t bytes) {
  return guarded([&] {
    objectOf(client).setPipelineWindow(bytes);
    return QORRPC_OK;
  });
}

}  // extern "C"
