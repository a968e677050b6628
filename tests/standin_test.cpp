// The real tool against the stand-in event system on a private bus.
#include "private_bus.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <string>
#include <thread>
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

  // A case that races the tool's own send 500 ms after its state report is
  // tried again when a loaded machine lost the race; it says nothing then.
  static constexpr int kAttempts = 3;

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

  static void expect_quiet_exit(const ToolRun &run, int status)
  {
    EXPECT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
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
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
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

    std::vector<BusMessage> own = events_from(subscribed.sender, !c.ends_the_run);
    if (c.ends_the_run) {
      if (!own.empty() && own[0].t_us < foreign_event_after(subscribed).t_us)
        continue; // the foreign client came too late to tell anything
      EXPECT_TRUE(own.empty()) << "the tool sent after the foreign event should have ended it";
    } else {
      ASSERT_EQ(own.size(), 1U) << "ended without its own event";
      EXPECT_GE(run.ended_us, own[0].t_us - 50000);
    }
    return;
  }
  GTEST_SKIP() << "the foreign event never came before the tool's own send";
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

struct NoBusCase {
  std::string name;
  bool unset;
  std::string address;
};

class NoBus : public ::testing::Test, public ::testing::WithParamInterface<NoBusCase> {};

TEST_P(NoBus, EndsByTheDeadlineWithoutAWord)
{
  const NoBusCase &c = GetParam();
  ToolRequest request{{"cue"}, {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR}}, {}, {}};
  if (c.unset)
    request.unset.emplace_back("DBUS_SESSION_BUS_ADDRESS");
  else
    request.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", c.address);
  ToolRun run = run_tool(request);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_GE(run.wall_ms(), 2000.0);
  EXPECT_LT(run.wall_ms(), 2000.0 + startup_slack_ms());
}

INSTANTIATE_TEST_SUITE_P(Cases, NoBus,
                         ::testing::Values(NoBusCase{"AddressUnset", true, ""},
                                           NoBusCase{"NobodyListens", false,
                                                     "unix:path=/nonexistent/bus"},
                                           NoBusCase{"Malformed", false, "no-such-transport:"}),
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
  // Faults set off once the tool has subscribed must strike within the 500
  // ms before its send; on a loaded machine that can be missed, and then the
  // bus routes the echo first. Such an attempt says nothing and is repeated.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A bus that drops any client sending more than 4 KiB at once.
    PrivateBus bus(
        fault == Fault::DropOversizedSend ? "<limit name=\"max_message_size\">4096</limit>" : "");
    BusMonitor monitor(bus.address());
    const std::string value = fault == Fault::DropOversizedSend ? std::string(8192, 'v') : "cue";
    ToolRuns tool(
        {{{value},
          {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
          {},
          {}}});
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
    if (fault != Fault::DropOversizedSend && !monitor.matching(is_event).empty())
      continue;
    EXPECT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_GE(run.wall_ms(), 2000.0);
    EXPECT_LT(run.wall_ms(), 2000.0 + startup_slack_ms());
    if (fault == Fault::DropOversizedSend) {
      EXPECT_TRUE(monitor.matching(is_event).empty()) << "the bus routed the oversized event";
    }
    return;
  }
  GTEST_SKIP() << "the fault never struck before the tool's send";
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
  GVariant *body = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  ASSERT_NE(body, nullptr) << error->message;

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const gint64 since = g_get_monotonic_time();
    ToolRuns tool({request("hello")});
    BusMessage subscribed;
    ASSERT_TRUE(monitor.wait_for(is_event_subscription_after(since), 5000ms, &subscribed));
    BusClient client(bus.address());
    client.emit_event(body);
    ToolRun run = tool.wait().front();
    expect_quiet_exit(run, 0);

    std::vector<BusMessage> own = events_from(subscribed.sender, !c.matches);
    if (c.matches) {
      if (!own.empty() && own[0].t_us < foreign_event_after(subscribed).t_us)
        continue; // sent too late to tell anything
      EXPECT_TRUE(own.empty()) << "a matching event did not end the run";
    } else {
      ASSERT_EQ(own.size(), 1U) << "misled into success before its own event";
      EXPECT_GE(run.ended_us, own[0].t_us - 50000);
    }
    g_variant_unref(body);
    return;
  }
  g_variant_unref(body);
  GTEST_SKIP() << "the event never came before the tool's own send";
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
  std::vector<ToolRequest> requests;
  // Under an emulator each instance costs a great deal more CPU.
  const int count = tool_is_emulated() ? 12 : 40;
  for (int i = 0; i < count; ++i)
    requests.push_back(request("cue-" + std::to_string(i)));
  std::vector<ToolRun> runs = run_tools(requests);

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

} // namespace
