// The real tool against the stand-in event system on a private bus.
#include "case_name.h"
#include "fake_peer.h"
#include "private_bus.h"
#include "temp_dir.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <pwd.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string hex(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

std::string sha256(const std::string &bytes)
{
  gchar *text = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
  std::string result = text;
  g_free(text);
  return result;
}

// A case that must act within the 500 ms between the tool's state report and
// its own send can lose that race on a loaded machine. Such an attempt sets
// lost, tells nothing, and is tried again; after the last the case is
// skipped, never passed.
template <typename Attempt> void until_a_race_is_won(const Attempt &attempt)
{
  constexpr int kAttempts = 3;
  for (int i = 0; i < kAttempts; ++i) {
    bool lost = false;
    attempt(lost);
    if (!lost || ::testing::Test::HasFailure())
      return;
  }
  GTEST_SKIP() << "lost the race with the tool's own send " << kAttempts << " times";
}

template <typename T> struct GVariantUnref {
  void operator()(T *value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref<GVariant>>;

void expect_quiet_exit(const ToolRun &run, int status)
{
  EXPECT_TRUE(run.exited) << run.ending();
  EXPECT_EQ(run.status, status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

class StandIn : public ::testing::Test {
protected:
  PrivateBus bus;
  BusMonitor monitor{bus.address()};

  ToolRequest request(const std::string &value) const
  {
    return {{value},
            {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
            {},
            {}};
  }

  static BusMonitor::Predicate is_event_subscription_after(gint64 t_us)
  {
    return [t_us](const BusMessage &message) {
      return message.t_us >= t_us && is_event_subscription(message);
    };
  }

  // The monitor reads on a thread of its own and may be a little behind a
  // tool that has already ended on its echo: an event the bus must have
  // routed is waited for, one that should not exist is looked for briefly.
  std::vector<BusMessage> events_from(const std::string &sender, bool expected = true)
  {
    auto from = [&](const BusMessage &message) {
      return is_event(message) && message.sender == sender;
    };
    monitor.wait_for(from, expected ? 5000ms : 300ms);
    return monitor.matching(from);
  }

  // The first event of anyone else since that subscription.
  BusMessage foreign_event_after(const BusMessage &subscribed)
  {
    std::vector<BusMessage> found = monitor.matching([&](const BusMessage &message) {
      return is_event(message) && message.sender != subscribed.sender &&
             message.t_us >= subscribed.t_us;
    });
    return found.empty() ? BusMessage{G_MAXINT64, {}, {}, {}, {}, {}, {}, {}} : found.front();
  }

  // A foreign event that should end the run must come before the tool's own
  // send, and then nothing of the tool's follows; one that should not ends
  // with the tool's own echo.
  void expect_ended_by(const ToolRun &run, const BusMessage &subscribed, bool foreign, bool &lost)
  {
    std::vector<BusMessage> own = events_from(subscribed.sender, !foreign);
    if (foreign) {
      if (!own.empty() && own[0].t_us < foreign_event_after(subscribed).t_us) {
        lost = true; // the foreign event came too late to tell anything
        return;
      }
      EXPECT_TRUE(own.empty()) << "the tool sent after the foreign event should have ended it";
    } else {
      ASSERT_EQ(own.size(), 1U) << "ended without its own event: misled by the foreign one";
      EXPECT_GE(run.ended_us, own[0].t_us - 50000);
    }
  }

  // Runs a foreign client on the bus to completion.
  void run_client(const std::vector<std::string> &argv) const
  {
    gchar **envp =
        g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
    std::vector<const gchar *> args;
    for (const auto &arg : argv)
      args.push_back(arg.c_str());
    args.push_back(nullptr);
    gint status = 0;
    GError *error = nullptr;
    gboolean spawned =
        g_spawn_sync(nullptr, const_cast<gchar **>(args.data()), envp, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, nullptr, nullptr, &status, &error);
    g_strfreev(envp);
    ASSERT_TRUE(spawned) << error->message;
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << argv[0] << " failed";
  }
};

// Status 1 by the deadline, on time, quietly, never killed by a signal.
void expect_deadline_exit(const ToolRun &run)
{
  EXPECT_TRUE(run.exited) << run.ending();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_GE(run.wall_ms(), 2000.0);
  EXPECT_LT(run.wall_ms(), 2000.0 + startup_slack_ms());
}

// --- the round trip -----------------------------------------------------------

struct ValueCase {
  std::string name;
  std::string value;
};

class RoundTrip : public StandIn, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RoundTrip, OwnEventComesBackWellBeforeTheDeadline)
{
  const std::string &value = GetParam().value;
  ToolRun run = run_tool(request(value));
  expect_quiet_exit(run, 0);
  EXPECT_GE(run.wall_ms(), 500.0);

  // What went onto the bus carries exactly the value's bytes, and the tool
  // ended right after it, not by the deadline.
  ASSERT_TRUE(monitor.wait_for(is_event, 5000ms));
  std::vector<BusMessage> events = monitor.matching(is_event);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_LT(static_cast<double>(run.ended_us - events[0].t_us) / 1000.0, 500.0);
  EXPECT_EQ(events[0].signature, "(ssa{ss})");
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"cuepoint", sha256(value)}));
  EXPECT_EQ(events[0].dict, (std::map<std::string, std::string>{{"cuepoint", hex(value)}}));

  // The bus filters for the tool with exactly the rule docs/event-bus.md
  // gives, the value's digest included.
  std::vector<BusMessage> subscriptions = monitor.matching(is_event_subscription);
  ASSERT_EQ(subscriptions.size(), 1U);
  EXPECT_EQ(subscriptions[0].strings,
            std::vector<std::string>{
                "type='signal',path='/post_cue_point/Event1',interface='post_cue_point.Event1',"
                "member='Event',arg0='cuepoint',arg1='" +
                sha256(value) + "'"});
}

// A guard against a loop that spins, not a speed target: the round trip
// waits 500 ms and works for a few.
TEST_F(StandIn, ARunCostsLittleProcessorTime)
{
  if (tool_is_emulated())
    GTEST_SKIP() << "the emulator's own work dwarfs the tool's";
  rusage before{};
  rusage after{};
  // The tool is the one child that ends here; the bus lives on.
  getrusage(RUSAGE_CHILDREN, &before);
  expect_quiet_exit(run_tool(request("cue")), 0);
  getrusage(RUSAGE_CHILDREN, &after);
  auto ms = [](const rusage &usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  };
  EXPECT_LT(ms(after) - ms(before), 150.0);
}

const ValueCase kValues[] = {
    {"Empty", ""},
    {"Spaces", " two  words "},
    {"LeadingDashes", "--help"},
    {"NonAscii", "na\xc3\xafve \xe2\x98\x83"},
    {"NotUtf8", "\xff\xfe\x80"},
    {"MatchRuleSyntax", "x',arg1='y\\"},
    {"Long", std::string(10000, 'v')},
};
INSTANTIATE_TEST_SUITE_P(Values, RoundTrip, ::testing::ValuesIn(kValues),
                         [](const auto &info) { return info.param.name; });

// --- events from elsewhere ----------------------------------------------------

struct ForeignCase {
  std::string name;
  std::string client; // gdbus or dbus-send
  std::string value;  // the tool runs with "cue"
  bool ends_the_run;
};

class ForeignEvent : public StandIn, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignEvent, OnlyTheSameValueEndsTheRunBeforeTheToolSends)
{
  const ForeignCase &c = GetParam();
  until_a_race_is_won([&](bool &lost) {
    const gint64 since = g_get_monotonic_time();
    ToolRuns tool({request("cue")});
    BusMessage subscribed;
    ASSERT_TRUE(monitor.wait_for(is_event_subscription_after(since), 5000ms, &subscribed));

    // As docs/event-bus.md tells a client to send it.
    const std::string digest = sha256(c.value);
    const std::string encoded = hex(c.value);
    if (c.client == "gdbus")
      run_client({"gdbus", "emit", "--session", "--object-path", "/post_cue_point/Event1",
                  "--signal", "post_cue_point.Event1.Event", "'cuepoint'", "'" + digest + "'",
                  "{'cuepoint': '" + encoded + "'}"});
    else
      run_client({"dbus-send", "--session", "--type=signal", "/post_cue_point/Event1",
                  "post_cue_point.Event1.Event", "string:cuepoint", "string:" + digest,
                  "dict:string:string:cuepoint," + encoded});
    ToolRun run = tool.wait().front();
    expect_quiet_exit(run, 0);
    expect_ended_by(run, subscribed, c.ends_the_run, lost);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignEvent,
                         ::testing::Values(ForeignCase{"GdbusSameValue", "gdbus", "cue", true},
                                           ForeignCase{"DbusSendSameValue", "dbus-send", "cue",
                                                       true},
                                           ForeignCase{"GdbusOtherValue", "gdbus", "cue2", false},
                                           ForeignCase{"DbusSendPrefix", "dbus-send", "cu", false},
                                           ForeignCase{"GdbusEmpty", "gdbus", "", false}),
                         [](const auto &info) { return info.param.name; });

// --- a missing or failing bus ---------------------------------------------------

// Replies of peers that are not a bus: what a client takes for an accepted
// authentication followed by lines that are no part of one, and over TCP
// (where no descriptors are negotiated), an OK with more lines behind it,
// which sd-bus 252 answers by aborting the process.
const std::string kNotABus = std::string(FakePeer::kAuthenticates) + "HTTP/1.0 400\r\n\r\n\r\n";
const std::string kAbortsOverTcp = "OK 0123456789abcdef0123456789abcdef\r\nX\r\nY\r\n";

// A bus that takes only ANONYMOUS, which the stand-in never offers: it
// accepts the connection, then refuses its authentication.
const std::string kRefusesExternal =
    // The bus listens where the test says; the element only has to be there.
    "<busconfig><type>session</type><listen>unix:tmpdir=/nonexistent</listen>"
    "<auth>ANONYMOUS</auth><allow_anonymous/>"
    "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/></policy>"
    "</busconfig>";

// An address that would create marker if anything ever ran it.
std::string exec_address(const std::string &marker)
{
  return "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=touch%20" + marker;
}

struct NoBusCase {
  std::string name;
  bool unset;
  std::string address; // PEER stands for the fake peer's, EXEC for a marker's exec
  std::string reply;   // the fake peer's; empty: it never accepts
};

class NoBus : public ::testing::Test, public ::testing::WithParamInterface<NoBusCase> {};

TEST_P(NoBus, EndsByTheDeadlineWithoutAWord)
{
  const NoBusCase &c = GetParam();
  FakePeer peer(c.reply);
  TempDir dir("exec");
  const std::string marker = dir.path + "/ran";
  ToolRequest request{{"cue"}, {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR}}};
  if (c.unset)
    request.unset.emplace_back("DBUS_SESSION_BUS_ADDRESS");
  else
    request.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", c.address == "PEER" ? peer.address()
                                                         : c.address == "EXEC"
                                                             ? exec_address(marker)
                                                             : c.address);
  expect_deadline_exit(run_tool(request));
  EXPECT_FALSE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS)) << "the address was run";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoBus,
    ::testing::Values(NoBusCase{"AddressUnset", true, "", ""},
                      NoBusCase{"NobodyListens", false, "unix:path=/nonexistent/bus", ""},
                      NoBusCase{"Malformed", false, "no-such-transport:", ""},
                      // Would start a process, which the stand-in never does.
                      NoBusCase{"ExecTransport", false, "EXEC", ""},
                      NoBusCase{"ListenerNeverAnswers", false, "PEER", ""},
                      NoBusCase{"HelloNeverAnswered", false, "PEER", FakePeer::kAuthenticates},
                      NoBusCase{"PeerIsNotABus", false, "PEER", kNotABus}),
    [](const auto &info) { return info.param.name; });

