// Why a run cannot succeed, on standard error, only when asked.
#include "case_name.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace standin_fixture;

// Brings one trouble per case on the tool and checks what it writes on standard error, with and
// without G_MESSAGES_DEBUG. Each table row pairs a trouble with a setting and a text to look for;
// run_into sets up the bus or peer that causes the trouble, runs the tool once and returns its
// ToolRun. The test body calls it twice per attempt, first with the row's setting and then with
// none. Both calls sit inside until_a_race_is_won, because a lost bus and a malformed event strike
// a tool that is already running and can come too late.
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
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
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
    // With no match rule allowed, the bus takes the connection and answers the first subscription
    // with LimitsExceeded, the error name the row looks for.
    if (trouble == Trouble::MatchRefused)
      config = R"(<limit name="max_match_rules_per_connection">0</limit>)";
    PrivateBus bus(config);
    // The peers stop at successive stages: no answer to the authentication, silence after it, and
    // a hang-up after it. All are set up for every trouble, and the address picked below decides
    // which one the tool meets.
    FakePeer silent;
    FakePeer mute_after_auth(FakePeer::kAuthenticates);
    FakePeer gone_after_auth(FakePeer::kAuthenticates, FakePeer::On::Unix, FakePeer::Then::HangUp);
    std::optional<BusMonitor> monitor; // only where it can get in
    if (trouble == Trouble::Lost || trouble == Trouble::Malformed)
      monitor.emplace(bus.address());
    ToolRequest request{{"hello"}, {{"LD_LIBRARY_PATH", STANDIN_LIB_DIR}}};
    // Without a wish the variable is unset, not set to an empty string, so a value in the test's
    // own environment cannot turn the messages on.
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
    // In a D-Bus address %00 is the escape for a NUL byte, which no file path can hold.
    case Trouble::NulInPath:
      address = "unix:path=/run/bus%00x";
      break;
    case Trouble::ControlBytes:
      // A screen wipe, a window title, a bell, and a forged line of its own.
      address = "unix:path=/nonexistent/\x1b[2J\x1b]0owned\x07\npost_cue_point-standin: all fine";
      break;
    // AuthRefused, MatchRefused, Lost and Malformed keep the private bus's address. NoAddress
    // comes here too, but the variable is then unset and the address goes unused.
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
      // The trouble has to strike after the subscription and before the tool's own send. Killing
      // the bus any earlier would test a failed connection, not a lost one.
      EXPECT_TRUE(monitor->wait_for(is_event_subscription, 5000ms, &subscribed));
      if (trouble == Trouble::Lost) {
        bus.kill_and_wait();
      } else {
        BusClient client(bus.address());
        // The digest is the right one for hello, but the value is plain text where the format has
        // hex, so it is the tool that has to drop this event, not the bus's filter.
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
      // Holds the forged event and the tool's own in the order the bus routed them. Forged first,
      // then own: the attempt counts. Own first, or no event at all: lost.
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
    // A trouble that came too late leaves an ordinary successful run, which has nothing to say and
    // would fail the checks below.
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
    // Splitting "a\nb\n" gives "a", "b" and an empty string; that last piece ends the loop before
    // the prefix check can fail on it.
    for (gchar **line = lines; *line != nullptr && **line != '\0'; ++line)
      EXPECT_TRUE(g_str_has_prefix(*line, "post_cue_point-standin: ")) << *line;
    g_strfreev(lines);
    if (c.trouble != Trouble::MatchRefused) {
      EXPECT_EQ(run.err.find("refused a subscription"), std::string::npos) << run.err;
    }
    // Unasked, the same trouble leaves both streams empty.
    ToolRun quiet = run_into(c.trouble, "", lost);
    // For Lost and Malformed the second run sets lost anew, and a late trouble there repeats the
    // whole attempt. These checks need no early return, since a run that succeeds is silent as
    // well.
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
  });
}

// The settings cover "all", the library's domain alone and that domain within a list; the last row
// names only other domains, so a real trouble must stay unsaid. In ControlBytesEscaped the single
// byte 0x1b is expected as the four characters \033, and the newline as \n, which keeps the forged
// line inside the real one.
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
