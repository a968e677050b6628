// The real tool against the stand-in on a private bus: its round trip, what
// goes onto the wire, and what a run costs.
#include "case_name.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace standin_fixture;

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

} // namespace
