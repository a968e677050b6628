// The event library on a D-Bus bus: a producer owns one private connection
// to the bus named by DBUS_SESSION_BUS_ADDRESS; its consumers share it.
// Every callback runs on the default main context. Nothing is ever printed.
#include "wire.h"

#include <platform/event_library.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Subscription {
  EventConsumer *consumer;
  wire::Conditions conditions;
  EventConsumerCallback on_event;
  void *user_data;
  guint signal_id; // 0 while not on the bus
  std::string rule;
};

struct ConnectRequest {
  EventProducer *producer; // null once the producer is gone
};

} // namespace

struct EventDeclaration {
  int32_t kind;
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
  GDBusConnection *connection; // null until connected
  GCancellable *cancellable;
  ConnectRequest *request;
  gulong closed_handler;
  std::map<uint32_t, wire::Pairs> declarations;
  uint32_t next_declaration_id;
  std::vector<EventConsumer *> consumers;
};

namespace {

void report_state(EventProducer *producer, uint32_t flag)
{
  EventProducerState state{};
  state.state_flag = flag;
  producer->on_state(&state, producer->user_data);
}

void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *parameters, gpointer user_data)
{
  auto *subscription = static_cast<Subscription *>(user_data);
  std::optional<wire::Received> received = wire::decode_event(parameters);
  if (!received || !wire::matches(subscription->conditions, *received))
    return;
  subscription->on_event(new Event{std::move(received->pairs)}, subscription->user_data);
}

void call_bus(GDBusConnection *connection, const char *method, const std::string &rule)
{
  // Fire and forget: waiting on the bus would stall the caller's loop.
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", method, g_variant_new("(s)", rule.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// AddMatch goes out on the connection ahead of any later send, so the bus
// applies the rule before it routes this process's own events.
void activate(Subscription *subscription, GDBusConnection *connection)
{
  subscription->rule = wire::match_rule(subscription->conditions);
  call_bus(connection, "AddMatch", subscription->rule);
  subscription->signal_id = g_dbus_connection_signal_subscribe(
      connection, nullptr, wire::kInterface, wire::kMember, wire::kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_signal, subscription, nullptr);
}

void deactivate(Subscription *subscription, GDBusConnection *connection)
{
  if (subscription->signal_id == 0)
    return;
  g_dbus_connection_signal_unsubscribe(connection, subscription->signal_id);
  subscription->signal_id = 0;
  if (!g_dbus_connection_is_closed(connection))
    call_bus(connection, "RemoveMatch", subscription->rule);
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer user_data)
{
  report_state(static_cast<EventProducer *>(user_data), 0);
}

void on_connected(GObject *, GAsyncResult *result, gpointer user_data)
{
  std::unique_ptr<ConnectRequest> request(static_cast<ConnectRequest *>(user_data));
  GDBusConnection *connection = g_dbus_connection_new_for_address_finish(result, nullptr);
  EventProducer *producer = request->producer;
  if (producer == nullptr) {
    if (connection != nullptr)
      g_object_unref(connection);
    return;
  }
  producer->request = nullptr;
  if (connection == nullptr) {
    report_state(producer, 0);
    return;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  producer->connection = connection;
  producer->closed_handler =
      g_signal_connect(connection, "closed", G_CALLBACK(on_closed), producer);
  for (EventConsumer *consumer : producer->consumers)
    for (auto &subscription : consumer->subscriptions)
      activate(subscription.get(), connection);
  report_state(producer, 1);
}

} // namespace

// The API is all the library exports.
#pragma GCC visibility push(default)
extern "C" {

EventProducer *event_producer_new_full(const char *, EventProducerStateCallback on_state,
                                       void *user_data, GMainLoop *)
{
  auto *producer =
      new EventProducer{on_state, user_data, nullptr, g_cancellable_new(), nullptr, 0, {}, 1, {}};
  // No fallback to autolaunch or the user's bus: without an address there
  // is no bus, and the state never allows sending.
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0')
    return producer;
  producer->request = new ConnectRequest{producer};
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, producer->cancellable, on_connected, producer->request);
  return producer;
}

void event_producer_free(EventProducer *producer)
{
  if (producer == nullptr)
    return;
  if (producer->request != nullptr)
    producer->request->producer = nullptr;
  g_cancellable_cancel(producer->cancellable);
  g_object_unref(producer->cancellable);
  for (EventConsumer *consumer : producer->consumers) {
    for (auto &subscription : consumer->subscriptions)
      if (producer->connection != nullptr)
        deactivate(subscription.get(), producer->connection);
    consumer->producer = nullptr;
  }
  if (producer->connection != nullptr) {
    g_signal_handler_disconnect(producer->connection, producer->closed_handler);
    // Closing asynchronously never blocks on a bus that has stopped answering.
    g_dbus_connection_close(producer->connection, nullptr, nullptr, nullptr);
    g_object_unref(producer->connection);
  }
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
  if (producer == nullptr || event == nullptr || producer->connection == nullptr)
    return -1;
  int32_t result = 0;
  for (GVariant *body : wire::encode_event(event->pairs))
    if (!g_dbus_connection_emit_signal(producer->connection, nullptr, wire::kObjectPath,
                                       wire::kInterface, wire::kMember, body, nullptr))
      result = -1;
  return result;
}

EventDeclaration *event_declaration_new(int32_t kind)
{
  return new EventDeclaration{kind, {}};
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
      Subscription{consumer, expression->conditions, on_event, user_data, 0, {}}));
  if (consumer->producer->connection != nullptr)
    activate(consumer->subscriptions.back().get(), consumer->producer->connection);
  return 0;
}

void event_consumer_free(EventConsumer *consumer)
{
  if (consumer == nullptr)
    return;
  if (EventProducer *producer = consumer->producer) {
    for (auto &subscription : consumer->subscriptions)
      if (producer->connection != nullptr)
        deactivate(subscription.get(), producer->connection);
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
