// The lookup of status texts, and each thread's last-error text and reason.
#include <cstdio>
#include <cstring>

#include "ipc/ipc.h"
#include "ipc/socket.h"

namespace {

// Indexed by the negated code.
constexpr const char* kStatusTexts[] = {
#define IPC_STATUS_TEXT(name, code, text) text,
    IPC_STATUS_MAP(IPC_STATUS_TEXT)
#undef IPC_STATUS_TEXT
};
constexpr int kStatusCount = sizeof kStatusTexts / sizeof kStatusTexts[0];

constexpr IpcStatus kStatusCodes[] = {
#define IPC_STATUS_CODE(name, code, text) name,
    IPC_STATUS_MAP(IPC_STATUS_CODE)
#undef IPC_STATUS_CODE
};

// The lookup indexes by the negated code, so the map must run 0, -1, -2, ...
constexpr bool codesRunDownFromZero() {
  for (int i = 0; i < kStatusCount; ++i) {
    if (kStatusCodes[i] != -i) return false;
  }
  return true;
}
static_assert(codesRunDownFromZero(), "the status map lists 0, -1, -2, ... without a gap");

// The unit's source path as the last-error text names it.
constexpr const char* kSourcePath = "QorRpc\\src\\ipc";

// Only failures write them, so the general thread-local look-up costs nothing that
// matters here.
thread_local char lastError[512] = "";
thread_local char lastReason[IPC_REASON_ROOM] = "";
// What the socket unit noted of its last failing call, until a report takes it.
thread_local char notedReason[IPC_REASON_ROOM] = "";

}  // namespace

const char* ipc_status_text(IpcStatus code) {
  if (code > 0 || code <= -kStatusCount) return "UNKNOWN";
  return kStatusTexts[-code];
}

void ipc_set_error(const char* statusText, int line) {
  std::snprintf(lastError, sizeof lastError, "%s at line %d in file %s", statusText, line,
                kSourcePath);
  lastReason[0] = '\0';
}

void ipc_set_error_with_reason(const char* statusText, int line) {
  ipc_set_error(statusText, line);
  std::memcpy(lastReason, notedReason, sizeof lastReason);
}

const char* ipc_last_error() {
  return lastError;
}

const char* ipc_last_reason() {
  return lastReason;
}

void ipc_note_reason(const char* where, IpcFailureCause cause, int platformError) {
  const char* said = ipc_cause_text(cause);
  if (said != nullptr) {
    std::snprintf(notedReason, sizeof notedReason, "%s: %s", where, said);
  } else {
    std::snprintf(notedReason, sizeof notedReason, "%s: system error %d", where, platformError);
  }
}

void ipc_note_peer_reason(std::uint32_t address, std::uint16_t port, IpcFailureCause cause,
                          int platformError) {
  char where[32];
  std::snprintf(where, sizeof where, "%u.%u.%u.%u:%u", (address >> 24) & 0xffu,
                (address >> 16) & 0xffu, (address >> 8) & 0xffu, address & 0xffu,
                static_cast<unsigned>(port));
  ipc_note_reason(where, cause, platformError);
}

void ipc_note_port_reason(std::uint16_t port, IpcFailureCause cause, int platformError) {
  char where[16];
  std::snprintf(where, sizeof where, "port %u", static_cast<unsigned>(port));
  ipc_note_reason(where, cause, platformError);
}
