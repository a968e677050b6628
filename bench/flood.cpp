// Floods the bus with cue events that no one here subscribes to, at a set
// rate, until SIGTERM; then prints how many it sent.
#include "wire_variant.h"

#include "connect.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

struct Flood {
  GDBusConnection *connection;
  GMainLoop *loop;
  guint per_tick;
  guint64 sent;
};

static gboolean on_tick(gpointer user_data)
{
  auto *flood = static_cast<Flood *>(user_data);
  for (guint i = 0; i < flood->per_tick; ++i) {
    wire::Pairs pairs{{"cuepoint", "noise-" + std::to_string(flood->sent++)}};
    for (const wire::Copy &copy : wire::encode_event(pairs))
      g_dbus_connection_emit_signal(flood->connection, nullptr, wire::kObjectPath, wire::kInterface,
                                    wire::kMember, wire::to_variant(copy), nullptr);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean on_term(gpointer user_data)
{
  g_main_loop_quit(static_cast<Flood *>(user_data)->loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
  if (argc != 2)
    return 2;
  GDBusConnection *connection = connect_private();
  if (connection == nullptr)
    return 1;
  // Events a second, sent a millisecond's share at a time.
  auto rate = static_cast<guint>(g_ascii_strtoull(argv[1], nullptr, 10));
  Flood flood{connection, g_main_loop_new(nullptr, FALSE), rate / 1000, 0};
  g_timeout_add(1, on_tick, &flood);
  g_unix_signal_add(SIGTERM, on_term, &flood);
  std::puts("flooding");
  std::fflush(stdout);
  g_main_loop_run(flood.loop);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  std::printf("%llu\n", static_cast<unsigned long long>(flood.sent));
  return 0;
}
