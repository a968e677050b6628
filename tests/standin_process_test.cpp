// The tool's process: one thread, and a status, never a signal, under the
// limits and faults a device may put on it.
#include "case_name.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace standin_fixture;

TEST_F(StandIn, OneThreadFromStartToExit)
{
  if (tool_is_emulated())
    GTEST_SKIP() << "the emulator's own threads share the process";
  ToolRuns tool({request("cue")});
  ASSERT_NE(tool.pids().front(), 0) << "ended before it could be looked at";
  const std::string tasks = "/proc/" + std::to_string(tool.pids().front()) + "/task";
  size_t most = 0;
  int samples = 0;
  for (GDir *dir; (dir = g_dir_open(tasks.c_str(), 0, nullptr)) != nullptr; ++samples) {
    size_t count = 0;
    while (g_dir_read_name(dir) != nullptr)
      ++count;
    g_dir_close(dir);
    most = std::max(most, count);
    std::this_thread::sleep_for(1ms);
  }
  expect_quiet_exit(tool.wait().front(), 0);
  EXPECT_GT(samples, 20) << "too few looks at the running process";
  EXPECT_EQ(most, 1U);
}

struct LimitCase {
  std::string name;
  int resource;
  std::vector<rlim_t> values; // the last must leave room for the round trip
  bool unprivileged;          // binds only a user without privileges
};

class Limits : public StandIn, public ::testing::WithParamInterface<LimitCase> {};

// An account other than root that has no process on this machine, so that
// a limit on processes counts the tool's alone: nobody may well have some
// (a daemon, a scheduler's checks), and then another system account serves.
// The bus looks the user up, so it must be an account.
std::optional<std::pair<uid_t, gid_t>> idle_user()
{
  std::set<uid_t> used;
  if (GDir *dir = g_dir_open("/proc", 0, nullptr)) {
    for (const gchar *name; (name = g_dir_read_name(dir)) != nullptr;) {
      gchar *status = nullptr;
      if (!g_ascii_isdigit(*name) ||
          !g_file_get_contents((std::string("/proc/") + name + "/status").c_str(), &status, nullptr,
                               nullptr))
        continue;
      if (const char *line = strstr(status, "\nUid:"))
        used.insert(static_cast<uid_t>(g_ascii_strtoull(line + 5, nullptr, 10)));
      g_free(status);
    }
    g_dir_close(dir);
  }
  const passwd *nobody = getpwnam("nobody");
  if (nobody != nullptr && used.count(nobody->pw_uid) == 0)
    return std::make_pair(nobody->pw_uid, nobody->pw_gid);
  std::optional<std::pair<uid_t, gid_t>> found;
  setpwent();
  for (const passwd *user; !found && (user = getpwent()) != nullptr;)
    if (user->pw_uid != 0 && used.count(user->pw_uid) == 0)
      found = std::make_pair(user->pw_uid, user->pw_gid);
  endpwent();
  return found;
}

// Wherever GLib can still make its main context (a wake-up fd: at least four
// descriptors), a run ends with 0 or 1, quietly, never by a signal. The
// process limit does not bind root, so root runs that case as a user with no
// other process, on a bus that lets any user in.
TEST_P(Limits, ARunEndsWithItsStatusNeverBySignal)
{
  const LimitCase &c = GetParam();
  if (tool_is_emulated())
    GTEST_SKIP() << "the emulator needs descriptors and threads of its own";
  const bool as_other = c.unprivileged && getuid() == 0;
  const std::optional<std::pair<uid_t, gid_t>> other = as_other ? idle_user() : std::nullopt;
  if (as_other && !other)
    GTEST_SKIP() << "no account without a process to run as";
  std::optional<PrivateBus> open_bus;
  if (as_other)
    open_bus.emplace(R"(<policy context="default"><allow user="*"/></policy>)", abstract_address());
  const std::string address = open_bus ? open_bus->address() : bus.address();
  for (size_t i = 0; i < c.values.size(); ++i) {
    SCOPED_TRACE("limit " + std::to_string(c.values[i]));
    ToolRequest limited{{"cue"},
                        {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR},
                         {"DBUS_SESSION_BUS_ADDRESS", address},
                         // The leak check at exit would start a thread.
                         {"ASAN_OPTIONS", "detect_leaks=0"}}};
    limited.limits.emplace_back(c.resource, c.values[i]);
    if (as_other) {
      limited.uid = other->first;
      limited.gid = other->second;
    }
    ToolRun run = run_tool(limited);
    EXPECT_TRUE(run.exited) << run.ending();
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    if (i + 1 == c.values.size()) {
      EXPECT_EQ(run.status, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Limits,
    ::testing::Values(LimitCase{"OpenFiles", RLIMIT_NOFILE, {4, 5, 6, 7, 8, 16}, false},
                      // One process and no room for a thread: the round trip still works.
                      LimitCase{"Processes", RLIMIT_NPROC, {1}, true}),
    [](const auto &info) { return info.param.name; });

// Each fault leaves the tool to its deadline: status 1, on time, quietly,
// never killed by a signal.
enum class Fault { KillWhenSubscribed, KillAtTheSend, Stall, DropOversizedSend };

struct FaultCase {
  std::string name;
  Fault fault;
};

class Faults : public ::testing::Test, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, EndByTheDeadlineWithoutAWord)
{
  const Fault fault = GetParam().fault;
  // Faults set off once the tool has subscribed must strike before its send.
  until_a_race_is_won([&](bool &lost) {
    // A bus that drops any client sending more than 4 KiB at once.
    PrivateBus bus(
        fault == Fault::DropOversizedSend ? "<limit name=\"max_message_size\">4096</limit>" : "");
    BusMonitor monitor(bus.address());
    const std::string value = fault == Fault::DropOversizedSend ? std::string(8192, 'v') : "cue";
    ToolRuns tool(
        {{{value},
          {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}}});
    ASSERT_TRUE(monitor.wait_for(is_event_subscription, 5000ms));
    switch (fault) {
    case Fault::KillWhenSubscribed:
      bus.kill_and_wait();
      break;
    case Fault::KillAtTheSend:
      // Frozen, the bus reads nothing: the send due 500 ms after the state
      // report waits in the socket when the bus dies. Not a wait for
      // readiness: killing early only makes this the case above.
      bus.signal(SIGSTOP);
      std::this_thread::sleep_for(700ms);
      bus.kill_and_wait();
      break;
    case Fault::Stall:
      bus.signal(SIGSTOP);
      break;
    case Fault::DropOversizedSend:
      break;
    }
    ToolRun run = tool.wait().front();
    if (fault != Fault::DropOversizedSend && !monitor.matching(is_event).empty()) {
      lost = true; // the bus routed the echo before the fault struck
      return;
    }
    expect_deadline_exit(run);
    if (fault == Fault::DropOversizedSend) {
      EXPECT_TRUE(monitor.matching(is_event).empty()) << "the bus routed the oversized event";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults,
                         ::testing::Values(FaultCase{"BusKilledMidRun", Fault::KillWhenSubscribed},
                                           FaultCase{"BusKilledAtTheSend", Fault::KillAtTheSend},
                                           FaultCase{"BusStalledPastTheDeadline", Fault::Stall},
                                           FaultCase{"ConnectionDroppedByTheBus",
                                                     Fault::DropOversizedSend}),
                         [](const auto &info) { return info.param.name; });

} // namespace
