// What the tests of the real tool against the stand-in event system share:
// a private bus with a monitor on it, the tool's runs, what an event on
// the wire looks like, and peers that are not a bus.
#ifndef TESTS_STANDIN_FIXTURE_H
#define TESTS_STANDIN_FIXTURE_H

#include "fake_peer.h"
#include "private_bus.h"
#include "temp_dir.h"
#include "tool_runner.h"
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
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

namespace standin_fixture {

using namespace std::chrono_literals;

inline std::string hex(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

inline std::string sha256(const std::string &bytes)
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

inline void expect_quiet_exit(const ToolRun &run, int status)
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
inline void expect_deadline_exit(const ToolRun &run)
{
  EXPECT_TRUE(run.exited) << run.ending();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_GE(run.wall_ms(), 2000.0);
  EXPECT_LT(run.wall_ms(), 2000.0 + startup_slack_ms());
}

// Replies of peers that are not a bus: what a client takes for an accepted
// authentication followed by lines that are no part of one, and over TCP
// (where no descriptors are negotiated), an OK with more lines behind it,
// which sd-bus 252 answers by aborting the process.
inline const std::string kNotABus =
    std::string(FakePeer::kAuthenticates) + "HTTP/1.0 400\r\n\r\n\r\n";
inline const std::string kAbortsOverTcp = "OK 0123456789abcdef0123456789abcdef\r\nX\r\nY\r\n";

// A bus that takes only ANONYMOUS, which the stand-in never offers: it
// accepts the connection, then refuses its authentication.
inline const std::string kRefusesExternal =
    // The bus listens where the test says; the element only has to be there.
    "<busconfig><type>session</type><listen>unix:tmpdir=/nonexistent</listen>"
    "<auth>ANONYMOUS</auth><allow_anonymous/>"
    "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/></policy>"
    "</busconfig>";

// An address that would create marker if anything ever ran it.
inline std::string exec_address(const std::string &marker)
{
  return "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=touch%20" + marker;
}

} // namespace standin_fixture

#endif
