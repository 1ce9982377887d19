// qorrpc-bench: every figure side by side with its raw baseline in one run.
//
//   qorrpc-bench [--rounds N] [--out DIR]
//                [--only memory|small|pipelined|bulk|sizes|strings|clients|threads|slow]
//
// Prints the table and writes DIR/bench.csv and DIR/bulk_sizes.csv.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "measurements.h"

// Checks the whole command line before anything runs, so a wrong option or measurement name ends
// with 2 and costs no measuring time. The chosen measurements then fill one report in table order,
// and it is printed and written only after the last of them.
int main(int argc, char** argv) {
  bench::Options options;
  std::string only;
  const char* usage =
      "usage: qorrpc-bench [--rounds N] [--out DIR]\n"
      "                    [--only "
      "memory|small|pipelined|bulk|sizes|strings|clients|threads|slow]\n";
  // Options come in pairs of name and value, hence the step of two. A name left without its value
  // gets the usage text: with "--rounds 9 --only", argc is 4 and i + 1 reaches it at i = 3.
  for (int i = 1; i < argc; i += 2) {
    const bool known = std::strcmp(argv[i], "--rounds") == 0 ||
                       std::strcmp(argv[i], "--out") == 0 || std::strcmp(argv[i], "--only") == 0;
    if (!known || i + 1 >= argc) {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
    if (std::strcmp(argv[i], "--rounds") == 0) options.rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--out") == 0) options.outputDir = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  // atoi gives 0 for text that is no number, so such a value also ends up as 5 rounds.
  if (options.rounds < 5) options.rounds = 5;
  ::signal(SIGPIPE, SIG_IGN);

  struct Measurement {
    const char* name;
    void (*run)(const bench::Options&, bench::Report&);
  };
  // Memory first, while this process is still small: its children start from it.
  const Measurement all[] = {
      {"memory", bench::measureMemory},
      {"small", bench::measureSmallCall},
      {"pipelined", bench::measurePipelinedCalls},
      {"bulk", bench::measureBulk},
      {"sizes", bench::measureBulkSizes},
      {"strings", bench::measureStringArray},
      {"clients", bench::measureManyClients},
      {"threads", bench::measureClientThreads},
      {"slow", bench::measureSlowPeers},
  };
  // An empty name selects every measurement.
  bool onlyIsKnown = only.empty();
  for (const Measurement& measurement : all) onlyIsKnown = onlyIsKnown || only == measurement.name;
  if (!onlyIsKnown) {
    std::fprintf(stderr, "no measurement named %s\n%s", only.c_str(), usage);
    return 2;
  }
  bench::Report report;
  for (const Measurement& measurement : all) {
    if (!only.empty() && only != measurement.name) continue;
    std::printf("measuring %s (%d rounds)...\n", measurement.name, options.rounds);
    // Stdout is fully buffered when it is not a terminal; without the flush the progress line
    // would appear only later.
    std::fflush(stdout);
    measurement.run(options, report);
  }
  report.print();
  report.writeCsv(options.outputDir + "/bench.csv");
  return 0;
}
