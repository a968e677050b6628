// Measures post_cue_point's round trip on the stand-in against two limits
// (a minimal single-threaded sd-bus client in a GLib main loop doing the same
// round trip: as one binary, and split as the tool is into an executable
// and two shared libraries), a bare GDBus client plus the 500 ms delay, and
// a peer (mosquitto_rr on a local broker); crowds on dbus-daemon and
// dbus-broker; and prints the tables; see docs/benchmarks.md.
// Usage: bench OUTPUT_DIR [ROUNDS [SEED]]
#include "private_bus.h"
#include "stats.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using stats::Interval;
using stats::median;
using stats::paired_ratio;
using stats::percentile;
using stats::verdict;

struct Sample {
  int status = -1;
  double wall_ms = 0;
  double cpu_ms = 0;
  double rss_kb = 0;
  gint64 started_us = 0;
  gint64 ended_us = 0;
};

using Env = std::map<std::string, std::string>;

// Spawns argv with env laid over this process's own; out_fd, if given,
// receives its standard output and error, otherwise they go to /dev/null.
pid_t spawn(const std::vector<std::string> &argv, const Env &env, int out_fd = -1)
{
  std::vector<std::string> strings;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (env.count(name) == 0 && name != "DBUS_SESSION_BUS_ADDRESS")
      strings.push_back(text);
  }
  for (const auto &[name, value] : env)
    if (!value.empty())
      strings.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (auto &text : strings)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char *> args;
  for (const auto &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(out_fd >= 0 ? out_fd : null, STDOUT_FILENO);
    dup2(out_fd >= 0 ? out_fd : null, STDERR_FILENO);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid < 0)
    throw std::runtime_error("fork failed");
  return pid;
}

Sample finish(pid_t pid, gint64 started_us)
{
  Sample sample;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  sample.ended_us = g_get_monotonic_time();
  sample.started_us = started_us;
  sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  sample.wall_ms = static_cast<double>(sample.ended_us - started_us) / 1000.0;
  auto ms = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  sample.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  sample.rss_kb = static_cast<double>(usage.ru_maxrss);
  return sample;
}

Sample run(const std::vector<std::string> &argv, const Env &env)
{
  gint64 started = g_get_monotonic_time();
  return finish(spawn(argv, env), started);
}

std::vector<double> field(const std::vector<Sample> &samples, double Sample::*member)
{
  std::vector<double> values;
  for (const auto &sample : samples)
    values.push_back(sample.*member);
  return values;
}

struct Table {
  std::ostringstream out;

  Table()
  {
    out << "| measure | median | p25–p75 | min–max | n | target | ratio | met |\n"
        << "|---|---:|---:|---:|---:|---|---:|---|\n";
  }

  void row(const std::string &name, const std::vector<double> &values, const std::string &unit,
           const std::string &target = "", double ratio = 0, bool met = true)
  {
    char line[512];
    std::snprintf(
        line, sizeof line, "| %s | %.2f %s | %.2f–%.2f | %.2f–%.2f | %zu | %s | %s | %s |\n",
        name.c_str(), percentile(values, 0.5), unit.c_str(), percentile(values, 0.25),
        percentile(values, 0.75), percentile(values, 0), percentile(values, 1),
        static_cast<size_t>(
            std::count_if(values.begin(), values.end(), [](double v) { return std::isfinite(v); })),
        target.c_str(), target.empty() ? "" : (std::to_string(ratio).substr(0, 5)).c_str(),
        target.empty() ? "" : (met ? "yes" : "**no**"));
    out << line;
  }
};

std::map<std::string, std::vector<gint64>> read_trace(const std::string &path)
{
  std::map<std::string, std::vector<gint64>> marks;
  std::ifstream in(path);
  gint64 t = 0;
  std::string what;
  while (in >> t >> what)
    marks[what].push_back(t);
  g_remove(path.c_str());
  return marks;
}

int free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(address.sin_port);
}

// Starts a child that says on standard output or error when it is ready.
pid_t start_ready(const std::vector<std::string> &argv, const Env &env, const std::string &ready,
                  FILE **out)
{
  int fds[2];
  if (pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, fds[1]);
  close(fds[1]);
  *out = fdopen(fds[0], "r");
  char line[1024];
  while (std::fgets(line, sizeof line, *out) != nullptr)
    if (std::string(line).find(ready) != std::string::npos)
      return pid;
  throw std::runtime_error(argv[0] + " never became ready");
}

