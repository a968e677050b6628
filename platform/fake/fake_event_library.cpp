// A scripted event library for tests. It logs every call (see call_log.h)
// and acts as FAKE_PLATFORM_SCRIPT says: entries separated by ';'
//   state=setup:F  report flag F from inside event_producer_new_full
//   state=MS:F     report flag F MS ms after the producer was created
//   echo=MS        deliver each sent event back MS ms after its send
//   deliver=MS[xN] deliver N events nobody sent (default 1), one after
//                  another, MS ms after subscribing
//   deliver=teardown  deliver an event from inside event_consumer_free
//   quit=MS        quit the main loop it was given MS ms after the producer
//                  was created, as neither the echo nor the deadline does
// Repeated entries act once each. The fake matches nothing: it delivers
// what the script says to the last consumer that subscribed.
#include "call_log.h"

#include <platform/event_library.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// These complete the opaque types event_library.h declares, so they stay outside the anonymous
// namespace. The id counts from 1 within one kind and gives the log name; freed is only a mark,
// for the memory is kept.
struct Handle {
  int id;
  bool freed;
};
struct EventProducer : Handle {
  EventProducerStateCallback on_state;
  void *user_data;
};
struct EventConsumer : Handle {
  EventConsumerCallback on_event;
  void *user_data;
};
struct EventDeclaration : Handle {};
struct Event : Handle {};
struct SubscribeExpression : Handle {};

namespace {

// Every declaration gets this same id. Nothing checks it later, but prepare_event and
// declaration_free log the id they are handed, so the log shows what the caller passed.
constexpr uint32_t kDeclarationId = 42;

// Owns the handles of one kind until exit. As a released handle is not deleted, its address is not
// reused, its name stays right, and a late timer or a second release can still read it.
template <typename T> struct Registry {
  const char *kind;
  std::vector<std::unique_ptr<T>> all;

  T *make()
  {
    all.push_back(std::make_unique<T>());
    T *item = all.back().get();
    item->id = static_cast<int>(all.size());
    item->freed = false;
    return item;
  }

  // Compares addresses before reading the handle, so a foreign pointer is never dereferenced. The
  // second event made is "event#2".
  std::string name(const T *item) const
  {
    for (const auto &known : all)
      if (known.get() == item)
        return std::string(kind) + "#" + std::to_string(item->id);
    return item == nullptr ? "NULL" : "unknown";
  }

  // Logs the release; a second release or a foreign pointer shows in the log.
  void release(const char *call, T *item)
  {
    std::string line = std::string(call) + " " + name(item);
    // The exchange runs only on the matching handle: it sets the mark and yields the old one.
    // Releasing event#1 twice logs "event_free event#1", then "event_free event#1 again".
    for (const auto &known : all)
      if (known.get() == item && std::exchange(item->freed, true))
        line += " again";
    call_log::log_line(line);
  }
};

struct Fake {
  // Pairs in script order rather than a map, since a key may repeat and each entry counts.
  std::vector<std::pair<std::string, std::string>> script;
  Registry<EventProducer> producers{"producer", {}};
  Registry<EventConsumer> consumers{"consumer", {}};
  Registry<EventDeclaration> declarations{"declaration", {}};
  Registry<Event> events{"event", {}};
  Registry<SubscribeExpression> expressions{"expression", {}};
  // Borrowed from consumers. It stays set after event_consumer_free, so deliver has to check
  // freed.
  EventConsumer *subscriber = nullptr;

