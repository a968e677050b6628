// The stand-in event library's matching, called directly on a private bus.
#include "case_name.h"
#include "fake_peer.h"
#include "private_bus.h"

#include "wire_variant.h"

#include <platform/event_library.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <malloc.h>
#include <optional>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Loop {
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  bool timed_out = false;
  ~Loop() { g_main_loop_unref(loop); }
  Loop() = default;
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;

  // Until something quits it; a stuck wait fails instead of hanging.
  void run()
  {
    guint guard = g_timeout_add_seconds(
        10,
        [](gpointer data) -> gboolean {
          auto *self = static_cast<Loop *>(data);
          self->timed_out = true;
          g_main_loop_quit(self->loop);
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop);
    if (!timed_out)
      g_source_remove(guard);
  }
};

struct Received {
  Loop *loop;
  int count = 0;
  bool quit = false;
};

void on_state(const EventProducerState *state, void *user_data)
{
  if (state->state_flag != 0)
    g_main_loop_quit(static_cast<Loop *>(user_data)->loop);
}

void on_event(Event *event, void *user_data)
{
  auto *received = static_cast<Received *>(user_data);
  event_free(event);
  ++received->count;
  if (received->quit)
    g_main_loop_quit(received->loop->loop);
}

SubscribeExpression *expression_of(const Pairs &conditions)
{
  SubscribeExpression *expression = subscribe_expression_new();
  for (const auto &[key, value] : conditions)
    subscribe_expression_add_key_value(expression, key.c_str(), value.c_str());
  return expression;
}

void send(EventProducer *producer, const Pairs &pairs)
{
  EventDeclaration *declaration = event_declaration_new(1);
  for (const auto &[key, value] : pairs)
    event_declaration_add_key_value(declaration, key.c_str(), value.c_str(), 4);
  uint32_t id = event_producer_declare(producer, declaration);
  event_declaration_free(declaration, id);
  Event *event = event_producer_prepare_event(producer, id);
  EXPECT_EQ(event_producer_send_event(producer, event, 0), 0);
  event_free(event);
}

// A producer on a connection of its own and its consumer, subscribed to
// conditions and to a marker: events from one sender arrive in order, so
// once the marker is back every earlier event of that sender has been
// delivered or dropped. The marker's arrival ends the loop.
struct Party {
  EventProducer *producer;
  EventConsumer *consumer;
  SubscribeExpression *tested;
  SubscribeExpression *marker;
  Received received;
  Received marker_received;

  Party(Loop &loop, const Pairs &conditions)
      : producer(event_producer_new_full("Test", on_state, &loop, loop.loop)),
        consumer(event_consumer_new("Test", producer)), tested(expression_of(conditions)),
        marker(expression_of({{"marker", "end"}})), received{&loop}, marker_received{&loop, 0, true}
  {
    event_consumer_subscribe(consumer, tested, on_event, &received);
    event_consumer_subscribe(consumer, marker, on_event, &marker_received);
  }
  ~Party()
  {
    event_consumer_free(consumer);
    event_producer_free(producer);
    subscribe_expression_free(tested);
    subscribe_expression_free(marker);
  }
  Party(const Party &) = delete;
  Party &operator=(const Party &) = delete;
};

struct MatchCase {
  std::string name;
  Pairs conditions;
  Pairs event;
  int deliveries;
};

class Matching : public ::testing::TestWithParam<MatchCase> {
protected:
  PrivateBus bus;
  void SetUp() override { g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE); }
};

