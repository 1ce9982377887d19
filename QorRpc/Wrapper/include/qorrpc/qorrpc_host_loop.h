/* Serving from a host's own event loop, in C: the server's descriptors to watch
 * beside the host's own, the time by which it must be stepped, and a step that
 * does only what is ready and never waits. The rules of qorrpc.h hold here.
 *
 *   qorrpc_watch watch[QORRPC_MOST_WATCHED];
 *   int32_t count = 0, due = 0, handled = 0;
 *   qorrpc_server_watch(server, watch, QORRPC_MOST_WATCHED, &count);
 *   qorrpc_server_next_deadline(server, &due);
 *   ... poll the host's descriptors and watch[0 .. count), waiting at most `due`
 *       milliseconds when it is not -1 ...
 *   for (int i = 0; i < QORRPC_MOST_WATCHED; ++i)
 *     if (qorrpc_server_serve_ready(server, &handled, NULL) != QORRPC_OK || !handled) break;
 */
#ifndef QORRPC_QORRPC_HOST_LOOP_H
#define QORRPC_QORRPC_HOST_LOOP_H

#include "qorrpc/qorrpc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most descriptors a server asks to be watched: its listening socket and
 * one per connection. */
enum { QORRPC_MOST_WATCHED = 26 };

/* One descriptor to watch: a socket (an int on POSIX, a SOCKET on Windows),
 * and whether to watch it for input (for the first, a connection to accept)
 * and for room to send. */
typedef struct qorrpc_watch {
  uint64_t descriptor;
  int32_t read;
  int32_t write;
} qorrpc_watch;

/* The descriptors to watch now into `watch` (room for `room` of them) and their
 * number into `*count`; the listening socket comes first. They change with
 * every step: ask again each turn. QORRPC_INVALID_ARGUMENT for a null pointer
 * or a room below QORRPC_MOST_WATCHED. */
QORRPC_API qorrpc_status qorrpc_server_watch(const qorrpc_server* server, qorrpc_watch* watch,
                                             int32_t room, int32_t* count);

/* Milliseconds until the server must be stepped even with nothing ready (a
 * connection's progress limit) into `*milliseconds`: 0 when work waits
 * already, -1 when no limit runs. */
QORRPC_API qorrpc_status qorrpc_server_next_deadline(const qorrpc_server* server,
                                                     int32_t* milliseconds);

/* Does only what is ready now and never waits, handing out at most one thing
 * that happened: `*handled` is 1 when a connection was accepted or a request
 * answered, 0 when nothing was ready. The failures of qorrpc_server_serve_once
 * (never QORRPC_TIMED_OUT); `connection` as there. A host calls it a bounded
 * number of times a turn (QORRPC_MOST_WATCHED, say), so that its own work
 * waits no longer. */
QORRPC_API qorrpc_status qorrpc_server_serve_ready(qorrpc_server* server, int32_t* handled,
                                                   int32_t* connection);

#ifdef __cplusplus
}
#endif

#endif /* QORRPC_QORRPC_HOST_LOOP_H */
