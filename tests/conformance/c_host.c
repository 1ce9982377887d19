/* A host program of the C interface for the server conformance suite: makes
 * "/direct-setup", serves the built-in interfaces on a port the system
 * chooses, prints "listening on HOST:PORT" and serves until SIGINT or SIGTERM. */
#include <signal.h>
#include <stdio.h>

#include "qorrpc/qorrpc.h"

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

int main(void) {
  qorrpc_server* server = NULL;
  int32_t port = 0;
  const char* host = NULL;
  if (qorrpc_database_make_dir("/direct-setup") != QORRPC_OK ||
      qorrpc_server_create(0, &server) != QORRPC_OK ||
      qorrpc_server_port(server, &port) != QORRPC_OK ||
      qorrpc_server_host(server, &host) != QORRPC_OK) {
    fprintf(stderr, "c_host: %s\n", qorrpc_last_error());
    qorrpc_server_destroy(server);
    return 3;
  }
  signal(SIGINT, request_stop);
  signal(SIGTERM, request_stop);
  printf("listening on %s:%d\n", host, (int)port);
  fflush(stdout);
  /* A peer's failure ends only that peer's connection: every outcome but a
   * stop request serves on. */
  while (!stop_requested) (void)qorrpc_server_serve_once(server, 200, NULL);
  qorrpc_server_destroy(server);
  return 0;
}