TEST_P(Matching, DeliversOnceWhenEveryConditionHolds)
{
  const MatchCase &c = GetParam();
  Loop loop;
  Party party(loop, c.conditions);
  loop.run(); // until the producer may send
  ASSERT_FALSE(loop.timed_out);
  send(party.producer, c.event);
  send(party.producer, {{"marker", "end"}});
  loop.run(); // until every copy of the tested event came or was dropped
  ASSERT_FALSE(loop.timed_out);
  EXPECT_EQ(party.received.count, c.deliveries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Matching,
    ::testing::Values(
        MatchCase{"SameValue", {{"cuepoint", "a"}}, {{"cuepoint", "a"}}, 1},
        MatchCase{"OtherValue", {{"cuepoint", "a"}}, {{"cuepoint", "A"}}, 0},
        MatchCase{"ExtraPairsInTheEvent", {{"cuepoint", "a"}}, {{"cuepoint", "a"}, {"x", "y"}}, 1},
        MatchCase{"AllConditionsHold",
                  {{"cuepoint", "a"}, {"x", "y"}},
                  {{"x", "y"}, {"cuepoint", "a"}},
                  1},
        MatchCase{"OneConditionMissing", {{"cuepoint", "a"}, {"x", "y"}}, {{"cuepoint", "a"}}, 0},
        MatchCase{"OneConditionDiffers",
                  {{"x", "y"}, {"cuepoint", "a"}},
                  {{"cuepoint", "a"}, {"x", "z"}},
                  0},
        // The bus filters on the first condition only; the library compares the rest.
        MatchCase{"ALaterConditionDiffers",
                  {{"cuepoint", "a"}, {"x", "y"}, {"w", "v"}},
                  {{"cuepoint", "a"}, {"x", "y"}, {"w", "u"}},
                  0},
        // The marker is an event too.
        MatchCase{"NoConditionsTakeEveryEventOnce", {}, {{"cuepoint", "a"}, {"x", "y"}}, 2},
        MatchCase{"ValuesAreBytes", {{"cuepoint", "\xff\x01"}}, {{"cuepoint", "\xff\x01"}}, 1}),
    [](const auto &info) { return info.param.name; });

// Keys go into the bus's match rules as they are: one that could rewrite the
// rule must be refused, and must not leave a wider subscription behind.
TEST(Keys, ThoseThatCouldBendTheRuleAreRefused)
{
  const std::string refused[] = {"cuepoint',arg1='",   "", "two words", "k\\", "caf\xc3\xa9",
                                 std::string(256, 'k')};
  for (const std::string &key : refused) {
    SCOPED_TRACE("key '" + key + "'");
    SubscribeExpression *expression = subscribe_expression_new();
    EXPECT_EQ(subscribe_expression_add_key_value(expression, key.c_str(), "a"), -1);
    EXPECT_EQ(subscribe_expression_add_key_value(expression, "cuepoint", "a"), 0);
    EventProducer *producer = event_producer_new_full("Test", on_state, nullptr, nullptr);
    EventConsumer *consumer = event_consumer_new("Test", producer);
    EXPECT_EQ(event_consumer_subscribe(consumer, expression, on_event, nullptr), -1);
    EventDeclaration *declaration = event_declaration_new(1);
    EXPECT_EQ(event_declaration_add_key_value(declaration, key.c_str(), "a", 4), -1);
    event_declaration_free(declaration, 0);
    event_consumer_free(consumer);
    event_producer_free(producer);
    subscribe_expression_free(expression);
  }
  const std::string longest(255, 'k');
  SubscribeExpression *expression = subscribe_expression_new();
  EXPECT_EQ(subscribe_expression_add_key_value(expression, longest.c_str(), "a"), 0);
  EXPECT_EQ(subscribe_expression_add_key_value(expression, "a-Z_0.9", "a"), 0);
  subscribe_expression_free(expression);
}

struct Reports {
  GMainLoop *loop;
  int set = 0;
};

// Counts the reports that allow sending, and ends the loop at the first.
void on_report(const EventProducerState *state, void *user_data)
{
  auto *reports = static_cast<Reports *>(user_data);
  if (state->state_flag != 0 && ++reports->set == 1)
    g_main_loop_quit(reports->loop);
}

gboolean quit_loop(gpointer loop)
{
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

// Runs loop until a report allows sending, or for at most limit_ms.
void run_for(GMainLoop *loop, guint limit_ms)
{
  GSource *limit = g_timeout_source_new(limit_ms);
  g_source_set_callback(limit, quit_loop, loop, nullptr);
  g_source_attach(limit, g_main_loop_get_context(loop));
  g_main_loop_run(loop);
  g_source_destroy(limit);
  g_source_unref(limit);
}

// A producer's state allows sending only once the bus has answered Hello: a
// peer that takes the authentication and then goes quiet never gets there.
TEST(Readiness, NotBeforeHelloIsAnswered)
{
  FakePeer peer(FakePeer::kAuthenticates);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", peer.address().c_str(), TRUE);
  Reports reports{g_main_loop_new(nullptr, FALSE)};
  EventProducer *producer = event_producer_new_full("Test", on_report, &reports, reports.loop);
  run_for(reports.loop, 1000);
  event_producer_free(producer);
  g_main_loop_unref(reports.loop);
  EXPECT_EQ(reports.set, 0);
}

// The bus runs on the context of the loop it is given, not the default one,
// and freeing the producer lets go of everything it attached there
// (scripts/check-valgrind runs this under valgrind).
TEST(Contexts, ALoopOnAContextOfItsOwnDrivesTheBus)
{
  PrivateBus bus;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
  GMainContext *context = g_main_context_new();
  Reports reports{g_main_loop_new(context, FALSE)};
  EventProducer *producer = event_producer_new_full("Test", on_report, &reports, reports.loop);
  run_for(reports.loop, 10000);
  event_producer_free(producer);
  g_main_loop_unref(reports.loop);
  g_main_context_unref(context);
  EXPECT_EQ(reports.set, 1);
}

// Every report's flag, in order; ends the loop at each.
struct Flags {
  GMainLoop *loop;
  std::vector<uint32_t> seen;
};

void on_flag(const EventProducerState *state, void *user_data)
{
  auto *flags = static_cast<Flags *>(user_data);
  flags->seen.push_back(state->state_flag);
  g_main_loop_quit(flags->loop);
}

// A bus that goes away leaves nothing to send on: the producer says so,
// and never reads the loss as leave to send. Nor does it move on to the
// next address once a bus was ready: what it sent and subscribed to lived
// there, and a run that lost its bus ends by its deadline.
TEST(Readiness, ALostBusIsReportedAsMayNotSend)
{
  PrivateBus bus;
  PrivateBus next;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", (bus.address() + ";" + next.address()).c_str(), TRUE);
  Flags flags{g_main_loop_new(nullptr, FALSE), {}};
  EventProducer *producer = event_producer_new_full("Test", on_flag, &flags, flags.loop);
  run_for(flags.loop, 10000);
  ASSERT_EQ(flags.seen, std::vector<uint32_t>{1});
  bus.kill_and_wait();
  run_for(flags.loop, 10000);
  run_for(flags.loop, 300); // nothing more should come
  event_producer_free(producer);
  g_main_loop_unref(flags.loop);
  EXPECT_EQ(flags.seen, (std::vector<uint32_t>{1, 0}));
}

// The library knows its own events when the bus brings them back by their
// serial, and takes them as sent without reading them again; the serial is
// only the sender's, so a peer that numbers its messages the same way must
// be read like any other.
TEST(OwnEvents, APeerUsingTheSameSerialsIsNotTakenForThem)
{
  PrivateBus bus;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
  Loop loop;
  Party party(loop, {{"cuepoint", "a"}});
  loop.run();
  ASSERT_FALSE(loop.timed_out);
  send(party.producer, {{"cuepoint", "a"}});
  send(party.producer, {{"marker", "end"}});
  loop.run();
  ASSERT_FALSE(loop.timed_out);
  ASSERT_EQ(party.received.count, 1);

  // Every serial the producer can have used so far, each on a copy that
  // names the subscription's digest over another value, then the marker.
  GDBusConnection *peer = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(peer, nullptr);
  wire::Copy forged = wire::encode_event({{"cuepoint", "forged"}}).front();
  forged.index_digest = wire::digest("a");
  const wire::Copy end = wire::encode_event({{"marker", "end"}}).front();
  guint32 serial = 1;
  for (; serial <= 64; ++serial) {
    GDBusMessage *message =
        g_dbus_message_new_signal(wire::kObjectPath, wire::kInterface, wire::kMember);
    g_dbus_message_set_body(message, wire::to_variant(serial < 64 ? forged : end));
    g_dbus_message_set_serial(message, serial);
    EXPECT_TRUE(g_dbus_connection_send_message(
        peer, message, G_DBUS_SEND_MESSAGE_FLAGS_PRESERVE_SERIAL, nullptr, nullptr));
    g_object_unref(message);
  }
  loop.run();
  ASSERT_FALSE(loop.timed_out);
  EXPECT_EQ(party.received.count, 1) << "a peer's event taken for the producer's own";
  g_object_unref(peer);
}

// A value this process subscribed to is sent under the digest its rule
// already holds; any other value under its own: a subscriber to that
// value on another connection, whose rule the bus applies, receives it.
TEST(Digests, OnlyTheSubscribedValueReusesItsDigest)
{
  PrivateBus bus;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
  Loop loop;
  Party other(loop, {{"cuepoint", "b"}});
  loop.run(); // until it may send
  ASSERT_FALSE(loop.timed_out);
  send(other.producer, {{"marker", "end"}});
  loop.run(); // its own marker back: its rules stand
  ASSERT_FALSE(loop.timed_out);

  Party party(loop, {{"cuepoint", "a"}});
  party.marker_received.quit = false; // the other connection's marker ends the wait
  loop.run();
  ASSERT_FALSE(loop.timed_out);
  send(party.producer, {{"cuepoint", "b"}});
  send(party.producer, {{"marker", "end"}});
  loop.run(); // until the other connection has this one's marker
  ASSERT_FALSE(loop.timed_out);
  EXPECT_EQ(other.received.count, 1);
  EXPECT_EQ(party.received.count, 0);
}

// The library shares a value between a declaration and what was declared
// from it, and between an expression and its subscriptions: changing the
// declaration or the expression afterwards changes neither.
TEST(Sharing, ChangesAfterDeclaringOrSubscribingReachNeither)
{
  PrivateBus bus;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
  Loop loop;
  Party party(loop, {{"cuepoint", "a"}});
  ASSERT_EQ(subscribe_expression_add_key_value(party.tested, "x", "y"), 0);
  Received narrower{&loop};
  event_consumer_subscribe(party.consumer, party.tested, on_event, &narrower);
  loop.run();
  ASSERT_FALSE(loop.timed_out);

  EventDeclaration *declaration = event_declaration_new(1);
  event_declaration_add_key_value(declaration, "cuepoint", "a", 4);
  const uint32_t first = event_producer_declare(party.producer, declaration);
  event_declaration_add_key_value(declaration, "cuepoint", "b", 4);
  const uint32_t second = event_producer_declare(party.producer, declaration);
  event_declaration_free(declaration, second);
  for (uint32_t id : {first, second}) {
    Event *event = event_producer_prepare_event(party.producer, id);
    EXPECT_EQ(event_producer_send_event(party.producer, event, 0), 0);
    event_free(event);
  }
  send(party.producer, {{"cuepoint", "a"}, {"x", "y"}});
  send(party.producer, {{"marker", "end"}});
  loop.run();
  ASSERT_FALSE(loop.timed_out);
  // The first declaration's event and the last, both cuepoint a.
  EXPECT_EQ(party.received.count, 2);
  EXPECT_EQ(narrower.count, 1);
}

// The tool subscribes to its value and declares the same value: the
// library holds it once, whichever comes first. Counted in malloc's own
// figures, with a value below its mmap threshold; without them (under a
// sanitizer) the same steps run, for a buffer freed while still found.
TEST(Sharing, AValueSubscribedToAndDeclaredIsHeldOnce)
{
  const std::string value(size_t{64} * 1024, 'v');
  auto in_use = [] { return mallinfo2().uordblks; };
  const size_t before = in_use();
  auto *probe = new std::string(value);
  const bool counted = in_use() - before >= value.size();
  delete probe;
  g_unsetenv("DBUS_SESSION_BUS_ADDRESS"); // no bus: nothing else allocates meanwhile
  for (bool subscribe_first : {true, false}) {
    SCOPED_TRACE(subscribe_first ? "subscribed first" : "declared first");
    Loop loop;
    EventProducer *producer = event_producer_new_full("PostCue", on_state, &loop, loop.loop);
    EventConsumer *consumer = event_consumer_new("PostCue", producer);
    Received received{&loop};
    SubscribeExpression *expression = subscribe_expression_new();
    auto subscribe = [&] {
      subscribe_expression_add_key_value(expression, "cuepoint", value.c_str());
      event_consumer_subscribe(consumer, expression, on_event, &received);
    };
    auto declare = [&] {
      EventDeclaration *declaration = event_declaration_new(1);
      event_declaration_add_key_value(declaration, "cuepoint", value.c_str(), 4);
      event_declaration_free(declaration, event_producer_declare(producer, declaration));
    };
    if (subscribe_first)
      subscribe();
    else
      declare();
    const size_t one_copy = in_use();
    if (subscribe_first)
      declare();
    else
      subscribe();
    if (counted) {
      EXPECT_LT(in_use() - one_copy, value.size() / 2);
    }
    event_consumer_free(consumer);
    event_producer_free(producer);
    subscribe_expression_free(expression);
  }
  if (!counted)
    GTEST_SKIP() << "malloc keeps no figures here (a sanitizer's allocator)";
}

// A producer freed before its consumers leaves them nothing to reach back
// into (the sanitizer run catches a use after free).
TEST(Lifetimes, AProducerFreedBeforeItsConsumer)
{
  PrivateBus bus;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
  Loop loop;
  EventProducer *producer = event_producer_new_full("Test", on_state, &loop, loop.loop);
  EventConsumer *consumer = event_consumer_new("Test", producer);
  EventConsumer *second = event_consumer_new("Test", producer);
  SubscribeExpression *expression = expression_of({{"cuepoint", "a"}});
  Received received{&loop};
  event_consumer_subscribe(consumer, expression, on_event, &received);
  loop.run();
  ASSERT_FALSE(loop.timed_out);
  event_producer_free(producer);
  event_consumer_free(consumer);
  event_consumer_free(second);
  subscribe_expression_free(expression);
}

} // namespace

namespace {

// What the library writes on standard error while the action runs.
template <typename Action> std::string standard_error_of(const Action &action)
{
  fflush(stderr);
  FILE *capture = tmpfile();
  int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  action();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  rewind(capture);
  for (int c; (c = fgetc(capture)) != EOF;)
    text.push_back(static_cast<char>(c));
  fclose(capture);
  return text;
}

} // namespace

// A send the library refuses says so when asked, and only then.
TEST(Sending, BeforeTheBusIsReadyIsRefusedWithAReason)
{
  for (const char *wanted : {"post_cue_point-standin", ""}) {
    SCOPED_TRACE(std::string("G_MESSAGES_DEBUG=") + wanted);
    g_setenv("G_MESSAGES_DEBUG", wanted, TRUE);
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string said = standard_error_of([] {
      EventProducer *producer = event_producer_new_full("Test", on_state, nullptr, nullptr);
      EventDeclaration *declaration = event_declaration_new(1);
      event_declaration_add_key_value(declaration, "cuepoint", "a", 4);
      uint32_t id = event_producer_declare(producer, declaration);
      event_declaration_free(declaration, id);
      Event *event = event_producer_prepare_event(producer, id);
      EXPECT_EQ(event_producer_send_event(producer, event, 0), -1);
      event_free(event);
      event_producer_free(producer);
    });
    if (*wanted != '\0')
      EXPECT_NE(said.find("cannot send an event: no bus is ready"), std::string::npos) << said;
    else
      EXPECT_EQ(said, "");
  }
  g_unsetenv("G_MESSAGES_DEBUG");
}

// What the decoder takes is what a writer sends, and nothing more: lower
// case hex of each value, each key once, and the copy indexed under a key
// it carries with that value's digest. Each case is a copy of {cuepoint:
// "hi"} with one thing changed.
namespace {

struct DecodeCase {
  std::string name;
  std::string index_key;
  std::string digest_of; // the value whose digest the copy carries; empty: none
  std::vector<std::pair<std::string, std::string>> entries;
  bool taken;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

} // namespace

TEST_P(Decoding, TakesOnlyWhatAWriterSends)
{
  const DecodeCase &c = GetParam();
  const std::string digest = c.digest_of.empty() ? "" : wire::digest(c.digest_of);
  const std::optional<wire::Received> got =
      wire::decode_event(wire::Copy{c.index_key, digest, c.entries});
  ASSERT_EQ(got.has_value(), c.taken);
  if (c.taken) {
    EXPECT_EQ(got->pairs, (wire::Pairs{{"cuepoint", "hi"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decoding,
    ::testing::Values(
        DecodeCase{"AsWritten", "cuepoint", "hi", {{"cuepoint", "6869"}}, true},
        DecodeCase{"NotAHexLetter", "cuepoint", "hi", {{"cuepoint", "686g"}}, false},
        DecodeCase{"UpperCase", "cuepoint", "hi", {{"cuepoint", "686A"}}, false},
        DecodeCase{"HalfAByte", "cuepoint", "hi", {{"cuepoint", "686"}}, false},
        DecodeCase{"AnotherValuesDigest", "cuepoint", "ho", {{"cuepoint", "6869"}}, false},
        DecodeCase{"NoDigest", "cuepoint", "", {{"cuepoint", "6869"}}, false},
        DecodeCase{"IndexedUnderAKeyItLacks", "other", "hi", {{"cuepoint", "6869"}}, false},
        DecodeCase{
            "AKeyTwice", "cuepoint", "hi", {{"cuepoint", "6869"}, {"cuepoint", "6869"}}, false}),
    [](const auto &info) { return info.param.name; });

// Hex alone, apart from the digest that would refuse most faults anyway.
TEST(Decoding, HexIsLowerCaseDigitsInPairs)
{
  EXPECT_EQ(wire::hex_decode("00ff6869"), std::optional<std::string>(std::string("\0\xffhi", 4)));
  for (const char *text : {"0g", "g0", "0G", "0A", "0", "6869 ", "0x"})
    EXPECT_EQ(wire::hex_decode(text), std::nullopt) << text;
}
