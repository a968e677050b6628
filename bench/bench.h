// What every phase of the benchmark shares: starting and measuring whole
// processes, series of rounds judged by their targets, the tables, and the
// context a phase runs in. Each phase is a file of its own (phase_*.cpp)
// with its method and targets together; bench.cpp runs them by name.
#ifndef BENCH_BENCH_H
#define BENCH_BENCH_H

#include "private_bus.h"
#include "stats.h"

#include <glib.h>

#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

using stats::Interval;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kAlpha = stats::kTotalAlpha;

struct Sample {
  int status = -1;
  double wall_ms = kNaN;
  double cpu_ms = kNaN;
  double rss_kb = kNaN;
  double held_ms = kNaN;      // the longest the loop went without polling, where measured
  double minor_faults = kNaN; // pages the process touched first, each a fault the kernel served
  gint64 started_us = 0;
  gint64 ended_us = 0;
};

using Env = std::map<std::string, std::string>;

// Spawns argv with env laid over this process's own; out_fd, if given,
// receives its standard output and error, otherwise they go to /dev/null;
// result_fd, if given, becomes its descriptor 3. With a gate (a pipe's read
// and write ends, close-on-exec), the child waits to exec until every
// write end is closed, so that many can be released at once.
pid_t spawn(const std::vector<std::string> &argv, const Env &env, int out_fd = -1,
            int result_fd = -1, const int *gate = nullptr);

// A client started through the measuring helper, whose figures are its own.
struct Pending {
  pid_t helper;
  FILE *result;
};
Pending start(const std::vector<std::string> &argv, const Env &env);
Sample finish(Pending pending);
Sample run(const std::vector<std::string> &argv, const Env &env);

// Starts a child that says on standard output or error when it is ready.
pid_t start_ready(const std::vector<std::string> &argv, const Env &env, const std::string &ready,
                  FILE **out);
int free_port();

// The most threads the process had at any look, every millisecond or so,
// and how it ended: a run that failed at once shows one thread, and counts
// as failed, not as a run on one thread.
struct Threads {
  double most = 0;
  int status = -1; // the exit status; -1 for a signal
};
Threads max_threads(const std::vector<std::string> &argv, const Env &env);

// A value of exactly bytes bytes, different in every run where it can be.
std::string value_of(size_t bytes, const std::string &tag);

// What the phase tracer (phase_trace.cpp) noted, and removed: the times of
// each mark, and the figure a mark carries where it carries one.
struct Trace {
  std::map<std::string, std::vector<gint64>> marks;
  std::map<std::string, long long> figures;
  const std::vector<gint64> &operator[](const std::string &what) { return marks[what]; }
};
Trace read_trace(const std::string &path);

// The longest the loop went without polling once `since` had passed: from
// leaving one poll to entering the next, or to quitting the loop.
double longest_hold_ms(Trace &trace, gint64 since);

// Every run as it was measured, failed ones included.
struct Raw {
  std::ostringstream out;
  Raw();
  void add(const std::string &phase, int round, size_t position, const std::string &client,
           size_t value_bytes, const Sample &s);
};

struct Client {
  std::string name;
  std::function<std::vector<std::string>(int round)> argv;
  Env env;
  size_t value_bytes = 0;
  int expected = 0;            // the exit status of a run that measures something
  bool is_tool = false;        // a failed run of the tool fails its series' targets
  int failed_runs = 0;         // runs without the expected status, or unmeasured
  std::vector<Sample> samples; // one a round; all NaN in a round where any run failed
  std::function<Sample(Client &, int round)> run_one; // when a run needs more than run()
};

// A client that runs program with a value of its own each round: bytes
// long, or its name and the round where bytes is 0.
Client client(const std::string &name, const std::string &program, const Env &env, size_t bytes = 0,
              bool is_tool = false);

using stats::Design;

// A set of clients run once each in every round, in an order shuffled anew
// every round, so that neither other work on the machine nor a CPU warmed
// by the previous run falls on one client more than another.
struct Series {
  std::string phase;
  std::vector<Client> clients;
  Design design{1, 1};
  int rounds = 0;
  int failed_rounds = 0;

  Client &operator[](const std::string &name);
  const Client &operator[](const std::string &name) const;
  int tool_failures() const;
  void run_rounds(int count, std::mt19937 &rng, Raw &raw);
};

std::vector<double> field(const Client &client, double Sample::*member, double less = 0);
std::vector<double> overhead(const Client &client); // wall time above the 500 ms
std::vector<double> cpu(const Client &client);
std::vector<double> rss(const Client &client);
std::vector<double> minor_faults(const Client &client);

// A ratio with its interval at the series' level, and the bound it is held
// to (none: shown only).
struct Target {
  using Compute = std::function<Interval(double alpha)>;
  Target(std::string name_, const Series *series_, Compute interval_, double bound_ = kNaN,
         std::string bound_text_ = "", bool holds_one_ = false);
  std::string name;
  const Series *series;
  Compute interval;
  double bound;
  std::string bound_text;
  bool holds_one; // a null control: met when the interval holds 1
  Interval now() const { return interval(series->design.alpha()); }
};

// Computed from the interval, and "no" whenever a run of the tool in the
// series failed.
std::string met(const Target &target, const Interval &interval);

// Runs the series until every target is decided or its cap is reached:
// the cap that its bounded targets' spreads after the first batch need
// for a 95 % chance of "yes" 5 % inside their bounds (stats::sized_cap),
// at most the one its design gives. A control has no say in either.
void run_until_decided(Series &series, const std::vector<Target> &targets, std::mt19937 &rng,
                       Raw &raw);

// "a–b", with an end that no order statistic gives as "–∞" or "∞".
std::string range_text(const Interval &interval);
// The interval's two-sided level, from the alpha it was taken at.
std::string level_text(double alpha);

struct RatioTable {
  std::ostringstream out;
  RatioTable();
  void row(const Target &target);
  void row(const std::string &text) { out << text; }
};

// What each bounded ratio's verdict rests on, as the series measured it:
// the spread and lag-1 autocorrelation of its log ratios (the error rates
// hold for independent rounds), the chance its design says "yes" at that
// spread for a ratio 5 % inside its bound, and about how many rounds that
// spread needs for a 95 % chance.
std::string method_table(const std::vector<Target> &targets);

struct SampleTable {
  std::ostringstream out;
  SampleTable();
  void row(const std::string &name, const std::vector<double> &values, const std::string &unit);
};

// What a phase leaves for results.md: its tables and its notes, and how
// many of the runs it made failed.
struct Report {
  std::string tables;
  std::string notes;
  int failures = 0;
  std::string walls; // the round trip's wall times, for the plot
};

struct Context {
  std::string out_dir;
  int cap;            // the most rounds any series runs
  unsigned long seed; // of the round orders, printed with the results
  std::mt19937 rng;
  Raw raw;
  PrivateBus &bus;
  Env on_bus;        // the stand-in's libraries on the private bus
  Env traced;        // the same, with the phase tracer preloaded
  std::string trace; // where the tracer writes
};

Report round_trip(Context &context);
Report sizes(Context &context);
Report noise(Context &context);
Report large_event(Context &context);
Report deadline(Context &context);
Report crowds(Context &context);

} // namespace bench

#endif
