// A typed value's head as its bytes come, and the checks every reader of a
// value makes of it: one spelling of each, for the blocking reads and for the
// readers that are fed bytes.
#define IPC_SITE_BASE 11000
#include <algorithm>
#include <cstring>

#include "ipc/ipc.h"

std::size_t ipc_head_take(IpcValueHead* head, const char* bytes, std::size_t n) {
  const std::size_t part = std::min(static_cast<std::size_t>(IPC_VALUE_HEAD_BYTES - head->have), n);
  std::memcpy(head->bytes + head->have, bytes, part);
  head->have += static_cast<std::int32_t>(part);
  return part;
}

IpcStatus ipc_check_values_head(IpcWireHead head, WireType expected, std::int32_t n) {
  if (head.type != expected) return IPC_FAIL(IPC_ERR_DATA_TYPE);
  if (head.count != n) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}

IpcStatus ipc_check_string_head(IpcWireHead head, std::int32_t room) {
  if (head.count > room) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  if (head.type != WIRE_STRING) return IPC_FAIL(IPC_ERR_DATA_TYPE);
  if (head.count < 0) return IPC_FAIL(IPC_ERR_ARGS);
  // A string always carries at least its zero.
  if (head.count == 0) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}

IpcStatus ipc_check_any_string_head(IpcWireHead head) {
  if (head.type != WIRE_STRING) return IPC_FAIL(IPC_ERR_DATA_TYPE);
  if (head.count < 0) return IPC_FAIL(IPC_ERR_MEMORY);
  if (head.count == 0) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}

IpcStatus ipc_check_string_end(const char* body, std::int32_t count) {
  if (body[count - 1] != '\0') return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}
