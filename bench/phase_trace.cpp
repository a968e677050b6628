// Preloaded into the tool by the benchmark: notes when the deadline is
// armed, when a state report arms a send (its 500 ms timeout), when the cue
// is sent and when the echo quits the loop, as "<monotonic µs> <what>" lines
// in $BENCH_TRACE.
#include <platform/event_library.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// GLib and GIO call these too, from their own threads and for their own
// timeouts; only the tool's main thread counts.
bool from_tool()
{
  return gettid() == getpid();
}

void note(const char *what)
{
  const char *path = g_getenv("BENCH_TRACE");
  if (path == nullptr)
    return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  std::string line = std::to_string(g_get_monotonic_time()) + " " + what + "\n";
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

template <typename F> F real(const char *name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

guint g_timeout_add(guint interval, GSourceFunc function, gpointer data)
{
  if (from_tool() && (interval == 2000 || interval == 500))
    note(interval == 2000 ? "armed" : "report");
  return real<guint (*)(guint, GSourceFunc, gpointer)>("g_timeout_add")(interval, function, data);
}

int32_t event_producer_send_event(EventProducer *producer, Event *event, uint64_t flags)
{
  note("send");
  return real<int32_t (*)(EventProducer *, Event *, uint64_t)>("event_producer_send_event")(
      producer, event, flags);
}

void g_main_loop_quit(GMainLoop *loop)
{
  if (from_tool())
    note("quit");
  real<void (*)(GMainLoop *)>("g_main_loop_quit")(loop);
}

} // extern "C"
