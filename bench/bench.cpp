// Measures post_cue_point's round trip on the stand-in against its limit (a
// minimal single-threaded sd-bus client in a GLib main loop doing the same
// round trip), a bare GDBus client plus the 500 ms delay, and a peer
// (mosquitto_rr on a local broker), and prints one table; see
// docs/benchmarks.md.
// Usage: bench OUTPUT_DIR [RUNS]
#include "private_bus.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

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

double percentile(std::vector<double> values, double p)
{
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  double at = p * static_cast<double>(values.size() - 1);
  auto low = static_cast<size_t>(at);
  size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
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
        percentile(values, 0.75), percentile(values, 0), percentile(values, 1), values.size(),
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

double median(const std::vector<double> &values)
{
  return percentile(values, 0.5);
}

} // namespace

int main(int argc, char **argv)
try {
  if (argc < 2)
    return 2;
  const std::string out_dir = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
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
  run({TOOL_PATH, "warm"}, on_bus);
  run({SDBUS_CLIENT_PATH, "warm"}, on_bus);
  run({BARE_CLIENT_PATH, "warm"}, on_bus);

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
  // Interleaved, so that whatever else the machine does falls on all three.
  for (int i = 0; i < runs; ++i) {
    Sample bare = run({BARE_CLIENT_PATH, "floor-" + std::to_string(i)}, on_bus);
    Sample least = run({SDBUS_CLIENT_PATH, "limit-" + std::to_string(i)}, on_bus);
    Sample own = run({TOOL_PATH, "bench-" + std::to_string(i)}, on_bus);
    failures += (bare.status != 0) + (least.status != 0) + (own.status != 0);
    floor.push_back(bare);
    floor_walls.push_back(bare.wall_ms + 500.0);
    limit.push_back(least);
    tool.push_back(own);
  }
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

  // Concurrency: a crowd together on one bus, each with a value of its own;
  // the tool's and then the limit's, for what the bus itself allows.
  const int crowd_size = 1000;
  auto run_crowd = [&](const char *program, int *ok) {
    std::map<pid_t, gint64> started;
    for (int i = 0; i < crowd_size; ++i) {
      gint64 t = g_get_monotonic_time();
      started[spawn({program, "crowd-" + std::to_string(i)}, on_bus)] = t;
    }
    std::vector<double> walls;
    *ok = 0;
    while (!started.empty()) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, 0);
      if (pid < 0)
        break;
      walls.push_back(static_cast<double>(g_get_monotonic_time() - started[pid]) / 1000.0);
      *ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
      started.erase(pid);
    }
    return walls;
  };
  int crowd_ok = 0;
  int limit_crowd_ok = 0;
  std::vector<double> crowd_walls = run_crowd(TOOL_PATH, &crowd_ok);
  std::vector<double> limit_crowd_walls = run_crowd(SDBUS_CLIENT_PATH, &limit_crowd_ok);
  failures += (crowd_size - crowd_ok) + (crowd_size - limit_crowd_ok);

  // --- the table ------------------------------------------------------------
  // Every target is a ratio computed here from the figures, and "met"
  // compares that ratio with its bound.
  Table table;
  std::vector<double> tool_walls = field(tool, &Sample::wall_ms);
  auto above_delay = [](const std::vector<double> &walls) {
    std::vector<double> overhead;
    for (double wall : walls)
      overhead.push_back(wall - 500.0);
    return overhead;
  };
  std::vector<double> overhead = above_delay(tool_walls);
  std::vector<double> limit_overhead = above_delay(field(limit, &Sample::wall_ms));
  std::vector<double> peer_walls = field(peer, &Sample::wall_ms);
  const double limit_ratio = median(overhead) / median(limit_overhead);
  const double peer_ratio = median(overhead) / median(peer_walls);
  const double floor_ratio = median(tool_walls) / median(floor_walls);
  const double cpu_ratio =
      median(field(tool, &Sample::cpu_ms)) / median(field(limit, &Sample::cpu_ms));
  const double rss_ratio =
      median(field(tool, &Sample::rss_kb)) / median(field(limit, &Sample::rss_kb));
  const double noise_ratio =
      median(field(noisy, &Sample::cpu_ms)) / median(field(tool, &Sample::cpu_ms));
  const double most_threads = percentile(tool_threads, 1);
  const double late = percentile(deadline_late, 1);
  const double woken = percentile(deadline_woken, 1);
  const double crowd_p99 = percentile(crowd_walls, 0.99);

  table.row("limit: sd-bus + GLib client, wall", field(limit, &Sample::wall_ms), "ms");
  table.row("limit: overhead above its 500 ms", limit_overhead, "ms");
  table.row("limit: CPU", field(limit, &Sample::cpu_ms), "ms");
  table.row("limit: peak RSS", field(limit, &Sample::rss_kb), "KiB");
  table.row("limit: threads, most seen", limit_threads, "");
  table.row("limit: " + std::to_string(crowd_size) + " at once, wall", limit_crowd_walls, "ms");
  table.row("bare GDBus client + 500 ms, wall", floor_walls, "ms");
  table.row("bare GDBus client, CPU", field(floor, &Sample::cpu_ms), "ms");
  table.row("bare GDBus client, peak RSS", field(floor, &Sample::rss_kb), "KiB");
  table.row("peer: mosquitto_rr round trip, wall", peer_walls, "ms");
  table.row("tool, success, wall", tool_walls, "ms", "≤ 1.01 × GDBus client + 500 ms", floor_ratio,
            floor_ratio <= 1.01);
  table.row("tool, overhead above its 500 ms", overhead, "ms", "≤ 1.05 × limit's", limit_ratio,
            limit_ratio <= 1.05);
  table.row("tool, overhead above its 500 ms", overhead, "ms", "≤ 1 × peer's round trip",
            peer_ratio, peer_ratio <= 1.0);
  table.row("tool, success, CPU", field(tool, &Sample::cpu_ms), "ms", "≤ 1.1 × limit's", cpu_ratio,
            cpu_ratio <= 1.1);
  table.row("tool, success, peak RSS", field(tool, &Sample::rss_kb), "KiB", "≤ 1.05 × limit's",
            rss_ratio, rss_ratio <= 1.05);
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
  table.row(std::to_string(crowd_size) + " at once, wall", crowd_walls, "ms",
            "all exit 0, p99 ≤ 520 ms (ratio: p99 / 520)", crowd_p99 / 520.0,
            crowd_ok == crowd_size && crowd_p99 <= 520.0);

  std::ostringstream notes;
  notes << "\nRuns: " << runs
        << " of each success measure, interleaved; noise: " << static_cast<int>(flood_rate)
        << " unrelated events a second on the same bus; " << crowd_size << " at once: " << crowd_ok
        << " exited 0, p99 " << crowd_p99 << " ms (the limit's: " << limit_crowd_ok
        << " exited 0, p99 " << percentile(limit_crowd_walls, 0.99)
        << " ms); runs with a wrong status: " << failures << ".\n";
  std::string result = table.out.str() + notes.str();
  std::fputs(result.c_str(), stdout);
  g_file_set_contents((out_dir + "/results.md").c_str(), result.c_str(), -1, nullptr);

  std::ostringstream walls;
  std::vector<double> limit_walls = field(limit, &Sample::wall_ms);
  for (size_t i = 0; i < tool.size(); ++i)
    walls << limit_walls[i] << " " << floor_walls[i] << " " << tool_walls[i] << "\n";
  g_file_set_contents((out_dir + "/walls.dat").c_str(), walls.str().c_str(), -1, nullptr);
  return failures == 0 ? 0 : 1;
} catch (const std::exception &error) {
  std::fprintf(stderr, "bench: %s\n", error.what());
  return 1;
}
