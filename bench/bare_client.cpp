// The floor for one round trip: a bare GDBus client on a private connection
// that subscribes to a signal, sends it once and exits when it comes back.
#include "connect.h"

#include <gio/gio.h>

struct Floor {
  GMainLoop *loop;
  gboolean received;
};

static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *, gpointer user_data)
{
  auto *floor = static_cast<Floor *>(user_data);
  floor->received = TRUE;
  g_main_loop_quit(floor->loop);
}

int main(int argc, char **argv)
{
  if (argc != 2)
    return 2;
  GDBusConnection *connection = connect_private();
  if (connection == nullptr)
    return 1;
  Floor floor{g_main_loop_new(nullptr, FALSE), FALSE};
  // The bus filters on the value, as for the tool's own subscription.
  g_dbus_connection_signal_subscribe(connection, nullptr, "bench.Floor", "Ping", "/bench/floor",
                                     argv[1], G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &floor, nullptr);
  g_dbus_connection_emit_signal(connection, nullptr, "/bench/floor", "bench.Floor", "Ping",
                                g_variant_new("(s)", argv[1]), nullptr);
  g_main_loop_run(floor.loop);
  g_main_loop_unref(floor.loop);
  g_object_unref(connection);
  return floor.received ? 0 : 1;
}
