/*
 * Measures clients as whole processes and turns their figures into verdicts and tables. A run goes
 * from start, which launches the measuring helper with a pipe for its figures, to finish, which
 * reads them back as a Sample; Series::run_rounds stores these by client and round. Targets take
 * their intervals from those lists, and run_until_decided adds batches until the verdicts settle
 * or the cap is reached. A measurement that failed travels as NaN, so the lists keep their length
 * and stay paired by round.
 */
#include "bench.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// The strings and both pointer arrays are built before the fork, so the child only arranges
// descriptors and execs. The arrays point into strings and argv, which must not change before
// then.
pid_t spawn(const std::vector<std::string> &argv, const Env &env, int out_fd, int result_fd,
            const int *gate)
{
  std::vector<std::string> strings;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    // The bus address is not inherited even when env lacks it: a child has one only if its caller
    // names it.
    if (env.count(name) == 0 && name != "DBUS_SESSION_BUS_ADDRESS")
      strings.push_back(text);
  }
  // An empty value unsets a variable: the inherited entry was skipped above, and nothing takes its
  // place here. start relies on this for LD_PRELOAD.
  for (const auto &[name, value] : env)
    if (!value.empty())
      strings.push_back(name + "=" + value);
  // Pointers are taken only once strings is complete, since a further push_back could reallocate
  // it and leave them dangling.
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
    // A copy made by dup2 lacks the close-on-exec flag that start sets on its pipe, so descriptor
    // 3 outlives the exec while the original closes.
    if (result_fd >= 0)
      dup2(result_fd, 3);
    if (gate != nullptr) {
      // The child drops its own copy of the write end first; otherwise the read below would never
      // reach end of file, and the child would wait on itself.
      close(gate[1]);
      char byte = 0;
      while (read(gate[0], &byte, 1) > 0) {
      }
    }
    execvpe(args[0], args.data(), envp.data());
    // _exit, not exit, so that output buffered in the parent before the fork is not flushed a
    // second time by the child.
    _exit(127);
  }
  if (pid < 0)
    throw std::runtime_error("fork failed");
  return pid;
}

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
    // Emptied rather than erased: spawn then drops the variable altogether, whereas without an
    // entry in env a value inherited from this process would reach the helper.
    helper_env["LD_PRELOAD"] = "";
  }
  pid_t helper = spawn(measured, helper_env, -1, fds[1]);
  // With the parent's write end closed, finish sees end of file if the helper dies without
  // writing, instead of blocking for good.
  close(fds[1]);
  return {helper, fdopen(fds[0], "r")};
}

// Waits for the helper's line, then reaps the helper, so it must be called once for each Pending.
// If the line is incomplete or the helper failed, the Sample keeps its defaults, status -1 and NaN
// figures. A client that merely exited nonzero keeps its status and its times.
Sample finish(Pending pending)
{
  Sample sample;
  int status = 0;
  long long started = 0;
  long long ended = 0;
  long long cpu_us = 0;
  long rss = 0;
  long minor_faults = 0;
  const bool read = std::fscanf(pending.result, "%d %lld %lld %lld %ld %ld", &status, &started,
                                &ended, &cpu_us, &rss, &minor_faults) == 6;
  std::fclose(pending.result);
  int helper_status = 0;
  while (waitpid(pending.helper, &helper_status, 0) < 0 && errno == EINTR) {
  }
  if (!read || !WIFEXITED(helper_status) || WEXITSTATUS(helper_status) != 0)
    return sample;
  sample.status = status;
  sample.started_us = started;
  sample.ended_us = ended;
  // Microseconds to milliseconds: a start at 1000000 and an end at 1512300 give 512.3.
  sample.wall_ms = static_cast<double>(ended - started) / 1000.0;
  sample.cpu_ms = static_cast<double>(cpu_us) / 1000.0;
  sample.rss_kb = static_cast<double>(rss);
  sample.minor_faults = static_cast<double>(minor_faults);
  return sample;
}

Sample run(const std::vector<std::string> &argv, const Env &env)
{
  return finish(start(argv, env));
}

// Consumes the child's output up to the ready line and leaves the rest in *out. The caller owns
// both the stream and the process, and should keep the stream open while the child may still
// write, or the child gets SIGPIPE. Output that ends without the ready text throws.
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

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. Nothing
// holds the port once the socket is closed, so it should be used soon.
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