// The most threads the process had at any look, every millisecond or so.
double max_threads(const std::vector<std::string> &argv, const Env &env)
{
  pid_t pid = spawn(argv, env);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  size_t most = 0;
  for (;;) {
    if (GDir *dir = g_dir_open(tasks.c_str(), 0, nullptr)) {
      size_t count = 0;
      while (g_dir_read_name(dir) != nullptr)
        ++count;
      g_dir_close(dir);
      most = std::max(most, count);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return static_cast<double>(most);
    g_usleep(1000);
  }
}

struct RatioTable {
  std::ostringstream out;

  RatioTable()
  {
    out << "| ratio, paired by round | median | 95 % interval | rounds | target | met |\n"
        << "|---|---:|---:|---:|---|---|\n";
  }

  void row(const std::string &name, const Interval &ratio, const std::string &target = "",
           const std::string &met = "")
  {
    char line[512];
    std::snprintf(line, sizeof line, "| %s | %.3f | %.3f–%.3f | %zu | %s | %s |\n", name.c_str(),
                  ratio.median, ratio.low, ratio.high, ratio.n, target.c_str(), met.c_str());
    out << line;
  }
};

std::vector<double> minus(const std::vector<double> &values, double amount)
{
  std::vector<double> result;
  for (double value : values)
    result.push_back(value - amount);
  return result;
}

} // namespace

