// Crowds on one bus, each client with a value of its own. The tool's and
// the fair limit's, on dbus-daemon and on dbus-broker, 100, 300 or 1000 of
// them started as fast as this process can fork or spread over 250 ms;
// three times each, the two clients in a fresh order each time. Then, on
// each bus, the tool's crowd, forked first and released together, grows
// until one of its runs does not end 0 within the deadline, and is narrowed
// down between the last crowd in which all ended 0 and the first in which
// one did not. (Started as fast as this process can fork, thousands arrive
// at about the rate a bus serves them, and none is lost.) The bus's own
// processor time per client shows what the bus pays: a bus with one thread
// that needs more of it for a crowd than the deadline allows loses runs.
#include "bench.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace bench {

namespace {

enum class Start { AtOnce, Spread, Released };

const char *start_name(Start start)
{
  return start == Start::AtOnce   ? "at once"
         : start == Start::Spread ? "over 250 ms"
                                  : "released together";
}

struct Crowd {
  std::string bus;
  int size;
  Start start;
  std::string client;
  int ok = 0;
  std::vector<double> walls;
  double bus_cpu_per_client_ms = 0;
  double span_ms = 0; // from the first start to the last exit
};

Crowd run_crowd(PrivateBus &crowd_bus, const Env &on_bus, const std::string &bus_name, int size,
                Start start, const char *program, const std::string &name)
{
  Env env = on_bus;
  env["DBUS_SESSION_BUS_ADDRESS"] = crowd_bus.address();
  const double cpu_before = crowd_bus.cpu_ms();
  std::map<pid_t, gint64> started;
  int gate[2] = {-1, -1};
  if (start == Start::Released && pipe2(gate, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  gint64 first = g_get_monotonic_time();
  for (int i = 0; i < size; ++i) {
    if (start == Start::Spread) {
      const gint64 due = first + 250000 * i / size;
      const gint64 now = g_get_monotonic_time();
      if (due > now)
        g_usleep(static_cast<gulong>(due - now));
    }
    gint64 t = g_get_monotonic_time();
    started[spawn({program, "crowd-" + std::to_string(i)}, env, -1, -1,
                  start == Start::Released ? gate : nullptr)] = t;
  }
  if (start == Start::Released) {
    first = g_get_monotonic_time();
    close(gate[1]);
    close(gate[0]);
    for (auto &entry : started)
      entry.second = first;
  }
  Crowd crowd{bus_name, size, start, name, 0, {}, 0, 0};
  while (!started.empty()) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0)
      break;
    if (started.count(pid) == 0)
      continue;
    crowd.walls.push_back(static_cast<double>(g_get_monotonic_time() - started[pid]) / 1000.0);
    crowd.ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    started.erase(pid);
  }
  crowd.span_ms = static_cast<double>(g_get_monotonic_time() - first) / 1000.0;
  crowd.bus_cpu_per_client_ms = (crowd_bus.cpu_ms() - cpu_before) / size;
  return crowd;
}

} // namespace

