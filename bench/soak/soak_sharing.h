// How the array echoes shared the server: for each echo, how many other array
// echoes ran beside it on average over its time, and the time per MiB of the
// echoes by that number. Tells a slow echo that waited for the others from one
// that was slow by its own work.
#pragma once

#include <cstdint>
#include <vector>

#include "soak_calls.h"

namespace soak {

struct SharingRow {
  int others = 0;  // echoes beside it, rounded down
  std::uint64_t echoes = 0;
  double meanMsPerMiB = 0;
  double slowestMsPerMiB = 0;
};

struct Sharing {
  std::vector<SharingRow> rows;  // by `others`, rising; rows without echoes left out
  double meanOthers = 0;         // over all echoes
  double slowestOthers = 0;      // beside the slowest echo
};

Sharing shareOfServer(std::vector<ArrayEcho> echoes);

}  // namespace soak
