// The cost against the value's size: the tool, the fair limit and the
// minimal limit with values from 1 B to the most one argument can hold,
// each size against the others at that size. The fair limit does the
// tool's per-value work (it hashes the value for its rule and again for its
// event, and would compare a peer's copy); the minimal limit, of the same
// shape (an executable and two shared libraries, as the tool's platform
// is), only what any client must: it encodes its value once, sends it, and
// knows its own echo by sender and serial without reading it.
#include "bench.h"

#include <cstdio>

namespace bench {

Report sizes(Context &context)
{
  // 131071 bytes: the most one argument can hold, with its NUL, on Linux.
  const std::vector<size_t> sizes{1, 1024, 16384, 65536, 131071};
  Series s{"value size", {}, {20, std::min(context.cap, 200)}};
  std::vector<Target> targets;
  using stats::paired_ratio;
  // Five figures a size, in this order.
  for (size_t bytes : sizes) {
    const std::string at = std::to_string(bytes) + " B";
    s.clients.push_back(client("tool " + at, TOOL_PATH, context.on_bus, bytes, true));
    s.clients.push_back(client("fair limit " + at, SPLIT_CLIENT_PATH, context.on_bus, bytes));
    s.clients.push_back(client("minimal limit " + at, MINIMAL_CLIENT_PATH, context.on_bus, bytes));
    for (const char *limit : {"fair limit ", "minimal limit "}) {
      const std::string other = limit + at;
      targets.emplace_back(
          "tool / " + other + ", CPU", &s,
          [&s, at, other](double a) {
            return paired_ratio(cpu(s["tool " + at]), cpu(s[other]), a);
          },
          1.1, "≤ 1.1");
      targets.emplace_back(
          "tool / " + other + ", overhead", &s,
          [&s, at, other](double a) {
            return paired_ratio(overhead(s["tool " + at]), overhead(s[other]), a);
          },
          1.1, "≤ 1.1");
    }
    targets.emplace_back("tool / fair limit " + at + ", peak RSS", &s, [&s, at](double a) {
      return paired_ratio(rss(s["tool " + at]), rss(s["fair limit " + at]), a);
    });
  }
  run_until_decided(s, targets, context.rng, context.raw);

  std::ostringstream table;
  table << "| value | CPU: tool, fair, minimal | CPU / fair (interval) | ≤ 1.1 | overhead / fair "
           "(interval) | ≤ 1.1 | CPU / minimal (interval) | ≤ 1.1 | overhead / minimal "
           "(interval) | ≤ 1.1 | RSS / fair | minor faults: tool, fair, minimal | rounds |\n"
        << "|---:|---:|---:|---|---:|---|---:|---|---:|---|---:|---:|---:|\n";
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string at = std::to_string(sizes[i]) + " B";
    std::string cells;
    for (size_t k = 0; k < 4; ++k) {
      const Target &target = targets[5 * i + k];
      const Interval interval = target.now();
      char cell[256];
      std::snprintf(cell, sizeof cell, " %.3f (%s) | %s |", interval.median,
                    range_text(interval).c_str(), met(target, interval).c_str());
      cells += cell;
    }
    const Interval r = targets[5 * i + 4].now();
    char line[1024];
    std::snprintf(line, sizeof line,
                  "| %s | %.2f, %.2f, %.2f ms |%s %.3f | %.0f, %.0f, %.0f | %zu |\n", at.c_str(),
                  stats::median(cpu(s["tool " + at])), stats::median(cpu(s["fair limit " + at])),
                  stats::median(cpu(s["minimal limit " + at])), cells.c_str(), r.median,
                  stats::median(minor_faults(s["tool " + at])),
                  stats::median(minor_faults(s["fair limit " + at])),
                  stats::median(minor_faults(s["minimal limit " + at])), r.n);
    table << line;
  }
  Report report;
  report.tables = table.str() + "\nEach interval at " + level_text(s.design.alpha()) + ".\n\n" +
                  method_table(targets);
  report.notes = "- value size: " + std::to_string(s.rounds) + " rounds of " +
                 std::to_string(s.clients.size()) + " clients, looks every " +
                 std::to_string(s.design.batch) + " up to " + std::to_string(s.design.cap) + "; " +
                 std::to_string(s.failed_rounds) + " rounds with a failed run.\n";
  report.failures = s.failed_rounds;
  return report;
}

} // namespace bench
