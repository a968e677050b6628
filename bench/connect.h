// A private connection of its own to the bus the benchmark names.
#ifndef BENCH_CONNECT_H
#define BENCH_CONNECT_H

#include <gio/gio.h>

inline GDBusConnection *connect_private()
{
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr)
    return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

#endif
