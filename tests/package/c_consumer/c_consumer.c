/* Uses the installed library through its C interface only, as a C host program
 * would: serves a callback servant with qorrpc_server, calls it and the
 * built-in interfaces from a forked child with qorrpc_client. Exits 0 when all
 * holds. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qorrpc/qorrpc.h"
#include "qorrpc/version.h"

static int failures = 0;

static void check(int holds, const char* what) {
  if (!holds) {
    fprintf(stderr, "c_consumer: FAILED: %s (%s)\n", what, qorrpc_last_error());
    ++failures;
  }
}

/* What the servant keeps between calls: its answer and the text of its last
 * failure, which must outlive the callback (qorrpc_last_error() does not). */
typedef struct greeter_texts {
  char answer[64];
  char failure[256];
} greeter_texts;

/* "Greeter"."Greet" (String name) answers "Hello, <name>". */
static int greeter(void* user_data, const qorrpc_request* request, qorrpc_response* response,
                   const char** failure) {
  greeter_texts* texts = user_data;
  const char* method = NULL;
  const char* name = NULL;
  qorrpc_request_method(request, &method);
  if (strcmp(method, "Greet") != 0) {
    qorrpc_response_set_status(response, 3);
    return 0;
  }
  if (qorrpc_request_get_string(request, 0, &name) != QORRPC_OK) {
    snprintf(texts->failure, sizeof texts->failure, "%s", qorrpc_last_error());
    *failure = texts->failure;
    return 1;
  }
  snprintf(texts->answer, sizeof texts->answer, "Hello, %s", name);
  return qorrpc_response_add_string(response, texts->answer) != QORRPC_OK;
}

static int call_server(int32_t port) {
  qorrpc_client* client = NULL;
  qorrpc_request* greet = NULL;
  qorrpc_request* wrong = NULL;
  qorrpc_response* response = NULL;
  const char* text = NULL;
  check(qorrpc_client_create(&client) == QORRPC_OK, "client created");
  check(qorrpc_client_connect(client, "127.0.0.1", port, 3) == QORRPC_OK, "connected");
  check(qorrpc_request_create("Greeter", "Greet", &greet) == QORRPC_OK, "request created");
  check(qorrpc_request_add_string(greet, "C") == QORRPC_OK, "argument added");
  check(qorrpc_response_create(&response) == QORRPC_OK, "response created");
  check(qorrpc_client_call(client, greet, response) == QORRPC_OK, "Greet answered");
  check(
      qorrpc_response_get_string(response, 0, &text) == QORRPC_OK && strcmp(text, "Hello, C") == 0,
      "the greeting reads Hello, C");

  check(qorrpc_request_create("Greeter", "Greet", &wrong) == QORRPC_OK, "second request");
  check(qorrpc_request_add_int32(wrong, 1) == QORRPC_OK, "Int32 added");
  check(qorrpc_client_call(client, wrong, response) == QORRPC_REMOTE_ERROR &&
            qorrpc_last_error_code() == 1,
        "a failing callback answers status 1");
  check(strstr(qorrpc_last_error(), "of another kind") != NULL, "with the callback's text");

  qorrpc_response_destroy(response);
  qorrpc_request_destroy(wrong);
  qorrpc_request_destroy(greet);
  qorrpc_client_destroy(client);
  return failures;
}

int main(void) {
  check(strcmp(QORRPC_VERSION_STRING, "") != 0, "the version header is C");
  check(strcmp(qorrpc_version(NULL, NULL, NULL), QORRPC_VERSION_STRING) == 0,
        "the library is the headers' version");
  greeter_texts answer;
  qorrpc_server* server = NULL;
  int32_t port = 0;
  check(qorrpc_server_create(0, &server) == QORRPC_OK, "server listening");
  check(qorrpc_server_port(server, &port) == QORRPC_OK && port > 0, "the system chose a port");
  check(qorrpc_server_add_servant(server, "Greeter", greeter, &answer) == QORRPC_OK,
        "servant added");

  fflush(NULL);
  const pid_t child = fork();
  if (child == 0) {
    const int code = call_server(port);
    fflush(NULL);
    _exit(code);
  }
  /* Accept, answer the two requests, see the connection close; each step waits
   * at most 10 seconds. */
  for (int step = 0; step < 3; ++step) {
    check(qorrpc_server_serve_once(server, 10000, NULL) == QORRPC_OK, "serving step completed");
  }
  check(qorrpc_server_serve_once(server, 10000, NULL) == QORRPC_CONNECTION_CLOSED,
        "the client's connection closed");
  int status = 0;
  waitpid(child, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the client's checks held");
  qorrpc_server_destroy(server);

  if (failures == 0) puts("c_consumer: all checks held");
  return failures == 0 ? 0 : 1;
}
