/* The C headers as a C89 compiler reads them: compiled alone with
 * -std=c89 -pedantic-errors by the test c_headers_c89, never linked. */
#include "qorrpc/qorrpc.h"
#include "qorrpc/qorrpc_host_loop.h"
#include "qorrpc/qorrpc_pipelined.h"

static int answer(void* user_data, const qorrpc_request* request, qorrpc_response* response,
                  const char** failure) {
  const char* method = NULL;
  (void)user_data;
  (void)failure;
  if (qorrpc_request_method(request, &method) != QORRPC_OK) return 1;
  return qorrpc_response_add_int32(response, QORRPC_VERSION) == QORRPC_OK ? 0 : 1;
}

qorrpc_servant_fn c89_servant(void) {
  return answer;
}
