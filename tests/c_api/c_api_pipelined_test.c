/* Pipelined calls through the C interface, from C. Run without arguments, the
 * program serves the built-in interfaces and starts itself again as
 * `c_api_pipelined_test client <port>`, which sends runs of calls ahead of
 * their answers and checks each answer, and the refusals. Each process counts
 * what did not hold; the server exits 0 only when both found nothing. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_peer.h"
#include "qorrpc/qorrpc.h"
#include "qorrpc/qorrpc_pipelined.h"

/* Printed with every failure. The started process changes it to "client", which tells the two
   apart on a stderr they may share. */
static const char* role = "server";
static int failures = 0;

/* A failure is printed and counted but ends nothing, so the checks after it still run. The count
   decides the exit code of the process. */
static void check(int holds, const char* what, int line) {
  if (!holds) {
    fprintf(stderr, "c_api_pipelined_test %s, line %d: FAILED: %s (last error: \"%s\")\n", role,
            line, what, qorrpc_last_error());
    ++failures;
  }
}
#define CHECK(condition) check((condition) ? 1 : 0, #condition, __LINE__)

/* An enumeration constant may size the arrays in check_run; a const int would make them
   variable-length arrays in C. */
enum { CALLS = 120 };

/* Call i asks whether the server has an interface: every third one it has not,
 * and call 7 names a method nobody knows. */
static const char* asked(int i) {
  /* Calls 0 to 5 ask for SyncManager, ServiceRegistry, Nope, ServiceRegistry, SyncManager, Nope.
     check_run repeats the i % 3 == 2 test for the expected Byte, so the two must change together. */
  return i % 3 == 2 ? "Nope" : (i % 2 == 0 ? "SyncManager" : "ServiceRegistry");
}

/* Builds all requests first, sends them as one run, then matches each answer to its request by
   index. An answer stored in the wrong place shows up as a wrong Byte or status. */
static void check_run(qorrpc_client* client, int32_t window) {
  qorrpc_request* requests[CALLS];
  qorrpc_response* responses[CALLS];
  for (int i = 0; i < CALLS; ++i) {
    CHECK(qorrpc_request_create("ServiceProvider", i == 7 ? "Nothing" : "HasInterface",
                                &requests[i]) == QORRPC_OK);
    CHECK(qorrpc_request_add_string(requests[i], asked(i)) == QORRPC_OK);
    CHECK(qorrpc_response_create(&responses[i]) == QORRPC_OK);
  }
  CHECK(qorrpc_client_set_pipeline_window(client, window) == QORRPC_OK);
  size_t answered = 0;
  /* The cast is needed because C does not convert a pointer to non-const pointers into one to
     const pointers by itself. */
  CHECK(qorrpc_client_call_pipelined(client, (const qorrpc_request* const*)requests, responses,
                                     CALLS, &answered) == QORRPC_OK);
  CHECK(answered == CALLS);
  for (int i = 0; i < CALLS; ++i) {
    int32_t status = -1;
    CHECK(qorrpc_response_status(responses[i], &status) == QORRPC_OK);
    /* Call 7 is answered with status 3, yet the run as a whole returned QORRPC_OK and the calls
       after it were answered too. */
    if (i == 7) {
      CHECK(status == 3);
    } else {
      /* Neither 0 nor 1, so a getter that wrote nothing cannot pass for an answer. */
      uint8_t has = 9;
      CHECK(status == 0);
      CHECK(qorrpc_response_get_byte(responses[i], 0, &has) == QORRPC_OK);
      CHECK(has == (i % 3 == 2 ? 0 : 1));
    }
    qorrpc_response_destroy(responses[i]);
    qorrpc_request_destroy(requests[i]);
  }
}

/* A server that takes connections and never serves: the run ends with
   QORRPC_TIMED_OUT, no call answered, and the code -10. */
