// Measures post_cue_point's round trip on the stand-in against its floor (a
// bare GDBus client plus the 500 ms delay) and a peer (mosquitto_rr on a
// local broker), and prints one table; see docs/benchmarks.md.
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

  // Warm the page cache and the bus before anything counts.
  run({TOOL_PATH, "warm"}, on_bus);
  run({BARE_CLIENT_PATH, "warm"}, on_bus);

  std::vector<Sample> floor;
  std::vector<Sample> tool;
  std::vector<Sample> peer;
  std::vector<Sample> noisy;
  std::vector<double> floor_walls;
  std::vector<double> report_to_echo;
  std::vector<double> send_to_echo;
  std::vector<double> deadline_late;
  std::vector<double> deadline_walls;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    Sample bare = run({BARE_CLIENT_PATH, "floor-" + std::to_string(i)}, on_bus);
    Sample own = run({TOOL_PATH, "bench-" + std::to_string(i)}, on_bus);
    failures += (bare.status != 0) + (own.status != 0);
    floor.push_back(bare);
    floor_walls.push_back(bare.wall_ms + 500.0);
    tool.push_back(own);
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
    Env no_bus = traced;
    no_bus["DBUS_SESSION_BUS_ADDRESS"] = "";
    Sample own = run({TOOL_PATH, "deadline"}, no_bus);
    failures += own.status != 1;
    auto marks = read_trace(trace);
    deadline_walls.push_back(own.wall_ms);
    if (!marks["armed"].empty())
      deadline_late.push_back(static_cast<double>(own.ended_us - marks["armed"][0]) / 1000.0 -
                              2000.0);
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

  // Concurrency: 100 together, each with a value of its own.
  std::vector<Sample> crowd;
  {
    std::map<pid_t, gint64> started;
    for (int i = 0; i < 100; ++i) {
      gint64 t = g_get_monotonic_time();
      started[spawn({TOOL_PATH, "crowd-" + std::to_string(i)}, on_bus)] = t;
    }
    while (!started.empty()) {
      int status = 0;
      rusage usage{};
      pid_t pid = wait4(-1, &status, 0, &usage);
      if (pid < 0)
        break;
      Sample sample;
      sample.ended_us = g_get_monotonic_time();
      sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      sample.wall_ms = static_cast<double>(sample.ended_us - started[pid]) / 1000.0;
      crowd.push_back(sample);
      started.erase(pid);
    }
  }
  int crowd_ok = 0;
  for (const auto &sample : crowd)
    crowd_ok += sample.status == 0;
  std::vector<double> crowd_walls = field(crowd, &Sample::wall_ms);

  // --- the table ------------------------------------------------------------
  auto median = [](const std::vector<double> &values) { return percentile(values, 0.5); };
  Table table;
  std::vector<double> tool_walls = field(tool, &Sample::wall_ms);
  std::vector<double> overhead;
  for (double wall : tool_walls)
    overhead.push_back(wall - 500.0);
  double wall_ratio = median(tool_walls) / median(floor_walls);
  double cpu_ratio = median(field(tool, &Sample::cpu_ms)) / median(field(floor, &Sample::cpu_ms));
  double rss_ratio = median(field(tool, &Sample::rss_kb)) / median(field(floor, &Sample::rss_kb));
  double noise_ratio = median(field(noisy, &Sample::cpu_ms)) / median(field(tool, &Sample::cpu_ms));
  double peer_ratio = median(overhead) / median(field(peer, &Sample::wall_ms));

  table.row("floor: bare GDBus client + 500 ms, wall", floor_walls, "ms");
  table.row("bare GDBus client, wall", field(floor, &Sample::wall_ms), "ms");
  table.row("bare GDBus client, CPU", field(floor, &Sample::cpu_ms), "ms");
  table.row("bare GDBus client, peak RSS", field(floor, &Sample::rss_kb), "KiB");
  table.row("peer: mosquitto_rr round trip, wall", field(peer, &Sample::wall_ms), "ms");
  table.row("tool, success, wall", tool_walls, "ms", "≤ 1.01 × floor", wall_ratio,
            wall_ratio <= 1.01);
  table.row("tool, success, CPU", field(tool, &Sample::cpu_ms), "ms", "≤ 1.1 × bare client",
            cpu_ratio, cpu_ratio <= 1.1);
  table.row("tool, success, peak RSS", field(tool, &Sample::rss_kb), "KiB", "≤ 1.1 × bare client",
            rss_ratio, rss_ratio <= 1.1);
  table.row("tool, overhead above its 500 ms", overhead, "ms", "vs peer's whole round trip",
            peer_ratio, true);
  table.row("tool, state report → echo", report_to_echo, "ms");
  table.row("tool, send → echo", send_to_echo, "ms");
  table.row("tool, deadline path, wall", deadline_walls, "ms");
  double late = median(deadline_late);
  table.row("tool, deadline exit after 2000 ms from arming", deadline_late, "ms", "≤ 5 ms",
            late / 5.0, percentile(deadline_late, 1) <= 5.0);
  table.row("tool under noise, wall", field(noisy, &Sample::wall_ms), "ms");
  table.row("tool under noise, CPU", field(noisy, &Sample::cpu_ms), "ms", "≤ 1.1 × quiet CPU",
            noise_ratio, noise_ratio <= 1.1);
  table.row("100 at once, wall", crowd_walls, "ms", "100 of 100 exit 0, none < 500 ms",
            crowd_ok / 100.0, crowd_ok == 100 && percentile(crowd_walls, 0) >= 500.0);

  std::ostringstream notes;
  notes << "\nRuns: " << runs << " of each success measure; noise: " << static_cast<int>(flood_rate)
        << " unrelated events a second on the same bus; 100 at once: " << crowd_ok
        << " of 100 exited 0, fastest " << percentile(crowd_walls, 0)
        << " ms; runs with a wrong status: " << failures << ".\n";
  std::string result = table.out.str() + notes.str();
  std::fputs(result.c_str(), stdout);
  g_file_set_contents((out_dir + "/results.md").c_str(), result.c_str(), -1, nullptr);

  std::ostringstream walls;
  for (size_t i = 0; i < tool.size(); ++i)
    walls << floor_walls[i] << " " << tool_walls[i] << "\n";
  g_file_set_contents((out_dir + "/walls.dat").c_str(), walls.str().c_str(), -1, nullptr);
  return failures == 0 ? 0 : 1;
} catch (const std::exception &error) {
  std::fprintf(stderr, "bench: %s\n", error.what());
  return 1;
}
