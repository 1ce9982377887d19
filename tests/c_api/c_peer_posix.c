#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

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
  for (int waited = 0;; waited += 10) {
    int status = 0;
    if (waitpid(peer->pid, &status, WNOHANG) == peer->pid) {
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
    waitpid(peer->pid, NULL, 0);
  }
  free(peer);
}
