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
  // The times in ms that 99 and 99.9 in a hundred echoes stay within: the tail
  // without the one slowest, which a single stall of the machine can set.
  double p99Ms = 0;
  double p999Ms = 0;
};

Sharing shareOfServer(std::vector<ArrayEcho> echoes);

}  // namespace soak