// Counts the entries of /proc/PID/task, one for each thread, until waitpid reaps the process.
// Threads that come and go between two looks are not seen.
Threads max_threads(const std::vector<std::string> &argv, const Env &env)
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
      return {static_cast<double>(most), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    g_usleep(1000);
  }
}

// With the tag "tool-12", 10 bytes give "tool-12vvv" and 4 give "tool", which is then the same in
// every round.
std::string value_of(size_t bytes, const std::string &tag)
{
  std::string value = tag.substr(0, bytes);
  value.resize(bytes, 'v');
  return value;
}

Trace read_trace(const std::string &path)
{
  Trace trace;
  for (const std::string &file : {path, path + ".polls"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      gint64 t = 0;
      std::string what;
      long long figure = 0;
      if (!(fields >> t >> what))
        continue;
      // Times of a repeated mark add up in file order, while of its figures only the last is kept.
      trace.marks[what].push_back(t);
      if (fields >> figure)
        trace.figures[what] = figure;
    }
    // Removed so that the next run's trace does not start with this run's marks. A file that does
    // not exist simply adds none.
    g_remove(file.c_str());
  }
  return trace;
}

double longest_hold_ms(Trace &trace, gint64 since)
{
  std::vector<gint64> enters = trace["enter"];
  for (gint64 quit : trace["quit"])
    enters.push_back(quit);
  std::sort(enters.begin(), enters.end());
  double longest = kNaN;
  for (gint64 left : trace["leave"]) {
    if (left < since)
      continue;
    // Strictly later than the leave: an enter with the same time stamp could be that of the poll
    // just left, and would hide the hold after it.
    auto next = std::upper_bound(enters.begin(), enters.end(), left);
    if (next != enters.end())
      longest = std::isnan(longest) ? static_cast<double>(*next - left) / 1000.0
                                    : std::max(longest, static_cast<double>(*next - left) / 1000.0);
  }
  return longest;
}

Raw::Raw()
{
  // The columns must stay in the order in which Raw::add writes them.
  out << "phase\tround\tposition\tclient\tvalue_bytes\tstatus\twall_ms\tcpu_ms\trss_kb\theld_"
         "ms\tminor_faults\n";
}

void Raw::add(const std::string &phase, int round, size_t position, const std::string &client,
              size_t value_bytes, const Sample &s)
{
  out << phase << '\t' << round << '\t' << position << '\t' << client << '\t' << value_bytes << '\t'
      << s.status << '\t' << s.wall_ms << '\t' << s.cpu_ms << '\t' << s.rss_kb << '\t' << s.held_ms
      << '\t' << s.minor_faults << '\n';
}

Client client(const std::string &name, const std::string &program, const Env &env, size_t bytes,
              bool is_tool)
{
  Client c;
  c.name = name;
  c.env = env;
  c.value_bytes = bytes;
  c.is_tool = is_tool;
  // Captures copies, so the function outlives the arguments given here. The round in the tag
  // changes the value each time: name "a" in round 3 sends "a-3" when bytes is 0.
  c.argv = [program, name, bytes](int round) {
    const std::string tag = name + "-" + std::to_string(round);
    return std::vector<std::string>{program, bytes == 0 ? tag : value_of(bytes, tag)};
  };
  return c;
}

// The reference points into clients, so adding a client afterwards may invalidate it.
Client &Series::operator[](const std::string &name)
{
  for (Client &client : clients)
    if (client.name == name)
      return client;
  throw std::runtime_error("no client " + name);
}

const Client &Series::operator[](const std::string &name) const
{
  return const_cast<Series &>(*this)[name];
}

// Failures of the other clients blank their rounds but are not counted here, as only the tool's
// own fail a target.
int Series::tool_failures() const
{
  int failed = 0;
  for (const Client &client : clients)
    failed += client.is_tool ? client.failed_runs : 0;
  return failed;
}

