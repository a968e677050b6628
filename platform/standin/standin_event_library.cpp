// The event library on a D-Bus bus: a producer owns one sd-bus connection to
// the bus named by DBUS_SESSION_BUS_ADDRESS; its consumers share it. The
// connection is driven by a GSource on the context of the producer's main
// loop, so the whole process keeps the one thread that runs that loop, and
// nothing ever waits on the bus: connecting, authenticating, Hello and
// AddMatch all go on inside the loop. Nothing is printed unless asked for
// (see diagnose).
#include "wire.h"

#include <platform/event_library.h>

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Subscription {
  wire::Conditions conditions;
  EventConsumerCallback on_event;
  void *user_data;
  sd_bus_slot *slot; // the match on the current bus; null while there is none
};

struct BusSource {
  GSource source;
  EventProducer *producer;
  gpointer fd_tag;
  GIOCondition events; // what the fd is polled for now
};

} // namespace

struct EventDeclaration {
  wire::Pairs pairs;
};

struct Event {
  wire::Pairs pairs;
};

struct SubscribeExpression {
  wire::Conditions conditions;
  bool valid; // a rejected condition must not leave a wider subscription
};

struct EventConsumer {
  EventProducer *producer;
  std::vector<std::unique_ptr<Subscription>> subscriptions;
};

struct EventProducer {
  EventProducerStateCallback on_state;
  void *user_data;
  GMainContext *context;
  std::vector<std::string> addresses; // those not tried yet
  std::string address;                // of the current bus
  sd_bus *bus;                        // null while there is none
  BusSource *source;
  bool ready; // authenticated and Hello answered
  std::map<uint32_t, wire::Pairs> declarations;
  uint32_t next_declaration_id;
  std::vector<EventConsumer *> consumers;
};

