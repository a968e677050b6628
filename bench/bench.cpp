// Measures post_cue_point's round trip on the stand-in against two limits
// (a minimal single-threaded sd-bus client in a GLib main loop doing the same
// round trip: as one binary, and split as the tool is into an executable
// and two shared libraries), a bare GDBus client plus the 500 ms delay, and
// a peer (mosquitto_rr on a local broker); the cost against the value's
// size; noise, the deadline path and a peer's large event; crowds on
// dbus-daemon and dbus-broker. Prints the tables and writes them, with every
// run's raw figures, to the output directory; see docs/benchmarks.md.
// Usage: bench OUTPUT_DIR [MAX_ROUNDS [SEED [PARTS]]]   (PARTS: a list of some of
// round-trip, sizes, noise, large, phases, deadline, crowds; default all)
#include "private_bus.h"
#include "stats.h"
#include "wire_variant.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using stats::Interval;
using stats::median;
using stats::paired_ratio;
using stats::percentile;
using stats::verdict;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Sample {
  int status = -1;
  double wall_ms = kNaN;
  double cpu_ms = kNaN;
  double rss_kb = kNaN;
  double held_ms = kNaN; // the longest the loop went without polling, where measured
  gint64 started_us = 0;
  gint64 ended_us = 0;
};

using Env = std::map<std::string, std::string>;

// Spawns argv with env laid over this process's own; out_fd, if given,
// receives its standard output and error, otherwise they go to /dev/null;
// result_fd, if given, becomes its descriptor 3.
pid_t spawn(const std::vector<std::string> &argv, const Env &env, int out_fd = -1,
            int result_fd = -1)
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
    if (result_fd >= 0)
      dup2(result_fd, 3);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid < 0)
    throw std::runtime_error("fork failed");
  return pid;
}

// A client started through the measuring helper, whose figures are its own.
struct Pending {
  pid_t helper;
  FILE *result;
};

Pending start(const std::vector<std::string> &argv, const Env &env)
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> measured{MEASURE_PATH};
  measured.insert(measured.end(), argv.begin(), argv.end());
  Env helper_env = env;
  if (helper_env.count("LD_PRELOAD") != 0) {
    helper_env["MEASURE_PRELOAD"] = helper_env["LD_PRELOAD"];
    helper_env["LD_PRELOAD"] = "";
  }
  pid_t helper = spawn(measured, helper_env, -1, fds[1]);
  close(fds[1]);
  return {helper, fdopen(fds[0], "r")};
}

Sample finish(Pending pending)
{
  Sample sample;
  int status = 0;
  long long started = 0;
  long long ended = 0;
  long long cpu_us = 0;
  long rss = 0;
  const bool read = std::fscanf(pending.result, "%d %lld %lld %lld %ld", &status, &started, &ended,
                                &cpu_us, &rss) == 5;
  std::fclose(pending.result);
  int helper_status = 0;
  while (waitpid(pending.helper, &helper_status, 0) < 0 && errno == EINTR) {
  }
  if (!read || !WIFEXITED(helper_status) || WEXITSTATUS(helper_status) != 0)
    return sample;
  sample.status = status;
  sample.started_us = started;
  sample.ended_us = ended;
  sample.wall_ms = static_cast<double>(ended - started) / 1000.0;
  sample.cpu_ms = static_cast<double>(cpu_us) / 1000.0;
  sample.rss_kb = static_cast<double>(rss);
  return sample;
}

Sample run(const std::vector<std::string> &argv, const Env &env)
{
  return finish(start(argv, env));
}

// Every run as it was measured, failed ones included.
struct Raw {
  std::ostringstream out;
  Raw()
  {
    out << "phase\tround\tposition\tclient\tvalue_bytes\tstatus\twall_ms\tcpu_ms\trss_kb\theld_"
           "ms\n";
  }
  void add(const std::string &phase, int round, size_t position, const std::string &client,
           size_t value_bytes, const Sample &s)
  {
    out << phase << '\t' << round << '\t' << position << '\t' << client << '\t' << value_bytes
        << '\t' << s.status << '\t' << s.wall_ms << '\t' << s.cpu_ms << '\t' << s.rss_kb << '\t'
        << s.held_ms << '\n';
  }
};

struct Client {
  std::string name;
  std::function<std::vector<std::string>(int round)> argv;
  Env env;
  size_t value_bytes = 0;
  int expected = 0;            // the exit status of a run that measures something
  std::vector<Sample> samples; // one a round; all NaN in a round where any run failed
  std::function<Sample(Client &, int round)> run_one; // when a run needs more than run()
};

// A set of clients run once each in every round, in an order shuffled anew
// every round, so that neither other work on the machine nor a CPU warmed
// by the previous run falls on one client more than another.
struct Series {
  std::string phase;
  std::vector<Client> clients;
  int rounds = 0;
  int failed_rounds = 0;

