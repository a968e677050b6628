// The round trip: the tool twice (against itself, the null control), the
// fair limit, the single-binary limit, the bare GDBus client plus the
// 500 ms the tool waits by design, and a peer (mosquitto_rr on a local
// broker), once each in every round.
#include "bench.h"

#include <glib/gstdio.h>

#include <cmath>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace bench {

// Runs six clients side by side in each round, five on the session bus and one against a broker
// started here, and turns their samples into paired ratios, so that drift between rounds touches
// both sides of a ratio alike. The series fills up in run_until_decided, and everything after it,
// the tables, the notes and the plot's data, is read from that same series. The broker, its log
// and its config file live exactly as long as the rounds need them.
Report round_trip(Context &context)
{
  const Env &on_bus = context.on_bus;
  const int port = free_port();
  const std::string conf = context.out_dir + "/mosquitto.conf";
  g_file_set_contents(conf.c_str(),
                      ("listener " + std::to_string(port) +
                       " 127.0.0.1\nallow_anonymous true\nlog_dest stderr\nlog_type all\n")
                          .c_str(),
                      -1, nullptr);
  FILE *broker_out = nullptr;
  pid_t broker = start_ready({"mosquitto", "-c", conf}, {}, "running", &broker_out);
  // It logs every connection: read on, or it stops once the pipe is full.
  std::thread drain([broker_out] {
    // The text is thrown away. The loop ends only at end of file, which comes once the broker has
    // exited and its end of the pipe is closed.
    char text[4096];
    while (std::fgets(text, sizeof text, broker_out) != nullptr) {
    }
  });

  // Declared before its clients because the targets below hold its address and their lambdas
  // capture it by reference: it has to stay in place until the last table is written.
  Series m{"round trip", {}, {40, context.cap}};
  m.clients = {client("tool", TOOL_PATH, on_bus, 0, true),
               client("tool again", TOOL_PATH, on_bus, 0, true),
               client("fair limit", SPLIT_CLIENT_PATH, on_bus),
               client("single-binary limit", SDBUS_CLIENT_PATH, on_bus),
               client("bare GDBus client", BARE_CLIENT_PATH, on_bus)};
  Client peer;
  peer.name = "peer";
  // Request and response topic are the same, so the client gets its own message back as the reply,
  // and one process measures a full trip through the broker. Each round sends another text, such
  // as peer-7, and -W ends a wait without a reply after 5 seconds.
  peer.argv = [port](int round) {
    return std::vector<std::string>{"mosquitto_rr",
                                    "-h",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(port),
                                    "-t",
                                    "cue/bench",
                                    "-e",
                                    "cue/bench",
                                    "-m",
                                    "peer-" + std::to_string(round),
                                    "-W",
                                    "5"};
  };
  m.clients.push_back(peer);
  // The negative offset adds the 500 ms: a bare run of 12 ms counts as 512 ms.
  auto floor_walls = [&m] { return field(m["bare GDBus client"], &Sample::wall_ms, -500.0); };
  using stats::paired_ratio;
  // A target with a number is held to that bound. The null controls carry kNaN instead and pass
  // when their interval holds 1; the last four have no bound and are only reported.
  const std::vector<Target> targets{
      {"null control: the tool / itself, overhead", &m,
       [&m](double a) { return paired_ratio(overhead(m["tool again"]), overhead(m["tool"]), a); },
       kNaN, "interval holds 1", true},
      {"null control: the tool / itself, CPU", &m,
       [&m](double a) { return paired_ratio(cpu(m["tool again"]), cpu(m["tool"]), a); }, kNaN,
       "interval holds 1", true},
      {"tool / fair limit, overhead above 500 ms", &m,
       [&m](double a) { return paired_ratio(overhead(m["tool"]), overhead(m["fair limit"]), a); },
       1.05, "≤ 1.05"},
      {"tool / fair limit, CPU", &m,
       [&m](double a) { return paired_ratio(cpu(m["tool"]), cpu(m["fair limit"]), a); }, 1.1,
       "≤ 1.1"},
      {"tool / fair limit, peak RSS", &m,
       [&m](double a) { return paired_ratio(rss(m["tool"]), rss(m["fair limit"]), a); }, 1.05,
       "≤ 1.05"},
      {"tool / (bare GDBus client + 500 ms), wall", &m,
       [&m, floor_walls](double a) {
         // Whole wall times, so the 500 ms are in both sides and the ratio sits near 1: 515 ms
         // against 512 ms gives about 1.006, inside 1.01, though the same runs' overheads, 15 and
         // 12 ms, differ by a quarter.
         return paired_ratio(field(m["tool"], &Sample::wall_ms), floor_walls(), a);
       },
       1.01, "≤ 1.01"},
      {"tool's overhead / peer's round trip", &m,
       [&m](double a) {
         // The tool's designed wait is left out because the peer has none: 15 ms of overhead
         // against a 20 ms round trip gives 0.75.
         return paired_ratio(overhead(m["tool"]), field(m["peer"], &Sample::wall_ms), a);
       },
       1.0, "≤ 1"},
      {"tool / single-binary limit, overhead", &m,
       [&m](double a) {
         return paired_ratio(overhead(m["tool"]), overhead(m["single-binary limit"]), a);
       }},
      {"tool / single-binary limit, CPU", &m,
       [&m](double a) { return paired_ratio(cpu(m["tool"]), cpu(m["single-binary limit"]), a); }},
      {"the split's cost: fair / single-binary limit, overhead", &m,
       [&m](double a) {
         return paired_ratio(overhead(m["fair limit"]), overhead(m["single-binary limit"]), a);
       }},
      {"the split's cost: fair / single-binary limit, CPU", &m, [&m](double a) {
         return paired_ratio(cpu(m["fair limit"]), cpu(m["single-binary limit"]), a);
       }}};
  run_until_decided(m, targets, context.rng, context.raw);
  // The order matters. The drain keeps reading while the broker shuts down, so a full pipe cannot
  // hold up its exit; joining before the signal would wait forever, and closing the stream before
  // the join would take it from under the thread's fgets.
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  drain.join();
  std::fclose(broker_out);
  g_remove(conf.c_str());

  RatioTable ratios;
  for (const Target &target : targets)
    ratios.row(target);
  SampleTable samples;
  for (const char *name : {"tool", "fair limit", "single-binary limit"}) {
    samples.row(std::string(name) + ", wall", field(m[name], &Sample::wall_ms), "ms");
    samples.row(std::string(name) + ", CPU", cpu(m[name]), "ms");
    samples.row(std::string(name) + ", peak RSS", rss(m[name]), "KiB");
  }
  samples.row("bare GDBus client + 500 ms, wall", floor_walls(), "ms");
  samples.row("bare GDBus client, CPU", cpu(m["bare GDBus client"]), "ms");
  samples.row("peer: mosquitto_rr round trip, wall", field(m["peer"], &Sample::wall_ms), "ms");

  Report report;
  report.tables = ratios.out.str() + "\n" + method_table(targets) + "\n" + samples.out.str();
  report.notes = "- round trip: " + std::to_string(m.rounds) + " rounds of " +
                 std::to_string(m.clients.size()) + " clients, looks every " +
                 std::to_string(m.design.batch) + " up to " + std::to_string(m.design.cap) + "; " +
                 std::to_string(m.failed_rounds) + " rounds with a failed run.\n";
  // Counts rounds, not runs: two clients failing in the same round add 1.
  report.failures = m.failed_rounds;
  // The plot's data: the round trip's wall times, a line a round.
  std::ostringstream walls;
  // The four vectors share one index, the round, so a line sets side by side times measured in the
  // same round.
  const auto limit_walls = field(m["single-binary limit"], &Sample::wall_ms);
  const auto tool_walls = field(m["tool"], &Sample::wall_ms);
  const auto fair_walls = field(m["fair limit"], &Sample::wall_ms);
  const auto floors = floor_walls();
  // A round whose tool time is not finite gets no line, so there can be fewer lines than rounds.
  // The columns are single-binary limit, floor, tool, fair limit; whatever reads the plot's data
  // depends on that order.
  for (size_t i = 0; i < tool_walls.size(); ++i)
    if (std::isfinite(tool_walls[i]))
      walls << limit_walls[i] << " " << floors[i] << " " << tool_walls[i] << " " << fair_walls[i]
            << "\n";
  report.walls = walls.str();
  return report;
}

} // namespace bench