namespace {

constexpr const char *kLogDomain = "post_cue_point-standin";

// Why a run cannot succeed, one line on standard error, only when
// G_MESSAGES_DEBUG names this library's domain or "all" as for GLib's own
// debug messages (which would go to standard output).
G_GNUC_PRINTF(1, 2) void diagnose(const char *format, ...)
{
  const char *wanted = g_getenv("G_MESSAGES_DEBUG");
  if (wanted == nullptr)
    return;
  gchar **domains = g_strsplit_set(wanted, " ,", -1);
  bool named = false;
  for (gchar **domain = domains; *domain != nullptr && !named; ++domain)
    named = std::strcmp(*domain, "all") == 0 || std::strcmp(*domain, kLogDomain) == 0;
  g_strfreev(domains);
  if (!named)
    return;
  va_list args;
  va_start(args, format);
  gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_printerr("%s: %s\n", kLogDomain, text);
  g_free(text);
}

const char *error_text(int negative_errno)
{
  return g_strerror(-negative_errno);
}

void report_state(EventProducer *producer, uint32_t flag)
{
  EventProducerState state{};
  state.state_flag = flag;
  producer->on_state(&state, producer->user_data);
}

// Only the transports that connect a socket: the others would start a
// process (unixexec:) or need a system service (x-machine-*).
std::vector<std::string> usable_addresses(const char *list)
{
  std::vector<std::string> addresses;
  if (list == nullptr)
    return addresses;
  gchar **entries = g_strsplit(list, ";", -1);
  for (gchar **entry = entries; *entry != nullptr; ++entry)
    if (g_str_has_prefix(*entry, "unix:") || g_str_has_prefix(*entry, "tcp:"))
      addresses.emplace_back(*entry);
  g_strfreev(entries);
  return addresses;
}

int on_bus_event(sd_bus_message *message, void *user_data, sd_bus_error *)
{
  auto *subscription = static_cast<Subscription *>(user_data);
  std::optional<wire::Copy> copy = wire::read_copy(message);
  std::optional<wire::Received> received;
  if (copy)
    received = wire::decode_event(*copy);
  if (!received) {
    const char *sender = sd_bus_message_get_sender(message);
    diagnose("dropped a malformed event from %s", sender != nullptr ? sender : "an unknown sender");
    return 0;
  }
  if (!wire::matches(subscription->conditions, *received))
    return 0;
  subscription->on_event(new Event{std::move(received->pairs)}, subscription->user_data);
  return 0;
}

// Without a handler of its own, a refused rule would make sd-bus close the
// whole connection; the subscription just stays without events.
int on_match_installed(sd_bus_message *reply, void *, sd_bus_error *)
{
  if (const sd_bus_error *error = sd_bus_message_get_error(reply))
    diagnose("the bus refused a subscription: %s: %s", error->name,
             error->message != nullptr ? error->message : "");
  return 0;
}

// Queued on the connection ahead of any later send, so the bus applies the
// rule before it routes this process's own events.
void activate(Subscription *subscription, sd_bus *bus)
{
  (void)sd_bus_add_match_async(bus, &subscription->slot,
                               wire::match_rule(subscription->conditions).c_str(), on_bus_event,
                               on_match_installed, subscription);
}

// sd-bus sends the RemoveMatch without waiting for its answer.
void deactivate(Subscription *subscription)
{
  subscription->slot = sd_bus_slot_unref(subscription->slot);
}

void for_each_subscription(EventProducer *producer, void (*action)(Subscription *, sd_bus *))
{
  for (EventConsumer *consumer : producer->consumers)
    for (auto &subscription : consumer->subscriptions)
      action(subscription.get(), producer->bus);
}

int on_local_message(sd_bus_message *message, void *user_data, sd_bus_error *)
{
  auto *producer = static_cast<EventProducer *>(user_data);
  if (!producer->ready &&
      sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Connected")) {
    producer->ready = true;
    report_state(producer, 1);
  }
  return 0;
}

void close_bus(EventProducer *producer)
{
  for_each_subscription(producer,
                        [](Subscription *subscription, sd_bus *) { deactivate(subscription); });
  if (producer->source != nullptr) {
    g_source_destroy(&producer->source->source);
    g_source_unref(&producer->source->source);
    producer->source = nullptr;
  }
  // Closing never waits to flush what a stalled bus does not read.
  producer->bus = sd_bus_close_unref(producer->bus);
}

bool connect_next(EventProducer *producer);

void lose_bus(EventProducer *producer, int error)
{
  const bool was_ready = producer->ready;
  if (was_ready)
    diagnose("lost the connection to the bus at %s: %s", producer->address.c_str(),
             error_text(error));
  else
    diagnose("the bus at %s refused the connection, its authentication or Hello: %s",
             producer->address.c_str(), error_text(error));
  producer->ready = false;
  close_bus(producer);
  // An address that never got as far as a ready bus gives way to the next.
  if (!was_ready && connect_next(producer))
    return;
  report_state(producer, 0);
}

GIOCondition poll_events(int events)
{
  auto condition = static_cast<GIOCondition>(0);
  if ((events & POLLIN) != 0)
    condition = static_cast<GIOCondition>(condition | G_IO_IN);
  if ((events & POLLOUT) != 0)
    condition = static_cast<GIOCondition>(condition | G_IO_OUT);
  return condition;
}

// Milliseconds until sd-bus wants to run again: -1 for never, 0 for now.
gint timeout_ms(sd_bus *bus)
{
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX)
    return -1;
  auto now = static_cast<uint64_t>(g_get_monotonic_time());
  if (until <= now)
    return 0;
  return static_cast<gint>(std::min<uint64_t>((until - now + 999) / 1000, G_MAXINT));
}

gboolean bus_prepare(GSource *source, gint *timeout)
{
  auto *bus_source = reinterpret_cast<BusSource *>(source);
  sd_bus *bus = bus_source->producer->bus;
  int events = sd_bus_get_events(bus);
  if (events < 0) {
    *timeout = 0;
    return TRUE;
  }
  // Changing the polled events wakes the context, so only on a change.
  GIOCondition wanted = poll_events(events);
  if (wanted != bus_source->events) {
    g_source_modify_unix_fd(source, bus_source->fd_tag, wanted);
    bus_source->events = wanted;
  }
  *timeout = timeout_ms(bus);
  return *timeout == 0;
}