  Client &operator[](const std::string &name)
  {
    for (Client &client : clients)
      if (client.name == name)
        return client;
    throw std::runtime_error("no client " + name);
  }

  void run_rounds(int count, std::mt19937 &rng, Raw &raw)
  {
    for (const auto &order : stats::round_orders(count, clients.size(), rng)) {
      bool failed = false;
      std::vector<Sample> round(clients.size());
      for (size_t position = 0; position < order.size(); ++position) {
        Client &client = clients[order[position]];
        Sample sample =
            client.run_one ? client.run_one(client, rounds) : run(client.argv(rounds), client.env);
        raw.add(phase, rounds, position, client.name, client.value_bytes, sample);
        failed = failed || sample.status != client.expected;
        round[order[position]] = sample;
      }
      // A failed run measures nothing, and its round is left out of every
      // ratio, so that a run that fails fast cannot pull one towards "met".
      for (size_t c = 0; c < clients.size(); ++c) {
        if (failed)
          round[c].wall_ms = round[c].cpu_ms = round[c].rss_kb = round[c].held_ms = kNaN;
        clients[c].samples.push_back(round[c]);
      }
      failed_rounds += failed;
      ++rounds;
    }
  }
};

std::vector<double> field(const Client &client, double Sample::*member, double less = 0)
{
  std::vector<double> values;
  for (const auto &sample : client.samples)
    values.push_back(sample.*member - less);
  return values;
}

std::vector<double> overhead(const Client &client)
{
  return field(client, &Sample::wall_ms, 500.0);
}
std::vector<double> cpu(const Client &client)
{
  return field(client, &Sample::cpu_ms);
}
std::vector<double> rss(const Client &client)
{
  return field(client, &Sample::rss_kb);
}

// A ratio with its interval, and the bound it is held to (none: shown only).
struct Target {
  using Compute = std::function<Interval(std::mt19937 &)>;
  Target(std::string name_, Compute interval_, double bound_ = kNaN, std::string bound_text_ = "",
         bool holds_one_ = false)
      : name(std::move(name_)), interval(std::move(interval_)), bound(bound_),
        bound_text(std::move(bound_text_)), holds_one(holds_one_)
  {
  }
  std::string name;
  Compute interval;
  double bound;
  std::string bound_text;
  bool holds_one; // a null control: met when the interval holds 1
};

std::string met(const Target &target, const Interval &interval)
{
  if (target.holds_one)
    return interval.n == 0 ? "no data"
                           : (interval.low <= 1.0 && interval.high >= 1.0 ? "yes" : "**no**");
  return std::isnan(target.bound) ? "" : verdict(interval, target.bound);
}

// Each interval from resamples of its own, drawn from the seed alone, so
// that the one that stops a series is the one its table shows.
Interval interval_of(const Target &target, unsigned long seed)
{
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  return target.interval(rng);
}

// The targets still undecided. A control has no say.
std::string undecided(const std::vector<Target> &targets, unsigned long seed)
{
  std::string names;
  for (const Target &target : targets)
    if (!target.holds_one && met(target, interval_of(target, seed)) == "undecided")
      names += (names.empty() ? "" : "; ") + target.name;
  return names;
}

// Rounds in batches until every target of the series is decided or the cap
// is reached.
void run_until_decided(Series &series, int batch, int cap, const std::vector<Target> &targets,
                       std::mt19937 &rng, Raw &raw, unsigned long seed)
{
  for (;;) {
    series.run_rounds(std::min(batch, cap - series.rounds), rng, raw);
    const std::string open = undecided(targets, seed);
    std::fprintf(stderr, "bench: %s: %d rounds%s%s\n", series.phase.c_str(), series.rounds,
                 open.empty() ? "" : ", undecided: ", open.c_str());
    if (open.empty() || series.rounds >= cap)
      return;
  }
}

struct RatioTable {
  std::ostringstream out;
  RatioTable()
  {
    out << "| ratio, paired by round | median | 95 % interval | rounds | target | met |\n"
        << "|---|---:|---:|---:|---|---|\n";
  }
  void row(const Target &target, unsigned long seed)
  {
    const Interval interval = interval_of(target, seed);
    char line[512];
    std::snprintf(line, sizeof line, "| %s | %.3f | %.3f–%.3f | %zu | %s | %s |\n",
                  target.name.c_str(), interval.median, interval.low, interval.high, interval.n,
                  target.bound_text.c_str(), met(target, interval).c_str());
    out << line;
  }
};

