/* The C tests' platform helpers: a peer process (this program started again
 * with a role and one argument on its command line, waited for with a bound),
 * and a silent address. */
#ifndef QORRPC_TESTS_C_PEER_H
#define QORRPC_TESTS_C_PEER_H

typedef struct c_peer c_peer;

/* Starts `self` (this program's path as main got it; the Windows form finds
 * its own) as `self role argument`; NULL when it cannot be started. */
c_peer* c_peer_start(const char* self, const char* role, const char* argument);

/* Waits up to `milliseconds` for the peer to end: 1 with its exit code in
 * `*exit_code` when it has ended, 0 while it still runs. */
int c_peer_wait(c_peer* peer, int milliseconds, int* exit_code);

/* Stops the peer if it still runs and frees the record (NULL is accepted). */
void c_peer_finish(c_peer* peer);

/* A listener on 127.0.0.1 that never accepts, its queue filled by connections
 * nobody takes: a further connect gets no answer at all. Its port in `*port`;
 * NULL when it cannot be made. */
typedef struct c_silent c_silent;
c_silent* c_silent_open(int* port);
void c_silent_close(c_silent* silent); /* NULL is accepted */

#endif