// A NUL byte in a socket's path would stop the path there, at a socket the
// address does not name: here a bus that would answer.
TEST(AddressValues, ANulByteNamesNoSocket)
{
  TempDir dir("nul", TempDir::Holds::Sockets);
  PrivateBus bus({}, "unix:path=" + dir.path + "/bus");
  expect_deadline_exit(
      run_tool({{"cue"},
                {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path + "/bus%00.other"}}}));
}

// "%25" is a percent sign: "%2500" is the three bytes "%00", no NUL, and a
// bus whose socket has them in its name is reached.
TEST(AddressValues, AnEscapedPercentBeforeZerosIsNoNul)
{
  TempDir dir("percent", TempDir::Holds::Sockets);
  const std::string address = "unix:path=" + dir.path + "/bus%2500";
  PrivateBus bus({}, address);
  ASSERT_TRUE(g_file_test((dir.path + "/bus%00").c_str(), G_FILE_TEST_EXISTS));
  expect_quiet_exit(
      run_tool(
          {{"cue"}, {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR}, {"DBUS_SESSION_BUS_ADDRESS", address}}}),
      0);
}

// Wherever the checkout lies, every socket a test makes has room in its
// address; the test main moves them somewhere short when it must.
TEST(Sockets, TheirRootLeavesRoomForEverySocketPath)
{
  EXPECT_LE(socket_root().size(), kSocketRootMax)
      << socket_root() << ": too deep for a socket's address, which holds " << kSocketPathMax
      << " bytes (dbus-daemon takes 99)";
}

