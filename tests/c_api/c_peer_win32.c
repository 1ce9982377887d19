#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "c_peer.h"

struct c_peer {
  PROCESS_INFORMATION process;
  int ended;
};

c_peer* c_peer_start(const char* self, const char* role, const char* argument) {
  (void)self; /* main's argv[0] may be a path of the emulator's host */
  char path[MAX_PATH];
  if (GetModuleFileNameA(NULL, path, sizeof path) == 0) return NULL;
  char command_line[2 * MAX_PATH];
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
  CloseHandle(peer->process.hThread);
  return peer;
}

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
    WaitForSingleObject(peer->process.hProcess, INFINITE);
  }
  CloseHandle(peer->process.hProcess);
  free(peer);
}
