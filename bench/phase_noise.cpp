// Noise: the tool on a quiet bus and on a bus flooded by flood.cpp with cue
// events of other values, thousands a second, paired by round.
#include "bench.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>

namespace bench {

// Starts a private bus beside the shared one and a flood process on it, then runs the same tool on
// both in every round until the targets are decided. Only the bus address differs between the two
// environments, so a ratio above 1 is what the unrelated events cost. The flood has to outlive the
// last round; only then is it stopped and its own count read.
Report noise(Context &context)
{
  PrivateBus noisy_bus;
  // A copy, so context.on_bus keeps the quiet bus's address for the other client.
  Env on_noisy = context.on_bus;
  on_noisy["DBUS_SESSION_BUS_ADDRESS"] = noisy_bus.address();
  const int rate = 5000;
  FILE *flood_out = nullptr;
  const gint64 flood_start = g_get_monotonic_time();
  pid_t flood = start_ready({FLOOD_PATH, std::to_string(rate)}, on_noisy, "flooding", &flood_out);
  Series n{"noise",
           {client("tool, quiet bus", TOOL_PATH, context.on_bus, 0, true),
            client("tool, flooded bus", TOOL_PATH, on_noisy, 0, true)},
           {20, std::min(context.cap, 200)}};
  using stats::paired_ratio;
  const std::vector<Target> targets{
      {"tool under noise / quiet, CPU", &n,
       [&n](double a) {
         return paired_ratio(cpu(n["tool, flooded bus"]), cpu(n["tool, quiet bus"]), a);
       },
       1.1, "≤ 1.1"},
      {"tool under noise / quiet, overhead", &n, [&n](double a) {
         // No bound goes with this target, unlike the CPU one: the figure is reported, not judged.
         return paired_ratio(overhead(n["tool, flooded bus"]), overhead(n["tool, quiet bus"]), a);
       }}};
  run_until_decided(n, targets, context.rng, context.raw);
  kill(flood, SIGTERM);
  unsigned long long flooded = 0;
  // Blocks until the flood has written its total or closed its end; with no number to read, the
  // rate comes out as 0.
  if (std::fscanf(flood_out, "%llu", &flooded) != 1)
    flooded = 0;
  waitpid(flood, nullptr, 0);
  std::fclose(flood_out);
  // The clock runs from before the launch to after the exit, in microseconds: 6,000,000 events in
  // 1,200 s give 5,000 a second.
  const double flood_rate = static_cast<double>(flooded) /
                            (static_cast<double>(g_get_monotonic_time() - flood_start) / 1e6);

  RatioTable ratios;
  for (const Target &target : targets)
    ratios.row(target);
  SampleTable samples;
  samples.row("tool, CPU, quiet bus", cpu(n["tool, quiet bus"]), "ms");
  samples.row("tool, CPU, flooded bus", cpu(n["tool, flooded bus"]), "ms");
  Report report;
  report.tables = ratios.out.str() + "\n" + method_table(targets) + "\n" + samples.out.str();
  report.notes = "- noise: " + std::to_string(n.rounds) + " rounds, looks every " +
                 std::to_string(n.design.batch) + " up to " + std::to_string(n.design.cap) + "; " +
                 std::to_string(n.failed_rounds) + " rounds with a failed run; " +
                 std::to_string(static_cast<int>(flood_rate)) +
                 " unrelated events a second on the flooded bus.\n";
  report.failures = n.failed_rounds;
  return report;
}

} // namespace bench