// --- addresses and transports ---------------------------------------------------

struct AddressCase {
  std::string name;
  std::string first; // EXEC, TCP, NOAUTH stand for the entries the test makes
};

class Addresses : public StandIn, public ::testing::WithParamInterface<AddressCase> {};

// Whatever the entries before it do, the run ends on the first bus that
// answers, subscribed there, never killed by a signal, and runs nothing.
TEST_P(Addresses, AListFallsThroughToTheFirstBusThatAnswers)
{
  std::string first = GetParam().first;
  TempDir dir("exec");
  const std::string marker = dir.path + "/ran";
  FakePeer tcp_peer(kAbortsOverTcp, FakePeer::On::Tcp);
  // Accepts the connection, then refuses the only authentication offered.
  PrivateBus refusing(kRefusesExternal);
  for (const auto &[name, entry] :
       {std::pair<std::string, std::string>{"EXEC", exec_address(marker)},
        {"TCP", tcp_peer.address()},
        {"NOAUTH", refusing.address()}})
    if (first == name)
      first = entry;
  ToolRequest with_list = request("cue");
  with_list.env.back().second = first + ";" + bus.address() + ";";
  expect_quiet_exit(run_tool(with_list), 0);
  EXPECT_FALSE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS)) << "the address was run";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Addresses,
    ::testing::Values(AddressCase{"NobodyListensFirst", "unix:path=/nonexistent/bus"},
                      AddressCase{"ExecTransportFirst", "EXEC"}, AddressCase{"TcpFirst", "TCP"},
                      AddressCase{"AuthenticationRefusedFirst", "NOAUTH"},
                      AddressCase{"EmptyEntriesAround", ";"}),
    [](const auto &info) { return info.param.name; });

