// One sd-bus connection driven by a GSource on a GLib main context, as
// sd_bus_attach_event drives one on sd-event: the source owns the bus,
// polls its descriptor, wakes at its timeout, and tells its owner when the
// bus is ready (Hello answered) and when the connection is lost. Nothing
// waits: connecting, authenticating and Hello all go on inside the loop.
#ifndef STANDIN_BUS_SOURCE_H
#define STANDIN_BUS_SOURCE_H

#include <glib.h>
#include <systemd/sd-bus.h>

namespace bus_source {

struct Handlers {
  void (*ready)(void *user_data);
  // error: a negative errno. The owner must destroy the source, here or later.
  void (*lost)(int error, void *user_data);
  void *user_data;
};

// How far a connection got towards a ready bus.
enum class Progress { Connected, Authenticated, Ready };

// Starts a connection to one unix: address and attaches its source to the
// context; null, with the negative errno in *error, when it fails at once.
// The caller holds the one reference: g_source_destroy and g_source_unref
// close the connection without waiting to flush it.
GSource *open(const char *address, GMainContext *context, const Handlers &handlers, int *error);

sd_bus *bus(GSource *source);
Progress progress(GSource *source);

} // namespace bus_source

#endif
