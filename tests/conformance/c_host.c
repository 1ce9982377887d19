/* A host program of the C interface for the server conformance suite: makes
 * "/direct-setup" first, as a host program does before its peers come, serves
 * the built-in interfaces on a port the system chooses, prints
 * "listening on HOST:PORT" and serves until SIGINT or SIGTERM. As qorrpc-host
 * does, it takes [--part-port N]... (each put at "/direct-setup/part-port" once
 * the last was taken) and prints, after each serving step, the keys under
 * "/direct-setup" that peers changed: "KEY = VALUE" (strings as JSON string
 * literals) or "KEY removed". */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qorrpc/qorrpc.h"

#define SETUP_DIRECTORY "/direct-setup"
#define PART_PORT_KEY SETUP_DIRECTORY "/part-port"
#define MOST_KEYS 32
#define MOST_PART_PORTS 16

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

/* One key and its value as the line prints it. */
typedef struct {
  char* name;
  char* shown;
} shown_key;

typedef struct {
  shown_key keys[MOST_KEYS];
  size_t count;
} key_snapshot;

static char* copy_text(const char* text) {
  char* copy = malloc(strlen(text) + 1);
  if (copy != NULL) strcpy(copy, text);
  return copy;
}

/* A JSON string literal of the bytes; bytes from 0x80 on are copied as they are. */
static char* json_string(const char* bytes, size_t length) {
  char* out = malloc(length * 6 + 3);
  size_t at = 0;
  if (out == NULL) return NULL;
  out[at++] = '"';
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = (unsigned char)bytes[i];
    if (byte == '"' || byte == '\\') {
      out[at++] = '\\';
      out[at++] = (char)byte;
    } else if (byte < 0x20) {
      at += (size_t)sprintf(out + at, "\\u%04x", byte);
    } else {
      out[at++] = (char)byte;
    }
  }
  out[at++] = '"';
  out[at] = '\0';
  return out;
}

static char* shown_value(const char* path) {
  const char* type = NULL;
  char number[16];
  if (qorrpc_database_type(path, &type) != QORRPC_OK) return copy_text("<>");
  if (strcmp(type, "int") == 0) {
    int32_t value = 0;
    qorrpc_database_get_int32(path, &value);
    snprintf(number, sizeof number, "%d", (int)value);
    return copy_text(number);
  }
  if (strcmp(type, "string") == 0) {
    const char* text = NULL;
    size_t length = 0;
    qorrpc_database_get_string(path, &text, &length);
    return json_string(text, length);
  }
  char* other = malloc(strlen(type) + 3);
  if (other != NULL) sprintf(other, "<%s>", type);
  return other;
}

static void forget(key_snapshot* snapshot) {
  for (size_t i = 0; i < snapshot->count; ++i) {
    free(snapshot->keys[i].name);
    free(snapshot->keys[i].shown);
  }
  snapshot->count = 0;
}

static void read_keys(key_snapshot* snapshot) {
  const char* const* names = NULL;
  size_t count = 0;
  forget(snapshot);
  if (qorrpc_database_list(SETUP_DIRECTORY, &names, &count) != QORRPC_OK) return;
  /* The list belongs to this thread until its next use: copy the names first. */
  for (size_t i = 0; i < count && snapshot->count < MOST_KEYS; ++i) {
    char* path = malloc(strlen(SETUP_DIRECTORY) + strlen(names[i]) + 2);
    if (path == NULL) break;
    sprintf(path, "%s/%s", SETUP_DIRECTORY, names[i]);
    snapshot->keys[snapshot->count++].name = path;
  }
  for (size_t i = 0; i < snapshot->count; ++i) {
    snapshot->keys[i].shown = shown_value(snapshot->keys[i].name);
  }
}

/* One merge walk over both name-ordered snapshots, as qorrpc-host prints. */
static void print_changes(const key_snapshot* before, const key_snapshot* after) {
  size_t old = 0;
  size_t now = 0;
  while (old < before->count || now < after->count) {
    const int order = old == before->count  ? 1
                      : now == after->count ? -1
                                            : strcmp(before->keys[old].name, after->keys[now].name);
    if (order < 0) {
      printf("%s removed\n", before->keys[old++].name);
    } else if (order > 0) {
      printf("%s = %s\n", after->keys[now].name, after->keys[now].shown);
      ++now;
    } else {
      if (strcmp(before->keys[old].shown, after->keys[now].shown) != 0) {
        printf("%s = %s\n", after->keys[now].name, after->keys[now].shown);
      }
      ++old;
      ++now;
    }
  }
  fflush(stdout);
}

static void put_part_port(const int32_t* ports, size_t count, size_t* next) {
  int exists = 0;
  if (*next == count) return;
  qorrpc_database_exists(PART_PORT_KEY, &exists);
  if (exists) return;
  qorrpc_database_make_dir(SETUP_DIRECTORY);
  qorrpc_database_set_int32(PART_PORT_KEY, ports[(*next)++]);
}

int main(int argc, char** argv) {
  int32_t part_ports[MOST_PART_PORTS];
  size_t part_port_count = 0;
  size_t next_part_port = 0;
  for (int i = 1; i < argc; i += 2) {
    if (strcmp(argv[i], "--part-port") != 0 || i + 1 == argc ||
        part_port_count == MOST_PART_PORTS) {
      fprintf(stderr, "usage: c_host [--part-port N]...\n");
      return 2;
    }
    part_ports[part_port_count++] = (int32_t)atoi(argv[i + 1]);
  }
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
  put_part_port(part_ports, part_port_count, &next_part_port);
  printf("listening on %s:%d\n", host, (int)port);
  fflush(stdout);
  key_snapshot before = {0};
  key_snapshot after = {0};
  read_keys(&before);
  /* A peer's failure ends only that peer's connection: every outcome but a
   * stop request serves on. A failing accept is said once a spell; failures other
   * than a connection's loss or out-of-step input (a request refused for the
   * server's memory, say) get a line, as the C++ host gives them. */
  int accept_failure_shown = 0;
  while (!stop_requested) {
    const qorrpc_status status = qorrpc_server_serve_once(server, 200, NULL);
    if (status != QORRPC_OK && status != QORRPC_TIMED_OUT && status != QORRPC_CONNECTION_CLOSED &&
        status != QORRPC_COMMUNICATION_ERROR) {
      fprintf(stderr, "c_host: %s\n", qorrpc_last_error());
    }
    const char* accept_failure = "";
    qorrpc_server_accept_failure(server, &accept_failure);
    if (accept_failure[0] != '\0' && !accept_failure_shown) {
      fprintf(stderr, "c_host: not accepting connections: %s\n", accept_failure);
    }
    accept_failure_shown = accept_failure[0] != '\0';
    read_keys(&after);
    print_changes(&before, &after);
    put_part_port(part_ports, part_port_count, &next_part_port);
    read_keys(&before); /* its own puts are not reported */
  }
  forget(&before);
  forget(&after);
  qorrpc_server_destroy(server);
  return 0;
}