gboolean bus_check(GSource *source)
{
  auto *bus_source = reinterpret_cast<BusSource *>(source);
  return g_source_query_unix_fd(source, bus_source->fd_tag) != 0 ||
         timeout_ms(bus_source->producer->bus) == 0;
}

gboolean bus_dispatch(GSource *source, GSourceFunc, gpointer)
{
  EventProducer *producer = reinterpret_cast<BusSource *>(source)->producer;
  for (;;) {
    int r = sd_bus_process(producer->bus, nullptr);
    if (r < 0) {
      lose_bus(producer, r);
      return G_SOURCE_REMOVE;
    }
    if (r == 0)
      return G_SOURCE_CONTINUE;
  }
}

GSourceFuncs bus_source_funcs = {bus_prepare, bus_check, bus_dispatch, nullptr, nullptr, nullptr};

// Starts a connection to the address; false when it fails at once.
bool open_bus(EventProducer *producer, const std::string &address)
{
  sd_bus *bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) {
    diagnose("cannot make a bus connection: %s", error_text(r));
    return false;
  }
  // EXTERNAL cannot prove who we are over TCP; ANONYMOUS is what a TCP bus
  // can allow. File descriptors are never passed, but their negotiation
  // stays on: it costs no round trip, and without it sd-bus 252 aborts the
  // process when a peer puts more lines than it expects behind its OK.
  if ((r = sd_bus_set_address(bus, address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
      (r = sd_bus_set_anonymous(bus, g_str_has_prefix(address.c_str(), "tcp:"))) < 0 ||
      (r = sd_bus_set_connected_signal(bus, 1)) < 0 ||
      (r = sd_bus_add_filter(bus, nullptr, on_local_message, producer)) < 0 ||
      (r = sd_bus_start(bus)) < 0) {
    diagnose("cannot connect to the bus at %s: %s", address.c_str(), error_text(r));
    sd_bus_close_unref(bus);
    return false;
  }
  auto *source = reinterpret_cast<BusSource *>(g_source_new(&bus_source_funcs, sizeof(BusSource)));
  source->producer = producer;
  source->events = G_IO_IN;
  source->fd_tag = g_source_add_unix_fd(&source->source, sd_bus_get_fd(bus), G_IO_IN);
  g_source_attach(&source->source, producer->context);
  producer->address = address;
  producer->bus = bus;
  producer->source = source;
  for_each_subscription(producer, activate);
  return true;
}

bool connect_next(EventProducer *producer)
{
  while (!producer->addresses.empty()) {
    std::string address = producer->addresses.front();
    producer->addresses.erase(producer->addresses.begin());
    if (open_bus(producer, address))
      return true;
  }
  return false;
}

} // namespace

