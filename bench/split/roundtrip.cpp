// The limits' round trip: one sd-bus connection in the GLib main loop, the
// tool's event format and its check of what comes back. A shared library
// for the fair limit, compiled into the single-binary one. With
// ROUND_TRIP_MINIMAL, for the minimal limit, only what any client must do
// with its value: hash and encode it once, send it, and take its own copy,
// known without reading it, and nothing else.
#include "roundtrip.h"

#include "wire.h"

#include <glib-unix.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

struct RoundTripBus {
  GMainLoop *loop;
  sd_bus *bus;
  guint watch;
  RoundTripCallback on_ready;
  void *ready_data;
  RoundTripCallback on_event;
  void *event_data;
  wire::Pairs event;  // "cuepoint" and the value, held once for rule and sends
  std::string digest; // for the minimal limit: hashed once, for rule and event
  uint64_t sent_cookie;
};

namespace {

int on_connected(sd_bus_message *, void *user_data, sd_bus_error *)
{
  auto *self = static_cast<RoundTripBus *>(user_data);
  self->on_ready(self->ready_data);
  return 0;
}

// The copy this connection sent, by the sender the bus stamps and its
// serial: nothing of it need be read.
bool is_own_copy(const RoundTripBus *self, sd_bus_message *message)
{
  const char *sender = sd_bus_message_get_sender(message);
  const char *own = nullptr;
  uint64_t cookie = 0;
  return self->sent_cookie != 0 && sender != nullptr &&
         sd_bus_get_unique_name(self->bus, &own) >= 0 && std::strcmp(sender, own) == 0 &&
         sd_bus_message_get_cookie(message, &cookie) >= 0 && cookie == self->sent_cookie;
}

#ifndef ROUND_TRIP_MINIMAL
// A peer's copy carries the digest the bus filtered on, which anyone can
// write over another value: its value is compared, as cheaply as sd-bus
// lets a string be read.
bool carries_value(const RoundTripBus *self, sd_bus_message *message)
{
  const char *index_key = nullptr;
  const char *index_digest = nullptr;
  // From the start of the body, wherever sd-bus's own match left it.
  if (sd_bus_message_rewind(message, 1) < 0 ||
      sd_bus_message_read(message, "ss", &index_key, &index_digest) < 0 ||
      sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{ss}") < 0)
    return false;
  const char *key = nullptr;
  const char *text = nullptr;
  while (sd_bus_message_read(message, "{ss}", &key, &text) > 0)
    if (std::strcmp(key, "cuepoint") == 0)
      return wire::hex_equals(text, self->event.begin()->second);
  return false;
}
#endif

int on_match(sd_bus_message *message, void *user_data, sd_bus_error *)
{
  auto *self = static_cast<RoundTripBus *>(user_data);
#ifdef ROUND_TRIP_MINIMAL
  const bool taken = is_own_copy(self, message);
#else
  const bool taken = is_own_copy(self, message) || carries_value(self, message);
#endif
  if (taken)
    self->on_event(self->event_data);
  return 0;
}

gboolean on_readable(gint, GIOCondition, gpointer user_data)
{
  auto *self = static_cast<RoundTripBus *>(user_data);
  int r = 0;
  while ((r = sd_bus_process(self->bus, nullptr)) > 0) {
  }
  if (r < 0)
    self->watch = 0;
  return r < 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

} // namespace

// The API is all the library exports (roundtrip.map).
#pragma GCC visibility push(default)
extern "C" {

RoundTripBus *round_trip_bus_new(GMainLoop *loop, RoundTripCallback on_ready, void *user_data)
{
  auto *self = new RoundTripBus{loop, nullptr, 0, on_ready, user_data, nullptr, nullptr, {}, {}, 0};
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || sd_bus_new(&self->bus) < 0 ||
      sd_bus_set_address(self->bus, address) < 0 || sd_bus_set_bus_client(self->bus, 1) < 0 ||
      sd_bus_set_connected_signal(self->bus, 1) < 0 ||
      sd_bus_match_signal(self->bus, nullptr, "org.freedesktop.DBus.Local", nullptr,
                          "org.freedesktop.DBus.Local", "Connected", on_connected, self) < 0 ||
      sd_bus_start(self->bus) < 0)
    return self;
  self->watch = g_unix_fd_add(sd_bus_get_fd(self->bus), G_IO_IN, on_readable, self);
  return self;
}

void round_trip_bus_subscribe(RoundTripBus *self, const char *value, RoundTripCallback on_event,
                              void *user_data)
{
  self->on_event = on_event;
  self->event_data = user_data;
  self->event.emplace("cuepoint", value);
  const wire::Conditions conditions{{"cuepoint", self->event.begin()->second}};
#ifdef ROUND_TRIP_MINIMAL
  self->digest = wire::digest(self->event.begin()->second);
  const std::string rule = wire::match_rule(conditions, self->digest);
#else
  const std::string rule = wire::match_rule(conditions);
#endif
  (void)sd_bus_add_match_async(self->bus, nullptr, rule.c_str(), on_match, nullptr, self);
}

// The one copy, its value encoded straight into the message, as the tool
// sends it; the fair limit hashes the value again for it.
void round_trip_bus_send(RoundTripBus *self, const char *)
{
  sd_bus_message *message = nullptr;
#ifdef ROUND_TRIP_MINIMAL
  const std::string &digest = self->digest;
#else
  const std::string digest = wire::digest(self->event.begin()->second);
#endif
  if (sd_bus_message_new_signal(self->bus, &message, wire::kObjectPath, wire::kInterface,
                                wire::kMember) >= 0 &&
      wire::append_event(message, "cuepoint", digest, self->event) >= 0)
    (void)sd_bus_send(self->bus, message, &self->sent_cookie);
  sd_bus_message_unref(message);
}

void round_trip_bus_free(RoundTripBus *self)
{
  if (self->watch != 0)
    g_source_remove(self->watch);
  sd_bus_close_unref(self->bus);
  delete self;
}

} // extern "C"
#pragma GCC visibility pop
