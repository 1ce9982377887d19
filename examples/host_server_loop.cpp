// A host's server loop with qorrpc::wrap: listens, sets a participant port
// aside, and serves until a peer reports a fatal error through "SyncManager".
#include <iostream>
#include <string>

#include "kernel/Database.h"
#include "qorrpc/wrap.h"

namespace keys = qorrpc::wrap::setup_keys;

int main() {
  qorrpc::wrap::Server server;  // port 0: the system chooses
  std::cout << "listening on " << server.getHost() << ":" << server.getPort() << std::endl;

  // The setup services write into the process's database under
  // keys::kDirectory; the host reads and sets the same keys.
  const Database database;
  database.makeDir(keys::kDirectory);
  database.get<int>(keys::kPartPort) = 6001;  // for one "RegisterParticipant"

  for (;;) {
    // Up to 5 seconds per step; with stop handle -1 any communication failure,
    // the time limit passing included, returns false. Keep serving regardless.
    const bool served = server.serveOneRequest(5, -1);
    if (!served) continue;
    if (database.exists(keys::kMethod) &&
        database.get<std::string>(keys::kMethod) == "FatalError") {
      std::cout << "fatal error: " << database.get<std::string>(keys::kMessage) << "\n";
      return 1;
    }
  }
}
