// The tool's timeline, its threads and its deadline path. The preloaded
// tracer notes when the tool arms its deadline and its send timer, sends,
// quits on the echo, and each time a wait in poll ends because a descriptor
// woke it; these runs are kept apart from the ones whose CPU and memory are
// measured. The deadline path runs on a bus that routes none of the tool's
// events, so the tool waits connected, a fixed number of runs: its 95th
// percentile is bounded by an order statistic, which needs 72 runs to exist
// at all, and one look spends the whole of kAlpha.
#include "bench.h"

#include <algorithm>
#include <cstdio>

namespace bench {

Report deadline(Context &context)
{
  std::vector<double> report_to_echo;
  std::vector<double> send_to_echo;
  int timeline_failures = 0;
  for (int i = 0; i < 30; ++i) {
    Sample own = run({TOOL_PATH, "phase-" + std::to_string(i)}, context.traced);
    Trace trace = read_trace(context.trace);
    if (own.status != 0 || trace["report"].empty() || trace["send"].empty() ||
        trace["quit"].empty()) {
      ++timeline_failures;
      continue;
    }
    report_to_echo.push_back(static_cast<double>(trace["quit"][0] - trace["report"][0]) / 1000.0);
    send_to_echo.push_back(static_cast<double>(trace["quit"][0] - trace["send"][0]) / 1000.0);
  }
  std::vector<double> tool_threads;
  std::vector<double> limit_threads;
  int thread_failures = 0;
  int limit_thread_failures = 0;
  for (int i = 0; i < 10; ++i) {
    const Threads tool = max_threads({TOOL_PATH, "threads-" + std::to_string(i)}, context.on_bus);
    const Threads limit =
        max_threads({SPLIT_CLIENT_PATH, "threads-" + std::to_string(i)}, context.on_bus);
    if (tool.status == 0)
      tool_threads.push_back(tool.most);
    else
      ++thread_failures;
    if (limit.status == 0)
      limit_threads.push_back(limit.most);
    else
      ++limit_thread_failures;
  }

  PrivateBus deaf(
      R"(<policy context="default"><deny send_interface="post_cue_point.Event1"/></policy>)");
  Env traced_deaf = context.traced;
  traced_deaf["DBUS_SESSION_BUS_ADDRESS"] = deaf.address();
  std::vector<double> late;
  std::vector<double> woken;
  int failures = 0;
  const int runs = std::min(120, context.cap);
  for (int i = 0; i < runs; ++i) {
    Sample own = run({TOOL_PATH, "deadline"}, traced_deaf);
    Trace trace = read_trace(context.trace);
    context.raw.add("deadline", i, 0, "tool", 8, own);
    if (own.status != 1 || trace["armed"].empty() || trace["send"].empty()) {
      ++failures;
      continue;
    }
    late.push_back(static_cast<double>(own.ended_us - trace["armed"][0]) / 1000.0 - 2000.0);
    // Once sent, nothing should wake the loop before its deadline.
    const gint64 sent = trace["send"][0];
    woken.push_back(static_cast<double>(std::count_if(trace["woken"].begin(), trace["woken"].end(),
                                                      [sent](gint64 t) { return t > sent; })));
  }
  std::fprintf(stderr, "bench: deadline path: %d runs\n", runs);

  const Interval p95 = stats::quantile_interval(late, 0.95, kAlpha);
  const std::string p95_met = stats::verdict(p95, 5.0, failures);
  RatioTable ratios;
  char line[512];
  std::snprintf(line, sizeof line,
                "| tool, deadline exit after 2000 ms from arming, p95 (ms, not a ratio) | %.3f | "
                "%s (%s) | %zu | ≤ 5 ms | %s |\n",
                p95.median, range_text(p95).c_str(), level_text(kAlpha).c_str(), p95.n,
                p95_met.c_str());
  ratios.row(line);
  const double most_threads = stats::percentile(tool_threads, 1);
  std::snprintf(
      line, sizeof line,
      "| tool, threads, most seen in any run (a count) | %.0f | | %zu | = 1, every run | %s |\n",
      most_threads, tool_threads.size(),
      stats::every_run(tool_threads, 1, thread_failures).c_str());
  ratios.row(line);
  const double most_woken = stats::percentile(woken, 1);
  std::snprintf(
      line, sizeof line,
      "| tool, deadline path, wake-ups after the send, most in any run (a count) | %.0f | "
      "| %zu | 0, every run | %s |\n",
      most_woken, woken.size(), stats::every_run(woken, 0, failures).c_str());
  ratios.row(line);

  SampleTable samples;
  samples.row("tool, state report → echo", report_to_echo, "ms");
  samples.row("tool, send → echo", send_to_echo, "ms");
  samples.row("tool, deadline exit after 2000 ms from arming", late, "ms");
  samples.row("fair limit, threads, most seen", limit_threads, "");
  Report report;
  report.tables = ratios.out.str() + "\n" + samples.out.str();
  report.notes =
      "- deadline path: " + std::to_string(runs) + " runs, " + std::to_string(failures) +
      " without exit status 1 or their marks; timeline: " + std::to_string(timeline_failures) +
      " of 30 runs without exit status 0 or their marks; threads: " +
      std::to_string(thread_failures) + " of the tool's 10 runs and " +
      std::to_string(limit_thread_failures) + " of the fair limit's without exit status 0.\n";
  report.failures = failures + timeline_failures + thread_failures + limit_thread_failures;
  return report;
}

} // namespace bench
