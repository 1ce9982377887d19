/* Starts and reaps a child process, and sets up a loopback listener whose short queue is taken up
   by its own connections. The peer record carries the pid and whether it was reaped, so finishing
   knows if a kill is still due. The listener and its fillers stay open together until closed. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "c_peer.h"

extern char** environ;

struct c_peer {
  pid_t pid;
  int ended;
};

c_peer* c_peer_start(const char* self, const char* role, const char* argument) {
  c_peer* peer = calloc(1, sizeof *peer);
  if (peer == NULL) return NULL;
  char* argv[] = {(char*)self, (char*)role, (char*)argument, NULL};
  if (posix_spawn(&peer->pid, self, NULL, NULL, argv, environ) != 0) {
    free(peer);
    return NULL;
  }
  return peer;
}

int c_peer_wait(c_peer* peer, int milliseconds, int* exit_code) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  /* Polls in 10 ms steps: a bound of 25 sleeps at 0, 10 and 20 and gives up at 30, while 0 checks
     once without sleeping. */
  for (int waited = 0;; waited += 10) {
    int status = 0;
    if (waitpid(peer->pid, &status, WNOHANG) == peer->pid) {
      /* A reaped pid may be reused by the system, so c_peer_finish must not signal it. */
      peer->ended = 1;
      *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return 1;
    }
    if (waited >= milliseconds) return 0;
    nanosleep(&pause, NULL);
  }
}

void c_peer_finish(c_peer* peer) {
  if (peer == NULL) return;
  if (!peer->ended) {
    kill(peer->pid, SIGKILL);
    /* Reaps the killed child, which would otherwise stay a zombie. */
    waitpid(peer->pid, NULL, 0);
  }
  free(peer);
}

enum { SILENT_FILLERS = 3 };

struct c_silent {
  int listener;
  int fillers[SILENT_FILLERS];
};

c_silent* c_silent_open(int* port) {
  c_silent* silent = calloc(1, sizeof *silent);
  if (silent == NULL) return NULL;
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  silent->listener = socket(AF_INET, SOCK_STREAM, 0);
  /* Binding to port 0 lets the kernel choose; getsockname writes the chosen port into address for
     the fillers and the caller. */
  if (silent->listener < 0 ||
      bind(silent->listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(silent->listener, 0) != 0 ||
      getsockname(silent->listener, (struct sockaddr*)&address, &length) != 0) {
    if (silent->listener >= 0) close(silent->listener);
    free(silent);
    return NULL;
  }
  for (int at = 0; at < SILENT_FILLERS; ++at) {
    silent->fillers[at] = socket(AF_INET, SOCK_STREAM, 0);
    /* Non-blocking, so a connect the full queue leaves unanswered does not hang here. */
    fcntl(silent->fillers[at], F_SETFL, O_NONBLOCK);
    connect(silent->fillers[at], (struct sockaddr*)&address, sizeof address);
  }
  const struct timespec settle = {0, 100 * 1000 * 1000};
  nanosleep(&settle, NULL);
  *port = ntohs(address.sin_port);
  return silent;
}

void c_silent_close(c_silent* silent) {
  if (silent == NULL) return;
  for (int at = 0; at < SILENT_FILLERS; ++at) close(silent->fillers[at]);
  close(silent->listener);
  free(silent);
}
