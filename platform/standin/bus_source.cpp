#include "bus_source.h"

#include <poll.h>

#include <cstdint>

namespace bus_source {

namespace {

struct BusSource {
  GSource source;
  sd_bus *bus;
  gpointer fd_tag;
  GIOCondition events; // what the descriptor is polled for now
  Progress progress;
  Handlers handlers;
};

BusSource *of(GSource *source)
{
  return reinterpret_cast<BusSource *>(source);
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

// Keeps GLib's view of what the bus waits for in step with sd-bus's: the
// descriptor's events, and the absolute time (CLOCK_MONOTONIC, as GLib's)
// of its next timeout. GLib wakes the context whenever either changes, so
// each is set only when it differs; both change seldom.
void follow(BusSource *self)
{
  int events = sd_bus_get_events(self->bus);
  uint64_t until = 0;
  if (events < 0 || sd_bus_get_timeout(self->bus, &until) < 0) {
    // Closed: dispatching at once lets sd_bus_process say so.
    g_source_set_ready_time(&self->source, 0);
    return;
  }
  GIOCondition wanted = poll_events(events);
  if (wanted != self->events) {
    g_source_modify_unix_fd(&self->source, self->fd_tag, wanted);
    self->events = wanted;
  }
  g_source_set_ready_time(&self->source, until == UINT64_MAX ? -1 : static_cast<gint64>(until));
}

// Called for every message, before any other handler; sd-bus sends this one
// itself once Hello has been answered.
int on_message(sd_bus_message *message, void *user_data, sd_bus_error *)
{
  auto *self = static_cast<BusSource *>(user_data);
  if (self->progress != Progress::Ready &&
      sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Connected")) {
    self->progress = Progress::Ready;
    self->handlers.ready(self->handlers.user_data);
  }
  return 0;
}

// Hello and the rules queued behind it leave only once the bus has
// accepted the authentication.
void note_authentication(BusSource *self)
{
  uint64_t queued = 0;
  if (self->progress == Progress::Connected && sd_bus_get_n_queued_write(self->bus, &queued) >= 0 &&
      queued == 0)
    self->progress = Progress::Authenticated;
}

gboolean on_prepare(GSource *source, gint *timeout)
{
  follow(of(source));
  *timeout = -1; // the ready time stands for sd-bus's timeout
  return FALSE;
}

gboolean on_check(GSource *source)
{
  return g_source_query_unix_fd(source, of(source)->fd_tag) != 0;
}

gboolean on_dispatch(GSource *source, GSourceFunc, gpointer)
{
  BusSource *self = of(source);
  for (;;) {
    int r = sd_bus_process(self->bus, nullptr);
    note_authentication(self);
    if (r < 0) {
      self->handlers.lost(r, self->handlers.user_data);
      return G_SOURCE_REMOVE;
    }
    if (r == 0)
      return G_SOURCE_CONTINUE;
  }
}

void on_finalize(GSource *source)
{
  // Closing never waits to flush what a stalled bus does not read.
  of(source)->bus = sd_bus_close_unref(of(source)->bus);
}

GSourceFuncs funcs = {on_prepare, on_check, on_dispatch, on_finalize, nullptr, nullptr};

} // namespace

GSource *open(const char *address, GMainContext *context, const Handlers &handlers, int *error)
{
  sd_bus *bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) {
    *error = r;
    return nullptr;
  }
  BusSource *self = of(g_source_new(&funcs, sizeof(BusSource)));
  g_source_set_name(&self->source, "post_cue_point-standin bus");
  self->bus = bus;
  self->events = G_IO_IN;
  self->progress = Progress::Connected;
  self->handlers = handlers;
  // File descriptors are never passed, but their negotiation stays on: it
  // costs no round trip, and without it sd-bus 252 aborts the process when
  // a peer puts more lines than it expects behind its OK.
  if ((r = sd_bus_set_address(bus, address)) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
      (r = sd_bus_set_connected_signal(bus, 1)) < 0 ||
      (r = sd_bus_add_filter(bus, nullptr, on_message, self)) < 0 || (r = sd_bus_start(bus)) < 0) {
    *error = r;
    g_source_unref(&self->source);
    return nullptr;
  }
  self->fd_tag = g_source_add_unix_fd(&self->source, sd_bus_get_fd(bus), G_IO_IN);
  g_source_attach(&self->source, context);
  return &self->source;
}

sd_bus *bus(GSource *source)
{
  return of(source)->bus;
}

Progress progress(GSource *source)
{
  return of(source)->progress;
}

} // namespace bus_source
