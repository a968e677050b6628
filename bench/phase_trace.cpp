// Preloaded into a client by the benchmark: notes when the deadline is
// armed, when a state report arms a send (its 500 ms timeout), when the cue
// is sent, when the echo quits the loop, and each time a wait in poll ends
// because a descriptor woke it, as "<monotonic µs> <what>" lines in
// $BENCH_TRACE. With BENCH_TRACE_POLLS set, when each poll is entered and
// left instead ("enter", "leave", in $BENCH_TRACE.polls): kept in memory and
// written at exit, so that noting them holds the loop no longer than
// reading a clock does. When the loop quits it also notes how many bytes
// the process had read by then ("received <bytes>"), so that a run can show
// it read what a peer sent it before it ended.
#include "call_log.h"

#include <platform/event_library.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

using call_log::next_definition;

namespace {

void note(const char *what)
{
  call_log::append_line("BENCH_TRACE", what);
}

std::atomic<long long> &received()
{
  static std::atomic<long long> bytes{0};
  return bytes;
}

ssize_t counted(ssize_t got)
{
  if (got > 0)
    received() += got;
  return got;
}

std::vector<std::pair<gint64, gint64>> *polls()
{
  static auto *kept = g_getenv("BENCH_TRACE_POLLS") != nullptr
                          ? new std::vector<std::pair<gint64, gint64>>()
                          : nullptr;
  return kept;
}

__attribute__((destructor)) void write_polls()
{
  auto *kept = polls();
  if (kept == nullptr || kept->empty())
    return;
  std::string text;
  for (const auto &[entered, left] : *kept)
    text += std::to_string(entered) + " enter\n" + std::to_string(left) + " leave\n";
  if (const char *path = g_getenv("BENCH_TRACE"))
    g_file_set_contents((std::string(path) + ".polls").c_str(), text.c_str(), -1, nullptr);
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
  const gint64 entered = g_get_monotonic_time();
  int ready = next_definition<int (*)(pollfd *, nfds_t, int)>("poll")(fds, nfds, timeout);
  if (auto *kept = polls()) {
    kept->emplace_back(entered, g_get_monotonic_time());
    return ready;
  }
  if (ready > 0 && timeout != 0)
    note("woken");
  return ready;
}

ssize_t recvmsg(int fd, msghdr *message, int flags)
{
  return counted(next_definition<ssize_t (*)(int, msghdr *, int)>("recvmsg")(fd, message, flags));
}

void g_main_loop_quit(GMainLoop *loop)
{
  note("quit");
  note(("received " + std::to_string(received().load())).c_str());
  next_definition<void (*)(GMainLoop *)>("g_main_loop_quit")(loop);
}

} // extern "C"