struct SampleTable {
  std::ostringstream out;
  SampleTable()
  {
    out << "| measure | median | p25–p75 | min–max | n |\n|---|---:|---:|---:|---:|\n";
  }
  void row(const std::string &name, const std::vector<double> &values, const std::string &unit)
  {
    char line[512];
    std::snprintf(line, sizeof line, "| %s | %.2f %s | %.2f–%.2f | %.2f–%.2f | %zu |\n",
                  name.c_str(), percentile(values, 0.5), unit.c_str(), percentile(values, 0.25),
                  percentile(values, 0.75), percentile(values, 0), percentile(values, 1),
                  static_cast<size_t>(std::count_if(values.begin(), values.end(),
                                                    [](double v) { return std::isfinite(v); })));
    out << line;
  }
};

std::map<std::string, std::vector<gint64>> read_trace(const std::string &path)
{
  std::map<std::string, std::vector<gint64>> marks;
  for (const std::string &file : {path, path + ".polls"}) {
    std::ifstream in(file);
    gint64 t = 0;
    std::string what;
    while (in >> t >> what)
      marks[what].push_back(t);
    g_remove(file.c_str());
  }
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

// A value of exactly bytes bytes, different in every run where it can be.
std::string value_of(size_t bytes, const std::string &tag)
{
  std::string value = tag.substr(0, bytes);
  value.resize(bytes, 'v');
  return value;
}

// The longest the loop went without polling once the peer began to send:
// from leaving one poll to entering the next, or to quitting the loop.
double longest_hold_ms(const std::map<std::string, std::vector<gint64>> &marks, gint64 since)
{
  std::vector<gint64> enters;
  auto find = [&](const char *what) {
    auto found = marks.find(what);
    return found != marks.end() ? found->second : std::vector<gint64>{};
  };
  enters = find("enter");
  for (gint64 quit : find("quit"))
    enters.push_back(quit);
  std::sort(enters.begin(), enters.end());
  double longest = kNaN;
  for (gint64 left : find("leave")) {
    if (left < since)
      continue;
    auto next = std::upper_bound(enters.begin(), enters.end(), left);
    if (next != enters.end())
      longest = std::isnan(longest) ? static_cast<double>(*next - left) / 1000.0
                                    : std::max(longest, static_cast<double>(*next - left) / 1000.0);
  }
  return longest;
}

} // namespace