// --- the process ------------------------------------------------------------------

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

// --- hostile events -------------------------------------------------------------

// Bodies that pass the bus's filter for the tool's "hello" (arg0 and arg1)
// but are not a well-formed event carrying exactly that value.
struct HostileCase {
  std::string name;
  std::string body; // GVariant text; DIGEST and HEX stand for hello's
  bool matches;     // a well-formed event that the subscription does take
};

class Hostile : public StandIn, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, MalformedOrForeignEventsNeitherCrashNorMislead)
{
  const HostileCase &c = GetParam();
  auto substitute = [](std::string text) {
    for (const auto &[from, to] :
         {std::pair<std::string, std::string>{"DIGEST", sha256("hello")}, {"HEX", hex("hello")}})
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
  };
  GError *error = nullptr;
  std::string text = substitute(c.body);
  VariantPtr body(g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error));
  ASSERT_TRUE(body) << error->message; // a reference of our own, not floating

  until_a_race_is_won([&](bool &lost) {
    const gint64 since = g_get_monotonic_time();
    ToolRuns tool({request("hello")});
    BusMessage subscribed;
    ASSERT_TRUE(monitor.wait_for(is_event_subscription_after(since), 5000ms, &subscribed));
    BusClient client(bus.address());
    client.emit_event(body.get());
    ToolRun run = tool.wait().front();
    expect_quiet_exit(run, 0);
    expect_ended_by(run, subscribed, c.matches, lost);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    ::testing::Values(
        HostileCase{"ExtraKeysStillMatch", "('cuepoint', 'DIGEST', {'cuepoint': 'HEX', 'x': '00'})",
                    true},
        HostileCase{"NoDictionary", "('cuepoint', 'DIGEST')", false},
        HostileCase{"ExtraArgument", "('cuepoint', 'DIGEST', {'cuepoint': 'HEX'}, 'more')", false},
        HostileCase{"VariantValues", "('cuepoint', 'DIGEST', {'cuepoint': <'HEX'>})", false},
        HostileCase{"BytesValues", "('cuepoint', 'DIGEST', {'cuepoint': b'hello'})", false},
        HostileCase{"KeyMissing", "('cuepoint', 'DIGEST', @a{ss} {})", false},
        HostileCase{"OtherKeyOnly", "('cuepoint', 'DIGEST', {'other': 'HEX'})", false},
        HostileCase{"UpperCaseHex", "('cuepoint', 'DIGEST', {'cuepoint': '68656C6C6F'})", false},
        HostileCase{"LongerValue", "('cuepoint', 'DIGEST', {'cuepoint': 'HEX00'})", false},
        HostileCase{"OddHex", "('cuepoint', 'DIGEST', {'cuepoint': 'HEX0'})", false},
        HostileCase{"NotHex", "('cuepoint', 'DIGEST', {'cuepoint': 'hello'})", false},
        HostileCase{"MalformedExtraKey", "('cuepoint', 'DIGEST', {'cuepoint': 'HEX', 'x': 'zz'})",
                    false},
        HostileCase{"KeyTwice", "('cuepoint', 'DIGEST', [{'cuepoint', 'HEX'}, {'cuepoint', '00'}])",
                    false}),
    [](const auto &info) { return info.param.name; });

TEST_F(StandIn, HugeEventWithOurDigestIsDroppedQuietly)
{
  ToolRuns tool({request("hello")});
  BusMessage subscribed;
  ASSERT_TRUE(monitor.wait_for(is_event_subscription, 5000ms, &subscribed));
  BusClient client(bus.address());
  std::string huge = hex(std::string(4 << 20, 'h'));
  client.emit_event(g_variant_new("(ss@a{ss})", "cuepoint", sha256("hello").c_str(),
                                  g_variant_new_parsed("{'cuepoint': %s}", huge.c_str())));
  ToolRun run = tool.wait().front();
  expect_quiet_exit(run, 0);
  EXPECT_EQ(events_from(subscribed.sender).size(), 1U) << "misled before its own event";
}

// --- many at once -----------------------------------------------------------------

TEST_F(StandIn, TwoInstancesWithTheSameValueBothSucceed)
{
  for (const ToolRun &run : run_tools({request("same"), request("same")}))
    expect_quiet_exit(run, 0);
}

TEST_F(StandIn, DozensWithDistinctValuesEachWaitForTheirOwnEvent)
{
  BusClient client(bus.address());
  const guint32 connections = client.stat("ActiveConnections");
  const guint32 rules = client.stat("MatchRules");
  std::vector<ToolRequest> requests;
  // Under an emulator each instance costs a great deal more CPU.
  const int count = tool_is_emulated() ? 12 : 40;
  for (int i = 0; i < count; ++i)
    requests.push_back(request("cue-" + std::to_string(i)));
  std::vector<ToolRun> runs = run_tools(requests);

  // Each run lets go of its connection and its match rules: the bus has let
  // go of a connection once it says its unique name has no owner.
  int gone = 0;
  auto vanished = [&](const BusMessage &message) {
    return message.member == "NameOwnerChanged" && message.strings.size() == 3 &&
           message.strings[0].rfind(':', 0) == 0 && message.strings[2].empty() && ++gone == count;
  };
  EXPECT_TRUE(monitor.wait_for(vanished, 10s)) << gone << " connections closed";
  EXPECT_EQ(client.stat("ActiveConnections"), connections);
  EXPECT_EQ(client.stat("MatchRules"), rules);

  size_t seen = 0;
  std::set<std::string> sent;
  monitor.wait_for(
      [&](const BusMessage &message) {
        return is_event(message) && ++seen == static_cast<size_t>(count);
      },
      5000ms);
  for (const BusMessage &event : monitor.matching(is_event))
    sent.insert(event.strings.at(1));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    expect_quiet_exit(runs[i], 0);
    // Its send comes at least 500 ms after its start, and it went out.
    EXPECT_GE(runs[i].wall_ms(), 500.0);
    EXPECT_EQ(sent.count(sha256("cue-" + std::to_string(i))), 1U);
  }
}

