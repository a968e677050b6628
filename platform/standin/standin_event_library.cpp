// The event library on a D-Bus bus: a producer owns one sd-bus connection to
// the bus named by DBUS_SESSION_BUS_ADDRESS, driven on the context of the
// producer's main loop (bus_source.h); its consumers share it. The whole
// process keeps the one thread that runs that loop. Nothing is printed
// unless asked for (see diagnose).
#include "bus_source.h"
#include "wire.h"

#include <platform/event_library.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A value is copied once, as the library takes it: the declaration, what
// is declared from it, its events, what was sent and what comes back share
// one set of pairs, and an expression and its subscriptions one set of
// conditions; a value both subscribed to and declared is one buffer
// (wire::Bytes::held), whichever came first. A holder that changes its set
// after sharing it gets its own copy first, so nothing declared or
// subscribed changes under it. A plain count: std::shared_ptr's control
// block has a virtual table, and the undefined-behaviour sanitizer's check
// of one fails in a process that has no descriptor left.
template <typename T> class Shared {
public:
  Shared() : box_(new Box{T{}, 1}) {}
  explicit Shared(T value) : box_(new Box{std::move(value), 1}) {}
  Shared(const Shared &other) : box_(other.box_) { ++box_->count; }
  Shared &operator=(const Shared &) = delete;
  ~Shared() { release(); }
  const T &operator*() const { return box_->value; }
  const T *operator->() const { return &box_->value; }
  T &edit()
  {
    if (box_->count > 1) {
      Box *own = new Box{box_->value, 1};
      release();
      box_ = own;
    }
    return box_->value;
  }

private:
  struct Box {
    T value;
    size_t count;
  };
  void release()
  {
    if (--box_->count == 0)
      delete box_;
  }
  Box *box_;
};

using SharedPairs = Shared<wire::Pairs>;
using SharedConditions = Shared<wire::Conditions>;

struct Subscription {
  EventConsumer *consumer;
  SharedConditions conditions;
  std::string digest; // of the first condition's value, hashed once here
  EventConsumerCallback on_event;
  void *user_data;
  sd_bus_slot *slot; // the match on the current bus; null while there is none
};

// A copy this connection sent, known again by its serial when the bus
// routes it back.
struct Sent {
  uint64_t cookie;
  std::string index_key;
  SharedPairs pairs;
};

// Enough for the echoes a loop has in flight; an older one is read from
// the wire instead.
constexpr size_t kSentKept = 16;

} // namespace

struct EventDeclaration {
  SharedPairs pairs;
};

struct Event {
  SharedPairs pairs;
};

struct SubscribeExpression {
  SharedConditions conditions;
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
  GSource *source;                    // the current bus's; null while there is none
  bool ready;                         // authenticated and Hello answered
  std::map<uint32_t, SharedPairs> declarations;
  uint32_t next_declaration_id;
  std::vector<EventConsumer *> consumers;
  std::deque<Sent> sent; // on the current bus, the newest last
};

