// The measurements of the suite. Each starts its own peers, measures the
// library's calls side by side with a raw baseline and adds its rows.
#pragma once

#include <string>

#include "report.h"

namespace bench {

struct Options {
  int rounds = 7;               // side-by-side rounds per figure (at least 5)
  std::string outputDir = ".";  // where the CSV files go
};

// "ServiceProvider"."HasInterface" through qorrpc::wrap against a raw ping-pong of
// the same 71 and 30 bytes.
void measureSmallCall(const Options& options, Report& report);
// 1,000 small calls pipelined through qorrpc::wrap against the same calls one at
// a time and against the same bytes pipelined over raw TCP.
void measurePipelinedCalls(const Options& options, Report& report);
// 8M doubles one way (answered by one Int32) against a raw 64 MiB transfer.
void measureBulk(const Options& options, Report& report);
// Echoes of 1 to 8M doubles against raw echoes of the same bytes, also written to
// bulk_sizes.csv for the plot.
void measureBulkSizes(const Options& options, Report& report);
// 100k strings of 16 characters one way against the same bytes raw.
void measureStringArray(const Options& options, Report& report);
// 25 client processes making small calls against one server, against a raw
// poll() server.
void measureManyClients(const Options& options, Report& report);
// 4 client threads of this process, each with its own client, making small
// calls against one server, against one thread alone.
void measureClientThreads(const Options& options, Report& report);
// One client's small calls while 24 slow peers hold the server's other slots,
// against its calls to a server of its own.
void measureSlowPeers(const Options& options, Report& report);
// Peak resident memory of both sides of the 64 MiB call, and heap allocations
// per small call in steady state.
void measureMemory(const Options& options, Report& report);

}  // namespace bench
