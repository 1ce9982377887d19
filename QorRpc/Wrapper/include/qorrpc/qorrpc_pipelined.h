/* Pipelined calls through the C interface: several requests sent before their
 * answers are read. The rules at the top of qorrpc.h hold here too. */
#ifndef QORRPC_QORRPC_PIPELINED_H
#define QORRPC_QORRPC_PIPELINED_H

#include "qorrpc/qorrpc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the `count` requests one after another without waiting for each answer
 * and reads the answers as they come, in order: the answer to requests[i] into
 * responses[i] (each response a handle of its own). QORRPC_OK once every answer
 * has been read; an answer's status is not a failure of the run here, each
 * response keeps its own (qorrpc_response_status). `*answered`, when not NULL,
 * is set to the calls answered, from the first on, whatever the outcome: all
 * of them after QORRPC_OK, fewer when sending or reading failed part-way
 * (QORRPC_CONNECTION_CLOSED when the server's end went, QORRPC_COMMUNICATION_ERROR,
 * QORRPC_TIMED_OUT with a call time limit, which
 * here bounds the wait for each answer, or QORRPC_FAILED for an answer that
 * could not be read). After such a failure the connection is closed and made
 * again by the next call. QORRPC_NOT_CONNECTED before a connect;
 * QORRPC_INVALID_ARGUMENT for null arrays with a count above 0 or a null
 * handle among them (nothing is sent then). */
QORRPC_API qorrpc_status qorrpc_client_call_pipelined(qorrpc_client* client,
                                                      const qorrpc_request* const* requests,
                                                      qorrpc_response* const* responses,
                                                      size_t count, size_t* answered);

/* Requests of a pipelined run go out while fewer than `bytes` bytes of earlier
 * ones await their answers (one request always may): at most that plus one
 * request is on its way. Below 1 counts as 1. 64 KiB by default. */
QORRPC_API qorrpc_status qorrpc_client_set_pipeline_window(qorrpc_client* client, int32_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* QORRPC_QORRPC_PIPELINED_H */
