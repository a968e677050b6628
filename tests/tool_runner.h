// Runs the real post_cue_point binary as a child process and reports how it
// ended, what it printed and when (monotonic microseconds, as
// g_get_monotonic_time).
#ifndef TESTS_TOOL_RUNNER_H
#define TESTS_TOOL_RUNNER_H

#include <glib.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ToolRequest {
  ToolRequest(std::vector<std::string> args_ = {},
              std::vector<std::pair<std::string, std::string>> env_ = {}, std::string program_ = {},
              std::vector<std::string> unset_ = {})
      : args(std::move(args_)), env(std::move(env_)), program(std::move(program_)),
        unset(std::move(unset_))
  {
  }

  std::vector<std::string> args;                        // after the program name
  std::vector<std::pair<std::string, std::string>> env; // added to the test's own
  std::string program;                                  // empty: the built tool
  std::vector<std::string> unset;                       // taken from the test's own
  std::vector<std::pair<int, rlim_t>> limits;           // setrlimit, soft and hard
  uid_t uid = 0;                                        // non-zero: run as this user
  gid_t gid = 0;
  // A guard against spinning on every path, not a speed target: a run lasts
  // at most about 2 s and works for a few milliseconds of it. Past this
  // much processor time the kernel ends it with SIGXCPU.
  rlim_t cpu_seconds = 1;
};

struct ToolRun {
  bool exited = false; // false: killed by a signal
  int status = -1;     // exit status, when exited
  int signal = 0;      // terminating signal, when not exited
  std::string out;
  std::string err;
  gint64 started_us = 0;
  gint64 ended_us = 0;

  double wall_ms() const { return static_cast<double>(ended_us - started_us) / 1000.0; }
  // For a failure message: the status, or the signal and what it means.
  std::string ending() const;
};

// Starts all at once on a thread of its own, so each end time is taken when
// that process ends, whatever the test does meanwhile.
class ToolRuns {
public:
  explicit ToolRuns(std::vector<ToolRequest> requests);
  ~ToolRuns();
  ToolRuns(const ToolRuns &) = delete;
  ToolRuns &operator=(const ToolRuns &) = delete;

  std::vector<ToolRun> wait(); // once
  // 0 for a process that had already ended when it was started.
  const std::vector<GPid> &pids() const { return pids_; }

private:
  std::thread thread_;
  std::vector<GPid> pids_;
  std::vector<ToolRun> runs_;
  std::string error_;
};

std::vector<ToolRun> run_tools(std::vector<ToolRequest> requests);
ToolRun run_tool(ToolRequest request);

std::string tool_path();
bool tool_is_emulated();
// What a whole-process bound allows beyond the tool's own timing: start-up,
// and a loaded two-core machine; far more under an emulator.
double startup_slack_ms();

#endif
