/* A C host's own event loop serving beside its own descriptor. Run without
 * arguments, the program serves: a server with the callback servant "Twice",
 * watched with poll() beside a pipe of the host's own that the host writes into
 * every third turn; it starts the program again as `c_host_loop_test client
 * <port>`, which makes its calls, checks each answer and exits with the number
 * that did not hold. The host checks that each of its own events is taken in
 * the turn it came, and exits 0 only when both found nothing. */
#define _POSIX_C_SOURCE 200809L

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "c_peer.h"
#include "qorrpc/qorrpc.h"
#include "qorrpc/qorrpc_host_loop.h"

enum { CALLS = 30, MOST_TURNS = 20000 };

static int failures = 0;

static void check(int holds, const char* what, int line) {
  if (!holds) {
    fprintf(stderr, "c_host_loop_test line %d: FAILED: %s (last error: \"%s\")\n", line, what,
            qorrpc_last_error());
    ++failures;
  }
}
#define CHECK(condition) check((condition) ? 1 : 0, #condition, __LINE__)

/* "Twice"."Int32"(Int32 n): Int32 2n. */
static int twice(void* user_data, const qorrpc_request* request, qorrpc_response* response,
                 const char** failure) {
  int32_t n = 0;
  (void)user_data;
  if (qorrpc_request_get_int32(request, 0, &n) != QORRPC_OK) {
    *failure = "no Int32 argument";
    return 1;
  }
  return qorrpc_response_add_int32(response, 2 * n) == QORRPC_OK ? 0 : 1;
}

static int client(int port) {
  qorrpc_client* calling = NULL;
  CHECK(qorrpc_client_create(&calling) == QORRPC_OK);
  CHECK(qorrpc_client_connect(calling, "127.0.0.1", port, 1) == QORRPC_OK);
  for (int32_t i = 0; i < CALLS && failures == 0; ++i) {
    qorrpc_request* request = NULL;
    qorrpc_response* response = NULL;
    int32_t answer = 0;
    CHECK(qorrpc_request_create("Twice", "Int32", &request) == QORRPC_OK);
    CHECK(qorrpc_request_add_int32(request, i) == QORRPC_OK);
    CHECK(qorrpc_response_create(&response) == QORRPC_OK);
    CHECK(qorrpc_client_call(calling, request, response) == QORRPC_OK);
    CHECK(qorrpc_response_get_int32(response, 0, &answer) == QORRPC_OK);
    CHECK(answer == 2 * i);
    qorrpc_response_destroy(response);
    qorrpc_request_destroy(request);
  }
  qorrpc_client_destroy(calling);
  return failures;
}

/* One turn of the host: poll its pipe and the server's descriptors, take its
 * own event, then step the server a bounded number of times. 1 while the
 * turn went as it should. */
static int turn(qorrpc_server* server, int own, int* own_taken) {
  qorrpc_watch watch[QORRPC_MOST_WATCHED];
  struct pollfd fds[1 + QORRPC_MOST_WATCHED];
  int32_t count = 0, due = 0, handled = 0;
  if (qorrpc_server_watch(server, watch, QORRPC_MOST_WATCHED, &count) != QORRPC_OK) return 0;
  if (qorrpc_server_next_deadline(server, &due) != QORRPC_OK) return 0;
  fds[0].fd = own;
  fds[0].events = POLLIN;
  for (int32_t i = 0; i < count; ++i) {
    fds[1 + i].fd = (int)watch[i].descriptor;
    fds[1 + i].events = (short)((watch[i].read ? POLLIN : 0) | (watch[i].write ? POLLOUT : 0));
  }
  if (poll(fds, (nfds_t)(1 + count), due < 0 || due > 20 ? 20 : due) < 0) return 0;
  if (fds[0].revents & POLLIN) {
    char byte = 0;
    if (read(own, &byte, 1) == 1) *own_taken = 1;
  }
  for (int i = 0; i < QORRPC_MOST_WATCHED; ++i) {
    const qorrpc_status served = qorrpc_server_serve_ready(server, &handled, NULL);
    /* The client closing its connection at the end is no fault. */
    if (served != QORRPC_OK && served != QORRPC_CONNECTION_CLOSED) return 0;
    if (served != QORRPC_OK || !handled) break;
  }
  return 1;
}

static int serve(const char* self) {
  qorrpc_server* server = NULL;
  int32_t port = 0, count = 0, handled = 1;
  int own[2];
  qorrpc_watch watch[QORRPC_MOST_WATCHED];
  CHECK(pipe(own) == 0);
  CHECK(qorrpc_server_create(0, &server) == QORRPC_OK);
  CHECK(qorrpc_server_add_servant(server, "Twice", twice, NULL) == QORRPC_OK);
  CHECK(qorrpc_server_port(server, &port) == QORRPC_OK);
  CHECK(qorrpc_server_watch(server, watch, QORRPC_MOST_WATCHED, &count) == QORRPC_OK);
  CHECK(count == 1 && watch[0].read && !watch[0].write);
  CHECK(qorrpc_server_watch(server, watch, 1, &count) == QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_server_serve_ready(server, &handled, NULL) == QORRPC_OK && handled == 0);

  char port_text[16];
  snprintf(port_text, sizeof port_text, "%d", (int)port);
  c_peer* peer = c_peer_start(self, "client", port_text);
  CHECK(peer != NULL);
  int peer_exit = -1, ended = 0, late = 0;
  for (int t = 0; t < MOST_TURNS && peer != NULL && !ended && failures == 0; ++t) {
    int own_taken = 0;
    const int own_event = t % 3 == 0;
    if (own_event) CHECK(write(own[1], "e", 1) == 1);
    CHECK(turn(server, own[0], &own_taken));
    if (own_event && !own_taken) ++late;
    ended = c_peer_wait(peer, 0, &peer_exit);
  }
  CHECK(ended && peer_exit == 0);
  CHECK(late == 0);
  c_peer_finish(peer);
  qorrpc_server_destroy(server);
  close(own[0]);
  close(own[1]);
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3) return client(atoi(argv[2]));
  return serve(argv[0]);
}
