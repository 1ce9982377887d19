// Checks the message fuzz targets apply to whatever a reader produced.
#pragma once

#include "fuzz_support.h"
#include "qor/rpc/Message.h"

namespace fuzz_support {

// Hands every argument to the core's cell list, as the server does for a handler
// of its interface table, and checks the list the way the core would send it.
void appendAllToCellList(const Qor::Rpc::Message& message);

// The bytes `message` writes. Aborts when writing fails: a message that was read
// completely must always be writable again.
Bytes encode(const Qor::Rpc::Message& message);

// Reads `bytes` back into `message`; aborts when that fails.
void decodeOrAbort(Qor::Rpc::Message& message, const Bytes& bytes);

}  // namespace fuzz_support