// The round number carries on from one call to the next, so a later batch neither repeats the
// values of an earlier one nor reuses its numbers in the raw rows.
void Series::run_rounds(int count, std::mt19937 &rng, Raw &raw)
{
  for (const auto &order : stats::round_orders(count, clients.size(), rng)) {
    bool failed = false;
    std::vector<Sample> round(clients.size());
    for (size_t position = 0; position < order.size(); ++position) {
      Client &client = clients[order[position]];
      Sample sample =
          client.run_one ? client.run_one(client, rounds) : run(client.argv(rounds), client.env);
      // Recorded before the blanking below, so the raw rows keep the figures of failed rounds too.
      raw.add(phase, rounds, position, client.name, client.value_bytes, sample);
      // The NaN check catches a sample that was never measured although its status is the expected
      // one.
      const bool run_failed = sample.status != client.expected || std::isnan(sample.wall_ms);
      client.failed_runs += run_failed;
      failed = failed || run_failed;
      // Stored under the client's index, not its place in the shuffled order, so that each sample
      // reaches its own client below.
      round[order[position]] = sample;
    }
    // A failed run measures nothing, and its round is left out of every
    // ratio, so that a run that fails fast cannot pull one towards "met".
    for (size_t c = 0; c < clients.size(); ++c) {
      if (failed)
        round[c].wall_ms = round[c].cpu_ms = round[c].rss_kb = round[c].held_ms =
            round[c].minor_faults = kNaN;
      // A failed round gets its entry as well; skipping it would shift later samples and pair
      // different rounds with each other.
      clients[c].samples.push_back(round[c]);
    }
    failed_rounds += failed;
    ++rounds;
  }
}

// NaN stays NaN after the subtraction, so the result has one value a round, failed rounds
// included.
std::vector<double> field(const Client &client, double Sample::*member, double less)
{
  std::vector<double> values;
  for (const auto &sample : client.samples)
    values.push_back(sample.*member - less);
  return values;
}

