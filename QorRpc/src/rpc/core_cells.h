// Argument objects as cells of the RPC core's lists, for the requests that a
// handler of the core's interface table answers. Internal to the library.
#pragma once

#include "core/rpc.h"
#include "qor/rpc/MessageArg.h"

namespace Qor::Rpc {

// Appends the argument as one cell. A single number is copied into the list; a
// string and a numeric array point into the argument's storage without copying,
// so the list must be freed before the argument changes or dies; a string array
// goes as an owned array of duplicated texts. CommunicationException(status, -1) when the core
// refuses the cell (a full list); IllegalArgTypeException for an argument of none of the seven
// element types.
void appendToArgList(const MessageArgBase& arg, IpcArgList& list);

}  // namespace Qor::Rpc
