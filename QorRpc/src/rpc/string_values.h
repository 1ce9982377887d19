// The reader and writer that MessageArgFactory registers for std::string
// elements, over the transport's string values. Internal to the library.
#pragma once

#include <cstdint>
#include <string>

#include "qor/rpc/MessageArg.h"

namespace Qor::Rpc {

// Reads `count` string values (of any length), one after the other, into
// targets[0..count). Each target gets the characters before the first zero byte
// of what arrived. On failure returns the transport's status at once; the target
// being read keeps what it held. count is 1 in every use.
IpcStatus readString(IpcHandle handle, std::string* targets, std::int32_t count);

// Writes `count` strings as string values, each up to its first zero byte.
IpcStatus writeString(IpcHandle handle, const std::string* sources, std::int32_t count);

}  // namespace Qor::Rpc
