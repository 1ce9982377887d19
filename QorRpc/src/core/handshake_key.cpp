// Reporting sites of this file are numbered from 21000 (see IPC_FAIL).
#define IPC_SITE_BASE 21000

#include <cstdlib>
#include <cstring>

#include "core/rpc.h"

namespace {

// Counts up to the zero and gives up at the first byte outside 0x20 to 0x7e.
bool isTenPrintableAscii(const char* text) {
  std::size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    // Reached with length 10 only when an eleventh character exists, so a longer text is never
    // read past that point.
    if (length >= static_cast<std::size_t>(RPC_HANDSHAKE_KEY_LENGTH)) return false;
    const auto c = static_cast<unsigned char>(text[length]);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return length == static_cast<std::size_t>(RPC_HANDSHAKE_KEY_LENGTH);
}

}  // namespace

IpcStatus rpc_handshake_key(char key[RPC_HANDSHAKE_KEY_LENGTH + 1]) {
  if (key == nullptr) return IPC_ERR_ARGS;
  const char* setting = std::getenv(RPC_HANDSHAKE_KEY_SETTING);
  // Only an unset variable falls back to the default; one set to an empty text is chosen, counts
  // as length 0 and is refused.
  const char* chosen = setting != nullptr ? setting : RPC_DEFAULT_HANDSHAKE_KEY;
  if (!isTenPrintableAscii(chosen)) {
    // The value decides who gets in, so the text names the setting, never its value.
    ipc_set_error(
        "Invalid handshake key setting QORLUX_RPC_HANDSHAKE_KEY (not ten printable ASCII "
        "characters)",
        IPC_SITE_BASE + __LINE__);
    return IPC_ERR_ARGS;
  }
  // The check above proved a zero at index 10, so these eleven bytes end the key.
  std::memcpy(key, chosen, RPC_HANDSHAKE_KEY_LENGTH + 1);
  return IPC_OK;
}

IpcStatus rpc_handshake_bytes(unsigned char bytes[RPC_HANDSHAKE_BYTES]) {
  if (bytes == nullptr) return IPC_ERR_ARGS;
  char key[RPC_HANDSHAKE_KEY_LENGTH + 1];
  const IpcStatus read = rpc_handshake_key(key);
  if (read != IPC_OK) return read;
  // The head's length counts the zero: 11, matching the sizeof key bytes copied after it.
  ipc_head_encode(IpcWireHead{WIRE_STRING, RPC_HANDSHAKE_KEY_LENGTH + 1}, bytes);
  std::memcpy(bytes + IPC_VALUE_HEAD_BYTES, key, sizeof key);
  return IPC_OK;
}
