// Measures post_cue_point's round trip on the stand-in against limits that
// do the same round trip (see docs/benchmarks.md), phase by phase: the
// round trip, the cost against the value's size, noise, a peer's large
// event, the deadline path, and crowds. Prints the tables and writes them,
// with every run's raw figures, to the output directory.
// Usage: bench OUTPUT_DIR [MAX_ROUNDS [SEED [PHASE,...]]]   (default: every phase)
#include "bench.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

struct Phase {
  const char *name;
  bench::Report (*run)(bench::Context &);
};

constexpr Phase kPhases[] = {
    {"round-trip", bench::round_trip}, {"sizes", bench::sizes},       {"noise", bench::noise},
    {"large", bench::large_event},     {"deadline", bench::deadline}, {"crowds", bench::crowds},
};

} // namespace

int main(int argc, char **argv)
try {
  if (argc < 2)
    return 2;
  const std::string out_dir = argv[1];
  const int cap = argc > 2 ? std::max(2, std::atoi(argv[2])) : 400;
  const unsigned long seed = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20261224UL;
  const std::string wanted = argc > 4 ? "," + std::string(argv[4]) + "," : "";
  std::string known;
  for (const Phase &phase : kPhases)
    known += "," + std::string(phase.name) + ",";
  for (size_t at = 1; at < wanted.size(); at = wanted.find(',', at) + 1) {
    const std::string name = wanted.substr(at, wanted.find(',', at) - at);
    if (known.find("," + name + ",") == std::string::npos) {
      std::fprintf(stderr,
                   "bench: no phase %s (phases: round-trip, sizes, noise, large, "
                   "deadline, crowds)\n",
                   name.c_str());
      return 2;
    }
  }
  g_mkdir_with_parents(out_dir.c_str(), 0755);

  PrivateBus bus;
  bench::Context context{
      out_dir,
      cap,
      seed,
      std::mt19937(static_cast<std::mt19937::result_type>(seed)),
      {},
      bus,
      {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"LD_LIBRARY_PATH", STANDIN_LIB_DIR}},
      {},
      out_dir + "/trace.txt"};
  context.traced = context.on_bus;
  context.traced["LD_PRELOAD"] = PHASE_TRACE_PATH;
  context.traced["BENCH_TRACE"] = context.trace;

  // Warm the page cache and the bus before anything counts.
  for (const char *program :
       {TOOL_PATH, SPLIT_CLIENT_PATH, SDBUS_CLIENT_PATH, MINIMAL_CLIENT_PATH, BARE_CLIENT_PATH})
    bench::run({program, "warm"}, context.on_bus);

  std::string result;
  std::string notes;
  int failures = 0;
  for (const Phase &phase : kPhases) {
    if (!wanted.empty() && wanted.find("," + std::string(phase.name) + ",") == std::string::npos)
      continue;
    const bench::Report report = phase.run(context);
    result += "### " + std::string(phase.name) + "\n\n" + report.tables + "\n";
    notes += report.notes;
    failures += report.failures;
    if (!report.walls.empty())
      g_file_set_contents((out_dir + "/walls.dat").c_str(), report.walls.c_str(), -1, nullptr);
  }
  notes += "- seed " + std::to_string(seed) + ", at most " + std::to_string(cap) +
           " rounds a series; every interval from the order statistics, at the level each look "
           "may spend of a 2.5 % false \"yes\" (and \"no\").\n";
  result += notes;
  std::fputs(result.c_str(), stdout);
  g_file_set_contents((out_dir + "/results.md").c_str(), result.c_str(), -1, nullptr);
  g_file_set_contents((out_dir + "/runs.tsv").c_str(), context.raw.out.str().c_str(), -1, nullptr);
  return failures == 0 ? 0 : 1;
} catch (const std::exception &error) {
  std::fprintf(stderr, "bench: %s\n", error.what());
  return 1;
}
