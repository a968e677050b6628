// Bus addresses and transports: a list falls through to the first bus that
// answers.
#include "case_name.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace standin_fixture;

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

} // namespace
