// What qorrpc-host reads and sets in the process's database: the keys under
// "/direct-setup".
#pragma once

#include <cstdint>

#include "key_changes.h"

namespace qorrpc::tools {

// The items directly in "/direct-setup" by full path; empty while the directory
// does not exist.
KeySnapshot readSetupKeys();

// Makes "/direct-setup" when nothing is there: the setup services write their
// keys into it from the first call on. Throws the database's exceptions.
void makeSetupDirectory();

// True when "/direct-setup/part-port" holds something.
bool hasPartPort();

// Makes "/direct-setup" when nothing is there and puts `port` at
// "/direct-setup/part-port". Throws the database's exceptions.
void putPartPort(std::int32_t port);

}  // namespace qorrpc::tools