  Fake()
  {
    const char *text = g_getenv("FAKE_PLATFORM_SCRIPT");
    gchar **entries = g_strsplit(text != nullptr ? text : "", ";", -1);
    for (gchar **entry = entries; *entry != nullptr; ++entry) {
      // Splits at the first '=': "state=100:1" becomes {"state", "100:1"}. An entry without one,
      // such as the empty entry after a trailing ';', is skipped.
      const char *equals = std::strchr(*entry, '=');
      if (equals != nullptr)
        script.emplace_back(std::string(*entry, static_cast<size_t>(equals - *entry)),
                            std::string(equals + 1));
    }
    g_strfreev(entries);
  }
};

// Built on first use, so the script is read from the environment once; changing the variable later
// has no effect.
Fake &state()
{
  static Fake instance;
  return instance;
}

// Runs the action once on the default main context, so it fires only while something iterates that
// context. It builds its own source because glib_trace.cpp, when preloaded, would log a
// g_timeout_add as one of the tool's.
void after_ms(guint ms, std::function<void()> action)
{
  GSource *source = g_timeout_source_new(ms);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()> *>(data))();
        // Removal makes the timer one-shot and triggers the destroy notify, which deletes the heap
        // copy of the action.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(action)),
      [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void report_state(EventProducer *producer, uint32_t flag)
{
  // Everything but the flag is noise, so a reader of the wrong bytes sees
  // a set flag where there is none.
  struct {
    EventProducerState head;
    uint8_t tail[16];
  } record;
  std::memset(&record, 0xA5, sizeof record);
  // Has to follow the memset, which would otherwise overwrite the flag too.
  record.head.state_flag = flag;
  call_log::log_line("state_report " + state().producers.name(producer) +
                     " flag=" + std::to_string(flag));
  producer->on_state(&record.head, producer->user_data);
}

// Makes a new event each time, even for an echo, and hands its ownership to the callback. With no
// subscriber, or a freed one, it only logs the drop and makes no event.
void deliver(const std::string &origin)
{
  Fake &f = state();
  EventConsumer *consumer = f.subscriber;
  if (consumer == nullptr || consumer->freed) {
    call_log::log_line("deliver dropped " + origin);
    return;
  }
  Event *event = f.events.make();
  call_log::log_line("deliver " + f.events.name(event) + " " + origin);
  consumer->on_event(event, consumer->user_data);
}

// Parsing stops at the first character that is not a digit, which the script forms rely on: "50x3"
// gives 50. Text with no number at its start gives 0.
guint to_ms(const std::string &text)
{
  return static_cast<guint>(g_ascii_strtoull(text.c_str(), nullptr, 10));
}

} // namespace

extern "C" {

EventProducer *event_producer_new_full(const char *name, EventProducerStateCallback on_state,
                                       void *user_data, GMainLoop *loop)
{
  Fake &f = state();
  EventProducer *producer = f.producers.make();
  producer->on_state = on_state;
  producer->user_data = user_data;
  // Logged before the script is applied, so that a state=setup report appears after the call that
  // caused it.
  call_log::log_line(
      "event_producer_new_full " + call_log::quoted(name) +
      " user_data=" + call_log::pointer(user_data) + " loop=" + call_log::pointer(loop) +
      " loop_running=" + std::to_string(g_main_loop_is_running(loop)) + " default_context=" +
      std::to_string(g_main_loop_get_context(loop) == g_main_context_default()) + " -> " +
      f.producers.name(producer));

  for (const auto &[key, value] : f.script) {
    if (key == "quit")
      after_ms(to_ms(value), [loop] {
        // Marks the g_main_loop_quit that follows as the script's, since the traced call looks the
        // same whoever makes it.
        call_log::log_line("quit");
        g_main_loop_quit(loop);
      });
    if (key != "state")
      continue;
    // For "100:1", when is "100" and flag is 1. For "setup:1" the callback runs right here, before
    // the caller has received the producer pointer.
    std::string when = value.substr(0, value.find(':'));
    auto flag = static_cast<uint32_t>(to_ms(value.substr(value.find(':') + 1)));
    if (when == "setup")
      report_state(producer, flag);
    else
      after_ms(to_ms(when), [producer, flag] { report_state(producer, flag); });
  }
  return producer;
}

void event_producer_free(EventProducer *producer)
{
  state().producers.release("event_producer_free", producer);
}

uint32_t event_producer_declare(EventProducer *producer, EventDeclaration *declaration)
{
  Fake &f = state();
  call_log::log_line("event_producer_declare " + f.producers.name(producer) + " " +
                     f.declarations.name(declaration) + " -> " + std::to_string(kDeclarationId));
  return kDeclarationId;
}

Event *event_producer_prepare_event(EventProducer *producer, uint32_t declaration_id)
{
  Fake &f = state();
  Event *event = f.events.make();
  call_log::log_line("event_producer_prepare_event " + f.producers.name(producer) + " " +
                     std::to_string(declaration_id) + " -> " + f.events.name(event));
  return event;
}

// The event is neither kept nor released, so it stays the caller's. Each echo entry arms one timer
// per send: with echo=10;echo=20, one send leads to two calls of deliver.
int32_t event_producer_send_event(EventProducer *producer, Event *event, uint64_t flags)
{
  Fake &f = state();
  call_log::log_line("event_producer_send_event " + f.producers.name(producer) + " " +
                     f.events.name(event) + " " + std::to_string(flags));
  for (const auto &[key, value] : f.script)
    if (key == "echo")
      after_ms(to_ms(value), [] { deliver("echo"); });
  return 0;
}

EventDeclaration *event_declaration_new(int32_t kind)
{
  Fake &f = state();
  EventDeclaration *declaration = f.declarations.make();
  call_log::log_line("event_declaration_new " + std::to_string(kind) + " -> " +
                     f.declarations.name(declaration));
  return declaration;
}

int32_t event_declaration_add_key_value(EventDeclaration *declaration, const char *key,
                                        const char *value, int32_t value_type)
{
  call_log::log_line("event_declaration_add_key_value " + state().declarations.name(declaration) +
                     " " + call_log::quoted(key) + " " + call_log::quoted(value) + " " +
                     std::to_string(value_type));
  return 0;
}

void event_declaration_free(EventDeclaration *declaration, uint32_t declaration_id)
{
  // The id goes into the call text because release prints that ahead of the handle:
  // "event_declaration_free 42 declaration#1". The temporary string lives until release returns.
  state().declarations.release(("event_declaration_free " + std::to_string(declaration_id)).c_str(),
                               declaration);
}

void event_free(Event *event)
{
  state().events.release("event_free", event);
}

EventConsumer *event_consumer_new(const char *name, EventProducer *producer)
{
  Fake &f = state();
  EventConsumer *consumer = f.consumers.make();
  consumer->on_event = nullptr;
  consumer->user_data = nullptr;
  call_log::log_line("event_consumer_new " + call_log::quoted(name) + " " +
                     f.producers.name(producer) + " -> " + f.consumers.name(consumer));
  return consumer;
}

int32_t event_consumer_subscribe(EventConsumer *consumer, SubscribeExpression *expression,
                                 EventConsumerCallback on_event, void *user_data)
{
  Fake &f = state();
  consumer->on_event = on_event;
  consumer->user_data = user_data;
  f.subscriber = consumer;
  call_log::log_line("event_consumer_subscribe " + f.consumers.name(consumer) + " " +
                     f.expressions.name(expression) + " user_data=" + call_log::pointer(user_data));
  for (const auto &[key, value] : f.script)
    if (key == "deliver" && value != "teardown") {
      // For "50x3", times is 2 and count is 3; without an 'x', count is 1. The test above keeps
      // "teardown" out, which to_ms would turn into a 0 ms timer.
      size_t times = value.find('x');
      guint count = times == std::string::npos ? 1 : to_ms(value.substr(times + 1));
      after_ms(to_ms(value), [count] {
        for (guint i = 0; i < count; ++i)
          deliver("foreign");
      });
    }
  return 0;
}

void event_consumer_free(EventConsumer *consumer)
{
  Fake &f = state();
  // Runs before the release marks the consumer freed, or deliver would drop the event. The
  // callback is thus entered while the caller is still inside event_consumer_free.
  for (const auto &[key, value] : f.script)
    if (key == "deliver" && value == "teardown")
      deliver("teardown");
  f.consumers.release("event_consumer_free", consumer);
}

SubscribeExpression *subscribe_expression_new(void)
{
  Fake &f = state();
  SubscribeExpression *expression = f.expressions.make();
  call_log::log_line("subscribe_expression_new -> " + f.expressions.name(expression));
  return expression;
}

// Only the log keeps the condition; it has no effect on which events are delivered.
int32_t subscribe_expression_add_key_value(SubscribeExpression *expression, const char *key,
                                           const char *value)
{
  call_log::log_line("subscribe_expression_add_key_value " + state().expressions.name(expression) +
                     " " + call_log::quoted(key) + " " + call_log::quoted(value));
  return 0;
}

void subscribe_expression_free(SubscribeExpression *expression)
{
  state().expressions.release("subscribe_expression_free", expression);
}

} // extern "C"
