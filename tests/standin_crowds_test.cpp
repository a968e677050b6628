// Many tools at once on one bus, each waiting for its own event.
#include "case_name.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace standin_fixture;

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

} // namespace
