/*
 * Starts the test program again as a child process with a role, and holds open a loopback port
 * that nobody accepts on. A peer is started, waited for and finished; finishing kills a child that
 * no wait has seen end. The silent listener keeps its own connections in the queue until it is
 * closed.
 */
#include <stdio.h>
#include <stdlib.h>
/* Windows Sockets before windows.h, which would bring the old interface. */
#include <winsock2.h>

#include <windows.h>

#include "c_peer.h"

struct c_peer {
  PROCESS_INFORMATION process;
  /* Set once a wait has seen the process end, so that c_peer_finish does not terminate it. */
  int ended;
};

c_peer* c_peer_start(const char* self, const char* role, const char* argument) {
  (void)self; /* main's argv[0] may be a path of the emulator's host */
  char path[MAX_PATH];
  if (GetModuleFileNameA(NULL, path, sizeof path) == 0) return NULL;
  char command_line[2 * MAX_PATH];
  /* The quotes keep a path with spaces together as the child's argv[0]. */
  snprintf(command_line, sizeof command_line, "\"%s\" %s %s", path, role, argument);
  c_peer* peer = calloc(1, sizeof *peer);
  if (peer == NULL) return NULL;
  STARTUPINFOA startup = {0};
  startup.cb = sizeof startup;
  if (!CreateProcessA(path, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                      &peer->process)) {
    free(peer);
    return NULL;
  }
  /* Closing the thread handle does not stop the child; the process handle stays open for waiting. */
  CloseHandle(peer->process.hThread);
  return peer;
}

/* Gives 0 and leaves exit_code alone when the child has not ended in time, so the caller may wait
   again. */
int c_peer_wait(c_peer* peer, int milliseconds, int* exit_code) {
  if (WaitForSingleObject(peer->process.hProcess, (DWORD)milliseconds) != WAIT_OBJECT_0) return 0;
  DWORD code = 0;
  GetExitCodeProcess(peer->process.hProcess, &code);
  peer->ended = 1;
  *exit_code = (int)code;
  return 1;
}

void c_peer_finish(c_peer* peer) {
  if (peer == NULL) return;
  if (!peer->ended) {
    TerminateProcess(peer->process.hProcess, 1);
    /* Termination is only requested above; this wait lasts until the process is gone. */
    WaitForSingleObject(peer->process.hProcess, INFINITE);
  }
  CloseHandle(peer->process.hProcess);
  free(peer);
}

enum { SILENT_FILLERS = 3 };

struct c_silent {
  SOCKET listener;
  SOCKET fillers[SILENT_FILLERS];
};

c_silent* c_silent_open(int* port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return NULL;
  c_silent* silent = calloc(1, sizeof *silent);
  if (silent == NULL) return NULL;
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  silent->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (silent->listener == INVALID_SOCKET ||
      bind(silent->listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(silent->listener, 0) != 0 ||
      getsockname(silent->listener, (struct sockaddr*)&address, &length) != 0) {
    if (silent->listener != INVALID_SOCKET) closesocket(silent->listener);
    free(silent);
    return NULL;
  }
  for (int at = 0; at < SILENT_FILLERS; ++at) {
    /* Without this, connect would block on a filler that finds the queue full. */
    u_long non_blocking = 1;
    silent->fillers[at] = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ioctlsocket(silent->fillers[at], FIONBIO, &non_blocking);
    connect(silent->fillers[at], (struct sockaddr*)&address, sizeof address);
  }
  Sleep(100);
  *port = ntohs(address.sin_port);
  return silent;
}

void c_silent_close(c_silent* silent) {
  if (silent == NULL) return;
  for (int at = 0; at < SILENT_FILLERS; ++at) closesocket(silent->fillers[at]);
  closesocket(silent->listener);
  free(silent);
}