int main(int argc, char **argv)
try {
  if (argc < 2)
    return 2;
  const std::string out_dir = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 61;
  const unsigned long seed = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20261224UL;
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  g_mkdir_with_parents(out_dir.c_str(), 0755);
  const std::string trace = out_dir + "/trace.txt";

  PrivateBus bus;
  const Env on_bus{{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                   {"LD_LIBRARY_PATH", STANDIN_LIB_DIR}};
  Env traced = on_bus;
  traced["LD_PRELOAD"] = PHASE_TRACE_PATH;
  traced["BENCH_TRACE"] = trace;
  // A bus that routes none of the tool's events: the run waits for its
  // deadline while connected.
  PrivateBus deaf(
      R"(<policy context="default"><deny send_interface="post_cue_point.Event1"/></policy>)");
  Env traced_deaf = traced;
  traced_deaf["DBUS_SESSION_BUS_ADDRESS"] = deaf.address();

  // Warm the page cache and the bus before anything counts.
  for (const char *program : {TOOL_PATH, SPLIT_CLIENT_PATH, SDBUS_CLIENT_PATH, BARE_CLIENT_PATH})
    run({program, "warm"}, on_bus);

  std::vector<Sample> floor;
  std::vector<Sample> limit;
  std::vector<Sample> tool;
  std::vector<Sample> peer;
  std::vector<Sample> noisy;
  std::vector<double> floor_walls;
  std::vector<double> report_to_echo;
  std::vector<double> send_to_echo;
  std::vector<double> deadline_late;
  std::vector<double> deadline_walls;
  std::vector<double> deadline_woken;
  std::vector<double> tool_threads;
  std::vector<double> limit_threads;
  int failures = 0;
  // One run of each in every round, in an order shuffled anew each round,
  // so that neither whatever else the machine does nor a warm CPU after the
  // previous run falls on one client more than another. The tool runs
  // twice: against itself it is the null control.
  std::vector<Sample> again;
  std::vector<Sample> fair;
  const std::vector<std::pair<const char *, std::vector<Sample> *>> clients{
      {TOOL_PATH, &tool},
      {TOOL_PATH, &again},
      {SPLIT_CLIENT_PATH, &fair},
      {SDBUS_CLIENT_PATH, &limit},
      {BARE_CLIENT_PATH, &floor}};
  const auto orders = stats::round_orders(runs, clients.size(), rng);
  for (int i = 0; i < runs; ++i) {
    for (size_t c : orders[static_cast<size_t>(i)]) {
      Sample sample =
          run({clients[c].first, "round-" + std::to_string(i) + "-" + std::to_string(c)}, on_bus);
      // A failed run measures nothing: its round drops out of every ratio
      // that pairs with it, and the ratio says on how many rounds it rests.
      if (sample.status != 0) {
        ++failures;
        sample.wall_ms = sample.cpu_ms = sample.rss_kb = std::numeric_limits<double>::quiet_NaN();
      }
      clients[c].second->push_back(sample);
    }
  }
  for (const Sample &bare : floor)
    floor_walls.push_back(bare.wall_ms + 500.0);
  for (int i = 0; i < std::max(3, runs / 6); ++i) {
    tool_threads.push_back(max_threads({TOOL_PATH, "threads-" + std::to_string(i)}, on_bus));
    limit_threads.push_back(
        max_threads({SDBUS_CLIENT_PATH, "threads-" + std::to_string(i)}, on_bus));
  }
  for (int i = 0; i < runs; ++i) {
    Sample own = run({TOOL_PATH, "phase-" + std::to_string(i)}, traced);
    failures += own.status != 0;
    auto marks = read_trace(trace);
    if (marks["report"].empty() || marks["send"].empty() || marks["quit"].empty())
      continue;
    report_to_echo.push_back(static_cast<double>(marks["quit"][0] - marks["report"][0]) / 1000.0);
    send_to_echo.push_back(static_cast<double>(marks["quit"][0] - marks["send"][0]) / 1000.0);
  }
  for (int i = 0; i < std::max(3, runs / 6); ++i) {
    Sample own = run({TOOL_PATH, "deadline"}, traced_deaf);
    failures += own.status != 1;
    auto marks = read_trace(trace);
    deadline_walls.push_back(own.wall_ms);
    if (marks["armed"].empty() || marks["send"].empty())
      continue;
    deadline_late.push_back(static_cast<double>(own.ended_us - marks["armed"][0]) / 1000.0 -
                            2000.0);
    // Once sent, nothing should wake the loop before its deadline.
    const gint64 sent = marks["send"][0];
    deadline_woken.push_back(static_cast<double>(std::count_if(
        marks["woken"].begin(), marks["woken"].end(), [sent](gint64 t) { return t > sent; })));
  }

  // The peer: mosquitto_rr publishing to its own topic on a local broker.
  const int port = free_port();
  const std::string conf = out_dir + "/mosquitto.conf";
  g_file_set_contents(conf.c_str(),
                      ("listener " + std::to_string(port) +
                       " 127.0.0.1\nallow_anonymous true\nlog_dest stderr\nlog_type all\n")
                          .c_str(),
                      -1, nullptr);
  FILE *broker_out = nullptr;
  pid_t broker = start_ready({"mosquitto", "-c", conf}, {}, "running", &broker_out);
  for (int i = 0; i < runs; ++i) {
    Sample rr = run({"mosquitto_rr", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                     "cue/bench", "-e", "cue/bench", "-m", "peer-" + std::to_string(i), "-W", "5"},
                    {});
    failures += rr.status != 0;
    peer.push_back(rr);
  }
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  std::fclose(broker_out);
  g_remove(conf.c_str());

  // Noise: unrelated events on the same bus, thousands a second.
  const int rate = 5000;
  FILE *flood_out = nullptr;
  gint64 flood_start = g_get_monotonic_time();
  pid_t flood = start_ready({FLOOD_PATH, std::to_string(rate)}, on_bus, "flooding", &flood_out);
  for (int i = 0; i < std::max(5, runs / 2); ++i) {
    Sample own = run({TOOL_PATH, "noisy-" + std::to_string(i)}, on_bus);
    failures += own.status != 0;
    noisy.push_back(own);
  }
  kill(flood, SIGTERM);
  unsigned long long flooded = 0;
  if (std::fscanf(flood_out, "%llu", &flooded) != 1)
    flooded = 0;
  waitpid(flood, nullptr, 0);
  std::fclose(flood_out);
  double flood_rate = static_cast<double>(flooded) /
                      (static_cast<double>(g_get_monotonic_time() - flood_start) / 1e6);

  // Crowds on one bus, each client with a value of its own: the tool's and
  // the fair limit's, on dbus-daemon and on dbus-broker, started as fast as
  // this process can fork or spread over 250 ms; the bus's own processor
  // time per client shows what the bus pays.
  struct Crowd {
    std::string bus;
    int size;
    bool spread;
    std::string client;
    int ok;
    std::vector<double> walls;
    double bus_cpu_per_client_ms;
  };
  std::vector<Crowd> crowds;
  auto run_crowd = [&](PrivateBus &crowd_bus, const std::string &bus_name, int size, bool spread,
                       const char *program, const std::string &client) {
    Env env = on_bus;
    env["DBUS_SESSION_BUS_ADDRESS"] = crowd_bus.address();
    const double cpu_before = crowd_bus.cpu_ms();
    std::map<pid_t, gint64> started;
    const gint64 first = g_get_monotonic_time();
    for (int i = 0; i < size; ++i) {
      if (spread) {
        const gint64 due = first + 250000 * i / size;
        const gint64 now = g_get_monotonic_time();
        if (due > now)
          g_usleep(static_cast<gulong>(due - now));
      }
      gint64 t = g_get_monotonic_time();
      started[spawn({program, "crowd-" + std::to_string(i)}, env)] = t;
    }
    Crowd crowd{bus_name, size, spread, client, 0, {}, 0};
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
    crowd.bus_cpu_per_client_ms = (crowd_bus.cpu_ms() - cpu_before) / size;
    failures += size - crowd.ok;
    crowds.push_back(crowd);
  };
  std::string broker_note;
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
    for (int size : {100, 300, 1000})
      for (bool spread : {false, true}) {
        run_crowd(*crowd_bus, bus_name, size, spread, TOOL_PATH, "tool");
        run_crowd(*crowd_bus, bus_name, size, spread, SPLIT_CLIENT_PATH, "fair limit");
      }
  }

  // --- the tables -----------------------------------------------------------
  // Every target is computed here from the figures: a ratio's "met" from its
  // interval, the others from the figure against its bound.
  Table table;
  std::vector<double> tool_walls = field(tool, &Sample::wall_ms);
  std::vector<double> overhead = minus(tool_walls, 500.0);
  std::vector<double> again_overhead = minus(field(again, &Sample::wall_ms), 500.0);
  std::vector<double> fair_overhead = minus(field(fair, &Sample::wall_ms), 500.0);
  std::vector<double> limit_overhead = minus(field(limit, &Sample::wall_ms), 500.0);
  std::vector<double> peer_walls = field(peer, &Sample::wall_ms);
  const double peer_ratio = median(overhead) / median(peer_walls);
  const double noise_ratio =
      median(field(noisy, &Sample::cpu_ms)) / median(field(tool, &Sample::cpu_ms));
  const double most_threads = percentile(tool_threads, 1);
  const double late = percentile(deadline_late, 1);
  const double woken = percentile(deadline_woken, 1);

  table.row("fair limit: split sd-bus client, wall", field(fair, &Sample::wall_ms), "ms");
  table.row("fair limit: overhead above its 500 ms", fair_overhead, "ms");
  table.row("fair limit: CPU", field(fair, &Sample::cpu_ms), "ms");
  table.row("fair limit: peak RSS", field(fair, &Sample::rss_kb), "KiB");
  table.row("single-binary limit: wall", field(limit, &Sample::wall_ms), "ms");
  table.row("single-binary limit: overhead above its 500 ms", limit_overhead, "ms");
  table.row("single-binary limit: CPU", field(limit, &Sample::cpu_ms), "ms");
  table.row("single-binary limit: peak RSS", field(limit, &Sample::rss_kb), "KiB");
  table.row("single-binary limit: threads, most seen", limit_threads, "");
  table.row("bare GDBus client + 500 ms, wall", floor_walls, "ms");
  table.row("bare GDBus client, CPU", field(floor, &Sample::cpu_ms), "ms");
  table.row("peer: mosquitto_rr round trip, wall", peer_walls, "ms");
  table.row("tool, success, wall", tool_walls, "ms");
  table.row("tool, overhead above its 500 ms", overhead, "ms", "≤ 1 × peer's round trip",
            peer_ratio, peer_ratio <= 1.0);
  table.row("tool, success, CPU", field(tool, &Sample::cpu_ms), "ms");
  table.row("tool, success, peak RSS", field(tool, &Sample::rss_kb), "KiB");
  table.row("tool, threads, most seen", tool_threads, "", "= 1 (ratio: most / 1)", most_threads,
            most_threads == 1.0);
  table.row("tool, state report → echo", report_to_echo, "ms");
  table.row("tool, send → echo", send_to_echo, "ms");
  table.row("tool, deadline path, wall", deadline_walls, "ms");
  table.row("tool, deadline exit after 2000 ms from arming", deadline_late, "ms",
            "≤ 5 ms, every run (ratio: max / 5)", late / 5.0, late <= 5.0);
  table.row("tool, deadline path, wake-ups after the send", deadline_woken, "",
            "0, every run (ratio: max)", woken, woken == 0.0);
  table.row("tool under noise, wall", field(noisy, &Sample::wall_ms), "ms");
  table.row("tool under noise, CPU", field(noisy, &Sample::cpu_ms), "ms", "≤ 1.1 × quiet CPU",
            noise_ratio, noise_ratio <= 1.1);

  RatioTable ratios;
  auto cpu = [](const std::vector<Sample> &samples) { return field(samples, &Sample::cpu_ms); };
  auto rss = [](const std::vector<Sample> &samples) { return field(samples, &Sample::rss_kb); };
  const Interval null_overhead = paired_ratio(again_overhead, overhead, rng);
  const Interval null_cpu = paired_ratio(cpu(again), cpu(tool), rng);
  auto holds_one = [](const Interval &ratio) {
    return ratio.low <= 1.0 && ratio.high >= 1.0 ? "yes" : "**no**";
  };
  ratios.row("null control: the tool / itself, overhead", null_overhead, "interval holds 1",
             holds_one(null_overhead));
  ratios.row("null control: the tool / itself, CPU", null_cpu, "interval holds 1",
             holds_one(null_cpu));
  const Interval fair_o = paired_ratio(overhead, fair_overhead, rng);
  const Interval fair_c = paired_ratio(cpu(tool), cpu(fair), rng);
  const Interval fair_r = paired_ratio(rss(tool), rss(fair), rng);
  ratios.row("tool / fair limit, overhead", fair_o, "≤ 1.05", verdict(fair_o, 1.05));
  ratios.row("tool / fair limit, CPU", fair_c, "≤ 1.1", verdict(fair_c, 1.1));
  ratios.row("tool / fair limit, peak RSS", fair_r, "≤ 1.05", verdict(fair_r, 1.05));
  ratios.row("tool / single-binary limit, overhead", paired_ratio(overhead, limit_overhead, rng));
  ratios.row("tool / single-binary limit, CPU", paired_ratio(cpu(tool), cpu(limit), rng));
  ratios.row("the split's cost: fair / single-binary limit, overhead",
             paired_ratio(fair_overhead, limit_overhead, rng));
  ratios.row("the split's cost: fair / single-binary limit, CPU",
             paired_ratio(cpu(fair), cpu(limit), rng));
  const Interval floor_w = paired_ratio(tool_walls, floor_walls, rng);
  ratios.row("tool / (bare GDBus client + 500 ms), wall", floor_w, "≤ 1.01",
             verdict(floor_w, 1.01));

  std::ostringstream crowd_table;
  crowd_table << "| bus | clients | started | client | exit 0 | p50 | p99 | bus CPU per client |\n"
              << "|---|---:|---|---|---:|---:|---:|---:|\n";
  for (const Crowd &crowd : crowds) {
    char line[512];
    std::snprintf(line, sizeof line, "| %s | %d | %s | %s | %d | %.0f ms | %.0f ms | %.3f ms |\n",
                  crowd.bus.c_str(), crowd.size, crowd.spread ? "over 250 ms" : "at once",
                  crowd.client.c_str(), crowd.ok, percentile(crowd.walls, 0.5),
                  percentile(crowd.walls, 0.99), crowd.bus_cpu_per_client_ms);
    crowd_table << line;
  }

  std::ostringstream notes;
  notes << "\nRounds: " << runs << ", each running the five clients once in an order shuffled"
        << " with seed " << seed << "; intervals: 4000 bootstrap resamples of the rounds."
        << " Noise: " << static_cast<int>(flood_rate)
        << " unrelated events a second on the same bus. Runs with a wrong status: " << failures
        << "." << broker_note << "\n";
  std::string result =
      table.out.str() + "\n" + ratios.out.str() + "\n" + crowd_table.str() + notes.str();
  std::fputs(result.c_str(), stdout);
  g_file_set_contents((out_dir + "/results.md").c_str(), result.c_str(), -1, nullptr);

  std::ostringstream walls;
  std::vector<double> limit_walls = field(limit, &Sample::wall_ms);
  std::vector<double> fair_walls = field(fair, &Sample::wall_ms);
  for (size_t i = 0; i < tool.size(); ++i)
    walls << limit_walls[i] << " " << floor_walls[i] << " " << tool_walls[i] << " " << fair_walls[i]
          << "\n";
  g_file_set_contents((out_dir + "/walls.dat").c_str(), walls.str().c_str(), -1, nullptr);
  return failures == 0 ? 0 : 1;
} catch (const std::exception &error) {
  std::fprintf(stderr, "bench: %s\n", error.what());
  return 1;
}
