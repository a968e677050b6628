// The limit for one round trip: a single-threaded client on sd-bus inside a
// GLib main loop, doing what the tool does on the stand-in with the same
// event format. It connects, subscribes to its value, sends the event 500
// ms after the bus has answered Hello, and exits 0 when the event comes
// back (1 after 2000 ms). A local bus takes its writes at once, so the
// socket is only ever polled for reading.
#include "wire.h"

#include <glib-unix.h>
#include <glib.h>
#include <systemd/sd-bus.h>

struct Limit {
  GMainLoop *loop;
  sd_bus *bus;
  const char *value;
  int status;
};

static gboolean send_event(gpointer user_data)
{
  auto *limit = static_cast<Limit *>(user_data);
  for (const wire::Copy &copy : wire::encode_event({{"cuepoint", limit->value}})) {
    sd_bus_message *message = nullptr;
    if (sd_bus_message_new_signal(limit->bus, &message, wire::kObjectPath, wire::kInterface,
                                  wire::kMember) >= 0 &&
        wire::append_copy(message, copy) >= 0)
      (void)sd_bus_send(limit->bus, message, nullptr);
    sd_bus_message_unref(message);
  }
  return G_SOURCE_REMOVE;
}

static int on_connected(sd_bus_message *, void *user_data, sd_bus_error *)
{
  g_timeout_add(500, send_event, user_data);
  return 0;
}

static int on_event(sd_bus_message *, void *user_data, sd_bus_error *)
{
  auto *limit = static_cast<Limit *>(user_data);
  limit->status = 0;
  g_main_loop_quit(limit->loop);
  return 0;
}

static gboolean on_readable(gint, GIOCondition, gpointer user_data)
{
  auto *limit = static_cast<Limit *>(user_data);
  int r = 0;
  while ((r = sd_bus_process(limit->bus, nullptr)) > 0) {
  }
  if (r < 0)
    g_main_loop_quit(limit->loop);
  return r < 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

static gboolean on_deadline(gpointer user_data)
{
  g_main_loop_quit(static_cast<Limit *>(user_data)->loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (argc != 2 || address == nullptr)
    return 2;
  Limit limit{g_main_loop_new(nullptr, FALSE), nullptr, argv[1], 1};
  std::string rule = wire::match_rule({{"cuepoint", argv[1]}});
  if (sd_bus_new(&limit.bus) < 0 || sd_bus_set_address(limit.bus, address) < 0 ||
      sd_bus_set_bus_client(limit.bus, 1) < 0 || sd_bus_set_connected_signal(limit.bus, 1) < 0 ||
      sd_bus_match_signal(limit.bus, nullptr, "org.freedesktop.DBus.Local", nullptr,
                          "org.freedesktop.DBus.Local", "Connected", on_connected, &limit) < 0 ||
      sd_bus_start(limit.bus) < 0 ||
      sd_bus_add_match_async(limit.bus, nullptr, rule.c_str(), on_event, nullptr, &limit) < 0)
    return 1;
  g_unix_fd_add(sd_bus_get_fd(limit.bus), G_IO_IN, on_readable, &limit);
  g_timeout_add(2000, on_deadline, &limit);
  g_main_loop_run(limit.loop);
  sd_bus_close_unref(limit.bus);
  g_main_loop_unref(limit.loop);
  return limit.status;
}