Report crowds(Context &context)
{
  std::vector<Crowd> crowds;
  std::string broker_note;
  std::ostringstream raw;
  raw << "bus\tclients\tstarted\tclient\trepeat\texit_0\tp50_ms\tp99_ms\tbus_cpu_per_client_"
         "ms\tspan_"
         "ms\n";
  auto keep = [&](const Crowd &done, const std::string &repeat) {
    raw << done.bus << '\t' << done.size << '\t' << start_name(done.start) << '\t' << done.client
        << '\t' << repeat << '\t' << done.ok << '\t' << stats::percentile(done.walls, 0.5) << '\t'
        << stats::percentile(done.walls, 0.99) << '\t' << done.bus_cpu_per_client_ms << '\t'
        << done.span_ms << '\n';
  };
  std::ostringstream limits;
  limits << "| bus | most clients, all exit 0 | first crowd with a loss | its exit 0 | bus CPU per "
            "client there | bus CPU over that crowd | its span |\n"
         << "|---|---:|---:|---:|---:|---:|---:|\n";
  int failures = 0;
  for (const std::string &bus_name : {std::string("dbus-daemon"), std::string("dbus-broker")}) {
    std::unique_ptr<PrivateBus> crowd_bus;
    if (bus_name == "dbus-broker")
      g_setenv("POST_CUE_POINT_TEST_BUS", "dbus-broker", TRUE);
    try {
      crowd_bus = std::make_unique<PrivateBus>();
    } catch (const std::exception &error) {
      broker_note = " dbus-broker could not be started (scripts/unpack-broker): " +
                    std::string(error.what()) + ".";
    }
    g_unsetenv("POST_CUE_POINT_TEST_BUS");
    if (!crowd_bus)
      continue;
    for (int repeat = 0; repeat < 3; ++repeat)
      for (int size : {100, 300, 1000})
        for (Start start : {Start::AtOnce, Start::Spread}) {
          const std::vector<size_t> order = stats::round_orders(1, 2, context.rng).front();
          for (size_t c : order) {
            crowds.push_back(run_crowd(*crowd_bus, context.on_bus, bus_name, size, start,
                                       c == 0 ? TOOL_PATH : SPLIT_CLIENT_PATH,
                                       c == 0 ? "tool" : "fair limit"));
            keep(crowds.back(), std::to_string(repeat));
            failures += size - crowds.back().ok;
          }
        }

    // The tool's crowd, released together, from 500 grown by half each time
    // up to 8000, then halved between the last good size and the first
    // lossy one down to steps of 100.
    const int most = 8000;
    int good = 0;
    std::unique_ptr<Crowd> lossy;
    auto grow_or_narrow = [&](int size) {
      Crowd done =
          run_crowd(*crowd_bus, context.on_bus, bus_name, size, Start::Released, TOOL_PATH, "tool");
      keep(done, "search");
      std::fprintf(stderr, "bench: crowds: %s, %d tools, %d exit 0\n", bus_name.c_str(), size,
                   done.ok);
      if (done.ok == size)
        good = size;
      else
        lossy = std::make_unique<Crowd>(done);
    };
    for (int size = 500;; size = std::min(most, size * 3 / 2)) {
      grow_or_narrow(size);
      if (lossy || size == most)
        break;
    }
    while (lossy && lossy->size - good > 100)
      grow_or_narrow((good + lossy->size) / 2);
    char line[512];
    if (lossy)
      std::snprintf(line, sizeof line, "| %s | %d | %d | %d | %.3f ms | %.0f ms | %.0f ms |\n",
                    bus_name.c_str(), good, lossy->size, lossy->ok, lossy->bus_cpu_per_client_ms,
                    lossy->bus_cpu_per_client_ms * lossy->size, lossy->span_ms);
    else
      std::snprintf(line, sizeof line, "| %s | %d (all tried) | none up to %d | | | | |\n",
                    bus_name.c_str(), good, most);
    limits << line;
  }

  // Each cell: the median over its three crowds, and their range.
  std::ostringstream table;
  table << "| bus | clients | started | client | exit 0 | p50 | p99 | bus CPU per client |\n"
        << "|---|---:|---|---|---:|---:|---:|---:|\n";
  std::map<std::tuple<std::string, int, Start, std::string>, std::vector<const Crowd *>> cells;
  for (const Crowd &crowd : crowds)
    cells[std::make_tuple(crowd.bus, crowd.size, crowd.start, crowd.client)].push_back(&crowd);
  using stats::median;
  using stats::percentile;
  for (const auto &[key, members] : cells) {
    std::vector<double> p50;
    std::vector<double> p99;
    std::vector<double> bus_cpu;
    int ok = 0;
    int all = 0;
    for (const Crowd *crowd : members) {
      p50.push_back(percentile(crowd->walls, 0.5));
      p99.push_back(percentile(crowd->walls, 0.99));
      bus_cpu.push_back(crowd->bus_cpu_per_client_ms);
      ok += crowd->ok;
      all += crowd->size;
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "| %s | %d | %s | %s | %d of %d | %.0f ms (%.0f–%.0f) | %.0f ms (%.0f–%.0f) | "
                  "%.3f ms (%.3f–%.3f) |\n",
                  std::get<0>(key).c_str(), std::get<1>(key), start_name(std::get<2>(key)),
                  std::get<3>(key).c_str(), ok, all, median(p50), percentile(p50, 0),
                  percentile(p50, 1), median(p99), percentile(p99, 0), percentile(p99, 1),
                  median(bus_cpu), percentile(bus_cpu, 0), percentile(bus_cpu, 1));
    table << line;
  }
  g_file_set_contents((context.out_dir + "/crowds.tsv").c_str(), raw.str().c_str(), -1, nullptr);
  Report report;
  report.tables = table.str() + "\n" + limits.str();
  report.notes = "- crowds: " + std::to_string(failures) +
                 " clients without exit status 0 in crowds of up to 1000; the search for each "
                 "bus's limit loses runs by design." +
                 broker_note + "\n";
  report.failures = failures;
  return report;
}

} // namespace bench
