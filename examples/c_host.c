/* A C host's server loop through <qorrpc/qorrpc.h>: listens, sets a participant
 * port aside in the process's database for "RegisterParticipant" (which takes
 * it; the host then sets the next one), and serves until a peer reports a fatal
 * error through "SyncManager", whose text it reads from the database. */
#include <stdio.h>
#include <string.h>

#include "qorrpc/qorrpc.h"

static const char* const kPartPort = "/direct-setup/part-port";

static int fail(const char* what) {
  fprintf(stderr, "c_host: %s: %s\n", what, qorrpc_last_error());
  return 2;
}

int main(void) {
  qorrpc_server* server = NULL;
  int32_t port = 0;
  const char* host = NULL;
  if (qorrpc_server_create(0, &server) != QORRPC_OK) return fail("listening");
  qorrpc_server_port(server, &port);
  qorrpc_server_host(server, &host);
  printf("listening on %s:%d\n", host, (int)port);
  fflush(stdout);

  int32_t next_port = 6001;
  if (qorrpc_database_make_dir("/direct-setup") != QORRPC_OK ||
      qorrpc_database_set_int32(kPartPort, next_port) != QORRPC_OK) {
    return fail("setting the participant port");
  }
  int accept_failure_shown = 0;
  for (;;) {
    /* Up to 5 s per step; a step that timed out or found a connection closed
     * is no reason to stop serving. Nor is an accept that fails (out of
     * descriptors): the server waits for one to be freed, and the host says so once. */
    const qorrpc_status served = qorrpc_server_serve_once(server, 5000, NULL);
    const char* accept_failure = "";
    qorrpc_server_accept_failure(server, &accept_failure);
    if (accept_failure[0] != '\0' && !accept_failure_shown) {
      fprintf(stderr, "c_host: not accepting connections: %s\n", accept_failure);
    }
    accept_failure_shown = accept_failure[0] != '\0';
    if (served != QORRPC_OK) continue;
    int waiting = 1;
    qorrpc_database_exists(kPartPort, &waiting);
    if (!waiting) {
      printf("participant port %d given\n", (int)next_port);
      fflush(stdout);
      qorrpc_database_set_int32(kPartPort, ++next_port);
    }
    const char* method = NULL;
    if (qorrpc_database_get_string("/direct-setup/method", &method, NULL) == QORRPC_OK &&
        strcmp(method, "FatalError") == 0) {
      const char* message = NULL;
      qorrpc_database_get_string("/direct-setup/message", &message, NULL);
      printf("fatal error: %s\n", message != NULL ? message : "");
      break;
    }
  }
  qorrpc_server_destroy(server);
  return 0;
}