static void check_time_limit(void) {
  qorrpc_server* mute = NULL;
  CHECK(qorrpc_server_create(0, &mute) == QORRPC_OK);
  int32_t port = 0;
  CHECK(qorrpc_server_port(mute, &port) == QORRPC_OK);
  qorrpc_client* client = NULL;
  CHECK(qorrpc_client_create(&client) == QORRPC_OK);
  CHECK(qorrpc_client_set_call_time_limit(client, 200) == QORRPC_OK);
  /* Connecting succeeds although the server never takes a step, because the system completes
     connections to a listening socket by itself. */
  CHECK(qorrpc_client_connect(client, "127.0.0.1", port, 1) == QORRPC_OK);
  qorrpc_request* request = NULL;
  qorrpc_response* response = NULL;
  CHECK(qorrpc_request_create("ServiceProvider", "GetAllInterfaces", &request) == QORRPC_OK);
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  /* Both places share one request and one response, which is enough here because no answer is
     expected to arrive. */
  const qorrpc_request* requests[2] = {request, request};
  qorrpc_response* responses[2] = {response, response};
  size_t answered = 9;
  CHECK(qorrpc_client_call_pipelined(client, requests, responses, 2, &answered) ==
        QORRPC_TIMED_OUT);
  CHECK(answered == 0 && qorrpc_last_error_code() == -10);
  qorrpc_response_destroy(response);
  qorrpc_request_destroy(request);
  qorrpc_client_destroy(client);
  qorrpc_server_destroy(mute);
}

static int run_client(const char* port_text) {
  role = "client";
  qorrpc_client* client = NULL;
  CHECK(qorrpc_client_create(&client) == QORRPC_OK);
  qorrpc_request* request = NULL;
  qorrpc_response* response = NULL;
  CHECK(qorrpc_request_create("ServiceProvider", "GetAllInterfaces", &request) == QORRPC_OK);
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  const qorrpc_request* one_request[1] = {request};
  qorrpc_response* one_response[1] = {response};
  const qorrpc_request* no_request[1] = {NULL};
  size_t answered = 9;
  /* Without a connection the run is refused, and the 9 in answered must still be replaced by 0. */
  CHECK(qorrpc_client_call_pipelined(client, one_request, one_response, 1, &answered) ==
        QORRPC_NOT_CONNECTED);
  CHECK(answered == 0);
  CHECK(qorrpc_client_connect(client, "127.0.0.1", atoi(port_text), 3) == QORRPC_OK);
  /* The client is connected from here on, so a refusal can only come from the arguments. */
  CHECK(qorrpc_client_call_pipelined(client, NULL, one_response, 1, NULL) ==
        QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_client_call_pipelined(client, no_request, one_response, 1, NULL) ==
        QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_client_call_pipelined(NULL, one_request, one_response, 1, NULL) ==
        QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_client_set_pipeline_window(NULL, 1) == QORRPC_INVALID_ARGUMENT);
  /* An empty run succeeds, even with null arrays. */
  CHECK(qorrpc_client_call_pipelined(client, NULL, NULL, 0, &answered) == QORRPC_OK);
  CHECK(answered == 0);
  qorrpc_response_destroy(response);
  qorrpc_request_destroy(request);

  /* The limits 200 and 65536 exceed the 120 calls of a run; 1 is far below it. All three runs use
     the same connected client. */
  const int32_t windows[] = {1, 200, 65536};
  for (size_t i = 0; i < sizeof windows / sizeof windows[0]; ++i) check_run(client, windows[i]);
  check_time_limit();
  qorrpc_client_destroy(client);
  return failures == 0 ? 0 : 1;
}

static int run_server(const char* self) {
  qorrpc_server* server = NULL;
  CHECK(qorrpc_server_create(0, &server) == QORRPC_OK);
  int32_t port = 0;
  CHECK(qorrpc_server_port(server, &port) == QORRPC_OK && port > 0);
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%" PRId32, port);
  /* Empties the output buffers before a second process exists. */
  fflush(NULL);
  c_peer* client = c_peer_start(self, "client", port_text);
  CHECK(client != NULL);
  int exit_code = -1;
  int ended = 0;
  /* Bounded: the client's calls take well under a second. */
  for (int step = 0; client != NULL && step < 20000 && !ended; ++step) {
    const qorrpc_status status = qorrpc_server_serve_once(server, 100, NULL);
    CHECK(status == QORRPC_OK || status == QORRPC_TIMED_OUT || status == QORRPC_CONNECTION_CLOSED);
    /* The client is polled without waiting, and only after a step that served nothing, so a busy
       server does not stop to ask. */
    if (status != QORRPC_OK) ended = c_peer_wait(client, 0, &exit_code);
  }
  /* Covers a loop that ran out of steps: the client gets one long last wait. A client that never
     started fails here as well. */
  CHECK(ended || (client != NULL && c_peer_wait(client, 30000, &exit_code)));
  CHECK(exit_code == 0);
  c_peer_finish(client);
  qorrpc_server_destroy(server);
  if (failures == 0) puts("c_api_pipelined_test: all checks held");
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "client") == 0) return run_client(argv[2]);
  return run_server(argv[0]);
}