// --- diagnostics ----------------------------------------------------------------

enum class Trouble {
  NoAddress,
  NobodyListens,
  AuthRefused,
  Stalled,
  HelloUnanswered,
  HungUpBeforeHello,
  MatchRefused,
  Lost,
  Malformed,
  TcpOnly,
  NulInPath,
  ControlBytes,
};

struct TroubleCase {
  std::string name;
  Trouble trouble;
  std::string wanted; // G_MESSAGES_DEBUG
  std::string says;   // on standard error; empty: nothing at all
};

class Diagnostics : public ::testing::TestWithParam<TroubleCase> {
protected:
  // One run into the trouble; lost when it came too late to be seen.
  static ToolRun run_into(Trouble trouble, const std::string &wanted, bool &lost)
  {
    std::string config;
    if (trouble == Trouble::AuthRefused)
      config = kRefusesExternal;
    if (trouble == Trouble::MatchRefused)
      config = R"(<limit name="max_match_rules_per_connection">0</limit>)";
    PrivateBus bus(config);
    FakePeer silent;
    FakePeer mute_after_auth(FakePeer::kAuthenticates);
    FakePeer gone_after_auth(FakePeer::kAuthenticates, FakePeer::On::Unix, FakePeer::Then::HangUp);
    std::optional<BusMonitor> monitor; // only where it can get in
    if (trouble == Trouble::Lost || trouble == Trouble::Malformed)
      monitor.emplace(bus.address());
    ToolRequest request{{"hello"}, {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR}}};
    if (wanted.empty())
      request.unset.emplace_back("G_MESSAGES_DEBUG");
    else
      request.env.emplace_back("G_MESSAGES_DEBUG", wanted);
    std::string address = bus.address();
    switch (trouble) {
    case Trouble::NobodyListens:
      address = "unix:path=/nonexistent/bus";
      break;
    case Trouble::Stalled:
      address = silent.address();
      break;
    case Trouble::HelloUnanswered:
      address = mute_after_auth.address();
      break;
    case Trouble::HungUpBeforeHello:
      address = gone_after_auth.address();
      break;
    case Trouble::TcpOnly:
      address = "tcp:host=127.0.0.1,port=9";
      break;
    case Trouble::NulInPath:
      address = "unix:path=/run/bus%00x";
      break;
    case Trouble::ControlBytes:
      // A screen wipe, a window title, a bell, and a forged line of its own.
      address = "unix:path=/nonexistent/\x1b[2J\x1b]0owned\x07\npost_cue_point-standin: all fine";
      break;
    default:
      break;
    }
    if (trouble == Trouble::NoAddress)
      request.unset.emplace_back("DBUS_SESSION_BUS_ADDRESS");
    else
      request.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
    ToolRuns tool({request});
    BusMessage subscribed;
    if (trouble == Trouble::Lost || trouble == Trouble::Malformed) {
      EXPECT_TRUE(monitor->wait_for(is_event_subscription, 5000ms, &subscribed));
      if (trouble == Trouble::Lost) {
        bus.kill_and_wait();
      } else {
        BusClient client(bus.address());
        client.emit_event(g_variant_new_parsed("('cuepoint', %s, {'cuepoint': 'hello'})",
                                               sha256("hello").c_str()));
      }
    }
    ToolRun run = tool.wait().front();
    // The tool's own echo came first: the trouble came too late. The bus
    // routes in the order its monitor sees, so that order tells, and not
    // whether the tool said anything.
    if (trouble == Trouble::Lost) {
      lost = run.status == 0;
    } else if (trouble == Trouble::Malformed) {
      std::vector<BusMessage> events = monitor->matching(is_event);
      lost = events.empty() || events.front().sender == subscribed.sender;
    }
    return run;
  }
};

