// Events that others send, as the event format tells a client to: only the
// same value ends the tool's run.
#include "case_name.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace standin_fixture;

// Sends an event from a separate command line client while the tool waits, and checks whether that
// event or the tool's own ended the run. Each attempt waits for the subscription, builds digest
// and hex from the row's value and runs the client; expect_ended_by then reads the outcome from
// what the monitor recorded.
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
    // Attempts share one bus and monitor, so only a subscription from this time on can belong to
    // this attempt's tool.
    const gint64 since = g_get_monotonic_time();
    ToolRuns tool({request("cue")});
    BusMessage subscribed;
    ASSERT_TRUE(monitor.wait_for(is_event_subscription_after(since), 5000ms, &subscribed));

    // As docs/event-bus.md tells a client to send it.
    const std::string digest = sha256(c.value);
    // "cue" becomes 637565 and "cu" becomes 6375; the empty value gives an empty string.
    const std::string encoded = hex(c.value);
    // gdbus reads its arguments as GVariant text, so strings carry quotes of their own, while
    // dbus-send takes a type before each value.
    if (c.client == "gdbus")
      run_client({"gdbus", "emit", "--session", "--object-path", "/post_cue_point/Event1",
                  "--signal", "post_cue_point.Event1.Event", "'cuepoint'", "'" + digest + "'",
                  "{'cuepoint': '" + encoded + "'}"});
    else
      run_client({"dbus-send", "--session", "--type=signal", "/post_cue_point/Event1",
                  "post_cue_point.Event1.Event", "string:cuepoint", "string:" + digest,
                  "dict:string:string:cuepoint," + encoded});
    ToolRun run = tool.wait().front();
    // Status 0 follows from either event, so only the next call tells which one ended the run.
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

} // namespace