namespace {

constexpr const char *kLogDomain = "post_cue_point-standin";

// Why a run cannot succeed, one line on standard error, only when
// G_MESSAGES_DEBUG names this library's domain or "all" as for GLib's own
// debug messages (which would go to standard output). Addresses and peers'
// texts come from outside: every byte that is not printable ASCII is
// escaped, so that none can drive the terminal or forge a line.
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
  gchar *escaped = g_strescape(text, nullptr);
  g_printerr("%s: %s\n", kLogDomain, escaped);
  g_free(escaped);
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

// Whether any value of the address decodes to a NUL byte: the kernel would
// stop the socket's path there, and connect to a socket the address does
// not name.
bool holds_nul(const std::string &entry)
{
  for (size_t i = 0; i < entry.size(); ++i)
    if (entry[i] == '%') {
      if (entry.compare(i + 1, 2, "00") == 0)
        return true;
      i += 2;
    }
  return false;
}

// Only unix: sockets. unixexec: would start a process; tcp: is
// unauthenticated, and sd-bus aborts the process on some replies a TCP
// peer can send.
std::vector<std::string> usable_addresses(const char *list)
{
  std::vector<std::string> addresses;
  if (list == nullptr)
    return addresses;
  gchar **entries = g_strsplit(list, ";", -1);
  for (gchar **entry = entries; *entry != nullptr; ++entry) {
    if (**entry == '\0')
      continue;
    if (g_str_has_prefix(*entry, "tcp:") || g_str_has_prefix(*entry, "nonce-tcp:"))
      diagnose("skipped the address %s: TCP buses are not used, for any peer on the network "
               "could end the process; use the bus's unix: socket (into a container, "
               "bind-mount it)",
               *entry);
    else if (!g_str_has_prefix(*entry, "unix:"))
      diagnose("skipped the address %s: only unix: addresses are used", *entry);
    else if (holds_nul(*entry))
      diagnose("skipped the address %s: a value holds a NUL byte (%%00)", *entry);
    else
      addresses.emplace_back(*entry);
  }
  g_strfreev(entries);
  return addresses;
}

// One of this connection's own copies, told by the bus's sender (which no
// peer can forge) and its serial: its body is what was sent.
const Sent *own_copy(const EventProducer *producer, sd_bus_message *message)
{
  const char *sender = sd_bus_message_get_sender(message);
  const char *own = nullptr;
  uint64_t cookie = 0;
  if (producer == nullptr || sender == nullptr ||
      sd_bus_get_unique_name(sd_bus_message_get_bus(message), &own) < 0 ||
      std::strcmp(sender, own) != 0 || sd_bus_message_get_cookie(message, &cookie) < 0)
    return nullptr;
  for (const Sent &sent : producer->sent)
    if (sent.cookie == cookie)
      return &sent;
  return nullptr;
}

int on_bus_event(sd_bus_message *message, void *user_data, sd_bus_error *)
{
  auto *subscription = static_cast<Subscription *>(user_data);
  const wire::Conditions &conditions = *subscription->conditions;
  if (const Sent *sent = own_copy(subscription->consumer->producer, message)) {
    if (wire::matches(conditions, sent->index_key, *sent->pairs))
      subscription->on_event(new Event{sent->pairs}, subscription->user_data);
    return 0;
  }
  wire::Reading reading = wire::Reading::Malformed;
  wire::Pairs pairs;
  if (!conditions.empty()) {
    reading = wire::read_matching(message, conditions, subscription->digest, &pairs);
  } else if (std::optional<wire::Copy> copy = wire::read_copy(message)) {
    if (std::optional<wire::Received> received = wire::decode_event(*copy)) {
      reading =
          wire::matches(conditions, *received) ? wire::Reading::Matches : wire::Reading::Other;
      pairs = std::move(received->pairs);
    }
  }
  if (reading == wire::Reading::Malformed) {
    const char *sender = sd_bus_message_get_sender(message);
    diagnose("dropped a malformed event from %s", sender != nullptr ? sender : "an unknown sender");
    return 0;
  }
  if (reading == wire::Reading::Matches)
    subscription->on_event(new Event{SharedPairs(std::move(pairs))}, subscription->user_data);
  return 0;
}

// Without a handler of its own, a refused rule would make sd-bus close the
// whole connection; the subscription just stays without events. Only an
// answer from the bus is a refusal: the error sd-bus makes up for a rule
// still queued when the connection fails is that failure, told elsewhere.
int on_match_installed(sd_bus_message *reply, void *, sd_bus_error *)
{
  const sd_bus_error *error = sd_bus_message_get_error(reply);
  if (error != nullptr && sd_bus_is_open(sd_bus_message_get_bus(reply)) > 0)
    diagnose("the bus refused a subscription: %s: %s", error->name,
             error->message != nullptr ? error->message : "");
  return 0;
}

// Queued on the connection ahead of any later send, so the bus applies the
// rule before it routes this process's own events.
void activate(Subscription *subscription, sd_bus *bus)
{
  (void)sd_bus_add_match_async(
      bus, &subscription->slot,
      wire::match_rule(*subscription->conditions, subscription->digest).c_str(), on_bus_event,
      on_match_installed, subscription);
}

// sd-bus sends the RemoveMatch without waiting for its answer.
void deactivate(Subscription *subscription, sd_bus *)
{
  subscription->slot = sd_bus_slot_unref(subscription->slot);
}

void for_each_subscription(EventProducer *producer, void (*action)(Subscription *, sd_bus *))
{
  sd_bus *bus = producer->source != nullptr ? bus_source::bus(producer->source) : nullptr;
  for (EventConsumer *consumer : producer->consumers)
    for (auto &subscription : consumer->subscriptions)
      action(subscription.get(), bus);
}

void close_bus(EventProducer *producer)
{
  for_each_subscription(producer, deactivate);
  g_source_destroy(producer->source);
  g_source_unref(producer->source);
  producer->source = nullptr;
  producer->ready = false;
  producer->sent.clear(); // serials start again on another connection
}

void on_bus_ready(void *user_data)
{
  auto *producer = static_cast<EventProducer *>(user_data);
  producer->ready = true;
  report_state(producer, 1);
}

bool connect_next(EventProducer *producer);

void on_bus_lost(int error, void *user_data)
{
  auto *producer = static_cast<EventProducer *>(user_data);
  const char *address = producer->address.c_str();
  if (producer->ready)
    diagnose("lost the connection to the bus at %s: %s", address, error_text(error));
  else if (bus_source::progress(producer->source) == bus_source::Progress::Connected)
    diagnose("the connection to the bus at %s failed during authentication: %s", address,
             error_text(error));
  else
    diagnose("the connection to the bus at %s failed before Hello was answered: %s", address,
             error_text(error));
  const bool was_ready = producer->ready;
  close_bus(producer);
  // An address that never got as far as a ready bus gives way to the next.
  if (!was_ready && connect_next(producer))
    return;
  report_state(producer, 0);
}

bool connect_next(EventProducer *producer)
{
  const bus_source::Handlers handlers{on_bus_ready, on_bus_lost, producer};
  while (!producer->addresses.empty()) {
    std::string address = producer->addresses.front();
    producer->addresses.erase(producer->addresses.begin());
    int error = 0;
    producer->source = bus_source::open(address.c_str(), producer->context, handlers, &error);
    if (producer->source == nullptr) {
      diagnose("cannot connect to the bus at %s: %s", address.c_str(), error_text(error));
      continue;
    }
    producer->address = address;
    for_each_subscription(producer, activate);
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
                                     false,
                                     {},
                                     1,
                                     {},
                                     {}};
  if (address == nullptr || *address == '\0')
    diagnose("no bus: DBUS_SESSION_BUS_ADDRESS is not set");
  else if (producer->addresses.empty())
    diagnose("no bus: DBUS_SESSION_BUS_ADDRESS names no usable unix: address: %s", address);
  (void)connect_next(producer);
  return producer;
}

void event_producer_free(EventProducer *producer)
{
  if (producer == nullptr)
    return;
  if (producer->source != nullptr) {
    // A bus that took the connection and then went quiet says nothing
    // itself: tell how far it got.
    if (!producer->ready)
      diagnose("no bus was ready by the end: the bus at %s %s", producer->address.c_str(),
               bus_source::progress(producer->source) == bus_source::Progress::Connected
                   ? "took the connection and never answered its authentication"
                   : "took the authentication and never answered Hello");
    close_bus(producer);
  }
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
  producer->declarations.emplace(id, declaration->pairs);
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
  // A value this process subscribed to was hashed for its rule already.
  auto digest_of = [producer](const std::string &key, const wire::Bytes &value) {
    for (EventConsumer *consumer : producer->consumers)
      for (const auto &subscription : consumer->subscriptions)
        if (!subscription->conditions->empty() && subscription->conditions->front().first == key &&
            subscription->conditions->front().second == value)
          return subscription->digest;
    return wire::digest(value);
  };
  int32_t result = 0;
  auto send_copy = [producer, event, &result](const std::string &index_key,
                                              const std::string &index_digest) {
    sd_bus_message *message = nullptr;
    sd_bus *bus = bus_source::bus(producer->source);
    int r = sd_bus_message_new_signal(bus, &message, wire::kObjectPath, wire::kInterface,
                                      wire::kMember);
    if (r >= 0)
      r = wire::append_event(message, index_key, index_digest, *event->pairs);
    uint64_t cookie = 0;
    if (r >= 0)
      r = sd_bus_send(bus, message, &cookie);
    if (r >= 0) {
      producer->sent.push_back(Sent{cookie, index_key, event->pairs});
      if (producer->sent.size() > kSentKept)
        producer->sent.pop_front();
    }
    if (r < 0) {
      diagnose("cannot send an event to the bus at %s: %s", producer->address.c_str(),
               error_text(r));
      result = -1;
    }
    sd_bus_message_unref(message);
  };
  // One copy indexed under each key; an event without pairs has one, under none.
  if (event->pairs->empty())
    send_copy(std::string(), std::string());
  for (const auto &[key, value] : *event->pairs)
    send_copy(key, digest_of(key, value));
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
  declaration->pairs.edit()[key] = wire::Bytes::held(value);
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
  const wire::Conditions &conditions = *expression->conditions;
  consumer->subscriptions.push_back(std::make_unique<Subscription>(
      Subscription{consumer, expression->conditions,
                   conditions.empty() ? std::string() : wire::digest(conditions.front().second),
                   on_event, user_data, nullptr}));
  if (consumer->producer->source != nullptr)
    activate(consumer->subscriptions.back().get(), bus_source::bus(consumer->producer->source));
  return 0;
}

void event_consumer_free(EventConsumer *consumer)
{
  if (consumer == nullptr)
    return;
  for (auto &subscription : consumer->subscriptions)
    deactivate(subscription.get(), nullptr);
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
  expression->conditions.edit().emplace_back(key, wire::Bytes::held(value));
  return 0;
}

void subscribe_expression_free(SubscribeExpression *expression)
{
  delete expression;
}

} // extern "C"
#pragma GCC visibility pop