TEST_P(Diagnostics, SayWhyOnStandardErrorOnlyWhenAsked)
{
  const TroubleCase &c = GetParam();
  until_a_race_is_won([&](bool &lost) {
    ToolRun run = run_into(c.trouble, c.wanted, lost);
    if (lost)
      return;
    EXPECT_TRUE(run.exited) << run.ending();
    EXPECT_EQ(run.out, "");
    if (c.says.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find("post_cue_point-standin: "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // Whole lines of printable text, each the library's own; and a failed
    // connection is no refused subscription.
    for (char byte : run.err)
      EXPECT_TRUE(byte == '\n' || g_ascii_isprint(byte)) << "byte " << static_cast<int>(byte);
    gchar **lines = g_strsplit(run.err.c_str(), "\n", -1);
    for (gchar **line = lines; *line != nullptr && **line != '\0'; ++line)
      EXPECT_TRUE(g_str_has_prefix(*line, "post_cue_point-standin: ")) << *line;
    g_strfreev(lines);
    if (c.trouble != Trouble::MatchRefused) {
      EXPECT_EQ(run.err.find("refused a subscription"), std::string::npos) << run.err;
    }
    // Unasked, the same trouble leaves both streams empty.
    ToolRun quiet = run_into(c.trouble, "", lost);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Diagnostics,
    ::testing::Values(
        TroubleCase{"NoAddress", Trouble::NoAddress, "all", "DBUS_SESSION_BUS_ADDRESS is not set"},
        TroubleCase{"NobodyListens", Trouble::NobodyListens, "post_cue_point-standin",
                    "unix:path=/nonexistent/bus: No such file or directory"},
        TroubleCase{"AuthenticationRefused", Trouble::AuthRefused, "GLib post_cue_point-standin",
                    "failed during authentication"},
        TroubleCase{"BusNeverAnswers", Trouble::Stalled, "post_cue_point-standin",
                    "took the connection and never answered its authentication"},
        TroubleCase{"HelloNeverAnswered", Trouble::HelloUnanswered, "post_cue_point-standin",
                    "took the authentication and never answered Hello"},
        // The subscription still waiting is no refusal: sd-bus fails it itself.
        TroubleCase{"HungUpBeforeHello", Trouble::HungUpBeforeHello, "post_cue_point-standin",
                    "failed before Hello was answered"},
        TroubleCase{"SubscriptionRefused", Trouble::MatchRefused, "post_cue_point-standin",
                    "refused a subscription: org.freedesktop.DBus.Error.LimitsExceeded"},
        TroubleCase{"ConnectionLost", Trouble::Lost, "post_cue_point-standin",
                    "lost the connection"},
        TroubleCase{"MalformedEvent", Trouble::Malformed, "post_cue_point-standin",
                    "dropped a malformed event"},
        TroubleCase{"TcpSkipped", Trouble::TcpOnly, "post_cue_point-standin",
                    "skipped the address tcp:host=127.0.0.1,port=9: TCP buses are not used"},
        TroubleCase{"NulSkipped", Trouble::NulInPath, "post_cue_point-standin",
                    "a value holds a NUL byte"},
        TroubleCase{
            "ControlBytesEscaped", Trouble::ControlBytes, "post_cue_point-standin",
            "unix:path=/nonexistent/\\033[2J\\033]0owned\\007\\npost_cue_point-standin: all "
            "fine: No such file or directory"},
        TroubleCase{"OtherDomainsOnly", Trouble::NobodyListens, "GLib GLib-GIO", ""}),
    [](const auto &info) { return info.param.name; });

} // namespace