std::vector<double> overhead(const Client &client)
{
  // A run that ends early gives a negative value: 498 ms becomes -2.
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

std::vector<double> minor_faults(const Client &client)
{
  return field(client, &Sample::minor_faults);
}

// The series is only pointed to and must outlive the target. now() reads its design afresh, so a
// changed cap is taken into account.
Target::Target(std::string name_, const Series *series_, Compute interval_, double bound_,
               std::string bound_text_, bool holds_one_)
    : name(std::move(name_)), series(series_), interval(std::move(interval_)), bound(bound_),
      bound_text(std::move(bound_text_)), holds_one(holds_one_)
{
}

std::string met(const Target &target, const Interval &interval)
{
  if (!target.holds_one && std::isnan(target.bound))
    return "";
  const int failed = target.series->tool_failures();
  // A control is judged by whether its interval contains 1: 0.98–1.03 is "yes", 1.01–1.04 is "no".
  // Failed tool runs or an empty interval go to stats::verdict instead.
  if (target.holds_one)
    return failed > 0 || interval.n == 0
               ? stats::verdict(interval, 1.0, failed)
               : (interval.low <= 1.0 && interval.high >= 1.0 ? "yes" : "**no**");
  return stats::verdict(interval, target.bound, failed);
}

void run_until_decided(Series &series, const std::vector<Target> &targets, std::mt19937 &rng,
                       Raw &raw)
{
  for (bool first = true;; first = false) {
    // The last batch is cut to fit: with batches of 20 and a cap of 130, the series stops at 130,
    // not 140.
    series.run_rounds(std::min(series.design.batch, series.design.cap - series.rounds), rng, raw);
    // The cap the first batch's spreads call for, up to the one given,
    // fixed before the first look: every look spends its share of it.
    if (first) {
      // The target that needs the most rounds sets the cap. Zero means there is no bounded target,
      // and the design's cap stands.
      int cap = 0;
      for (const Target &target : targets)
        if (!target.holds_one && !std::isnan(target.bound))
          cap = std::max(cap, stats::sized_cap(series.design.batch,
                                               stats::effective_spread(target.now()), 0.05, 0.95,
                                               series.design.cap));
      if (cap > 0) {
        std::fprintf(stderr,
                     "bench: %s: cap %d rounds, from the first batch's spreads (at most %d)\n",
                     series.phase.c_str(), cap, series.design.cap);
        // Never below the rounds already run; if the sized cap is no larger than those, this first
        // look is also the last.
        series.design.cap = std::max(cap, series.rounds);
      }
    }
    // Targets without a bound give an empty verdict and keep nothing open, so a series with only
    // those and controls ends after its first batch.
    std::string open;
    for (const Target &target : targets)
      if (!target.holds_one && met(target, target.now()) == "undecided")
        open += (open.empty() ? "" : "; ") + target.name;
    std::fprintf(stderr, "bench: %s: %d rounds%s%s\n", series.phase.c_str(), series.rounds,
                 open.empty() ? "" : ", undecided: ", open.c_str());
    if (open.empty() || series.rounds >= series.design.cap)
      return;
  }
}

std::string range_text(const Interval &interval)
{
  auto end = [](double value) {
    if (std::isinf(value))
      return std::string(value < 0 ? "−∞" : "∞");
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return std::string(text);
  };
  return end(interval.low) + "–" + end(interval.high);
}

std::string level_text(double alpha)
{
  char text[32];
  // An alpha of 0.025 a side gives 95 %, and 0.001 gives 99.8 %.
  std::snprintf(text, sizeof text, "%.4g %%", 100.0 * (1.0 - 2.0 * alpha));
  return text;
}

RatioTable::RatioTable()
{
  out << "| ratio, paired by round | median | interval (level) | rounds | target | met |\n"
      << "|---|---:|---:|---:|---|---|\n";
}

void RatioTable::row(const Target &target)
{
  // Taken once for the row, so that the median, the range and the verdict come from the same
  // interval.
  const Interval interval = target.now();
  char line[768];
  std::snprintf(line, sizeof line, "| %s | %.3f | %s (%s) | %zu | %s | %s |\n", target.name.c_str(),
                interval.median, range_text(interval).c_str(),
                level_text(target.series->design.alpha()).c_str(), interval.n,
                target.bound_text.c_str(), met(target, interval).c_str());
  out << line;
}

std::string method_table(const std::vector<Target> &targets)
{
  std::ostringstream out;
  out << "| ratio | spread (σ of log) | lag-1 r | P(yes), 5 % inside, at this spread | rounds for "
         "95 % |\n|---|---:|---:|---:|---:|\n";
  for (const Target &target : targets) {
    if (target.holds_one || std::isnan(target.bound))
      continue;
    const Interval interval = target.now();
    const Design &design = target.series->design;
    char line[768];
    // Without a finite spread there is nothing to simulate or size, so the row shows the name
    // alone.
    if (!std::isfinite(interval.spread)) {
      std::snprintf(line, sizeof line, "| %s | | | | |\n", target.name.c_str());
    } else {
      // As this series ran: its measured correlation, its cap sized from
      // its first batch up to the cap it ran to.
      const stats::Rates rates = stats::simulate(
          Design{design.batch, design.cap}, target.bound / 1.05, target.bound, interval.spread,
          std::isfinite(interval.lag1) ? interval.lag1 : 0.0, 1000, 20261224, design.cap);
      // The median's interval narrows as 1.2533 σ / √n a side, widened for
      // the correlation.
      const double z = stats::upper_z(design.alpha()) + stats::upper_z(0.05);
      // At z = 3.6 and an effective spread of 0.10 this is (3.6 × 1.2533 × 0.10 / 0.0488)², about
      // 86 rounds. Twice the spread needs four times as many.
      const double rounds =
          std::pow(z * 1.2533 * stats::effective_spread(interval) / std::log(1.05), 2);
      std::snprintf(line, sizeof line, "| %s | %.3f | %+.2f | %.1f %% | %.0f |\n",
                    target.name.c_str(), interval.spread, interval.lag1, 100.0 * rates.yes,
                    std::ceil(rounds));
    }
    out << line;
  }
  return out.str();
}

SampleTable::SampleTable()
{
  out << "| measure | median | p25–p75 | min–max | n |\n|---|---:|---:|---:|---:|\n";
}

void SampleTable::row(const std::string &name, const std::vector<double> &values,
                      const std::string &unit)
{
  using stats::percentile;
  char line[512];
  // The last column counts finite values only, so rounds blanked by a failure show up as a smaller
  // n.
  std::snprintf(line, sizeof line, "| %s | %.2f %s | %.2f–%.2f | %.2f–%.2f | %zu |\n", name.c_str(),
                percentile(values, 0.5), unit.c_str(), percentile(values, 0.25),
                percentile(values, 0.75), percentile(values, 0), percentile(values, 1),
                static_cast<size_t>(std::count_if(values.begin(), values.end(),
                                                  [](double v) { return std::isfinite(v); })));
  out << line;
}

} // namespace bench
