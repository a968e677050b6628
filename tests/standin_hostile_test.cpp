// Malformed or hostile events on the bus neither crash nor mislead the tool.
#include "case_name.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace standin_fixture;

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
    // The replacements are lower case hex and can hold neither placeholder, so the search comes to
    // an end. HEX00 turns into 68656c6c6f00, hello with a NUL byte behind it, and HEX0 into eleven
    // digits, half a byte too many.
    for (const auto &[from, to] :
         {std::pair<std::string, std::string>{"DIGEST", sha256("hello")}, {"HEX", hex("hello")}})
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
  };
  GError *error = nullptr;
  std::string text = substitute(c.body);
  // No type is given, so the text alone decides it and rows can differ in signature: NoDictionary
  // is (ss), BytesValues (ssa{say}). An empty dictionary shows no type, hence the @a{ss} in
  // KeyMissing.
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
    // Where matches is false, the tool must have sent exactly one event of its own; where it is
    // true, none.
    expect_ended_by(run, subscribed, c.matches, lost);
  });
}

// UpperCaseHex spells the very bytes of hello, so only the case of its letters is wrong. KeyTwice
// is written as an array of entries but still has the type a{ss}; its fault is the repeated key
// alone.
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
  // A single run on this test's own bus: the first subscription seen is the tool's, and no start
  // time is needed.
  ASSERT_TRUE(monitor.wait_for(is_event_subscription, 5000ms, &subscribed));
  BusClient client(bus.address());
  // 4 << 20 is 4194304 bytes, which makes 8388608 hex digits. The event goes out under hello's
  // digest, so the bus's filter lets it through and the tool has to turn it down.
  std::string huge = hex(std::string(4 << 20, 'h'));
  client.emit_event(g_variant_new("(ss@a{ss})", "cuepoint", sha256("hello").c_str(),
                                  g_variant_new_parsed("{'cuepoint': %s}", huge.c_str())));
  ToolRun run = tool.wait().front();
  expect_quiet_exit(run, 0);
  // Taking the huge event would also end in status 0; an event under the tool's own name shows
  // that it went on to its own send.
  EXPECT_EQ(events_from(subscribed.sender).size(), 1U) << "misled before its own event";
}

} // namespace
