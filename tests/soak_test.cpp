// Many runs against one bus: every status right, and the bus left as it was.
#include "private_bus.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Soak, SequenceThenCrowdLeaveTheBusAsItWas)
{
  // scripts/soak sets how many run in sequence; a thousand by default.
  const char *runs = g_getenv("POST_CUE_POINT_SOAK_RUNS");
  const int sequential = runs != nullptr ? std::max(1, std::atoi(runs)) : 1000;
  const int together = 100;
  PrivateBus bus;
  BusMonitor monitor(bus.address());
  BusClient client(bus.address());
  const guint32 connections = client.stat("ActiveConnections");
  const guint32 rules = client.stat("MatchRules");

  auto request = [&](const std::string &value) {
    return ToolRequest{
        {value},
        {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
        {},
        {}};
  };
  int wrong = 0;
  auto check = [&](const ToolRun &run) {
    if (!run.exited || run.status != 0 || !run.out.empty() || !run.err.empty())
      ++wrong;
  };
  for (int i = 0; i < sequential; ++i)
    check(run_tool(request("soak-" + std::to_string(i))));
  std::vector<ToolRequest> crowd;
  for (int i = 0; i < together; ++i)
    crowd.push_back(request("crowd-" + std::to_string(i)));
  for (const ToolRun &run : run_tools(crowd))
    check(run);
  EXPECT_EQ(wrong, 0);

  // The bus has let go of a connection once it says its name has no owner.
  int gone = 0;
  auto vanished = [&](const BusMessage &message) {
    return message.member == "NameOwnerChanged" && message.strings.size() == 3 &&
           message.strings[0].rfind(':', 0) == 0 && message.strings[2].empty() &&
           ++gone == sequential + together;
  };
  ASSERT_TRUE(monitor.wait_for(vanished, 30s)) << gone << " connections closed";
  EXPECT_EQ(client.stat("ActiveConnections"), connections);
  EXPECT_EQ(client.stat("MatchRules"), rules);
}

} // namespace
