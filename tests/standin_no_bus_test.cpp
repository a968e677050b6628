// No bus, or one that fails: the tool ends by its deadline, quietly.
#include "case_name.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace standin_fixture;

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

} // namespace
