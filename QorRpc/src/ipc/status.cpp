// The lookup of status texts, and each thread's last-error text.
#include "ipc/ipc.h"

#include <cstdio>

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

// Only failures write it, so the general thread-local look-up costs nothing that
// matters here.
thread_local char lastError[512] = "";

}  // namespace

const char* ipc_status_text(IpcStatus code) {
  if (code > 0 || code <= -kStatusCount) return "UNKNOWN";
  return kStatusTexts[-code];
}

void ipc_set_error(const char* statusText, int line) {
  std::snprintf(lastError, sizeof lastError, "%s at line %d in file %s", statusText, line,
                kSourcePath);
}

const char* ipc_last_error() {
  return lastError;
}