// The API is all the library exports.
#pragma GCC visibility push(default)
extern "C" {

EventProducer *event_producer_new_full(const char *, EventProducerStateCallback on_state,
                                       void *user_data, GMainLoop *loop)
{
  // No fallback to autolaunch or the user's bus: without a usable address
  // there is no bus, and the state never allows sending.
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  GMainContext *context =
      loop != nullptr ? g_main_loop_get_context(loop) : g_main_context_default();
  auto *producer = new EventProducer{on_state,
                                     user_data,
                                     g_main_context_ref(context),
                                     usable_addresses(address),
                                     {},
                                     nullptr,
                                     nullptr,
                                     false,
                                     {},
                                     1,
                                     {}};
  if (address == nullptr || *address == '\0')
    diagnose("no bus: DBUS_SESSION_BUS_ADDRESS is not set");
  else if (producer->addresses.empty())
    diagnose("no bus: DBUS_SESSION_BUS_ADDRESS names no unix: or tcp: address: %s", address);
  (void)connect_next(producer);
  return producer;
}

void event_producer_free(EventProducer *producer)
{
  if (producer == nullptr)
    return;
  if (producer->bus != nullptr)
    close_bus(producer);
  for (EventConsumer *consumer : producer->consumers)
    consumer->producer = nullptr;
  g_main_context_unref(producer->context);
  delete producer;
}

uint32_t event_producer_declare(EventProducer *producer, EventDeclaration *declaration)
{
  if (producer == nullptr || declaration == nullptr)
    return 0;
  uint32_t id = producer->next_declaration_id++;
  producer->declarations[id] = declaration->pairs;
  return id;
}

Event *event_producer_prepare_event(EventProducer *producer, uint32_t declaration_id)
{
  if (producer == nullptr)
    return nullptr;
  auto declared = producer->declarations.find(declaration_id);
  if (declared == producer->declarations.end())
    return nullptr;
  return new Event{declared->second};
}

int32_t event_producer_send_event(EventProducer *producer, Event *event, uint64_t)
{
  if (producer == nullptr || event == nullptr)
    return -1;
  if (!producer->ready) {
    diagnose("cannot send an event: no bus is ready");
    return -1;
  }
  int32_t result = 0;
  for (const wire::Copy &copy : wire::encode_event(event->pairs)) {
    sd_bus_message *message = nullptr;
    int r = sd_bus_message_new_signal(producer->bus, &message, wire::kObjectPath, wire::kInterface,
                                      wire::kMember);
    if (r >= 0)
      r = wire::append_copy(message, copy);
    if (r >= 0)
      r = sd_bus_send(producer->bus, message, nullptr);
    if (r < 0) {
      diagnose("cannot send an event to the bus at %s: %s", producer->address.c_str(),
               error_text(r));
      result = -1;
    }
    sd_bus_message_unref(message);
  }
  return result;
}

EventDeclaration *event_declaration_new(int32_t)
{
  return new EventDeclaration{};
}

int32_t event_declaration_add_key_value(EventDeclaration *declaration, const char *key,
                                        const char *value, int32_t)
{
  if (declaration == nullptr || !wire::is_valid_key(key) || value == nullptr)
    return -1;
  declaration->pairs[key] = value;
  return 0;
}

void event_declaration_free(EventDeclaration *declaration, uint32_t)
{
  delete declaration;
}

void event_free(Event *event)
{
  delete event;
}

EventConsumer *event_consumer_new(const char *, EventProducer *producer)
{
  if (producer == nullptr)
    return nullptr;
  auto *consumer = new EventConsumer{producer, {}};
  producer->consumers.push_back(consumer);
  return consumer;
}

int32_t event_consumer_subscribe(EventConsumer *consumer, SubscribeExpression *expression,
                                 EventConsumerCallback on_event, void *user_data)
{
  if (consumer == nullptr || expression == nullptr || !expression->valid || on_event == nullptr ||
      consumer->producer == nullptr)
    return -1;
  consumer->subscriptions.push_back(std::make_unique<Subscription>(
      Subscription{expression->conditions, on_event, user_data, nullptr}));
  if (consumer->producer->bus != nullptr)
    activate(consumer->subscriptions.back().get(), consumer->producer->bus);
  return 0;
}

void event_consumer_free(EventConsumer *consumer)
{
  if (consumer == nullptr)
    return;
  for (auto &subscription : consumer->subscriptions)
    deactivate(subscription.get());
  if (EventProducer *producer = consumer->producer) {
    auto &consumers = producer->consumers;
    consumers.erase(std::remove(consumers.begin(), consumers.end(), consumer), consumers.end());
  }
  delete consumer;
}

SubscribeExpression *subscribe_expression_new(void)
{
  return new SubscribeExpression{{}, true};
}

int32_t subscribe_expression_add_key_value(SubscribeExpression *expression, const char *key,
                                           const char *value)
{
  if (expression == nullptr)
    return -1;
  if (!wire::is_valid_key(key) || value == nullptr) {
    expression->valid = false;
    return -1;
  }
  expression->conditions.emplace_back(key, value);
  return 0;
}

void subscribe_expression_free(SubscribeExpression *expression)
{
  delete expression;
}

} // extern "C"
#pragma GCC visibility pop
