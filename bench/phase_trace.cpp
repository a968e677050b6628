// Preloaded into the tool by the benchmark: notes when the deadline is
// armed, when a state report arms a send (its 500 ms timeout), when the cue
// is sent, when the echo quits the loop, and each time a wait in poll ends
// because a descriptor woke it, as "<monotonic µs> <what>" lines in
// $BENCH_TRACE.
#include "call_log.h"

#include <platform/event_library.h>

#include <poll.h>

using call_log::next_definition;

namespace {

void note(const char *what)
{
  call_log::append_line("BENCH_TRACE", what);
}

} // namespace

extern "C" {

guint g_timeout_add(guint interval, GSourceFunc function, gpointer data)
{
  if (interval == 2000 || interval == 500)
    note(interval == 2000 ? "armed" : "report");
  return next_definition<guint (*)(guint, GSourceFunc, gpointer)>("g_timeout_add")(interval,
                                                                                   function, data);
}

int32_t event_producer_send_event(EventProducer *producer, Event *event, uint64_t flags)
{
  note("send");
  return next_definition<int32_t (*)(EventProducer *, Event *, uint64_t)>(
      "event_producer_send_event")(producer, event, flags);
}

int poll(pollfd *fds, nfds_t nfds, int timeout)
{
  int ready = next_definition<int (*)(pollfd *, nfds_t, int)>("poll")(fds, nfds, timeout);
  if (ready > 0 && timeout != 0)
    note("woken");
  return ready;
}

void g_main_loop_quit(GMainLoop *loop)
{
  note("quit");
  next_definition<void (*)(GMainLoop *)>("g_main_loop_quit")(loop);
}

} // extern "C"