int main(int argc, char **argv)
try {
  if (argc < 2)
    return 2;
  const std::string out_dir = argv[1];
  const int cap = argc > 2 ? std::max(2, std::atoi(argv[2])) : 400;
  const unsigned long seed = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20261224UL;
  // Some of: round-trip, sizes, noise, large, phases, deadline, crowds.
  const std::string only = argc > 4 ? argv[4] : "";
  auto wanted = [&only](const char *part) {
    return only.empty() || only.find(part) != std::string::npos;
  };
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  g_mkdir_with_parents(out_dir.c_str(), 0755);
  const std::string trace = out_dir + "/trace.txt";
  Raw raw;

  PrivateBus bus;
  const Env on_bus{{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                   {"LD_LIBRARY_PATH", STANDIN_LIB_DIR}};
  Env traced = on_bus;
  traced["LD_PRELOAD"] = PHASE_TRACE_PATH;
  traced["BENCH_TRACE"] = trace;

  // Warm the page cache and the bus before anything counts.
  for (const char *program : {TOOL_PATH, SPLIT_CLIENT_PATH, SDBUS_CLIENT_PATH, BARE_CLIENT_PATH})
    run({program, "warm"}, on_bus);

  auto client = [](const std::string &name, const std::string &program, const Env &env,
                   size_t bytes = 0) {
    Client c;
    c.name = name;
    c.env = env;
    c.value_bytes = bytes;
    c.argv = [program, name, bytes](int round) {
      const std::string tag = name + "-" + std::to_string(round);
      return std::vector<std::string>{program, bytes == 0 ? tag : value_of(bytes, tag)};
    };
    return c;
  };

  // --- the round trip against its limits, the floor and the peer ----------
  const int port = free_port();
  const std::string conf = out_dir + "/mosquitto.conf";
  g_file_set_contents(conf.c_str(),
                      ("listener " + std::to_string(port) +
                       " 127.0.0.1\nallow_anonymous true\nlog_dest stderr\nlog_type all\n")
                          .c_str(),
                      -1, nullptr);
  FILE *broker_out = nullptr;
  pid_t broker = start_ready({"mosquitto", "-c", conf}, {}, "running", &broker_out);
  // It logs every connection: read on, or it stops once the pipe is full.
  std::thread drain([broker_out] {
    char text[4096];
    while (std::fgets(text, sizeof text, broker_out) != nullptr) {
    }
  });

  Series main_series{"round trip", {}};
  main_series.clients = {client("tool", TOOL_PATH, on_bus), client("tool again", TOOL_PATH, on_bus),
                         client("fair limit", SPLIT_CLIENT_PATH, on_bus),
                         client("single-binary limit", SDBUS_CLIENT_PATH, on_bus),
                         client("bare GDBus client", BARE_CLIENT_PATH, on_bus)};
  Client peer;
  peer.name = "peer";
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
  main_series.clients.push_back(peer);
  Series &m = main_series;
  auto floor_walls = [&m] { return field(m["bare GDBus client"], &Sample::wall_ms, -500.0); };
  const std::vector<Target> main_targets{
      {"null control: the tool / itself, overhead",
       [&m](std::mt19937 &r) {
         return paired_ratio(overhead(m["tool again"]), overhead(m["tool"]), r);
       },
       kNaN, "interval holds 1", true},
      {"null control: the tool / itself, CPU",
       [&m](std::mt19937 &r) { return paired_ratio(cpu(m["tool again"]), cpu(m["tool"]), r); },
       kNaN, "interval holds 1", true},
      {"tool / fair limit, overhead above 500 ms",
       [&m](std::mt19937 &r) {
         return paired_ratio(overhead(m["tool"]), overhead(m["fair limit"]), r);
       },
       1.05, "≤ 1.05"},
      {"tool / fair limit, CPU",
       [&m](std::mt19937 &r) { return paired_ratio(cpu(m["tool"]), cpu(m["fair limit"]), r); }, 1.1,
       "≤ 1.1"},
      {"tool / fair limit, peak RSS",
       [&m](std::mt19937 &r) { return paired_ratio(rss(m["tool"]), rss(m["fair limit"]), r); },
       1.05, "≤ 1.05"},
      {"tool / (bare GDBus client + 500 ms), wall",
       [&m, floor_walls](std::mt19937 &r) {
         return paired_ratio(field(m["tool"], &Sample::wall_ms), floor_walls(), r);
       },
       1.01, "≤ 1.01"},
      {"tool's overhead / peer's round trip",
       [&m](std::mt19937 &r) {
         return paired_ratio(overhead(m["tool"]), field(m["peer"], &Sample::wall_ms), r);
       },
       1.0, "≤ 1"},
      {"tool / single-binary limit, overhead",
       [&m](std::mt19937 &r) {
         return paired_ratio(overhead(m["tool"]), overhead(m["single-binary limit"]), r);
       }},
      {"tool / single-binary limit, CPU",
       [&m](std::mt19937 &r) {
         return paired_ratio(cpu(m["tool"]), cpu(m["single-binary limit"]), r);
       }},
      {"the split's cost: fair / single-binary limit, overhead",
       [&m](std::mt19937 &r) {
         return paired_ratio(overhead(m["fair limit"]), overhead(m["single-binary limit"]), r);
       }},
      {"the split's cost: fair / single-binary limit, CPU", [&m](std::mt19937 &r) {
         return paired_ratio(cpu(m["fair limit"]), cpu(m["single-binary limit"]), r);
       }}};
  if (wanted("round-trip"))
    run_until_decided(main_series, 40, cap, main_targets, rng, raw, seed);
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  drain.join();
  std::fclose(broker_out);
  g_remove(conf.c_str());

  // --- cost against the value's size --------------------------------------
  // 131071 bytes: the most one argument can hold, with its NUL, on Linux.
  const std::vector<size_t> sizes{1, 1024, 16384, 65536, 131071};
  Series size_series{"value size", {}};
  std::vector<Target> size_targets;
  for (size_t bytes : sizes) {
    const std::string at = std::to_string(bytes) + " B";
    size_series.clients.push_back(client("tool " + at, TOOL_PATH, on_bus, bytes));
    size_series.clients.push_back(client("fair limit " + at, SPLIT_CLIENT_PATH, on_bus, bytes));
    Series *s = &size_series;
    size_targets.emplace_back(
        "tool / fair limit at " + at + ", CPU",
        [s, at](std::mt19937 &r) {
          return paired_ratio(cpu((*s)["tool " + at]), cpu((*s)["fair limit " + at]), r);
        },
        1.1, "≤ 1.1");
    size_targets.emplace_back(
        "tool / fair limit at " + at + ", overhead",
        [s, at](std::mt19937 &r) {
          return paired_ratio(overhead((*s)["tool " + at]), overhead((*s)["fair limit " + at]), r);
        },
        1.1, "≤ 1.1");
    size_targets.emplace_back(
        "tool / fair limit at " + at + ", peak RSS", [s, at](std::mt19937 &r) {
          return paired_ratio(rss((*s)["tool " + at]), rss((*s)["fair limit " + at]), r);
        });
  }
  if (wanted("sizes"))
    run_until_decided(size_series, 20, std::min(cap, 200), size_targets, rng, raw, seed);

  // --- noise: unrelated events on the same bus, thousands a second --------
  PrivateBus noisy_bus;
  Env on_noisy = on_bus;
  on_noisy["DBUS_SESSION_BUS_ADDRESS"] = noisy_bus.address();
  const int rate = 5000;
  FILE *flood_out = nullptr;
  gint64 flood_start = g_get_monotonic_time();
  pid_t flood = start_ready({FLOOD_PATH, std::to_string(rate)}, on_noisy, "flooding", &flood_out);
  Series noise_series{"noise",
                      {client("tool, quiet bus", TOOL_PATH, on_bus),
                       client("tool, flooded bus", TOOL_PATH, on_noisy)}};
  Series *n = &noise_series;
  const std::vector<Target> noise_targets{
      {"tool under noise / quiet, CPU",
       [n](std::mt19937 &r) {
         return paired_ratio(cpu((*n)["tool, flooded bus"]), cpu((*n)["tool, quiet bus"]), r);
       },
       1.1, "≤ 1.1"},
      {"tool under noise / quiet, overhead", [n](std::mt19937 &r) {
         return paired_ratio(overhead((*n)["tool, flooded bus"]), overhead((*n)["tool, quiet bus"]),
                             r);
       }}};
  if (wanted("noise"))
    run_until_decided(noise_series, 20, std::min(cap, 200), noise_targets, rng, raw, seed);
  kill(flood, SIGTERM);
  unsigned long long flooded = 0;
  if (std::fscanf(flood_out, "%llu", &flooded) != 1)
    flooded = 0;
  waitpid(flood, nullptr, 0);
  std::fclose(flood_out);
  const double flood_rate = static_cast<double>(flooded) /
                            (static_cast<double>(g_get_monotonic_time() - flood_start) / 1e6);

  // --- a peer's large event, carrying the client's digest over another value
  // The most dbus-daemon takes in one message is 32 MiB; the body fills it
  // but for room for the header.
  const std::string large_value = "large";
  const size_t large_text = (32U << 20) - 4096;
  wire::Copy forged = wire::encode_event({{"cuepoint", large_value}}).front();
  forged.entries.front().second.assign(large_text, 'a');
  GVariant *forged_body = g_variant_ref_sink(wire::to_variant(forged));
  GDBusConnection *sender = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (sender == nullptr)
    throw std::runtime_error("no connection for the large event");
  Env polled = traced;
  polled["BENCH_TRACE_POLLS"] = "1";
  auto large_run = [&](const char *program) {
    return [&, program](Client &, int) {
      Pending pending = start({program, large_value}, polled);
      // Its subscription is on the bus once it arms its send.
      const gint64 give_up = g_get_monotonic_time() + gint64{5} * G_USEC_PER_SEC;
      while (g_get_monotonic_time() < give_up) {
        gchar *text = nullptr;
        bool armed = g_file_get_contents(trace.c_str(), &text, nullptr, nullptr) &&
                     std::strstr(text, " report") != nullptr;
        g_free(text);
        if (armed)
          break;
        g_usleep(1000);
      }
      g_usleep(20000);
      const gint64 since = g_get_monotonic_time();
      g_dbus_connection_emit_signal(sender, nullptr, wire::kObjectPath, wire::kInterface,
                                    wire::kMember, forged_body, nullptr);
      g_dbus_connection_flush_sync(sender, nullptr, nullptr);
      Sample sample = finish(pending);
      std::map<std::string, std::vector<gint64>> marks = read_trace(trace);
      sample.held_ms = longest_hold_ms(marks, since);
      // A client that quits before it can have sent took the peer's copy
      // for its echo: that run failed, whatever its status says.
      const std::vector<gint64> &reports = marks["report"];
      const std::vector<gint64> &quits = marks["quit"];
      if (std::isnan(sample.held_ms) || reports.empty() || quits.empty() ||
          quits.back() < reports.front() + gint64{500} * 1000)
        sample.status = -1;
      return sample;
    };
  };
  Series large_series{
      "large event",
      {client("tool", TOOL_PATH, polled), client("fair limit", SPLIT_CLIENT_PATH, polled)}};
  large_series["tool"].run_one = large_run(TOOL_PATH);
  large_series["fair limit"].run_one = large_run(SPLIT_CLIENT_PATH);
  Series *l = &large_series;
  const std::vector<Target> large_targets{{"tool / fair limit, loop held by a 32 MiB event",
                                           [l](std::mt19937 &r) {
                                             return paired_ratio(
                                                 field((*l)["tool"], &Sample::held_ms),
                                                 field((*l)["fair limit"], &Sample::held_ms), r);
                                           },
                                           1.1, "≤ 1.1"}};
  if (wanted("large"))
    run_until_decided(large_series, 20, std::min(cap, 100), large_targets, rng, raw, seed);
  g_variant_unref(forged_body);
  g_object_unref(sender);

  // --- the tool's phases, its threads and its deadline path ---------------
  std::vector<double> report_to_echo;
  std::vector<double> send_to_echo;
  for (int i = 0; i < (wanted("phases") ? 30 : 0); ++i) {
    Sample own = run({TOOL_PATH, "phase-" + std::to_string(i)}, traced);
    auto marks = read_trace(trace);
    if (own.status != 0 || marks["report"].empty() || marks["send"].empty() ||
        marks["quit"].empty())
      continue;
    report_to_echo.push_back(static_cast<double>(marks["quit"][0] - marks["report"][0]) / 1000.0);
    send_to_echo.push_back(static_cast<double>(marks["quit"][0] - marks["send"][0]) / 1000.0);
  }
  std::vector<double> tool_threads;
  std::vector<double> limit_threads;
  for (int i = 0; i < (wanted("phases") ? 10 : 0); ++i) {
    tool_threads.push_back(max_threads({TOOL_PATH, "threads-" + std::to_string(i)}, on_bus));
    limit_threads.push_back(
        max_threads({SPLIT_CLIENT_PATH, "threads-" + std::to_string(i)}, on_bus));
  }
  // A bus that routes none of the tool's events: the run waits for its
  // deadline while connected.
  PrivateBus deaf(
      R"(<policy context="default"><deny send_interface="post_cue_point.Event1"/></policy>)");
  Env traced_deaf = traced;
  traced_deaf["DBUS_SESSION_BUS_ADDRESS"] = deaf.address();
  std::vector<double> deadline_late;
  std::vector<double> deadline_woken;
  int deadline_failures = 0;
  auto late95 = [&] {
    std::mt19937 resamples(static_cast<std::mt19937::result_type>(seed));
    return stats::percentile_interval(deadline_late, 0.95, resamples);
  };
  // In batches, as the series are: at 30 runs the p95's upper bound is one
  // of the two slowest runs.
  const int deadline_cap = wanted("deadline") ? std::min(120, cap) : 0;
  for (int i = 0; i < deadline_cap; ++i) {
    Sample own = run({TOOL_PATH, "deadline"}, traced_deaf);
    auto marks = read_trace(trace);
    raw.add("deadline", i, 0, "tool", 8, own);
    if (own.status != 1 || marks["armed"].empty() || marks["send"].empty()) {
      ++deadline_failures;
    } else {
      deadline_late.push_back(static_cast<double>(own.ended_us - marks["armed"][0]) / 1000.0 -
                              2000.0);
      // Once sent, nothing should wake the loop before its deadline.
      const gint64 sent = marks["send"][0];
      deadline_woken.push_back(static_cast<double>(std::count_if(
          marks["woken"].begin(), marks["woken"].end(), [sent](gint64 t) { return t > sent; })));
    }
    if ((i + 1) % 30 == 0 || i + 1 == deadline_cap) {
      const bool open = verdict(late95(), 5.0) == "undecided";
      std::fprintf(stderr, "bench: deadline path: %d runs%s\n", i + 1,
                   open ? ", undecided: p95" : "");
      if (!open)
        break;
    }
  }

  // --- crowds on one bus, each client with a value of its own --------------
  // The tool's and the fair limit's, on dbus-daemon and on dbus-broker,
  // started as fast as this process can fork or spread over 250 ms; three
  // times each, the two clients in a fresh order each time. The bus's own
  // processor time per client shows what the bus pays.
  struct Crowd {
    std::string bus;
    int size;
    bool spread;
    std::string client;
    int ok = 0;
    std::vector<double> walls;
    double bus_cpu_per_client_ms = 0;
  };
  std::vector<Crowd> crowds;
  int crowd_failures = 0;
  auto run_crowd = [&](PrivateBus &crowd_bus, const std::string &bus_name, int size, bool spread,
                       const char *program, const std::string &name) {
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
    Crowd crowd{bus_name, size, spread, name, 0, {}, 0};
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
    crowd_failures += size - crowd.ok;
    crowds.push_back(crowd);
  };
  std::string broker_note;
  std::ostringstream crowd_raw;
  crowd_raw
      << "bus\tclients\tstarted\tclient\trepeat\texit_0\tp50_ms\tp99_ms\tbus_cpu_per_client_ms\n";
  for (const std::string &bus_name : {std::string("dbus-daemon"), std::string("dbus-broker")}) {
    if (!wanted("crowds"))
      break;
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
        for (bool spread : {false, true}) {
          const std::vector<size_t> order = stats::round_orders(1, 2, rng).front();
          for (size_t c : order) {
            run_crowd(*crowd_bus, bus_name, size, spread, c == 0 ? TOOL_PATH : SPLIT_CLIENT_PATH,
                      c == 0 ? "tool" : "fair limit");
            const Crowd &done = crowds.back();
            crowd_raw << done.bus << '\t' << done.size << '\t'
                      << (done.spread ? "spread" : "at-once") << '\t' << done.client << '\t'
                      << repeat << '\t' << done.ok << '\t' << percentile(done.walls, 0.5) << '\t'
                      << percentile(done.walls, 0.99) << '\t' << done.bus_cpu_per_client_ms << '\n';
          }
        }
  }

  // --- the tables -----------------------------------------------------------
  // Every "met" is computed here from an interval or from all the runs.
  RatioTable ratios;
  for (const auto *targets : {&main_targets, &noise_targets, &large_targets})
    for (const Target &target : *targets)
      ratios.row(target, seed);
  const Interval late = late95();
  char line[512];
  std::snprintf(line, sizeof line,
                "| tool, deadline exit after 2000 ms from arming, p95 (ms, not a ratio) | %.3f | "
                "%.3f–%.3f | %zu | ≤ 5 ms | %s |\n",
                late.median, late.low, late.high, late.n, verdict(late, 5.0).c_str());
  ratios.out << line;
  const double most_threads = percentile(tool_threads, 1);
  std::snprintf(
      line, sizeof line,
      "| tool, threads, most seen in any run (a count) | %.0f | | %zu | = 1, every run | %s |\n",
      most_threads, tool_threads.size(),
      tool_threads.empty() ? "no data" : (most_threads == 1.0 ? "yes" : "**no**"));
  ratios.out << line;
  const double woken = percentile(deadline_woken, 1);
  std::snprintf(
      line, sizeof line,
      "| tool, deadline path, wake-ups after the send, most in any run (a count) | %.0f | "
      "| %zu | 0, every run | %s |\n",
      woken, deadline_woken.size(),
      deadline_woken.empty() ? "no data" : (woken == 0.0 ? "yes" : "**no**"));
  ratios.out << line;

  std::ostringstream size_table;
  size_table << "| value | tool CPU | fair limit CPU | CPU ratio (95 % interval) | ≤ 1.1 | "
                "overhead ratio (95 % interval) | ≤ 1.1 | RSS ratio | rounds |\n"
             << "|---:|---:|---:|---:|---|---:|---|---:|---:|\n";
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string at = std::to_string(sizes[i]) + " B";
    const Interval c = interval_of(size_targets[3 * i], seed);
    const Interval o = interval_of(size_targets[3 * i + 1], seed);
    const Interval r = interval_of(size_targets[3 * i + 2], seed);
    std::snprintf(
        line, sizeof line,
        "| %s | %.2f ms | %.2f ms | %.3f (%.3f–%.3f) | %s | %.3f (%.3f–%.3f) | %s | %.3f | "
        "%zu |\n",
        at.c_str(), median(cpu(size_series["tool " + at])),
        median(cpu(size_series["fair limit " + at])), c.median, c.low, c.high,
        verdict(c, 1.1).c_str(), o.median, o.low, o.high, verdict(o, 1.1).c_str(), r.median, c.n);
    size_table << line;
  }

  SampleTable samples;
  for (const char *name : {"tool", "fair limit", "single-binary limit"}) {
    samples.row(std::string(name) + ", wall", field(main_series[name], &Sample::wall_ms), "ms");
    samples.row(std::string(name) + ", CPU", cpu(main_series[name]), "ms");
    samples.row(std::string(name) + ", peak RSS", rss(main_series[name]), "KiB");
  }
  samples.row("bare GDBus client + 500 ms, wall", floor_walls(), "ms");
  samples.row("bare GDBus client, CPU", cpu(main_series["bare GDBus client"]), "ms");
  samples.row("peer: mosquitto_rr round trip, wall", field(main_series["peer"], &Sample::wall_ms),
              "ms");
  samples.row("tool, state report → echo", report_to_echo, "ms");
  samples.row("tool, send → echo", send_to_echo, "ms");
  samples.row("tool, deadline exit after 2000 ms from arming", deadline_late, "ms");
  samples.row("tool, CPU, quiet bus (noise rounds)", cpu(noise_series["tool, quiet bus"]), "ms");
  samples.row("tool, CPU, flooded bus", cpu(noise_series["tool, flooded bus"]), "ms");
  auto per_mib = [](std::vector<double> holds) {
    for (double &hold : holds)
      hold /= 32.0;
    return holds;
  };
  samples.row("tool, loop held by a 32 MiB event, per MiB",
              per_mib(field(large_series["tool"], &Sample::held_ms)), "ms");
  samples.row("fair limit, loop held by a 32 MiB event, per MiB",
              per_mib(field(large_series["fair limit"], &Sample::held_ms)), "ms");
  samples.row("fair limit, threads, most seen", limit_threads, "");

  // Each cell: the median over its three crowds, and their range.
  std::ostringstream crowd_table;
  crowd_table << "| bus | clients | started | client | exit 0 | p50 | p99 | bus CPU per client |\n"
              << "|---|---:|---|---|---:|---:|---:|---:|\n";
  std::map<std::tuple<std::string, int, bool, std::string>, std::vector<const Crowd *>> cells;
  std::vector<std::tuple<std::string, int, bool, std::string>> cell_order;
  for (const Crowd &crowd : crowds) {
    auto key = std::make_tuple(crowd.bus, crowd.size, crowd.spread, crowd.client);
    if (cells[key].empty())
      cell_order.push_back(key);
    cells[key].push_back(&crowd);
  }
  std::sort(cell_order.begin(), cell_order.end());
  for (const auto &key : cell_order) {
    std::vector<double> p50;
    std::vector<double> p99;
    std::vector<double> bus_cpu;
    int ok = 0;
    int all = 0;
    for (const Crowd *crowd : cells[key]) {
      p50.push_back(percentile(crowd->walls, 0.5));
      p99.push_back(percentile(crowd->walls, 0.99));
      bus_cpu.push_back(crowd->bus_cpu_per_client_ms);
      ok += crowd->ok;
      all += crowd->size;
    }
    std::snprintf(line, sizeof line,
                  "| %s | %d | %s | %s | %d of %d | %.0f ms (%.0f–%.0f) | %.0f ms (%.0f–%.0f) | "
                  "%.3f ms (%.3f–%.3f) |\n",
                  std::get<0>(key).c_str(), std::get<1>(key),
                  std::get<2>(key) ? "over 250 ms" : "at once", std::get<3>(key).c_str(), ok, all,
                  median(p50), percentile(p50, 0), percentile(p50, 1), median(p99),
                  percentile(p99, 0), percentile(p99, 1), median(bus_cpu), percentile(bus_cpu, 0),
                  percentile(bus_cpu, 1));
    crowd_table << line;
  }

  std::ostringstream notes;
  for (const Series *series : {&main_series, &size_series, &noise_series, &large_series})
    notes << "- " << series->phase << ": " << series->rounds << " rounds, each running its "
          << series->clients.size() << " clients once in a fresh order; " << series->failed_rounds
          << " of them had a failed run and are left out of every ratio.\n";
  notes << "- deadline path: " << deadline_late.size() + static_cast<size_t>(deadline_failures)
        << " runs, " << deadline_failures << " without exit status 1 or their marks.\n"
        << "- crowds: " << crowd_failures << " clients without exit status 0.\n"
        << "- seed " << seed << ", at most " << cap << " rounds a series;"
        << " intervals: 4000 bootstrap resamples of the rounds. Noise: "
        << static_cast<int>(flood_rate) << " unrelated events a second on the flooded bus."
        << broker_note << "\n";
  std::string result = ratios.out.str() + "\n" + size_table.str() + "\n" + samples.out.str() +
                       "\n" + crowd_table.str() + "\n" + notes.str();
  std::fputs(result.c_str(), stdout);
  g_file_set_contents((out_dir + "/results.md").c_str(), result.c_str(), -1, nullptr);
  g_file_set_contents((out_dir + "/runs.tsv").c_str(), raw.out.str().c_str(), -1, nullptr);
  g_file_set_contents((out_dir + "/crowds.tsv").c_str(), crowd_raw.str().c_str(), -1, nullptr);

  // The plot's data: the round trip's wall times, a line a round.
  std::ostringstream walls;
  const auto limit_walls = field(main_series["single-binary limit"], &Sample::wall_ms);
  const auto tool_walls = field(main_series["tool"], &Sample::wall_ms);
  const auto fair_walls = field(main_series["fair limit"], &Sample::wall_ms);
  const auto floors = floor_walls();
  for (size_t i = 0; i < tool_walls.size(); ++i)
    if (std::isfinite(tool_walls[i]))
      walls << limit_walls[i] << " " << floors[i] << " " << tool_walls[i] << " " << fair_walls[i]
            << "\n";
  g_file_set_contents((out_dir + "/walls.dat").c_str(), walls.str().c_str(), -1, nullptr);
  const int failed = main_series.failed_rounds + size_series.failed_rounds +
                     noise_series.failed_rounds + large_series.failed_rounds + deadline_failures +
                     crowd_failures;
  return failed == 0 ? 0 : 1;
} catch (const std::exception &error) {
  std::fprintf(stderr, "bench: %s\n", error.what());
  return 1;
}
